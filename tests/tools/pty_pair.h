#pragma once
// A pseudo-terminal pair as a serial cable: the tool opens the slave through "COM n", the test
// (or a simulated terminal) holds the master.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

class PtyPair {
public:
    PtyPair() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        // Raw from the start, so nothing is echoed or translated before the tool opens its end.
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        slavePath_ = ttyname(slave_);
    }
    ~PtyPair() {
        CloseMaster();
        if (slave_ >= 0) close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master_ >= 0 && !slavePath_.empty(); }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }
    // Makes "COM n" name the slave.
    void BindCom(int n) const { setenv(("COM" + std::to_string(n)).c_str(), slavePath_.c_str(), 1); }

    void Write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
            if (w > 0) done += static_cast<std::size_t>(w);
            else usleep(100);
        }
    }
    // Everything the tool has sent so far.
    std::vector<std::uint8_t> ReadAll() const {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t r = read(master_, buf, sizeof buf);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};
