#pragma once
// Helpers shared by the tests: notifiers that record, a scratch folder to run in, loopback sockets,
// files read whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/text_codec.h"
#include "server/core/runtime/notifier.h"

class RecordingNotifier final : public Notifier {
public:
    RecordingNotifier() { SetNotifier(this); }
    ~RecordingNotifier() override { SetNotifier(nullptr); }
    void ShowMessageBox(const std::string& text) override { boxes.push_back(text); }
    std::vector<std::string> boxes;
};

// The same for boxes raised by the server's threads.
class LockedNotifier final : public Notifier {
public:
    LockedNotifier() { SetNotifier(this); }
    ~LockedNotifier() override { SetNotifier(nullptr); }
    LockedNotifier(const LockedNotifier&) = delete;
    LockedNotifier& operator=(const LockedNotifier&) = delete;
    void ShowMessageBox(const std::string& text) override {
        std::lock_guard lock(lock_);
        boxes_.push_back(text);
    }
    std::vector<std::string> Boxes() const {
        std::lock_guard lock(lock_);
        return boxes_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> boxes_;
};

// Makes a fresh folder the current directory for the life of the object.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/velmora-test-XXXXXX";
        path_ = mkdtemp(tmpl);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }

private:
    std::filesystem::path path_;
    std::filesystem::path old_;
};

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes a file read-only for this process, or writable again; false when it cannot. Root writes
// whatever the mode says, so for root the file is made immutable instead.
inline bool SetFileReadOnly(const std::filesystem::path& path, bool readOnly) {
    if (geteuid() != 0) return chmod(path.c_str(), readOnly ? 0444 : 0644) == 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = readOnly ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
}

// An IPv4 socket address from its dotted text and port.
inline sockaddr_in Ipv4(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A TCP socket listening on a free port of `address`; -1 on failure.
inline int ListeningTcpSocket(const char* address, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Ipv4(address, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A UDP socket on a free port of a loopback address, and the address it got; -1 on failure.
inline int BoundUdpSocket(const char* address, sockaddr_in* boundTo = nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Ipv4(address, 0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    if (boundTo) *boundTo = a;
    return fd;
}

// Bytes as upper-case hex pairs separated by blanks ("05 00 2A"), so a failure shows a readable dump.
inline std::string HexOf(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

// A Windows-1251 file of CR LF lines (log.txt) in UTF-8, one entry a line; a last line without its
// CR LF is not one.
inline std::vector<std::string> Cp1251Lines(const std::filesystem::path& file) {
    const std::string text = Cp1251ToUtf8(ReadFileBytes(file));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}
