// The drain of a spool of day profiles, as after a long outage, beside writing the same blocks
// directly, on an SQLite file and on a local PostgreSQL that this program starts and removes itself.
//   direct: each block handed to the readings path with the spool empty, one after the other
//   drain:  the same number of blocks (of another meter) waiting in the spool file at start-up,
//           written by the spool's own thread while a frame's block arrives every 20 ms
// The longest hold is the longest such frame block took: the time it holds the link.
//   bench_spool [sqlite|postgresql] [blocks]   (20000 blocks by default)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/readings/readings_db.h"
#include "server/core/readings/readings_spool.h"
#include "bench/bench_databases.h"
#include "tests/apply_schema.h"
#include "tests/spool_blocks.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Run(const char* name, const std::string& connection, bool applySchema, int blocks) {
    g_odbcConnectString = connection;
    const std::string station = g_stationNames[0];
    {
        OdbcConnection db;
        db.Open(connection);
        if (applySchema) ApplySchemaFile(db, VELMORA_DB_DIR "/schema-sqlite.sql");
        RegisterStation(db, station);
    }
    const std::string spool = "/tmp/velmora-bench-spool-" + std::to_string(getpid()) + ".txt";
    SetSpoolPath(spool);
    RunOrKeep(MeterBasicBlock("45", station), RunSpooledBlock);
    RunOrKeep(MeterBasicBlock("46", station), RunSpooledBlock);

    const auto directStart = Clock::now();
    for (int n = 0; n < blocks; ++n) RunOrKeep(ProfileDayBlock("45", station, n), RunSpooledBlock);
    const double direct = blocks / Seconds(Clock::now() - directStart);

    std::vector<SpooledBlock> waiting;
    for (int n = 0; n < blocks; ++n) waiting.push_back(ProfileDayBlock("46", station, n));
    WriteSpoolFile(spool, waiting);
    ResetReadingsSpool();  // as at a start of velmora
    SetSpoolPath(spool);
    const auto drainStart = Clock::now();
    StartReadingsSpool(RunSpooledBlock);
    std::atomic<bool> draining{true};
    Clock::duration longest{};
    std::vector<Clock::duration> holds;
    int frames = 0;
    std::thread receiver([&] {
        while (draining) {
            // Only blocks that join the queue count: once it is empty a block is written directly.
            const bool queued = SpooledBlockCount() > 0;
            const auto t0 = Clock::now();
            RunOrKeep(EnergyBlock("46", station, 2024, 1 + frames / 28 % 12, 1 + frames % 28, 1.0f), RunSpooledBlock);
            const auto held = Clock::now() - t0;
            if (queued) {
                longest = std::max(longest, held);
                holds.push_back(held);
            }
            ++frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    while (SpooledBlockCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double drainSeconds = Seconds(Clock::now() - drainStart);
    draining = false;
    receiver.join();
    const double drain = blocks / drainSeconds;
    std::sort(holds.begin(), holds.end());
    const double p99 = holds.empty() ? 0 : std::chrono::duration<double, std::milli>(holds[holds.size() * 99 / 100]).count();
    bool errors = false;
    for (const auto& line : TakeScreenLog())
        if (line.find("записано блоков") == std::string::npos && line.find("в очереди блоков") == std::string::npos) {
            if (!errors) std::printf("%-10s pane: %s", name, line.c_str());
            errors = true;
        }
    std::printf("%-10s %d profile blocks: direct %.0f blocks/s, drain %.0f blocks/s (%.2f of direct, %.1f s), "
                "frame blocks during the drain: longest hold %.1f ms, 99th percentile %.1f ms over %zu%s\n",
                name, blocks, direct, drain, drain / direct, drainSeconds,
                std::chrono::duration<double, std::milli>(longest).count(), p99, holds.size(),
                errors ? "  (database errors!)" : "");
    StopReadingsSpool(std::chrono::seconds(5));
    ResetReadingsSpool();
    std::remove(spool.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 20000;
    ParseTerminalTable("h h terminal 5 # ПС Северная # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    g_sqlMode = true;
    return RunOnBothDatabases(only, "bench-spool", [&](const char* name, const std::string& connection, bool applySchema) {
        Run(name, connection, applySchema, blocks);
    });
}
