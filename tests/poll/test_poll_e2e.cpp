// A whole walk against the real link on 127.0.0.1, simulated terminals answering what it asks,
// readings stored in SQLite: after one walk the database is complete, and a second walk asks nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apply_schema.h"
#include "platform/odbc/odbc.h"
#include "reset_server.h"
#include "server/core/link/frames.h"
#include "server/core/answers/auto_poll.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/answers/meter_answers.h"
#include "server/core/answers/old_form_answers.h"
#include "server/core/readings/readings_db.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/readings/station_registration.h"
#include "server/core/answers/status_frames.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "test_support.h"
#include "tests/db_block.h"
#include "tests/sim/sim_answers.h"

namespace {

// Builds a simulated meter with fixed readings. The eight energy values run from 1000.5 to 1007.5.
// Each profile channel's 48 half hours rise by 0.5, from 0 up to 23.5. The serial is "S" plus the
// identifier, so meter 45 gets "S45".
SimMeter MeterOf(uint8_t type, const std::string& id) {
    SimMeter m;
    m.type = type;
    m.identifier = id;
    m.serial = "S" + id;
    for (int c = 0; c < 8; ++c) m.energy[c] = 1000.5f + static_cast<float>(c);
    for (auto& channel : m.profile)
        for (int i = 0; i < 48; ++i) channel[i] = 0.5f * static_cast<float>(i);
    return m;
}

// Builds one terminal record of the table text. It holds the number, a station name built from it,
// the meter count, fixed sender and area fields, and then the meter records. For example, Entry(5,
// 3, ...) starts "terminal 5 # ПС 5 # 3".
std::string Entry(int number, int count, const std::string& meters) {
    return "terminal " + std::to_string(number) + " # ПС " + std::to_string(number) + " # " + std::to_string(count) +
           " SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 " + meters;
}

// Builds one meter record named "M" plus the identifier, with every coefficient set to 1.
std::string Meter(const std::string& type, const std::string& id) {
    return "meter # M" + id + " # type " + type + " id " + id + " mcode 1 kn 1 kt 1 ";
}

}  // namespace

TEST(PollEndToEnd, OneWalkFillsTheDatabaseAndTheNextAsksNothing) {
    ScratchDir dir;
    ResetServerModules();
    g_udpMode = false;
    // 80020 messages have tests of their own; none land beside the test program.
    g_write80020 = false;
    // The fixed clock makes today "2024.3.1" and yesterday "2024.2.29", since 2024 is a leap year;
    // these are the dates looked up below.
    SetLocalNowSource([] { return LocalDateTime{2024, 3, 1, 9, 30, 0}; });
    // Table order sets the indices: terminal 5 is index 0 and terminal 300 is index 1.
    // TerminalTied, g_stationNames and the meter arrays all use those indices.
    ParseTerminalTable("h h " +
                       Entry(5, 3, Meter("СЕТ4ТМ-03", "45") + Meter("МЕРКУРИЙ", "21345678") + Meter("ИМПУЛЬСНЫЙ", "17")) +
                       Entry(300, 2, Meter("ЦЭ6850М", "009217054000123") + Meter("ПРОТОН-К", "04100987")));
    // The connection string must be set before stations are registered, because registration
    // writes into this database.
    g_odbcConnectString = CreateSqliteDatabase(dir.path() / "poll.db");
    RegisterStationsAtStartUp({});

    // Any free port keeps runs apart; both simulated terminals connect to the port returned.
    const uint16_t port = OpenTerminalSocketOnAnyPort();
    ASSERT_GE(g_terminalSocket.load(), 0);
    InstallMeterAnswerHandlers();
    InstallStatusFrameHandlers();
    StartLinkThreads();

    // north answers for terminal 5 and south for terminal 300. Meter "17" gets no simulated meter
    // because the walk never asks it.
    SimMeterAnswers north, south;
    north.AddMeter(MeterOf(0, "45"));
    north.AddMeter(MeterOf(4, "21345678"));
    south.AddMeter(MeterOf(5, "009217054000123"));
    south.AddMeter(MeterOf(2, "04100987"));
    SimConfig c5, c300;
    c5.terminal = 5;
    c300.terminal = 300;
    c5.serverPort = c300.serverPort = port;
    SimTerminal t5(c5), t300(c300);
    t5.SetResponder(north.Responder());
    t300.SetResponder(south.Responder());
    ASSERT_TRUE(t5.Connect());
    ASSERT_TRUE(t300.Connect());
    // A ping ties each connection to its terminal. The loop waits at most 200 × 10 ms = 2 s for
    // both ties.
    t5.SendPing();
    t300.SendPing();
    for (int i = 0; i < 200 && !(TerminalTied(0) && TerminalTied(1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(TerminalTied(0) && TerminalTied(1));

    // The СЭТ-4ТМ.03 also answers the old-form request for yesterday's energy (0x0E -> 0x0F), by
    // its number 45, which is also its identifier.
    InstallOldFormAnswerHandlers();
    SimOldMeter old45;
    old45.number = 45;
    // Yesterday's old-form energy for meter 45, stored below as energy dated "2024.2.29".
    old45.energy = {1000, 2000, 0, 0, 0, 0, 0, 0};
    north.AddOldMeter(old45);

    // Each two-minute wait lasts until the answer to the request has been stored.
    int waits = 0;
    // Replaces the poll wait with a 300 ms sleep and counts the calls. Each call follows one
    // request, so the count says how many requests the walk sent.
    SetPollSleep([&](std::chrono::milliseconds) {
        ++waits;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // An idle counter just past the auto-poll delay lets RunPollWalk poll at once.
    g_uptimeMs = g_autoPollDelayMs + 10;
    RunPollWalk();
    // Energy and profile of four meters and the old-form energy of one; the pulse counter is never asked.
    EXPECT_EQ(waits, 9);

    // The last answer may still be on its way when the walk ends on a loaded machine.
    const auto missing = [] {
        // Collects each expected reading still absent: today's energy and yesterday's profile of
        // every meter except type 3, plus the old-form energy of 45.
        std::vector<std::string> absent;
        RunDbBlock([&](OdbcConnection& db) {
            for (int t = 0; t < 2; ++t)
                for (int s = 0; s < MeterListLength(t); ++s) {
                    if (g_meterTypes[t][s] == 3) continue;
                    if (!FindMeasurement(db, kEnergyMeasurement, "2024.3.1", g_meterIds[t][s], g_stationNames[t]))
                        absent.push_back("energy " + g_meterIds[t][s]);
                    if (!FindMeasurement(db, kProfileMeasurement, "2024.2.29", g_meterIds[t][s], g_stationNames[t]))
                        absent.push_back("profile " + g_meterIds[t][s]);
                }
            if (!FindMeasurement(db, kEnergyMeasurement, "2024.2.29", "45", g_stationNames[0]))
                absent.push_back("old-form energy 45");
        });
        return absent;
    };
    // Retries for at most 100 × 50 ms = 5 s before the final check.
    for (int i = 0; i < 100 && !missing().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(missing(), std::vector<std::string>{});
    // This pause lets stray answers arrive before the received frames are cleared. Otherwise they
    // would show up in the second walk's check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t5.ClearReceived();
    t300.ClearReceived();
    waits = 0;
    // Everything is already stored, so this walk should wait for nothing and send no frame to
    // either terminal.
    RunPollWalk();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(t5.Received().empty());
    EXPECT_TRUE(t300.Received().empty());

    t5.Close();
    t300.Close();
    // Shutdown is bounded at five seconds. The hooks are then cleared so later tests get the real
    // sleep and clock.
    EXPECT_EQ(ShutDownServer(std::chrono::seconds(5)), 0);
    SetPollSleep({});
    SetLocalNowSource({});
    ResetServerSettings();
}

// The old-form requests sent by hand (0x08 day profile, 0x10 today's energy) through the real link to
// a terminal that answers them in the old form: stored in SQLite, or written to the daily statement.
TEST(OldFormRequests, AnsweredOverTheLinkAndStoredOrWritten) {
    ScratchDir dir;
    ResetServerModules();
    g_udpMode = false;
    g_write80020 = false;
    // The daily statement is written into the scratch folder. The trailing separator is there
    // because the path is built by concatenation.
    g_reportDir = dir.path().string() + "/";
    ParseTerminalTable("h h " + Entry(5, 1, Meter("СЕТ4ТМ-03", "45")));
    g_odbcConnectString = CreateSqliteDatabase(dir.path() / "old.db");
    RegisterStationsAtStartUp({});
    const uint16_t port = OpenTerminalSocketOnAnyPort();
    ASSERT_GE(g_terminalSocket.load(), 0);
    InstallOldFormAnswerHandlers();
    StartLinkThreads();

    SimMeterAnswers answers;
    SimOldMeter m;
    m.number = 45;
    m.energy = {1000, 0, 0, 0, 0, 0, 0, 0};
    // Every half hour of the profile carries 100 in its first value.
    for (auto& half : m.profile) half = {100, 0, 0, 0};
    answers.AddOldMeter(m);
    SimConfig c5;
    c5.terminal = 5;
    c5.serverPort = port;
    SimTerminal t5(c5);
    t5.SetResponder(answers.Responder());
    ASSERT_TRUE(t5.Connect());
    t5.SendPing();
    for (int i = 0; i < 200 && !TerminalTied(0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(TerminalTied(0));

    const auto request = [](uint8_t cmd, int day) {
        // Builds an old-form request for meter 45 for the given day of March 2024, framed for
        // terminal 5.
        return EncodeStreamFrame(1, 5, cmd, BuildOldMeterRequest(cmd, 45, day, 3, 2024, 1));
    };
    const auto stored = [](std::string_view type, const char* day) {
        bool found = false;
        RunDbBlock([&](OdbcConnection& db) { found = FindMeasurement(db, type, day, "45", g_stationNames[0]); });
        return found;
    };
    // The day-4 profile and day-5 energy must be stored as "2024.3.4" and "2024.3.5".
    ASSERT_EQ(SendToTerminal(0, request(OldProfileRequest, 4), false), SendResult::Sent);
    ASSERT_EQ(SendToTerminal(0, request(OldTodayRequest, 5), false), SendResult::Sent);
    for (int i = 0; i < 200 && !(stored(kProfileMeasurement, "2024.3.4") && stored(kEnergyMeasurement, "2024.3.5")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(stored(kProfileMeasurement, "2024.3.4"));
    EXPECT_TRUE(stored(kEnergyMeasurement, "2024.3.5"));

    // With SQL mode off, the day-6 profile answer goes to the daily statement instead of the
    // database. The file is named after the station "ПС 5" and the date 6.3.24.
    g_sqlMode = false;
    const auto statement = dir.path() / ("Суточная ведомость_ ПС 5_6.3.24.xls");
    ASSERT_EQ(SendToTerminal(0, request(OldProfileRequest, 6), false), SendResult::Sent);
    for (int i = 0; i < 200 && !std::filesystem::exists(statement); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(statement));
    // One answer for each of the three requests sent by hand.
    EXPECT_EQ(answers.Answered().size(), 3u);

    t5.Close();
    EXPECT_EQ(ShutDownServer(std::chrono::seconds(5)), 0);
    ResetServerSettings();
}
