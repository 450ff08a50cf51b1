// The terminal link under a full table, velmora as a process: ping-to-echo latency over the 200
// connections of 100 terminals, quiet and while 1000 stranger connections a second open and
// reset; resident memory with those connections idle, and CPU use while they stay idle. Then the
// UDP link in this process: how long 100 terminals' answers take to reach their handler, quiet
// and while 1000 stranger datagrams a second arrive. After the TCP flood, how long a terminal that
// drops and comes back waits for its echo. Last, the example configuration (two terminals, four
// slots) with strangers from 200 loopback addresses, silent: 8, 500 and 5000 that reconnect as soon
// as they are closed, and 2000 and 20000 new ones a second. Under each, a terminal whose ping
// reaches the server 0, 1 or 10 s after it connects (a slow network) calls as a device does: how
// long from its first call to its echo. And terminal 300's comeback while 300 strangers claim
// terminal 5, beside terminal 5's echo time with no strangers. Then the held set: a terminal pinging
// 0.1 and 1 s late under strangers from 2000 addresses, at the open-file limit here and at 1024;
// velmora's and the kernel's memory with the set full at its bound. Then 50 terminals' echoes
// while another process holds velmora's SQLite file locked for 40 s.
// Loopback only; every run is bounded.
//
//   bench_link [idle seconds, default 60; keep it under 150, since the second connection of each
//               terminal announces no configured number and is closed 180 s after it was accepted]
//   bench_link held [open-file limit]   (the held set's runs alone; with a limit, only the terminal's
//                                       calls, at that limit)
//   bench_link lock   (the database lock's row alone)
//
// Exits 1 when a figure misses its target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/link/open_file_share.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "server/core/runtime/server_threads.h"
#include "tests/apply_schema.h"
#include "tests/reset_server.h"
#include "tests/support/locked_database.h"
#include "tests/support/terminal_comeback.h"
#include "tests/support/velmora_process.h"
#include "tests/test_support.h"
#include "tests/sim/vkd_sim.h"

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr int kTerminals = 100;
constexpr int kConnections = 2 * kTerminals;
constexpr int kPings = 10000;
// The server pauses 110 ms after every frame of a connection; the next ping waits this long
// after the echo, so that no ping queues behind that pause.
constexpr auto kPingSpacing = 130ms;
constexpr int kStrangersPerSecond = 1000;
constexpr auto kReconnectBound = 300s;
// UDP: any receive thread takes any terminal's frame, so the answers are spaced so that the
// 110 ms pause after each keeps about half of the threads free.
constexpr int kAnswersEach = 30;
constexpr auto kAnswerSpacing = 200ms;
constexpr uint8_t kEnergyAnswer = 0x16;

long VmRssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// utime + stime of every thread, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14) utime = std::strtol(field.c_str(), nullptr, 10);
        if (k == 15) stime = std::strtol(field.c_str(), nullptr, 10);
    }
    return utime + stime;
}

double Percentile(const std::vector<double>& sorted, double p) {
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[at];
}

std::vector<uint8_t> Echo(uint16_t terminal, uint8_t data) {
    return {5, 0, 1, static_cast<uint8_t>(terminal), static_cast<uint8_t>(terminal >> 8), 1, data};
}

struct Run {
    std::vector<double> latenciesMs;  // sorted
    int sent = 0, wrong = 0, lost = 0;
    double Median() const { return latenciesMs.empty() ? 0 : Percentile(latenciesMs, 0.5); }
    double P99() const { return latenciesMs.empty() ? 0 : Percentile(latenciesMs, 0.99); }
};

// Strangers from 127.0.0.3 at a fixed rate until stopped: TCP connections opened and reset, or
// datagrams that are no frame (one byte; a configured terminal's frame from the wrong address;
// no 16 16 in front).
class StrangerFlood {
public:
    StrangerFlood(uint16_t port, bool udp) {
        server_ = Ipv4("127.0.0.1", port);
        local_ = Ipv4("127.0.0.3", 0);
        constexpr int kThreads = 2;
        for (int k = 0; k < kThreads; ++k)
            threads_.emplace_back([this, udp] {
                const auto every = std::chrono::microseconds(1000000 * kThreads / kStrangersPerSecond);
                auto next = std::chrono::steady_clock::now();
                const int datagrams = udp ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
                if (udp) bind(datagrams, reinterpret_cast<const sockaddr*>(&local_), sizeof local_);
                for (long n = 0; running_; ++n) {
                    ++tried_;
                    if (udp ? SendDatagram(datagrams, n) : OpenAndReset()) ++sent_;
                    next += every;
                    std::this_thread::sleep_until(next);
                }
                if (datagrams >= 0) close(datagrams);
            });
        start_ = std::chrono::steady_clock::now();
    }
    ~StrangerFlood() { Stop(); }
    StrangerFlood(const StrangerFlood&) = delete;
    StrangerFlood& operator=(const StrangerFlood&) = delete;

    void Stop() {
        running_ = false;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        if (seconds_ == 0) seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // Datagrams sent, or connections that stood before their reset, of those tried.
    long Sent() const { return sent_; }
    long Tried() const { return tried_; }
    double Seconds() const { return seconds_; }

private:
    bool SendDatagram(int fd, long n) const {
        static const std::vector<std::vector<uint8_t>> kinds{
            {0x2A},
            {0x16, 0x16, 0x05, 0x00, 0x01, 0x01, 0x00, 0x01, 0x2A},
            {0x00, 0x16, 0x16, 0x05, 0x00, 0x01, 0x01, 0x00, 0x01, 0x2A},
        };
        const auto& d = kinds[static_cast<std::size_t>(n) % kinds.size()];
        return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) ==
               static_cast<ssize_t>(d.size());
    }
    // Connects, and once the connection stands closes it with a reset.
    bool OpenAndReset() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bind(fd, reinterpret_cast<const sockaddr*>(&local_), sizeof local_);
        bool opened = connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) == 0;
        if (!opened && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t len = sizeof error;
            opened = poll(&p, 1, 1) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
        return opened;
    }

    sockaddr_in server_{}, local_{};
    std::atomic<bool> running_{true};
    std::atomic<long> sent_{0}, tried_{0};
    std::vector<std::thread> threads_;
    std::chrono::steady_clock::time_point start_;
    double seconds_ = 0;
};

// Every connection pings in turn (every `stride`-th: 2 for the tied ones only); the latency is from
// the ping's send to its echo.
Run PingRun(std::vector<std::unique_ptr<SimTerminal>>& sims, int stride = 1) {
    std::mutex resultsLock;
    Run run;
    std::vector<std::thread> drivers;
    const int used = kConnections / stride;
    for (int i = 0; i < kConnections; i += stride) {
        drivers.emplace_back([&, i] {
            SimTerminal& sim = *sims[static_cast<std::size_t>(i)];
            const int at = i / stride;
            const int pings = kPings / used + (at < kPings % used ? 1 : 0);
            std::vector<double> mine;
            int wrong = 0, lost = 0;
            std::this_thread::sleep_for(kPingSpacing * at / used);  // spread the connections' phases
            for (int n = 0; n < pings; ++n) {
                const auto data = static_cast<uint8_t>(n);
                sim.ClearReceived();
                const auto sent = Clock::now();
                if (!sim.SendPing(data, 7)) {
                    ++lost;
                    continue;
                }
                const auto echo = sim.WaitForFrame([](const SimFrame&) { return true; }, 2s);
                if (!echo) {
                    ++lost;
                    continue;
                }
                if (echo->raw != Echo(sim.Config().terminal, data)) ++wrong;
                mine.push_back(std::chrono::duration<double, std::milli>(echo->at - sent).count());
                std::this_thread::sleep_until(echo->at + kPingSpacing);
            }
            std::lock_guard lock(resultsLock);
            run.latenciesMs.insert(run.latenciesMs.end(), mine.begin(), mine.end());
            run.sent += pings;
            run.wrong += wrong;
            run.lost += lost;
        });
    }
    for (auto& d : drivers) d.join();
    std::sort(run.latenciesMs.begin(), run.latenciesMs.end());
    return run;
}

// When each terminal's last answer reached the handler.
class Handled {
public:
    void Record(uint16_t terminal, uint8_t tag) {
        {
            std::lock_guard lock(lock_);
            last_[terminal] = {tag, Clock::now()};
        }
        changed_.notify_all();
    }
    std::optional<Clock::time_point> WaitFor(uint16_t terminal, uint8_t tag, std::chrono::milliseconds bound) {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, bound, [&] {
                auto it = last_.find(terminal);
                return it != last_.end() && it->second.first == tag;
            }))
            return std::nullopt;
        return last_[terminal].second;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint16_t, std::pair<uint8_t, Clock::time_point>> last_;
};

// Each terminal sends energy answers (one datagram each) from its configured address; the latency
// is from the send to the handler's call.
Run AnswerRun(uint16_t port, Handled& handled, int round) {
    std::vector<std::unique_ptr<SimTerminal>> sims;
    for (int k = 1; k <= kTerminals; ++k) {
        SimConfig config;
        config.terminal = static_cast<uint16_t>(k);
        config.transport = SimTransport::Udp;
        config.serverPort = port;
        sims.push_back(std::make_unique<SimTerminal>(config));
        if (!sims.back()->Connect()) return {};
    }
    std::mutex resultsLock;
    Run run;
    std::vector<std::thread> drivers;
    for (int i = 0; i < kTerminals; ++i) {
        drivers.emplace_back([&, i] {
            SimTerminal& sim = *sims[static_cast<std::size_t>(i)];
            const uint16_t number = sim.Config().terminal;
            std::vector<double> mine;
            int lost = 0;
            std::this_thread::sleep_for(kAnswerSpacing * i / kTerminals);
            for (int n = 0; n < kAnswersEach; ++n) {
                const auto tag = static_cast<uint8_t>(round * kAnswersEach + n);
                std::vector<uint8_t> d{0x16, 0x16, 116, 0, tag, static_cast<uint8_t>(number),
                                       static_cast<uint8_t>(number >> 8), kEnergyAnswer};
                d.resize(8 + 112, static_cast<uint8_t>(n));
                const auto sent = Clock::now();
                const auto at = sim.SendRaw(d) ? handled.WaitFor(number, tag, 2s) : std::nullopt;
                if (!at) {
                    ++lost;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
                std::this_thread::sleep_until(*at + kAnswerSpacing);
            }
            std::lock_guard lock(resultsLock);
            run.latenciesMs.insert(run.latenciesMs.end(), mine.begin(), mine.end());
            run.sent += kAnswersEach;
            run.lost += lost;
        });
    }
    for (auto& d : drivers) d.join();
    std::sort(run.latenciesMs.begin(), run.latenciesMs.end());
    return run;
}

// Datagrams the kernel dropped on the UDP socket bound to `port` (its receive queue was full).
long UdpDrops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != portHex) continue;
        for (int k = 3; k <= 13 && fields >> field; ++k) {}
        return std::strtol(field.c_str(), nullptr, 10);
    }
    return -1;
}

// The UDP link of 100 terminals, all at 127.0.0.2, in this process, in a scratch folder for its
// traffic log.
bool UdpRuns(Run& quiet, Run& hostile, std::unique_ptr<StrangerFlood>& flood, long& drops) {
    char folder[] = "/tmp/bench_link_XXXXXX";
    if (!mkdtemp(folder)) return false;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    std::string table, addresses;
    for (int k = 1; k <= kTerminals; ++k) {
        table += TerminalEntry(k, "ПС " + std::to_string(k));
        addresses += "terminal " + std::to_string(k) + " IP 127.0.0.2 TNum " + std::to_string(k) + "\r\n";
    }
    ResetRunFlags();
    ResetServerThreads();
    ClearTerminalStates();
    ParseTerminalTable(TerminalTable(table));
    g_terminalPort = 0;
    g_udpMode = true;
    ParseUdpAddresses(addresses);
    BuildTerminalPeers();
    OpenTrafficLog();
    const uint16_t port = OpenTerminalSocketOnAnyPort();
    bool ok = g_terminalSocket.load() >= 0;
    if (ok) {
        Handled handled;
        SetFrameHandler(kEnergyAnswer, [&](const ReceivedFrame& f) { handled.Record(f.terminal, f.tag); });
        StartLinkThreads();
        quiet = AnswerRun(port, handled, 0);
        flood = std::make_unique<StrangerFlood>(port, true);
        hostile = AnswerRun(port, handled, 1);
        flood->Stop();
        drops = UdpDrops(port);
        ok = ShutDownServer(5s) == 0;
        SetFrameHandler(kEnergyAnswer, nullptr);
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    return ok;
}

// The crowds of the example configuration's runs, from 200 loopback addresses of their own; the
// flood of new strangers comes from several threads, each with its share of the addresses.
struct Crowd {
    const char* name;
    int reconnecting;
    int newPerSecond;
};
constexpr Crowd kCrowds[] = {{"8 reconnecting", 8, 0},
                             {"500 reconnecting", 500, 0},
                             {"5000 reconnecting", 5000, 0},
                             {"2000 new/s", 0, 2000},
                             {"20000 new/s", 0, 20000}};
constexpr int kCrowdAddresses = 200;
constexpr int kFloodThreads = 4;
constexpr std::chrono::seconds kPingDelays[] = {0s, 1s, 10s};
constexpr int kComebacks = 3;
constexpr int kQuietPings = 50;
// A comeback is good within its ping delay and this; one that misses waits this long again.
constexpr auto kComebackTarget = 5s;
constexpr auto kComebackBound = 20s;
constexpr int kClaimers = 300;

std::vector<std::unique_ptr<StrangerCrowd>> StartCrowd(uint16_t port, const Crowd& crowd,
                                                       const std::vector<uint8_t>& says = {}) {
    std::vector<std::unique_ptr<StrangerCrowd>> parts;
    const int threads = crowd.newPerSecond > 0 ? kFloodThreads : 1;
    for (int k = 0; k < threads; ++k) {
        CrowdShape shape;
        shape.reconnecting = crowd.reconnecting;
        shape.newPerSecond = crowd.newPerSecond / threads;
        shape.addresses = kCrowdAddresses / threads;
        shape.firstAddress = k * shape.addresses;
        shape.says = says;
        parts.push_back(std::make_unique<StrangerCrowd>(port, shape));
    }
    return parts;
}

struct ComebackRow {
    std::string crowd;
    double delay = 0;
    std::vector<double> seconds;  // first call to echo of each comeback, sorted; a miss counts as delay + bound
    int calls = 0;
    long opened = 0, closed = 0;
    double crowdSeconds = 0;
    double Worst() const { return seconds.empty() ? -1 : seconds.back(); }
    double Median() const { return seconds.empty() ? -1 : Percentile(seconds, 0.5); }
};

struct ComebackRun {
    Run quiet;  // ping to echo of a tied terminal, no strangers
    std::vector<ComebackRow> rows;
    ComebackRow claims;  // terminal 300 while strangers claim terminal 5
    bool stopped = false;
};

// Terminal `number` calls `kComebacks` times under the crowd, each time gone again soon after its echo.
ComebackRow Comebacks(uint16_t port, const std::string& name, uint16_t number, std::chrono::milliseconds delay,
                      std::vector<std::unique_ptr<StrangerCrowd>>& crowd) {
    ComebackRow row;
    row.crowd = name;
    row.delay = std::chrono::duration<double>(delay).count();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // the first ones hold every slot, the others are held or wait
    for (int k = 0; k < kComebacks; ++k) {
        const Comeback back =
            TerminalComeback(port, number, "127.0.0.2", delay, delay + kComebackBound, static_cast<uint8_t>(k));
        row.seconds.push_back(back.seconds.value_or(std::chrono::duration<double>(delay + kComebackBound).count()));
        row.calls += back.calls;
        std::this_thread::sleep_for(700ms);  // tied a while, then gone again
    }
    std::sort(row.seconds.begin(), row.seconds.end());
    for (auto& part : crowd) {
        part->Stop();
        row.opened += part->Opened();
        row.closed += part->Closed();
    }
    row.crowdSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(1s);  // the crowd's connections are gone before the next row
    return row;
}

// Terminal 5 of the example configuration pings with no strangers about; then it calls again and
// again under each crowd with each ping delay; last, terminal 300 calls while strangers claim 5.
bool ComebackRuns(ComebackRun& out) {
    VelmoraProcess server;
    if (!server.Start(ExampleSetup())) {
        std::fprintf(stderr, "velmora: %s\n", server.Error().c_str());
        return false;
    }
    SimConfig config;
    config.terminal = 5;
    config.serverPort = server.Port();
    {
        SimTerminal sim(config);
        if (!sim.Connect()) return false;
        for (int n = 0; n < kQuietPings; ++n) {
            sim.ClearReceived();
            const auto sent = Clock::now();
            const auto echo = sim.SendPing(static_cast<uint8_t>(n), 7)
                                  ? sim.WaitForFrame([](const SimFrame&) { return true; }, 2s)
                                  : std::nullopt;
            ++out.quiet.sent;
            if (!echo) {
                ++out.quiet.lost;
                continue;
            }
            out.quiet.latenciesMs.push_back(std::chrono::duration<double, std::milli>(echo->at - sent).count());
            std::this_thread::sleep_until(echo->at + kPingSpacing);
        }
        std::sort(out.quiet.latenciesMs.begin(), out.quiet.latenciesMs.end());
    }
    for (const Crowd& crowd : kCrowds) {
        for (const auto delay : kPingDelays) {
            auto strangers = StartCrowd(server.Port(), crowd);
            out.rows.push_back(Comebacks(server.Port(), crowd.name, 5, delay, strangers));
            const ComebackRow& row = out.rows.back();
            std::printf("  %-18s ping %2.0f s late: worst %.3f s, median %.3f s, %d calls; strangers %ld connected, %ld"
                        " closed (%.0f/s)\n",
                        row.crowd.c_str(), row.delay, row.Worst(), row.Median(), row.calls, row.opened, row.closed,
                        static_cast<double>(row.opened) / row.crowdSeconds);
            std::fflush(stdout);
        }
    }
    const std::vector<uint8_t> claimsFive{0x05, 0x00, 0x07, 0x05, 0x00, 0x01, 0x00};
    auto claimers = StartCrowd(server.Port(), {"300 claiming 5", kClaimers, 0}, claimsFive);
    out.claims = Comebacks(server.Port(), "300 claiming 5", 300, 0s, claimers);
    out.stopped = server.Stop();
    return true;
}

// 50 terminals ping every 2 s, a reading ahead of every fifth ping, while another process holds
// velmora's SQLite file locked for 40 s: the worst and p99 echo. True when the worst is within 2.5 s.
bool DatabaseLockRow() {
    char folder[] = "/tmp/bench_link_lock_XXXXXX";
    if (!mkdtemp(folder)) return false;
    const std::filesystem::path database = std::filesystem::path(folder) / "velmora.db";
    DropPooledConnections(CreateSqliteDatabase(database));
    LockRunShape shape;
    shape.terminals = 50;
    shape.pingsPerReading = 5;
    bool met = false;
    {
        VelmoraProcess server(folder);
        VelmoraSetup setup{LockRunTerminals(shape.terminals), ""};
        setup.sqlMode = true;
        setup.odbcText = "Driver=SQLite3;Database=" + database.string() + ";NoCreat=1;JournalMode=WAL;SyncPragma=NORMAL;";
        if (!server.Start(setup)) {
            std::fprintf(stderr, "velmora: %s\n", server.Error().c_str());
            return false;
        }
        const LockRun run = PingThroughADatabaseLock(server.Port(), database, shape);
        // The readings kept during the lock are written before velmora stops.
        for (int k = 0; k < 600 && std::filesystem::exists(std::filesystem::path(folder) / "readings_spool.txt"); ++k)
            std::this_thread::sleep_for(100ms);
        const bool drained = !std::filesystem::exists(std::filesystem::path(folder) / "readings_spool.txt");
        const bool stopped = server.Stop();
        std::printf("%d terminals, a %lld s database lock: echo worst %.3f s, p99 %.3f s, median %.3f s; %d pings, "
                    "%d lost, %d readings; lock held %s, readings in the spool during it %s, spool drained %s, stopped %s"
                    "   (target: worst < 2.5 s)\n",
                    shape.terminals, static_cast<long long>(shape.hold.count()), run.Worst() / 1000, run.P99() / 1000,
                    run.echoMs.empty() ? -1 : run.echoMs[run.echoMs.size() / 2] / 1000, run.pings, run.lost,
                    run.readings, run.locked ? "yes" : "no", run.spooled ? "yes" : "no", drained ? "yes" : "no",
                    stopped ? "yes" : "no");
        std::fflush(stdout);
        met = run.locked && run.lost == 0 && run.Worst() < 2500 && drained && stopped;
    }
    std::filesystem::remove_all(folder);
    return met;
}

// The held set against strangers from more source addresses than it holds, or fewer: 2000 loopback
// addresses with one stranger each, which connects again as soon as velmora closes it; in the
// second shape it also resets its connection itself 0.1 s after it stood, so that new connections
// come as fast whether or not the set holds them all. Under them terminal 5 of the example
// configuration calls with its ping 0.1 s and 1 s late, with velmora's open-file limit as it comes
// here, and at 1024, where the set holds 256.
constexpr int kChurnAddresses = 2000;
constexpr int kChurnThreads = 4;
constexpr double kChurnRateTarget = 10000;
constexpr std::chrono::milliseconds kLatePings[] = {100ms, 1000ms};
constexpr long kSmallOpenFileLimit = 1024;
constexpr long kExampleSlots = 4;

struct ChurnShape {
    const char* name;
    std::chrono::milliseconds lifetime;  // 0: only velmora closes them
};
constexpr ChurnShape kChurnShapes[] = {{"reconnecting", 0ms}, {"resetting at 0.1 s", 100ms}};

std::vector<std::unique_ptr<StrangerCrowd>> StartChurn(uint16_t port, const ChurnShape& churn) {
    std::vector<std::unique_ptr<StrangerCrowd>> parts;
    for (int k = 0; k < kChurnThreads; ++k) {
        CrowdShape shape;
        shape.reconnecting = kChurnAddresses / kChurnThreads;
        shape.addresses = kChurnAddresses / kChurnThreads;
        shape.firstAddress = k * shape.addresses;
        shape.lifetime = churn.lifetime;
        parts.push_back(std::make_unique<StrangerCrowd>(port, shape));
    }
    return parts;
}

struct ChurnRow {
    const ChurnShape* shape;
    ComebackRow row;
    double Rate() const { return static_cast<double>(row.opened) / row.crowdSeconds; }
    // Each comeback within its ping delay + the target; strangers resetting themselves as many as asked.
    bool Met() const {
        return row.Worst() >= 0 && row.Worst() <= row.delay + std::chrono::duration<double>(kComebackTarget).count() &&
               (shape->lifetime.count() == 0 || Rate() >= kChurnRateTarget);
    }
};

struct ChurnRun {
    long limit = -1;  // velmora's open-file limit
    std::vector<ChurnRow> rows;
    bool stopped = false;
    long Cap() const { return HeldApartShare(limit); }
    bool Met() const {
        return stopped && rows.size() == std::size(kChurnShapes) * std::size(kLatePings) &&
               std::all_of(rows.begin(), rows.end(), [](const ChurnRow& r) { return r.Met(); });
    }
};

// `openFiles` 0 keeps the limit velmora is started with here.
bool ChurnRuns(long openFiles, ChurnRun& out) {
    VelmoraSetup setup = ExampleSetup();
    setup.openFilesSoft = openFiles;
    setup.openFilesHard = openFiles;
    VelmoraProcess server;
    if (!server.Start(setup)) {
        std::fprintf(stderr, "velmora: %s\n", server.Error().c_str());
        return false;
    }
    out.limit = OpenFileSoftLimit(server.Pid());
    for (const ChurnShape& churn : kChurnShapes)
        for (const auto delay : kLatePings) {
            auto strangers = StartChurn(server.Port(), churn);
            out.rows.push_back({&churn, Comebacks(server.Port(), churn.name, 5, delay, strangers)});
            const ComebackRow& row = out.rows.back().row;
            const double rate = out.rows.back().Rate();
            const int in = static_cast<int>(std::count_if(row.seconds.begin(), row.seconds.end(), [&](double t) {
                return t < row.delay + std::chrono::duration<double>(kComebackBound).count();
            }));
            std::printf("  limit %5ld (set %4ld), %-18s ping %.1f s late: %d of %d comebacks echoed, worst %.3f s,"
                        " median %.3f s, %d calls; strangers %.0f/s, %ld closed by velmora",
                        out.limit, out.Cap(), churn.name, row.delay, in, kComebacks, row.Worst(), row.Median(),
                        row.calls, rate, row.closed);
            if (out.Cap() <= kChurnAddresses)
                std::printf(" (a held one lives about %.0f ms)", 1000.0 * static_cast<double>(out.Cap()) / rate);
            std::printf("\n");
            std::fflush(stdout);
        }
    out.stopped = server.Stop();
    return true;
}

// The socket counts of /proc/net/sockstat (every socket of the host, both ends of a loopback
// connection) and the kernel's slab memory.
struct KernelSockets {
    long sockets = -1, tcpInUse = -1, tcpMemPages = -1, slabKb = -1;
};

KernelSockets ReadKernelSockets() {
    KernelSockets k;
    std::ifstream in("/proc/net/sockstat");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string head, key;
        long value = 0;
        words >> head;
        while (words >> key >> value) {
            if (head == "sockets:" && key == "used") k.sockets = value;
            if (head == "TCP:" && key == "inuse") k.tcpInUse = value;
            if (head == "TCP:" && key == "mem") k.tcpMemPages = value;
        }
    }
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind("Slab:", 0) == 0) k.slabKb = std::strtol(line.c_str() + 5, nullptr, 10);
    return k;
}

long SocketDescriptors(pid_t pid) {
    long n = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// The held set full: velmora started with a limit of 65536, where a quarter is the set's bound, or,
// where the hard limit cannot be raised, with the limit here; strangers from 200 addresses fill
// every slot and the set, then 100 more from one address reconnect as each is closed, then a
// terminal calls whose ping comes 1 s late.
constexpr long kTurningLooseness = 100;

struct FullSetRun {
    long limit = -1, idleSockets = -1, fullSockets = -1, turningSockets = -1;
    long idleRssKb = -1, fullRssKb = -1, turningRssKb = -1;
    KernelSockets idle, full;
    double turnoverPerSecond = 0;
    std::optional<double> lateTerminal;
    bool stopped = false;
    long Cap() const { return HeldApartShare(limit); }
    // Full at its cap, and not past it while strangers turn over, but for the newcomer accepted before
    // room is made for it; a look may also fall between a close and the accept that refills the room.
    bool Held() const {
        return fullSockets == idleSockets + Cap() + kExampleSlots && turningSockets <= fullSockets + 1 &&
               turningSockets > fullSockets - kTurningLooseness;
    }
};

constexpr long kFullSetLimit = 4 * kHeldApartMost;
constexpr int kFullSetAddresses = 200;
constexpr int kFullSetExtra = 100;

bool FullSet(FullSetRun& out) {
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    VelmoraSetup setup = ExampleSetup();
    setup.openFilesHard = kFullSetLimit;  // raising the hard limit takes the right to
    VelmoraProcess server;
    if (!server.Start(setup)) {
        std::printf("  velmora cannot start with a limit of %ld here (%s): the set is filled at the limit here\n",
                    kFullSetLimit, server.Error().c_str());
        setup.openFilesHard = 0;
        if (!server.Start(setup)) return false;
    }
    out.limit = OpenFileSoftLimit(server.Pid());
    const long fill = out.Cap() + kExampleSlots;
    if (own.rlim_cur < static_cast<rlim_t>(fill + kFullSetExtra + 1000)) {
        std::printf("  full set: not measured, this process may open only %ld files\n", static_cast<long>(own.rlim_cur));
        return false;
    }
    const auto pid = server.Pid();
    std::this_thread::sleep_for(1s);
    out.idleSockets = SocketDescriptors(pid);
    out.idleRssKb = ResidentKilobytes(pid);
    out.idle = ReadKernelSockets();
    std::vector<std::unique_ptr<StrangerCrowd>> crowd;
    for (int k = 0; k < kChurnThreads; ++k) {
        CrowdShape shape;
        shape.reconnecting = static_cast<int>(fill / kChurnThreads + (k < fill % kChurnThreads ? 1 : 0));
        shape.addresses = kFullSetAddresses / kChurnThreads;
        shape.firstAddress = k * shape.addresses;
        crowd.push_back(std::make_unique<StrangerCrowd>(server.Port(), shape));
    }
    WaitUntil([&] { return SocketDescriptors(pid) >= out.idleSockets + fill; }, 120s, 100ms);
    std::this_thread::sleep_for(2s);
    out.fullSockets = SocketDescriptors(pid);
    out.fullRssKb = ResidentKilobytes(pid);
    out.full = ReadKernelSockets();
    CrowdShape extra;
    extra.reconnecting = kFullSetExtra;
    StrangerCrowd turning(server.Port(), extra);
    const auto turningFrom = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    out.turningSockets = SocketDescriptors(pid);
    out.turningRssKb = ResidentKilobytes(pid);
    out.turnoverPerSecond = static_cast<double>(turning.Closed()) /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - turningFrom).count();
    out.lateTerminal = TerminalComeback(server.Port(), 5, "127.0.0.2", 1s, 1s + kComebackBound).seconds;
    turning.Stop();
    for (auto& part : crowd) part->Stop();
    out.stopped = server.Stop(60s);
    return true;
}

void PrintFullSet(const FullSetRun& full) {
    const auto mb = [](double kb) { return kb / 1024.0; };
    const long pageKb = sysconf(_SC_PAGESIZE) / 1024;
    const long added = full.fullSockets - full.idleSockets;
    std::printf("  full set at a limit of %ld: velmora's sockets %ld idle, %ld full (%ld more: the set's %ld and %ld"
                " slots), %ld while %d more reconnect (%.0f closed/s)\n",
                full.limit, full.idleSockets, full.fullSockets, added, full.Cap(), kExampleSlots, full.turningSockets,
                kFullSetExtra, full.turnoverPerSecond);
    const double rssKb = static_cast<double>(full.fullRssKb - full.idleRssKb);
    const double slabKb = static_cast<double>(full.full.slabKb - full.idle.slabKb);
    std::printf("  velmora's RSS %.1f MB idle, %.1f MB full (+%.1f MB, %.2f kB a connection), %.1f MB while turning"
                " over\n",
                mb(static_cast<double>(full.idleRssKb)), mb(static_cast<double>(full.fullRssKb)), mb(rssKb),
                rssKb / static_cast<double>(added), mb(static_cast<double>(full.turningRssKb)));
    std::printf("  kernel (host-wide, both ends of each loopback connection): sockstat sockets %ld -> %ld, TCP inuse %ld"
                " -> %ld, TCP mem %ld -> %ld pages (%.1f MB); slab %.1f -> %.1f MB (+%.1f MB, %.2f kB a connection)\n",
                full.idle.sockets, full.full.sockets, full.idle.tcpInUse, full.full.tcpInUse, full.idle.tcpMemPages,
                full.full.tcpMemPages, mb(static_cast<double>(full.full.tcpMemPages * pageKb)),
                mb(static_cast<double>(full.idle.slabKb)), mb(static_cast<double>(full.full.slabKb)), mb(slabKb),
                slabKb / static_cast<double>(added));
    if (full.Cap() < kHeldApartMost && added > 0) {
        const double scale = static_cast<double>(kHeldApartMost + kExampleSlots) / static_cast<double>(added);
        std::printf("  scaled to a set of %ld: velmora +%.1f MB, kernel slab +%.1f MB, TCP mem %.1f MB\n",
                    kHeldApartMost, mb(rssKb * scale), mb(slabKb * scale),
                    mb(static_cast<double>((full.full.tcpMemPages - full.idle.tcpMemPages) * pageKb) * scale));
    }
    if (full.lateTerminal)
        std::printf("  terminal pinging 1 s late into the full set: echoed %.3f s after its first call\n",
                    *full.lateTerminal);
    else
        std::printf("  terminal pinging 1 s late into the full set: no echo within %lld s\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(1s + kComebackBound).count()));
    std::printf("  set held at its cap: %s; stopped %s\n", full.Held() ? "yes" : "no", full.stopped ? "yes" : "no");
}

// The held set's rows alone, as `bench_link held` runs them; true when their targets are met.
bool HeldSetRows() {
    std::printf("held set, example configuration (4 slots), strangers from %d addresses (targets at the limit here: each"
                " comeback within its ping delay + %lld s, strangers resetting themselves >= %.0f/s; at %ld shown as it"
                " is):\n",
                kChurnAddresses, static_cast<long long>(kComebackTarget.count()), kChurnRateTarget,
                kSmallOpenFileLimit);
    std::fflush(stdout);
    ChurnRun here, small;
    const bool hereRan = ChurnRuns(0, here);
    ChurnRuns(kSmallOpenFileLimit, small);
    FullSetRun full;
    const bool fullRan = FullSet(full);
    if (fullRan) PrintFullSet(full);
    std::printf("  stopped: at the limit here %s, at %ld %s\n", here.stopped ? "yes" : "no", kSmallOpenFileLimit,
                small.stopped ? "yes" : "no");
    std::fflush(stdout);
    return hereRan && here.Met() && fullRan && full.Held() && full.lateTerminal && full.stopped && small.stopped;
}

void PrintRun(const char* name, const Run& run, const char* unit, const StrangerFlood* flood = nullptr) {
    std::printf("%-12s %9.3f %9.3f %7d %5d   %s", name, run.Median(), run.P99(), run.sent, run.lost, unit);
    if (flood)
        std::printf("; strangers %ld of %ld tried in %.1f s (%.0f/s tried)", flood->Sent(), flood->Tried(),
                    flood->Seconds(), static_cast<double>(flood->Tried()) / flood->Seconds());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // `bench_link lock` runs the database lock's row alone.
    if (argc > 1 && std::string(argv[1]) == "lock") return DatabaseLockRow() ? 0 : 1;
    if (argc > 2 && std::string(argv[1]) == "held") {
        ChurnRun at;
        return ChurnRuns(std::atol(argv[2]), at) && at.stopped ? 0 : 1;
    }
    if (argc > 1 && std::string(argv[1]) == "held") return HeldSetRows() ? 0 : 1;
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::string table;
    for (int k = 1; k <= kTerminals; ++k) table += TerminalEntry(k, "ПС " + std::to_string(k));
    VelmoraProcess server;
    if (!server.Start({TerminalTable(table), ""})) {
        std::fprintf(stderr, "velmora: %s\n", server.Error().c_str());
        return 2;
    }

    // The first connection of a terminal announces its number and is tied; the second announces
    // a number outside the table, since the same number would close the first.
    std::vector<std::unique_ptr<SimTerminal>> sims;
    for (int i = 0; i < kConnections; ++i) {
        SimConfig config;
        config.terminal = static_cast<uint16_t>(i % 2 == 0 ? i / 2 + 1 : 1000 + i / 2 + 1);
        config.serverPort = server.Port();
        sims.push_back(std::make_unique<SimTerminal>(config));
        if (!sims.back()->Connect()) {
            std::fprintf(stderr, "connection %d: %s\n", i, sims.back()->LastError().c_str());
            return 2;
        }
    }

    const Run tcpQuiet = PingRun(sims);
    // The flood's connections wait for a slot while every slot is busy, so they take the slots of
    // the connections no terminal has tied: only the tied ones are measured meanwhile.
    StrangerFlood tcpFlood(server.Port(), false);
    const Run tcpHostile = PingRun(sims, 2);
    tcpFlood.Stop();

    // The flood left dead connections in the accept queue, since every slot was busy. Terminal 1
    // drops and comes back: its freed slot must get through them before it reaches the terminal.
    sims[0].reset();
    double reconnectSeconds = -1;
    {
        SimConfig config;
        config.terminal = 1;
        config.serverPort = server.Port();
        auto back = std::make_unique<SimTerminal>(config);
        const auto sent = Clock::now();
        if (back->Connect() && back->SendPing(0, 7)) {
            if (const auto echo = back->WaitForFrame([](const SimFrame&) { return true; }, kReconnectBound))
                reconnectSeconds = std::chrono::duration<double>(echo->at - sent).count();
        }
        sims[0] = std::move(back);
    }

    // Every connection idle from here on.
    std::this_thread::sleep_for(1s);
    const long rssKb = VmRssKb(server.Pid());
    const long ticksBefore = CpuTicks(server.Pid());
    const auto idleStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const long ticksAfter = CpuTicks(server.Pid());
    const double idleWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();
    const double cpuPercent =
        100.0 * static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK)) / idleWall;
    int stillConnected = 0, tiedConnected = 0;
    for (std::size_t i = 0; i < sims.size(); ++i) {
        stillConnected += sims[i]->IsConnected() ? 1 : 0;
        tiedConnected += i % 2 == 0 && sims[i]->IsConnected() ? 1 : 0;
    }
    const bool stopped = server.Stop();
    sims.clear();

    Run udpQuiet, udpHostile;
    std::unique_ptr<StrangerFlood> udpFlood;
    long udpDrops = -1;
    const bool udpStopped = UdpRuns(udpQuiet, udpHostile, udpFlood, udpDrops);

    if (tcpQuiet.latenciesMs.empty() || udpQuiet.latenciesMs.empty()) {
        std::fprintf(stderr, "no echo or no handled answer arrived\n");
        return 2;
    }
    const double rssMb = static_cast<double>(rssKb) / 1024.0;
    std::printf("run           median ms    p99 ms  frames  lost\n");
    PrintRun("TCP quiet", tcpQuiet, "ping to echo");
    PrintRun("TCP hostile", tcpHostile, "ping to echo", &tcpFlood);
    PrintRun("UDP quiet", udpQuiet, "answer to handler");
    PrintRun("UDP hostile", udpHostile, "answer to handler", udpFlood.get());
    std::printf("datagrams dropped by the kernel on the server's UDP socket: %ld\n", udpDrops);
    std::printf("wrong echoes %d; targets: quiet TCP median < 1 ms, hostile median < 2x quiet, nothing lost\n",
                tcpQuiet.wrong + tcpHostile.wrong);
    if (reconnectSeconds < 0)
        std::printf("echo to a terminal back after the flood: none within %lld s   (target: < 5 s)\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kReconnectBound).count()));
    else
        std::printf("echo to a terminal back after the flood: %.3f s   (target: < 5 s)\n", reconnectSeconds);
    std::printf("resident memory %.1f MB with %d idle connections, %d of %d tied   (target: < 150 MB)\n", rssMb,
                stillConnected, tiedConnected, kTerminals);
    std::printf("idle CPU        %.3f %% of one core over %.0f s   (target: < 1 %%)\n", cpuPercent, idleWall);
    std::printf("stopped: velmora by SIGTERM %s, UDP link %s\n", stopped ? "yes" : "no", udpStopped ? "yes" : "no");
    std::fflush(stdout);  // the last run may take minutes when terminals are kept out

    std::printf("example configuration (4 slots), a terminal calling as strangers hold every slot"
                " (target: each comeback within its ping delay + %lld s):\n",
                static_cast<long long>(kComebackTarget.count()));
    ComebackRun comeback;
    const bool comebackRan = ComebackRuns(comeback) && !comeback.quiet.latenciesMs.empty();
    const double target = std::chrono::duration<double>(kComebackTarget).count();
    bool comebacksMet = comebackRan && comeback.rows.size() == std::size(kCrowds) * std::size(kPingDelays);
    if (comebackRan) {
        for (const ComebackRow& row : comeback.rows)
            comebacksMet = comebacksMet && row.Worst() >= 0 && row.Worst() <= row.delay + target;
        const ComebackRow& c = comeback.claims;
        std::printf("  terminal 300 under %d strangers claiming terminal 5: worst %.3f s, median %.3f s, %d calls;"
                    " strangers %ld connected, %ld closed   (target: < %.0f s)\n",
                    kClaimers, c.Worst(), c.Median(), c.calls, c.opened, c.closed, target);
        comebacksMet = comebacksMet && c.Worst() >= 0 && c.Worst() < target;
        std::printf("  quiet ping to echo median %.3f ms, p99 %.3f ms, %d lost of %d; stopped %s\n",
                    comeback.quiet.Median(), comeback.quiet.P99(), comeback.quiet.lost, comeback.quiet.sent,
                    comeback.stopped ? "yes" : "no");
    } else {
        std::printf("example configuration run: did not run\n");
    }

    const bool hostileMet = tcpHostile.Median() < 2 * tcpQuiet.Median() && udpHostile.Median() < 2 * udpQuiet.Median() &&
                            tcpQuiet.lost + tcpHostile.lost + udpQuiet.lost + udpHostile.lost == 0;
    const bool met = tcpQuiet.Median() < 1.0 && reconnectSeconds >= 0 && reconnectSeconds < 5.0 && rssMb < 150.0 && cpuPercent < 1.0 &&
                     tcpQuiet.wrong + tcpHostile.wrong == 0 && tiedConnected == kTerminals && stopped && udpStopped &&
                     hostileMet && comebacksMet && comeback.stopped;
    const bool heldMet = HeldSetRows();
    const bool lockMet = DatabaseLockRow();
    return met && heldMet && lockMet ? 0 : 1;
}
