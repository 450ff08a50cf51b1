#pragma once
// What the tests that run velmora as a process do with their simulated terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

// The frames a sim got, as hex, once `count` are in (or the wait is over).
inline std::vector<std::string> ReceivedHexOnce(const SimTerminal& sim, std::size_t count,
                                                std::chrono::milliseconds wait) {
    WaitUntil([&] { return sim.Received().size() >= count; }, wait);
    std::vector<std::string> out;
    for (const SimFrame& f : sim.Received()) out.push_back(ToHex(f.raw));
    return out;
}

// Closes the sim's end and waits until the server has closed its own.
inline void CloseAndWaitForServer(const VelmoraProcess& server, SimTerminal& sim, std::chrono::milliseconds wait) {
    const uint16_t peerPort = sim.LocalPort();
    sim.Close();
    EXPECT_TRUE(WaitUntil([&] { return !ServerSideOpen(server.Port(), peerPort); }, wait));
}
