// The transparent channel of velmora as a process, between a local client on the relay port (or a
// pseudo-terminal as the COM port) and a simulated terminal that sends every chunk back as
// transparent data.
//
//   bench_relay [chunks, default 100] [latency samples, default 50]
//
// Throughput: the local side writes without pause; the relay takes one chunk of up to 1256 bytes
// per cycle, and a cycle holds 110 ms of pauses, which bounds it at 1256 bytes per 110 ms.
// Latency: a 16-byte chunk written while the relay waits for data, until its echo is back at the
// local side. A client is read at once, so no pause lies on that road and all of it is added by
// the server; a COM port is read in 100 ms windows with the cycle's pause between them, so there
// the part from the terminal's answer to the local side is the server's own.
// Exits 1 when a figure misses its target (throughput >= 95 % of the bound, median added
// latency < 2 ms).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tests/relay/relay_support.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::size_t kChunk = 1256;
constexpr double kBoundBytesPerSecond = kChunk / 0.110;
constexpr std::size_t kProbe = 16;
constexpr std::size_t kEchoMax = 1251;

struct Figures {
    double upBytesPerSecond = 0;
    double meanCycleMs = 0;
    int chunks = 0;
    int fullChunks = 0;
    std::vector<double> latencyMs;  // round trip
    std::vector<double> downMs;     // from the terminal's answer to the local side
    bool echoesComplete = false;
};

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[at];
}

// The local side as two functions: write bytes, read exactly n bytes (or fewer on time-out).
struct LocalSide {
    std::function<bool(const std::vector<uint8_t>&)> write;
    std::function<std::vector<uint8_t>(std::size_t)> read;
};

std::unique_ptr<SimTerminal> EchoingTerminal(uint16_t port) {
    SimConfig config;
    config.terminal = 5;
    config.serverPort = port;
    auto sim = std::make_unique<SimTerminal>(config);
    if (!sim->Connect()) return nullptr;
    sim->SendPing();
    sim->WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01; }, 3s);
    sim->ClearReceived();
    sim->SetResponder([](const SimFrame& f) -> std::optional<SimReply> {
        if (f.cmd != 0x00) return std::nullopt;
        // A terminal's frame carries at most 1251 data bytes.
        std::vector<uint8_t> back(f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min<std::size_t>(f.data.size(), kEchoMax)));
        return SimReply{0, 0x00, back};
    });
    return sim;
}

Figures Run(SimTerminal& sim, const LocalSide& local, int chunks, int samples) {
    Figures out;
    // Throughput: everything at once; the echoes are drained on the side.
    const std::size_t total = static_cast<std::size_t>(chunks) * kChunk;
    std::vector<uint8_t> payload(total);
    for (std::size_t i = 0; i < total; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    // Every chunk comes back cut to what one terminal frame carries.
    const std::size_t echoTotal = static_cast<std::size_t>(chunks) * std::min(kChunk, kEchoMax);
    std::atomic<std::size_t> echoed{0};
    std::thread drain([&] {
        while (echoed < echoTotal) {
            const auto got = local.read(std::min<std::size_t>(kChunk, echoTotal - echoed));
            if (got.empty()) break;
            echoed += got.size();
        }
    });
    std::thread writer([&] { local.write(payload); });
    std::size_t arrived = 0;
    std::vector<SimFrame> frames;
    WaitUntil(
        [&] {
            frames = sim.Received();
            arrived = 0;
            for (const SimFrame& f : frames) arrived += f.data.size();
            return arrived >= total;
        },
        std::chrono::milliseconds(chunks * 400 + 5000), 5ms);
    writer.join();
    drain.join();
    out.echoesComplete = echoed == echoTotal;
    out.chunks = static_cast<int>(frames.size());
    for (const SimFrame& f : frames) out.fullChunks += f.data.size() == kChunk ? 1 : 0;
    if (frames.size() >= 2) {
        // From the first chunk's arrival to the last's: frames - 1 cycles carried all but the first.
        const double seconds = std::chrono::duration<double>(frames.back().at - frames.front().at).count();
        out.upBytesPerSecond = static_cast<double>(arrived - frames.front().data.size()) / seconds;
        out.meanCycleMs = seconds * 1000.0 / static_cast<double>(frames.size() - 1);
    }
    sim.ClearReceived();

    // Latency: a probe once the relay has come back from its pauses to wait for data.
    std::vector<uint8_t> probe(kProbe, 0x5A);
    for (int k = 0; k < samples; ++k) {
        std::this_thread::sleep_for(250ms);
        probe[0] = static_cast<uint8_t>(k);
        const auto sent = Clock::now();
        if (!local.write(probe)) break;
        const auto back = local.read(kProbe);
        const auto at = Clock::now();
        if (back != probe) {
            std::fprintf(stderr, "probe %d: %zu bytes back, not the %zu sent\n", k, back.size(), probe.size());
            break;
        }
        out.latencyMs.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
        // The simulator answers at once when the chunk arrives.
        const auto got = sim.Received();
        if (!got.empty()) out.downMs.push_back(std::chrono::duration<double, std::milli>(at - got.back().at).count());
        sim.ClearReceived();
    }
    std::sort(out.latencyMs.begin(), out.latencyMs.end());
    std::sort(out.downMs.begin(), out.downMs.end());
    return out;
}

bool Report(const char* mode, bool comMode, const Figures& f, int samples) {
    const double share = 100.0 * f.upBytesPerSecond / kBoundBytesPerSecond;
    const double median = Percentile(f.latencyMs, 0.5);
    std::printf("%-7s throughput %8.0f B/s = %5.1f %% of the bound %.0f B/s; %d chunks (%d full), mean cycle %.2f ms; "
                "echoes back complete: %s\n",
                mode, f.upBytesPerSecond, share, kBoundBytesPerSecond, f.chunks, f.fullChunks, f.meanCycleMs,
                f.echoesComplete ? "yes" : "no");
    std::printf("%-7s added latency, round trip of a %zu-byte chunk: median %.3f ms  p95 %.3f ms  max %.3f ms  (%zu/%d)\n",
                mode, kProbe, median, Percentile(f.latencyMs, 0.95), f.latencyMs.empty() ? 0.0 : f.latencyMs.back(),
                f.latencyMs.size(), samples);
    std::printf("%-7s   of which terminal to local side: median %.3f ms  p95 %.3f ms  max %.3f ms\n", mode,
                Percentile(f.downMs, 0.5), Percentile(f.downMs, 0.95), f.downMs.empty() ? 0.0 : f.downMs.back());
    // A COM port is read in 100 ms windows with the cycle's pause between them, so its round trip
    // holds a wait for the next window; the local client is read as soon as it writes.
    const bool latencyMet = comMode ? Percentile(f.downMs, 0.5) < 2.0 : median < 2.0;
    return share >= 95.0 && latencyMet && static_cast<int>(f.latencyMs.size()) == samples && f.echoesComplete;
}

}  // namespace

int main(int argc, char** argv) {
    const int chunks = argc > 1 ? std::atoi(argv[1]) : 100;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 50;
    bool met = true;

    {
        VelmoraProcess server;
        if (!server.Start({TerminalTable(TerminalEntry(5, "ПС 5")), ""}) ||
            !WaitUntil([&] { return ProcessListensOn(server.Pid(), server.RelayPort(), false); }, 3000ms)) {
            std::fprintf(stderr, "velmora: %s\n", server.Error().c_str());
            return 2;
        }
        auto sim = EchoingTerminal(server.Port());
        relay_test::RelayClient client;
        if (!sim || !client.Connect(server.RelayPort())) return 2;
        const LocalSide local{[&](const std::vector<uint8_t>& b) { return client.Send(b); },
                              [&](std::size_t n) { return client.Read(n); }};
        met = Report("client", false, Run(*sim, local, chunks, samples), samples) && met;
        server.Stop();
    }
    {
        relay_test::PtyPair pty;
        VelmoraSetup setup{TerminalTable(TerminalEntry(5, "ПС 5")), ""};
        setup.comMode = true;
        setup.comPort = 4;
        setup.environment = {"COM4=" + pty.SlavePath()};
        VelmoraProcess server;
        if (!pty.Ok() || !server.Start(setup)) {
            std::fprintf(stderr, "velmora: %s\n", server.Error().c_str());
            return 2;
        }
        auto sim = EchoingTerminal(server.Port());
        if (!sim) return 2;
        const LocalSide local{[&](const std::vector<uint8_t>& b) {
                                  std::size_t put = 0;
                                  while (put < b.size()) {
                                      const ssize_t n = write(pty.Master(), b.data() + put, b.size() - put);
                                      if (n <= 0) return false;
                                      put += static_cast<std::size_t>(n);
                                  }
                                  return true;
                              },
                              [&](std::size_t n) { return pty.Read(n); }};
        met = Report("COM", true, Run(*sim, local, chunks, samples), samples) && met;
        server.Stop();
    }
    return met ? 0 : 1;
}
