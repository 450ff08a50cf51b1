// The demo of the README in process: the example configuration, `vkd-sim --answer` for its two
// terminals, the real link and automatic polling with the waits shortened. One walk stores
// today's energy and yesterday's profile of every meter, and yesterday's old-form energy of the
// СЭТ-4ТМ.03 meters, with the simulator's readings.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apply_schema.h"
#include "platform/odbc/odbc.h"
#include "reset_server.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/screen_log.h"
#include "server/core/answers/auto_poll.h"
#include "server/core/answers/meter_answers.h"
#include "server/core/answers/old_form_answers.h"
#include "server/core/readings/readings_db.h"
#include "server/core/readings/station_registration.h"
#include "server/core/answers/status_frames.h"
#include "server/core/reports/report_files.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "test_support.h"
#include "tests/db_block.h"
#include "tests/sim/sim_answers.h"

namespace {

constexpr LocalDateTime kNow{2024, 3, 1, 9, 30, 0};

struct Reading {
    std::string meter;
    std::string_view type;  // "ЭНЕРГИЯ" or "ПРОФИЛЬ"
    std::string date;
};

// The stored A+ of one measurement: the day's total, or the sum of the day's half hours.
std::optional<double> StoredActiveEnergy(OdbcConnection& db, const Reading& r) {
    const std::string table = r.type == kEnergyMeasurement ? "Energy" : "Profile";
    const auto rows = db.QueryRows("SELECT SUM(v.ValueAp), COUNT(*) FROM " + table +
                                       " v JOIN Measurement m ON v.MeasurementID = m.ID JOIN Counter c ON "
                                       "m.CounterID = c.ID WHERE c.NetAddress = ? AND m.Type = ? AND m.Date = ?",
                                   {r.meter, r.type, r.date});
    if (rows.empty() || !rows[0][0]) return std::nullopt;
    return std::stod(*rows[0][0]);
}

}  // namespace

TEST(SimAnswerEndToEnd, TheExampleTerminalsAnswerOneWalkWithPlausibleReadings) {
    ScratchDir dir;
    ResetServerModules();
    for (const auto& f : std::filesystem::directory_iterator(VELMORA_EXAMPLES_DIR))
        std::filesystem::copy_file(f.path(), dir.path() / f.path().filename());
    // The example writes 80020 messages: into the scratch folder, not beside the test program.
    SetProgramFolderForTests(dir.path());
    RecordingNotifier boxes;
    LoadTerminalTable();
    LoadServerSettings();
    LoadUdpAddresses();
    ASSERT_TRUE(g_sqlMode);
    ASSERT_FALSE(g_udpMode);
    ASSERT_EQ(g_terminalCount, 2);
    // velmora.db of the current folder, as scripts/run makes it: the example's text never creates it.
    CreateSqliteDatabase("velmora.db");
    SetLocalNowSource([] { return kNow; });
    RegisterStationsAtStartUp({});
    ASSERT_TRUE(boxes.boxes.empty());

    const uint16_t port = OpenTerminalSocketOnAnyPort();
    ASSERT_GE(g_terminalSocket.load(), 0);
    InstallMeterAnswerHandlers();
    InstallStatusFrameHandlers();
    InstallOldFormAnswerHandlers();
    StartLinkThreads();

    // vkd-sim --answer --terminal 5 --terminal 300: it is told nothing about the meters.
    std::vector<std::unique_ptr<SimTerminal>> sims;
    SimMeterAnswers answers;
    answers.AnswerAnyMeter(true);
    for (int t = 0; t < g_terminalCount; ++t) {
        SimConfig config;
        config.terminal = static_cast<uint16_t>(g_terminalNumbers[t]);
        config.serverPort = port;
        auto& sim = sims.emplace_back(std::make_unique<SimTerminal>(config));
        sim->SetResponder(answers.Responder());
        ASSERT_TRUE(sim->Connect()) << sim->LastError();
        ASSERT_TRUE(sim->SendPing()) << sim->LastError();
    }
    for (int i = 0; i < 500 && !(TerminalTied(0) && TerminalTied(1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(TerminalTied(0) && TerminalTied(1));

    // A two-minute wait lasts until the simulator has answered the request before it.
    std::size_t answeredBefore = 0;
    SetPollSleep([&](std::chrono::milliseconds) {
        for (int i = 0; i < 100 && answers.Answered().size() == answeredBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        answeredBefore = answers.Answered().size();
    });
    g_uptimeMs = g_autoPollDelayMs + 10;
    RunPollWalk();

    std::vector<Reading> expected;
    for (int t = 0; t < g_terminalCount; ++t)
        for (int s = 0; s < MeterListLength(t); ++s) {
            if (g_meterTypes[t][s] == 3) continue;  // pulse counters are never asked
            expected.push_back({g_meterIds[t][s], kEnergyMeasurement, "2024.3.1"});
            expected.push_back({g_meterIds[t][s], kProfileMeasurement, "2024.2.29"});
            // A СЭТ-4ТМ.03 is also asked for yesterday's energy in the old form, by its number.
            if (g_meterTypes[t][s] == 0)
                expected.push_back({std::to_string(g_meterNumbers[t][s]), kEnergyMeasurement, "2024.2.29"});
        }
    ASSERT_EQ(expected.size(), 14u);
    // The last answer may still be on its way into the database.
    std::vector<std::string> missing;
    for (int attempt = 0; attempt < 250; ++attempt) {
        missing.clear();
        RunDbBlock([&](OdbcConnection& db) {
            for (const Reading& r : expected)
                if (!StoredActiveEnergy(db, r)) missing.push_back(r.meter + " " + std::string(r.type) + " " + r.date);
        });
        if (missing.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(missing.empty()) << missing.front();

    ASSERT_TRUE(RunDbBlock([&](OdbcConnection& db) {
        for (int t = 0; t < g_terminalCount; ++t)
            for (int s = 0; s < MeterListLength(t); ++s) {
                const std::string id = g_meterIds[t][s];
                const uint8_t type = static_cast<uint8_t>(g_meterTypes[t][s]);
                if (type == 3) continue;
                const SimMeter today = PlausibleSimMeter(type, id, {1, 3, 24});
                const SimMeter yesterday = PlausibleSimMeter(type, id, {29, 2, 24});
                double profileSum = 0;
                for (float v : yesterday.profile[0]) profileSum += v;
                EXPECT_DOUBLE_EQ(StoredActiveEnergy(db, {id, kEnergyMeasurement, "2024.3.1"}).value_or(-1), today.energy[0])
                    << id;
                EXPECT_NEAR(StoredActiveEnergy(db, {id, kProfileMeasurement, "2024.2.29"}).value_or(-1), profileSum, 1e-3)
                    << id;
                // Yesterday's half hours add up to what the totals grew by overnight.
                EXPECT_NEAR(today.energy[0] - yesterday.energy[0], profileSum, 0.5) << id;
                EXPECT_GT(profileSum, 0.0) << id;
                if (type == 0) {
                    // Both forms read the same meter alike: here its identifier is its number.
                    const int number = g_meterNumbers[t][s];
                    EXPECT_NEAR(StoredActiveEnergy(db, {std::to_string(number), kEnergyMeasurement, "2024.2.29"})
                                    .value_or(-1),
                                yesterday.energy[0], 0.1)  // single precision in the server
                        << number;
                }
            }
    }));

    for (auto& sim : sims) sim->Close();
    EXPECT_EQ(ShutDownServer(std::chrono::seconds(5)), 0);
    SetPollSleep({});
    SetLocalNowSource({});
    SetProgramFolderForTests({});
    ResetServerModules();
}
