#pragma once
// A terminal as a real device behaves on a slow path: each time it connects, its ping reaches the
// server `pingDelay` later (a mobile network's delay); when the server closes it first, it calls
// again after a short pause. How long from its first call to the echo.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/sim/vkd_sim.h"

struct Comeback {
    std::optional<double> seconds;  // from the first call to the echo; none within the bound
    int calls = 0;
    std::unique_ptr<SimTerminal> terminal;  // the connection that got its echo, kept open
};

inline Comeback TerminalComeback(uint16_t port, uint16_t number, const std::string& address,
                                 std::chrono::milliseconds pingDelay, std::chrono::milliseconds bound,
                                 uint8_t data = 0) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kCallAgain = std::chrono::milliseconds(200);
    constexpr auto kLook = std::chrono::milliseconds(20);
    SimConfig config;
    config.terminal = number;
    config.bindAddress = address;
    config.serverPort = port;
    Comeback out;
    const auto start = Clock::now();
    const auto end = start + bound;
    const std::vector<uint8_t> echo{5, 0, 1, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), 1, data};
    while (Clock::now() < end) {
        auto sim = std::make_unique<SimTerminal>(config);
        ++out.calls;
        if (!sim->Connect()) {
            std::this_thread::sleep_for(kCallAgain);
            continue;
        }
        // Closed before its ping is through: it calls again.
        if (sim->WaitForDisconnect(pingDelay) || !sim->SendPing(data)) {
            std::this_thread::sleep_for(kCallAgain);
            continue;
        }
        while (Clock::now() < end) {
            if (const auto got = sim->WaitForFrame([&](const SimFrame& f) { return f.raw == echo; }, kLook)) {
                out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                out.terminal = std::move(sim);
                return out;
            }
            if (!sim->IsConnected()) break;
        }
        std::this_thread::sleep_for(kCallAgain);
    }
    return out;
}
