/*
 * Starts velmora as a child process in a folder of its own, with configuration files written for
 * each start, and watches it from outside through /proc: its listening sockets, memory, open-file
 * limit and traffic log. Start makes the folder once, then StartOnce picks ports, writes the
 * files, builds the environment and argument list, spawns, and polls until velmora listens on its
 * port or ends. Stop sends SIGTERM and falls back to Kill, which the destructor also calls before
 * it removes a folder it made. The stranger classes run background threads that keep opening
 * connections to the terminal port from other loopback addresses and count how they end; each Stop
 * clears the shared running flag and joins the threads.
 */
#include "tests/support/velmora_process.h"

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include "platform/text_codec.h"
#include "tests/test_support.h"

// The test's own environment, copied into velmora's with two variables replaced.
extern char** environ;

namespace {

// A port no socket holds right now; the kernel picks it from the ephemeral range.
uint16_t FreePort(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    uint16_t port = 0;
    // When socket() fails, port stays 0, which StartOnce treats as no free port.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// Bytes go out as given, with no newline translation, so the CR LF line ends of the configuration
// texts reach velmora unchanged.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each entry of /proc/<pid>/fd is a symlink whose target reads "socket:[<inode>]" for a socket;
// those inodes match the inode column of /proc/net/tcp and udp. The set is empty when the folder
// cannot be opened, such as after the process has ended.
std::set<unsigned long> SocketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return inodes;
    while (const dirent* e = readdir(d)) {
        char target[64];
        const std::string link = dir + "/" + e->d_name;
        // At most 63 bytes are read so the terminator fits; a socket target is far shorter.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// One line of /proc/net/tcp or /proc/net/udp.
struct SocketEntry {
    unsigned localPort = 0;
    unsigned remotePort = 0;
    unsigned state = 0;
    unsigned long rxQueue = 0;
    unsigned long inode = 0;
};

// Lines that do not give all 13 fields are skipped. Addresses and ports are hexadecimal: "0:
// 0100007F:1F90 00000000:0000 0A ..." gives localPort 8080 and state 0x0A, a listening socket.
// Only the IPv4 tables are read.
std::vector<SocketEntry> SocketTable(const char* file) {
    std::vector<SocketEntry> entries;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        SocketEntry e;
        unsigned localAddr = 0, remoteAddr = 0;
        unsigned long txQueue = 0;
        int uid = 0;
        unsigned timerActive = 0, retransmits = 0, timeout = 0;
        unsigned long timerWhen = 0;
        // Columns in order: slot, local address:port, remote address:port, state, tx:rx queue,
        // timer:when, retransmits, uid, timeout, inode.
        if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx %x:%lx %x %d %u %lu", &localAddr, &e.localPort,
                        &remoteAddr, &e.remotePort, &e.state, &txQueue, &e.rxQueue, &timerActive, &timerWhen,
                        &retransmits, &uid, &timeout, &e.inode) == 13)
            entries.push_back(e);
    }
    return entries;
}

// Kernel TCP state codes as they appear in the state column.
constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpCloseWait = 0x08;
constexpr unsigned kTcpListen = 0x0A;

// conf.txt for velmora, one CR LF line per setting; the terminal and relay ports come from
// StartOnce, the rest from the setup.
std::string ConfText(const VelmoraSetup& s, uint16_t terminalPort, uint16_t relayPort) {
    return "AcceptPollMs 0\r\nMode " + std::string(s.sqlMode ? "SQL" : "NoSQL") + "\r\nReportDir " + s.reportDir +
           "\r\nODBC # " + s.odbcText + " #\r\nTerminalPort " + std::to_string(terminalPort) + "\r\nComPort " +
           std::to_string(s.comPort) + "\r\nRelayPort " + std::to_string(relayPort) + "\r\nRelayTo " +
           (s.comMode ? "COM" : "Client") + "\r\nWrite80020 " + (s.write80020 ? "Yes" : "No") + "\r\n";
}

}  // namespace

// Three lines per terminal, the station name used both as the terminal's name and as its area
// name; LockRunTerminals appends a meter line after them.
std::string TerminalEntry(int number, const std::string& stationName) {
    return "terminal " + std::to_string(number) + " # " + stationName +
           " # 0\r\nSenderName # Отправитель # SenderInn 7810123456\r\nAreaName # " + stationName +
           " # AreaInn 7810654321\r\n";
}

// The table is its heading line followed by the entries as given.
std::string TerminalTable(const std::string& entries) { return "Терминалы VKD\r\n" + entries; }

namespace {

// The first number after `key` in the lines of a /proc file; -1 when there is none.
long ProcNumber(const std::string& file, const std::string& key) {
    // The number after the first line that starts with `key`, with blanks skipped: "VmRSS:   12345
    // kB" gives 12345, and "Max open files  1024  4096  files" gives the soft limit, 1024. A file
    // that cannot be read, or no such line, gives -1.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) {
            long value = -1;
            std::istringstream(line.substr(key.size())) >> value;
            return value;
        }
    return -1;
}

}  // namespace

long ResidentKilobytes(pid_t pid) { return ProcNumber("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }

long OpenFileSoftLimit(pid_t pid) {
    return ProcNumber("/proc/" + std::to_string(pid) + "/limits", "Max open files");
}

// Only sockets whose inodes belong to `pid` count, so another process on the same port is not
// taken for velmora. For TCP the socket must be listening; for UDP any socket bound to the port
// counts.
bool ProcessListensOn(pid_t pid, uint16_t port, bool udp) {
    const auto inodes = SocketInodes(pid);
    for (const SocketEntry& e : SocketTable(udp ? "/proc/net/udp" : "/proc/net/tcp"))
        if (e.localPort == port && (udp || e.state == kTcpListen) && inodes.count(e.inode)) return true;
    return false;
}

// Seen from the server's side: local port is the server's, remote port the sim's. CLOSE_WAIT
// counts as open, since then the peer has closed but the server has not yet closed its end.
bool ServerSideOpen(uint16_t port, uint16_t peerPort) {
    for (const SocketEntry& e : SocketTable("/proc/net/tcp"))
        if (e.localPort == port && e.remotePort == peerPort &&
            (e.state == kTcpEstablished || e.state == kTcpCloseWait))
            return true;
    return false;
}

// Sums the receive queues of every UDP socket on the port, the bytes received but not yet read.
long UdpQueuedBytes(uint16_t port) {
    long queued = 0;
    for (const SocketEntry& e : SocketTable("/proc/net/udp"))
        if (e.localPort == port) queued += static_cast<long>(e.rxQueue);
    return queued;
}

// Kill runs first so the folder is not removed under a running process; the error_code overload
// keeps removal failures from throwing, and a folder not made here stays.
VelmoraProcess::~VelmoraProcess() {
    Kill();
    std::error_code ec;
    if (ownsFolder_) std::filesystem::remove_all(folder_, ec);
}

bool VelmoraProcess::Start(const VelmoraSetup& setup) {
    // The folder is made once and kept across attempts and later starts.
    if (folder_.empty()) {
        char tmpl[] = "/tmp/velmora-process-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error_ = "mkdtemp failed";
            return false;
        }
        folder_ = tmpl;
        ownsFolder_ = true;
    }
    // A port freed by FreePort may be taken before velmora binds it, so a failed start is tried
    // again with new ports, at most three times.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (StartOnce(setup)) return true;
    return false;
}

bool VelmoraProcess::StartOnce(const VelmoraSetup& setup) {
    udp_ = !setup.udpAddresses.empty();
    port_ = FreePort(udp_ ? SOCK_DGRAM : SOCK_STREAM);
    relayPort_ = FreePort(SOCK_STREAM);
    const uint16_t relayPort = relayPort_;
    // Each port was freed as soon as it was found, so both may come back the same; that pair is
    // refused.
    if (port_ == 0 || relayPort == 0 || relayPort == port_) {
        error_ = "no free port";
        return false;
    }
    WriteFile(folder_ / "conf_adr.txt", setup.terminalTable);
    WriteFile(folder_ / "conf.txt", ConfText(setup, port_, relayPort));
    WriteFile(folder_ / "conf_email.txt",
              !setup.mailSettings.empty() ? setup.mailSettings
                                          : "SentEmail No\r\nFrom velmora@localhost\r\nLogin velmora\r\n"
                                            "Password none\r\nServerSMTP localhost\r\nSendTo reports@localhost\r\n");
    WriteFile(folder_ / "ComSetup.txt", "Speed 9600\r\nParity нет\r\ndata 8\r\nstopbit 1\r\n");
    if (udp_) WriteFile(folder_ / "UDP_con.txt", setup.udpAddresses);
    // Removes any log left from an earlier run in a reused folder, so TrafficLog shows only this
    // run.
    std::filesystem::remove(folder_ / "log.txt");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("QT_QPA_PLATFORM=") && !v.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(v);
    }
    // The two replaced variables follow all copied ones, and setup.environment comes last.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("XDG_RUNTIME_DIR=" + folder_.string());
    for (const std::string& v : setup.environment) env.push_back(v);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not grow or be destroyed before the spawn.
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = VELMORA_BIN;
    // With write80020 the binary is copied into the folder and run from there; a failed copy ends
    // the attempt.
    if (setup.write80020) {
        const auto copy = folder_ / "velmora";
        std::error_code ec;
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            error_ = "cannot copy " + program + ": " + ec.message();
            return false;
        }
        program = copy.string();
    }
    // A launcher, then a shell that sets the open-file limit, each ends by executing what follows it,
    // so the process started is velmora's.
    std::vector<std::string> args = setup.launcher;
    std::string limits;
    // With openFilesSoft 256 and no hard limit the arguments end in "/bin/sh" "-c" "ulimit -S -n
    // 256 && exec \"$0\"" program: the program path becomes $0 of the shell, which then replaces
    // itself with it.
    if (setup.openFilesSoft > 0) limits += "ulimit -S -n " + std::to_string(setup.openFilesSoft) + " && ";
    if (setup.openFilesHard > 0) limits += "ulimit -H -n " + std::to_string(setup.openFilesHard) + " && ";
    if (!limits.empty()) args.insert(args.end(), {"/bin/sh", "-c", limits + "exec \"$0\""});
    args.push_back(program);
    std::vector<char*> argv;
    // As with envp, argv points into args, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in the folder, so its relative paths, stdout.txt and stderr.txt among them,
    // land there.
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does no PATH search, so argv[0], the launcher's first word or the program, must
    // be a path.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start " + program;
        return false;
    }
    // Without awaitPort the caller gets control right after the spawn.
    if (!setup.awaitPort) return true;
    const bool up = WaitUntil(
        [&] {
            int status = 0;
            // A child that has already ended is reaped and the wait ends early; the message below
            // then tells which case it was.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return ProcessListensOn(pid_, port_, udp_);
        },
        std::chrono::seconds(10));
    if (up && pid_ > 0) return true;
    error_ = pid_ > 0 ? "velmora does not listen on its port" : "velmora ended at start-up";
    // The process that never listened is killed so the next attempt starts clean.
    Kill();
    return false;
}

// False when nothing runs. On timeout the process is killed and false returned; otherwise true
// only for exit status 0, with exitStatus_ set to -1 when a signal ended it.
bool VelmoraProcess::Stop(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    if (!ended) {
        error_ = "velmora did not stop on SIGTERM";
        Kill();
        return false;
    }
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitStatus_ == 0) return true;
    error_ = WIFEXITED(status) ? "velmora exited with status " + std::to_string(exitStatus_)
                               : "velmora ended by signal " + std::to_string(WTERMSIG(status));
    return false;
}

void VelmoraProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // The blocking wait reaps the child, so it leaves no zombie behind.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string VelmoraProcess::TrafficLog() const { return ReadFileBytes(folder_ / "log.txt"); }

// The log is CP1251 and is converted to UTF-8 first. Lines end at CR LF, and a leading run of six
// colon-separated numbers and a space is stripped from each: "1:2:3:4:5:6 text" becomes "text".
std::vector<std::string> VelmoraProcess::TrafficLogLines() const {
    const std::string text = Cp1251ToUtf8(TrafficLog());
    static const std::regex stamp(R"(^\d+:\d+:\d+:\d+:\d+:\d+ )");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(std::regex_replace(text.substr(start, end - start), stamp, ""));
    // A last line without its CR LF is kept as well, so nothing written goes unseen.
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
    return lines;
}

// Each byte in lowercase hex without a leading zero, each followed by a space: {0x05, 0xA0} gives
// "5 a0 ". Four chars hold two digits, the space and the terminator.
std::string TrafficLogBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%x ", b);
        out += buf;
    }
    return out;
}

// Default settings with the terminal table of the examples folder.
VelmoraSetup ExampleSetup() {
    VelmoraSetup setup;
    setup.terminalTable = ReadFileBytes(std::filesystem::path(VELMORA_EXAMPLES_DIR) / "conf_adr.txt");
    return setup;
}

namespace {

// A connection from 127.0.0.3 to the terminal port; -1, after a short pause, when there is none. Its
// port is chosen as it connects, so that ports of connections in TIME_WAIT can serve again.
int ConnectStranger(uint16_t port) {
    const sockaddr_in server = Ipv4("127.0.0.1", port);
    const sockaddr_in local = Ipv4("127.0.0.3", 0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) {
        // The source port is chosen at connect(), where the kernel knows the destination too and
        // can pick a port still held by another connection's TIME_WAIT.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return fd;
        close(fd);
    }
    // The pause keeps the callers' reconnect loops from spinning while connections fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return -1;
}

// Closed means the server's end returned end of file, Failed a read error, Stopped that the
// running flag was cleared.
enum class Ending { Closed, Failed, Stopped };

// Reads and drops whatever comes until the server closes the connection, the connection fails, or
// `running` is cleared; `tick`, when given, is called between reads.
template <typename Tick>
Ending WaitForServerClose(int fd, const std::atomic<bool>& running, Tick tick) {
    char sink[256];
    while (running) {
        tick();
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        // The 20 ms poll bounds how late `tick` and the running flag are looked at; poll errors
        // and timeouts just loop.
        if (poll(&p, 1, 20) != 1) continue;
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) return Ending::Closed;
        // EAGAIN or EINTR means nothing to read yet, and the wait goes on.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return Ending::Failed;
    }
    return Ending::Stopped;
}

// Ends the strangers' threads.
void StopThreads(std::atomic<bool>& running, std::vector<std::thread>& threads) {
    running = false;
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // Clearing the list makes a second Stop do nothing.
    threads.clear();
}

}  // namespace

ReconnectingStrangers::ReconnectingStrangers(uint16_t port, int count, StrangerWords words)
    : words_(std::move(words)) {
    for (int k = 0; k < count; ++k) threads_.emplace_back([this, port] { Run(port); });
}

void ReconnectingStrangers::Stop() { StopThreads(running_, threads_); }

// opened_ counts every connection made; closed_ those ended by the server or an error, not by
// Stop.
void ReconnectingStrangers::Run(uint16_t port) {
    while (running_) {
        const int fd = ConnectStranger(port);
        if (fd < 0) continue;
        ++opened_;
        // Says its words, and waits for the server's close; whatever it gets is read and dropped.
        std::size_t said = 0;
        // With no byte gap the words go out at once in one send; otherwise sayNext sends one byte
        // per gap from the poll loop, so 5 bytes with a 100 ms gap go out from 100 to about 500 ms
        // after connecting, unless the server closes first.
        if (words_.byteGap.count() == 0 && !words_.bytes.empty()) {
            send(fd, words_.bytes.data(), words_.bytes.size(), MSG_NOSIGNAL);
            said = words_.bytes.size();
        }
        auto nextByte = std::chrono::steady_clock::now() + words_.byteGap;
        const auto sayNext = [&] {
            if (said < words_.bytes.size() && std::chrono::steady_clock::now() >= nextByte) {
                send(fd, words_.bytes.data() + said, 1, MSG_NOSIGNAL);
                ++said;
                nextByte += words_.byteGap;
            }
        };
        if (WaitForServerClose(fd, running_, sayNext) != Ending::Stopped) ++closed_;
        close(fd);
    }
}

OneFrameStrangers::OneFrameStrangers(uint16_t port, int count, std::vector<uint8_t> frame) : frame_(std::move(frame)) {
    for (int k = 0; k < count; ++k) threads_.emplace_back([this, port] { Run(port); });
}

void OneFrameStrangers::Stop() { StopThreads(running_, threads_); }

void OneFrameStrangers::Run(uint16_t port) {
    while (running_) {
        const int fd = ConnectStranger(port);
        if (fd < 0) continue;
        // The server closes once it has read the frame and the end of the connection: the strangers
        // come as fast as the server takes them, and every frame is handled.
        const bool sent = send(fd, frame_.data(), frame_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame_.size());
        // sent_ counts only connections where the whole frame went out, the write side was shut,
        // and the server then closed; a partial send counts nothing.
        if (sent && shutdown(fd, SHUT_WR) == 0 && WaitForServerClose(fd, running_, [] {}) == Ending::Closed) ++sent_;
        close(fd);
    }
}

// A single thread drives the whole crowd through one epoll set.
StrangerCrowd::StrangerCrowd(uint16_t port, CrowdShape shape) : shape_(std::move(shape)) {
    thread_ = std::thread([this, port] { Run(port); });
}

void StrangerCrowd::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

// Reconnecting peers are replaced whenever they end, and reset by the crowd itself after their
// lifetime; new peers come at newPerSecond and are not replaced. stood marks a finished connect,
// serial tells a connection from a later one given the same descriptor number.
void StrangerCrowd::Run(uint16_t port) {
    const sockaddr_in server = Ipv4("127.0.0.1", port);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    struct Peer {
        bool reconnects;
        bool stood = false;
        long serial = 0;
    };
    std::unordered_map<int, Peer> open;
    // Starts at the full count so the first round opens them all.
    int missing = shape_.reconnecting;  // reconnecting strangers without a connection just now
    // Those to reset themselves, in the order they stood: (when, descriptor, serial).
    std::deque<std::tuple<std::chrono::steady_clock::time_point, int, long>> resets;
    long serials = 0;
    int nextAddress = 0;
    // A non-blocking connect from the next source address; false when none could be started.
    const auto connectOne = [&](bool reconnects) {
        // No more than openBound connections are open at once.
        if (static_cast<int>(open.size()) >= shape_.openBound) return false;
        const int k = shape_.firstAddress + nextAddress++ % std::max(1, shape_.addresses);
        char address[32];
        std::snprintf(address, sizeof address, "127.0.%d.%d", 1 + k / 250, 1 + k % 250);
        const sockaddr_in local = Ipv4(address, 0);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
            close(fd);
            return false;
        }
        epoll_event e{};
        e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        open.emplace(fd, Peer{reconnects, false, ++serials});
        return true;
    };
    // Only a connection that had stood and was ended by the server or an error counts as closed; a
    // reconnecting one raises missing so the next round opens its replacement.
    const auto end = [&](std::unordered_map<int, Peer>::iterator it, bool byServer) {
        if (it->second.stood && byServer) ++closed_;
        if (it->second.reconnects) ++missing;
        epoll_ctl(ep, EPOLL_CTL_DEL, it->first, nullptr);
        close(it->first);
        open.erase(it);
    };
    long newStarted = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<epoll_event> events(512);
    char sink[512];
    while (running_) {
        const auto now = std::chrono::steady_clock::now();
        while (!resets.empty() && std::get<0>(resets.front()) <= now) {
            const int fd = std::get<1>(resets.front());
            const long serial = std::get<2>(resets.front());
            resets.pop_front();
            const auto it = open.find(fd);
            // The descriptor may have been closed and its number given to a newer connection; a
            // different serial skips it.
            if (it == open.end() || it->second.serial != serial) continue;
            // Linger on with zero time makes close send a reset instead of a normal close; end is
            // told the server did not end it.
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            end(it, false);
        }
        while (missing > 0 && connectOne(true)) --missing;
        if (shape_.newPerSecond > 0) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // New connections due so far: at 50 per second, 2.5 s after the start, 125 are due.
            const auto due = static_cast<long>(elapsed * shape_.newPerSecond);
            // Those that find no room are not owed later.
            for (; newStarted < due; ++newStarted)
                if (!connectOne(false)) newStarted = due - 1;
        }
        // A 1 ms wait keeps resets and the rate of new connections close to their times.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
        for (int k = 0; k < n; ++k) {
            const auto it = open.find(events[k].data.fd);
            if (it == open.end()) continue;
            const int fd = it->first;
            Peer& peer = it->second;
            bool ended = (events[k].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
            // The first EPOLLOUT without error means the connect finished; EPOLLOUT is then
            // dropped from the set so a writable socket stops waking the loop.
            if (!peer.stood && (events[k].events & EPOLLOUT) && !(events[k].events & EPOLLERR)) {
                peer.stood = true;
                ++opened_;
                // The words are sent once, without waiting; what does not fit is not sent later.
                if (!shape_.says.empty()) send(fd, shape_.says.data(), shape_.says.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (peer.reconnects && shape_.lifetime.count() > 0)
                    resets.emplace_back(std::chrono::steady_clock::now() + shape_.lifetime, fd, peer.serial);
                epoll_event e{};
                e.events = EPOLLIN | EPOLLRDHUP;
                e.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
            }
            if (events[k].events & EPOLLIN) {
                ssize_t r;
                while ((r = recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
                }
                // r is 0 at end of file; otherwise r is negative and errno tells a real error from
                // nothing more to read.
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
            }
            if (ended) end(it, true);
        }
    }
    // Connections still open at Stop are closed without being counted.
    for (const auto& entry : open) close(entry.first);
    close(ep);
}
