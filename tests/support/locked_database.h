#pragma once
// Terminals that ping every few seconds and now and then deliver a reading, while another process
// holds velmora's SQLite file locked for writing (BEGIN EXCLUSIVE in the sqlite3 shell, as a long
// report or a copy taken by hand may): how long each ping waits for its echo, and how many readings
// were delivered, each of its own meter and day.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/readings/readings_spool.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

struct LockRunShape {
    int terminals = 10;
    std::chrono::milliseconds pingEvery{2000};
    int pingsPerReading = 2;  // a reading goes ahead of every this-many-th ping
    std::chrono::seconds before{6};  // pings before the lock is taken
    std::chrono::seconds hold{40};
    std::chrono::seconds after{8};  // pings after it is released
    std::chrono::seconds echoBound{60};
};

struct LockRun {
    std::vector<double> echoMs;  // sorted
    int pings = 0, lost = 0;     // a lost ping has no echo within the bound
    int readings = 0;
    bool locked = false;         // the shell held the lock for its time
    bool spooled = false;        // halfway through the lock, readings waited in velmora's spool
    double Worst() const { return echoMs.empty() ? -1 : echoMs.back(); }
    double P99() const {
        if (echoMs.empty()) return -1;
        return echoMs[static_cast<std::size_t>(0.99 * static_cast<double>(echoMs.size() - 1) + 0.5)];
    }
};

// The meter of terminal `number` in LockRunTerminals.
inline std::string LockRunMeter(int number) { return std::to_string(1000 + number); }

// conf_adr.txt of terminals 1..n, each with its meter.
inline std::string LockRunTerminals(int terminals) {
    std::string entries;
    for (int k = 1; k <= terminals; ++k)
        entries += TerminalEntry(k, "ПС " + std::to_string(k)) + "meter # Ввод # type СЕТ4ТМ-03 id " +
                   LockRunMeter(k) + " mcode 1 kn 1 kt 1\r\n";
    return TerminalTable(entries);
}

// velmora runs on `port` with LockRunTerminals and `database`, in the database's folder.
inline LockRun PingThroughADatabaseLock(uint16_t port, const std::filesystem::path& database,
                                        const LockRunShape& shape) {
    using Clock = std::chrono::steady_clock;
    LockRun run;
    std::mutex resultsLock;
    std::atomic<bool> running{true};
    std::vector<std::thread> terminals;
    for (int k = 1; k <= shape.terminals; ++k) {
        terminals.emplace_back([&, k] {
            SimConfig config;
            config.terminal = static_cast<uint16_t>(k);
            config.serverPort = port;
            SimTerminal sim(config);
            SimMeterAnswers answers;
            SimMeter meter = PlausibleSimMeter(0, LockRunMeter(k), {1, 1, 24});
            answers.AddMeter(meter);
            std::vector<double> mine;
            int pings = 0, lost = 0, readings = 0;
            auto next = Clock::now() + shape.pingEvery * (k - 1) / shape.terminals;
            const bool connected = sim.Connect();
            for (int n = 0; connected && running; ++n) {
                std::this_thread::sleep_until(next);
                next += shape.pingEvery;
                // Each reading of its own day, January 2024 on; none before the first ping, which ties
                // the terminal to its connection.
                if (n > 0 && n % shape.pingsPerReading == 0 && readings < 12 * 28) {
                    const SimDay day{static_cast<uint8_t>(1 + readings % 28), static_cast<uint8_t>(1 + readings / 28),
                                     24};
                    if (answers.SendEnergy(sim, LockRunMeter(k), day)) ++readings;
                }
                sim.ClearReceived();
                ++pings;
                const auto sent = Clock::now();
                const auto echo = sim.SendPing(static_cast<uint8_t>(n), 0x07)
                                      ? sim.WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; },
                                                         shape.echoBound)
                                      : std::nullopt;
                if (!echo) {
                    ++lost;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
            std::lock_guard lock(resultsLock);
            run.echoMs.insert(run.echoMs.end(), mine.begin(), mine.end());
            run.pings += pings;
            run.lost += lost + (connected ? 0 : 1);
            run.readings += readings;
        });
    }
    std::this_thread::sleep_for(shape.before);
    // The shell waits for velmora's writes of the moment, then holds the file.
    // Its own output reaches the pipe only at its end: the word comes from a shell of its own.
    const std::string command = "sqlite3 -bail '" + database.string() + "' '.timeout 10000' 'BEGIN EXCLUSIVE;' " +
                                "'.shell echo locked; sleep " + std::to_string(shape.hold.count()) + "' 'COMMIT;' 2>&1";
    if (FILE* shell = popen(command.c_str(), "r")) {
        char line[256] = {};
        const bool taken = std::fgets(line, sizeof line, shell) && std::strncmp(line, "locked", 6) == 0;
        const auto takenAt = Clock::now();
        std::thread look([&] {
            std::this_thread::sleep_for(shape.hold / 2);
            run.spooled = std::filesystem::exists(database.parent_path() / kSpoolFileName);
        });
        while (std::fgets(line, sizeof line, shell)) {
        }
        look.join();
        // The word is read a moment after it was written: the lock then lasts a little less from here.
        run.locked = pclose(shell) == 0 && taken && Clock::now() - takenAt >= shape.hold - std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(shape.after);
    running = false;
    for (auto& t : terminals) t.join();
    std::sort(run.echoMs.begin(), run.echoMs.end());
    return run;
}
