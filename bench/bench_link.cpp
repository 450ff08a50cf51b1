// The terminal link under a full table, velmora as a process: ping-to-echo latency over the 200
// connections of 100 terminals, resident memory with those connections idle, and CPU use while
// they stay idle.
//
//   bench_link [idle seconds, default 60]
//
// Exits 1 when a figure misses its target.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/velmora_process.h"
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

}  // namespace

int main(int argc, char** argv) {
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

    std::mutex resultsLock;
    std::vector<double> latenciesMs;
    std::atomic<int> wrong{0}, missing{0};
    std::vector<std::thread> drivers;
    for (int i = 0; i < kConnections; ++i) {
        drivers.emplace_back([&, i] {
            SimTerminal& sim = *sims[i];
            const int pings = kPings / kConnections + (i < kPings % kConnections ? 1 : 0);
            std::vector<double> mine;
            std::this_thread::sleep_for(kPingSpacing * i / kConnections);  // spread the connections' phases
            for (int n = 0; n < pings; ++n) {
                const auto data = static_cast<uint8_t>(n);
                sim.ClearReceived();
                const auto sent = Clock::now();
                if (!sim.SendPing(data, 7)) {
                    ++missing;
                    continue;
                }
                const auto echo = sim.WaitForFrame([](const SimFrame&) { return true; }, 2s);
                if (!echo) {
                    ++missing;
                    continue;
                }
                if (echo->raw != Echo(sim.Config().terminal, data)) ++wrong;
                mine.push_back(std::chrono::duration<double, std::milli>(echo->at - sent).count());
                std::this_thread::sleep_until(echo->at + kPingSpacing);
            }
            std::lock_guard lock(resultsLock);
            latenciesMs.insert(latenciesMs.end(), mine.begin(), mine.end());
        });
    }
    for (auto& d : drivers) d.join();
    std::sort(latenciesMs.begin(), latenciesMs.end());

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
    int stillConnected = 0;
    for (const auto& sim : sims) stillConnected += sim->IsConnected() ? 1 : 0;
    const bool stopped = server.Stop();

    if (latenciesMs.empty()) {
        std::fprintf(stderr, "no echo arrived\n");
        return 2;
    }
    const double median = Percentile(latenciesMs, 0.5);
    const double p99 = Percentile(latenciesMs, 0.99);
    const double rssMb = static_cast<double>(rssKb) / 1024.0;
    std::printf("pings %zu over %d connections of %d terminals; wrong echoes %d, missing %d\n", latenciesMs.size(),
                kConnections, kTerminals, wrong.load(), missing.load());
    std::printf("echo latency   median %.3f ms  p99 %.3f ms  max %.3f ms   (target: median < 1 ms)\n", median, p99,
                latenciesMs.back());
    std::printf("resident memory %.1f MB with %d idle connections   (target: < 150 MB)\n", rssMb, stillConnected);
    std::printf("idle CPU        %.3f %% of one core over %.0f s   (target: < 1 %%)\n", cpuPercent, idleWall);
    std::printf("stopped by SIGTERM: %s\n", stopped ? "yes" : "no");

    const bool met = median < 1.0 && rssMb < 150.0 && cpuPercent < 1.0 && wrong == 0 && missing == 0 &&
                     stillConnected == kConnections && stopped;
    return met ? 0 : 1;
}
