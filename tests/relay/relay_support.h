#pragma once
// The local sides of the transparent channel for the tests: a pseudo-terminal pair standing in for
// the COM port, and a TCP client of the relay port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace relay_test {

using namespace std::chrono_literals;

// Bytes of a text, for short payloads.
inline std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Up to n bytes from fd: what came before `bound` ran out, or until the peer closed.
inline std::vector<uint8_t> ReadBytes(int fd, std::size_t n, std::chrono::milliseconds bound = 3000ms) {
    std::vector<uint8_t> out(n);
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (got < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) continue;
        const ssize_t r = read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// A pseudo-terminal pair; the far end (the slave) is what the server opens as its COM port, the
// test talks on the master. The slave is opened here only for the moment of creation, so its
// settings are the fresh pair's own (cooked: echo, CR/LF translation, XON/XOFF).
class PtyPair {
public:
    PtyPair() {
        int slave = -1;
        char name[128] = {};
        if (openpty(&master_, &slave, name, nullptr, nullptr) == 0) {
            slavePath_ = name;
            close(slave);
        }
    }
    ~PtyPair() {
        if (master_ >= 0) close(master_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master_ >= 0; }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }
    bool Write(const std::vector<uint8_t>& bytes) const {
        return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    std::vector<uint8_t> Read(std::size_t n, std::chrono::milliseconds bound = 3000ms) const {
        return ReadBytes(master_, n, bound);
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

// A local program on the relay port: from `from`, to `to`; `receiveBuffer` bytes of receive
// buffer when given.
class RelayClient {
public:
    explicit RelayClient(const char* from = "127.0.0.1", int receiveBuffer = 0)
        : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in local = Ipv4(from, 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    ~RelayClient() { Close(); }
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    bool Connect(uint16_t port, const char* to = "127.0.0.1") {
        const sockaddr_in server = Ipv4(to, port);
        return connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    }
    bool Send(const std::vector<uint8_t>& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    std::vector<uint8_t> Read(std::size_t n, std::chrono::milliseconds bound = 3000ms) {
        return ReadBytes(fd_, n, bound);
    }
    // The server has closed its end: a read sees the end of the stream (or a reset).
    bool ClosedByServer(std::chrono::milliseconds bound = 3000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
        uint8_t b;
        return recv(fd_, &b, 1, MSG_PEEK) <= 0;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    uint16_t LocalPort() const {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        return ntohs(local.sin_port);
    }

private:
    int fd_;
};

}  // namespace relay_test
