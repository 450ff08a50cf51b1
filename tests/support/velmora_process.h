#pragma once
// velmora as a separate process for the tests and benchmarks: a configuration in a folder of its
// own, free ports, start-up offscreen, stop by SIGTERM, and the traffic log it wrote.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// One conf_adr.txt entry with no meters; every element of the entry is present.
std::string TerminalEntry(int number, const std::string& stationName);
// conf_adr.txt of `entries` under a head line.
std::string TerminalTable(const std::string& entries);

struct VelmoraSetup {
    // conf_adr.txt as written, head line included.
    std::string terminalTable;
    // UDP_con.txt; empty keeps the server in TCP mode.
    std::string udpAddresses;
    // Mode SQL when set; the ODBC text is written either way.
    bool sqlMode = false;
    std::string odbcText = "none";
    // "Yes" after the 80020 item of conf.txt. velmora then runs as a copy placed in the folder, so
    // that its 80020 folder "макеты" (beside the program) is the test's and not the build tree's.
    bool write80020 = false;
    // conf_email.txt as written; empty writes one with mailing off.
    std::string mailSettings{};
    // Relay to the COM port `comPort` rather than to a local client; the port's device comes
    // from a COM<n> entry of `environment`.
    bool comMode = false;
    int comPort = 1;
    // The statement folder prefix of conf.txt (one token, ending in "/").
    std::string reportDir = "./";
    // NAME=value entries added to the server's environment.
    std::vector<std::string> environment = {};
    // A program and its arguments that start velmora in its place: velmora's path is added as the
    // last argument, and the program must end by executing it (so the process is velmora's).
    std::vector<std::string> launcher = {};
    // The open-file limit velmora starts with, soft and hard; 0 keeps the test's own.
    long openFilesSoft = 0;
    long openFilesHard = 0;
    // False: Start returns once velmora runs, without waiting for its port (start-up may stop at a
    // prompt before the link starts).
    bool awaitPort = true;
};

// The terminal table of the example configuration (two terminals, four slots), in TCP mode.
VelmoraSetup ExampleSetup();

class VelmoraProcess {
public:
    // A scratch folder of its own, removed at the end.
    VelmoraProcess() = default;
    // The caller's folder, left in place: the test may keep a database there.
    explicit VelmoraProcess(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~VelmoraProcess();
    VelmoraProcess(const VelmoraProcess&) = delete;
    VelmoraProcess& operator=(const VelmoraProcess&) = delete;

    // Starts velmora and waits until it listens on its terminal port; a port taken meanwhile by
    // someone else costs another try on other ports. False with Error() on failure.
    bool Start(const VelmoraSetup& setup);
    // SIGTERM, then waits for the exit; true when it ended by itself with status 0.
    bool Stop(std::chrono::milliseconds bound = std::chrono::seconds(15));
    // The exit status of the last Stop that saw velmora end by itself; -1 otherwise.
    int ExitStatus() const { return exitStatus_; }

    uint16_t Port() const { return port_; }
    // The relay port it was given (it listens there in relay-client mode only).
    uint16_t RelayPort() const { return relayPort_; }
    pid_t Pid() const { return pid_; }
    const std::filesystem::path& Folder() const { return folder_; }
    const std::string& Error() const { return error_; }

    // log.txt as written (Windows-1251, CR LF); complete once the server has stopped.
    std::string TrafficLog() const;
    // log.txt in UTF-8, one entry per CR LF line, each record's time stamp taken off.
    std::vector<std::string> TrafficLogLines() const;

private:
    bool StartOnce(const VelmoraSetup& setup);
    void Kill();

    std::filesystem::path folder_;
    bool ownsFolder_ = false;
    uint16_t port_ = 0;
    uint16_t relayPort_ = 0;
    pid_t pid_ = -1;
    bool udp_ = false;
    int exitStatus_ = -1;
    std::string error_;
};

// The traffic log's form of bytes: "%x " each.
std::string TrafficLogBytes(const std::vector<uint8_t>& bytes);

// The resident memory of process `pid` in kB (VmRSS); -1 when it cannot be read.
long ResidentKilobytes(pid_t pid);
// The soft limit of open files of process `pid`; -1 when it cannot be read.
long OpenFileSoftLimit(pid_t pid);

// Process `pid` holds a socket on `port`: a TCP listener, or a UDP socket.
bool ProcessListensOn(pid_t pid, uint16_t port, bool udp);
// The server side of the TCP connection from peer port `peerPort` to `port` is still open
// (established, or the peer has closed and the server has not yet).
bool ServerSideOpen(uint16_t port, uint16_t peerPort);
// Bytes waiting in the receive queues of the UDP sockets bound to `port`.
long UdpQueuedBytes(uint16_t port);

// What each stranger says once connected: nothing, some bytes at once, or the same bytes one at a
// time with a pause before each.
struct StrangerWords {
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds byteGap{0};
};

// Strangers from 127.0.0.3 that connect to the terminal port, say their words, and connect again as
// soon as the server closes them: each keeps a connection open, or waiting to be accepted, until
// stopped.
class ReconnectingStrangers {
public:
    ReconnectingStrangers(uint16_t port, int count, StrangerWords words = {});
    ~ReconnectingStrangers() { Stop(); }
    ReconnectingStrangers(const ReconnectingStrangers&) = delete;
    ReconnectingStrangers& operator=(const ReconnectingStrangers&) = delete;

    void Stop();
    // Connections made, and of those the ones the server has closed.
    long Opened() const { return opened_; }
    long Closed() const { return closed_; }

private:
    void Run(uint16_t port);

    const StrangerWords words_;
    std::atomic<bool> running_{true};
    std::atomic<long> opened_{0}, closed_{0};
    std::vector<std::thread> threads_;
};

// Strangers from 127.0.0.3 that connect to the terminal port, send one frame, end their side, and
// connect again as soon as the server has closed the connection, until stopped.
class OneFrameStrangers {
public:
    OneFrameStrangers(uint16_t port, int count, std::vector<uint8_t> frame);
    ~OneFrameStrangers() { Stop(); }
    OneFrameStrangers(const OneFrameStrangers&) = delete;
    OneFrameStrangers& operator=(const OneFrameStrangers&) = delete;

    void Stop();
    // Connections whose frame the server has read before it closed them.
    long Sent() const { return sent_; }

private:
    void Run(uint16_t port);

    const std::vector<uint8_t> frame_;
    std::atomic<bool> running_{true};
    std::atomic<long> sent_{0};
    std::vector<std::thread> threads_;
};

// Strangers on one thread, in numbers no thread per stranger could carry: `reconnecting` that keep a
// connection each and connect again as soon as the server closes it, and `newPerSecond` that each
// connect once and stay until the server closes them (never more than `openBound` open at once).
// Their sources are spread over `addresses` loopback addresses, the `firstAddress`-th from 127.0.1.1
// on; each says `says` once connected. With a `lifetime`, a reconnecting one also resets its
// connection itself that long after it stood, and connects again.
struct CrowdShape {
    int reconnecting = 0;
    int newPerSecond = 0;
    int addresses = 1;
    int firstAddress = 0;
    std::vector<uint8_t> says{};
    int openBound = 6000;
    std::chrono::milliseconds lifetime{0};
};

class StrangerCrowd {
public:
    StrangerCrowd(uint16_t port, CrowdShape shape);
    ~StrangerCrowd() { Stop(); }
    StrangerCrowd(const StrangerCrowd&) = delete;
    StrangerCrowd& operator=(const StrangerCrowd&) = delete;

    void Stop();
    // Connections that stood, and of those the ones the server has closed.
    long Opened() const { return opened_; }
    long Closed() const { return closed_; }

private:
    void Run(uint16_t port);

    const CrowdShape shape_;
    std::atomic<bool> running_{true};
    std::atomic<long> opened_{0}, closed_{0};
    std::thread thread_;
};

// Polls `done` every `every` until it holds or `bound` has passed.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds bound,
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}
