#pragma once
// velmora as a separate process for the link tests and the link benchmark: a configuration in a
// fresh folder, free ports, start-up offscreen, stop by SIGTERM, and the traffic log it wrote.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// One conf_adr.txt entry with no meters; every element of the entry is present.
std::string TerminalEntry(int number, const std::string& stationName);

struct VelmoraSetup {
    // conf_adr.txt after its two header tokens.
    std::string terminals;
    // UDP_con.txt; empty keeps the server in TCP mode.
    std::string udpAddresses;
};

class VelmoraProcess {
public:
    VelmoraProcess() = default;
    ~VelmoraProcess();
    VelmoraProcess(const VelmoraProcess&) = delete;
    VelmoraProcess& operator=(const VelmoraProcess&) = delete;

    // Starts velmora and waits until its terminal socket is open; a port taken meanwhile by
    // someone else costs another try on other ports. False with Error() on failure.
    bool Start(const VelmoraSetup& setup);
    // SIGTERM, then waits for the exit; true when it ended by itself with status 0.
    bool Stop(std::chrono::milliseconds bound = std::chrono::seconds(15));

    uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    const std::filesystem::path& Folder() const { return folder_; }
    const std::string& Error() const { return error_; }

    // log.txt in UTF-8, one entry per CR LF line, each record's time stamp taken off.
    std::vector<std::string> TrafficLogLines() const;

private:
    bool StartOnce(const VelmoraSetup& setup);
    void Kill();

    std::filesystem::path folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool udp_ = false;
    std::string error_;
};

// Process `pid` holds a socket on `port`: a TCP listener, or a UDP socket.
bool ProcessListensOn(pid_t pid, uint16_t port, bool udp);
// The server side of the TCP connection from peer port `peerPort` to `port` is still open
// (established, or the peer has closed and the server has not yet).
bool ServerSideOpen(uint16_t port, uint16_t peerPort);
// Bytes waiting in the receive queues of the UDP sockets bound to `port`.
long UdpQueuedBytes(uint16_t port);

// Polls `done` every 2 ms until it holds or `bound` has passed.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
