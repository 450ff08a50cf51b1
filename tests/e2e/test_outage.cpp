// A PostgreSQL of the test's own that goes away or hangs while terminals deliver readings: nothing
// delivered is lost, a restart of velmora in between loses nothing, and a hung database does not
// freeze the other terminals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apply_schema.h"
#include "platform/odbc/connection_pool.h"
#include "platform/odbc/odbc.h"
#include "reset_server.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/answers/meter_answers.h"
#include "server/core/readings/readings_db.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/readings/station_registration.h"
#include "server/core/answers/status_frames.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "tests/odbc/db_test_support.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 15s;

// The cluster of one test: started in SetUp, removed in TearDown.
class OwnDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velmora-outage-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        cluster_ = "/tmp/velmora-pg-hang-" + std::to_string(getpid());
        ASSERT_EQ(Cluster("start"), 0);
        odbc_ = PgConnectionTextFrom(cluster_ + "/odbc.txt");
        ASSERT_FALSE(odbc_.empty());
    }
    void TearDown() override {
        Signal("CONT");
        Cluster("stop");
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    int Cluster(const std::string& verb) {
        return std::system((std::string(VELMORA_PG_CLUSTER_SCRIPT) + " " + verb + " " + cluster_ + " >/dev/null 2>&1")
                               .c_str());
    }
    // The server and every process it started, stopped or continued as a whole.
    void Signal(const std::string& signal) {
        const std::string pidFile = cluster_ + "/data/postmaster.pid";
        if (!std::filesystem::exists(pidFile)) return;
        std::system(("pm=$(head -1 " + pidFile + "); kill -" + signal + " $pm $(pgrep -P $pm) 2>/dev/null").c_str());
    }
    std::int64_t Count(const std::string& sql, const OdbcParams& params = {}) {
        OdbcConnection db;
        db.Open(odbc_);
        return db.QueryScalarInt(sql, params).value_or(-1);
    }

    // The server's modules in this process, in database mode, the spool in the test's folder on a
    // clock the test moves.
    void ServeInThisProcess() {
        ResetServerModules();
        SetSpoolPath(folder_ / kSpoolFileName);
        SetSpoolClock([this] {
            std::lock_guard lock(clockLock_);
            return now_;
        });
        g_udpMode = false;
        g_sqlMode = true;
    }
    void PassTheRetryInterval() {
        std::lock_guard lock(clockLock_);
        now_ += kDbRetryInterval;
    }
    // The terminal socket, the answers' handlers and the link threads; the port, 0 when none.
    uint16_t StartTheLink() {
        const uint16_t port = OpenTerminalSocketOnAnyPort();
        if (g_terminalSocket.load() < 0) return 0;
        InstallMeterAnswerHandlers();
        InstallStatusFrameHandlers();
        StartLinkThreads();
        return port;
    }

    std::filesystem::path folder_;
    std::string cluster_;
    std::string odbc_;
    std::mutex clockLock_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

SimMeter Meter(uint8_t type, const std::string& id) {
    SimMeter m;
    m.type = type;
    m.identifier = id;
    m.serial = "S" + id;
    m.energy = {100.5f, 1, 2, 3, 4, 5, 6, 7};
    return m;
}

SimChannelDay Channel() {
    SimChannelDay c;
    c.channel = 2;
    c.registerValue = 77.5f;
    for (int i = 0; i < 48; ++i) c.entries[i] = {1.5f * static_cast<float>(i), 0, false};
    return c;
}

bool Echoed(SimTerminal& sim) {
    sim.ClearReceived();
    sim.SendPing(0x00, 0x07);
    return sim.WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound).has_value();
}

// velmora as a process on `odbc`: terminal 5 with meter 45.
VelmoraSetup ProcessSetup(const std::string& odbc) {
    VelmoraSetup setup;
    setup.terminalTable = TerminalTable(TerminalEntry(5, "ПС Северная") + "meter # Ввод # type СЕТ4ТМ-03 id 45 "
                                                                          "mcode 1 kn 1 kt 1\r\n");
    setup.sqlMode = true;
    setup.odbcText = odbc;
    return setup;
}

// Terminal 5 connected to `server`, its ping echoed.
std::unique_ptr<SimTerminal> Terminal5(const VelmoraProcess& server) {
    SimConfig config;
    config.terminal = 5;
    config.serverPort = server.Port();
    auto sim = std::make_unique<SimTerminal>(config);
    EXPECT_TRUE(sim->Connect()) << sim->LastError();
    EXPECT_TRUE(Echoed(*sim));
    return sim;
}

}  // namespace

// velmora as a process: an energy answer for a day that is neither today nor yesterday and a channel
// report arrive while the database is stopped; velmora restarts; the database starts again; the next
// answer brings both in.
TEST_F(OwnDatabase, ReadingsDeliveredWhileStoppedSurviveARestartOfVelmora) {
    const VelmoraSetup setup = ProcessSetup(odbc_);
    SimMeterAnswers answers;
    answers.AddMeter(Meter(0, "45"));
    auto server = std::make_unique<VelmoraProcess>(folder_);
    ASSERT_TRUE(server->Start(setup)) << server->Error();
    auto sim = Terminal5(*server);

    ASSERT_EQ(Cluster("pause"), 0);
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {9, 3, 24}));
    ASSERT_TRUE(answers.SendChannelReport(*sim, "45", {10, 3, 24}, Channel(), 0x2A));
    // The clock reply follows the channel's blocks, so everything is kept by now.
    ASSERT_TRUE(sim->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x1B; }, kBound));
    const auto spool = folder_ / kSpoolFileName;
    ASSERT_TRUE(std::filesystem::exists(spool));
    sim.reset();
    ASSERT_TRUE(server->Stop()) << server->Error();

    ASSERT_EQ(Cluster("resume"), 0);
    server = std::make_unique<VelmoraProcess>(folder_);
    ASSERT_TRUE(server->Start(setup)) << server->Error();
    sim = Terminal5(*server);
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {11, 3, 24}));
    EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == 3; }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement WHERE Date IN ('2024.3.9', '2024.3.10', '2024.3.11')"), 4);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile p JOIN Measurement m ON m.ID = p.MeasurementID WHERE m.Date = "
                    "'2024.3.10' AND p.ValueRp > 0"),
              47);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy WHERE ValueRp = 77.5"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter WHERE NetAddress = '45'"), 1);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(spool); }, kBound, 20ms));
    sim.reset();
    EXPECT_TRUE(server->Stop()) << server->Error();
}

// velmora as a process: SIGTERM while the database hangs (stopped by SIGSTOP) in the middle of a
// reading's block. velmora ends within its 10 s bound and well; the block it was trying keeps its
// place in the spool and is written once after the restart.
TEST_F(OwnDatabase, SigtermWhileTheDatabaseHangsEndsInTimeAndTheBlockIsWrittenOnce) {
    const VelmoraSetup setup = ProcessSetup(odbc_);
    SimMeterAnswers answers;
    answers.AddMeter(Meter(0, "45"));
    auto server = std::make_unique<VelmoraProcess>(folder_);
    ASSERT_TRUE(server->Start(setup)) << server->Error();
    auto sim = Terminal5(*server);

    Signal("STOP");
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {9, 3, 24}));
    // Logged on receipt, the frame is then handled whatever comes: its blocks wait on the database.
    const auto energyLogged = [&] {
        for (const std::string& line : server->TrafficLogLines())
            if (line.rfind("Recv from GPRS-modem ", 0) == 0 && line.find(" 5 0 16 ") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(energyLogged, kBound, 20ms)) << server->TrafficLog();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->Stop(std::chrono::seconds(10))) << server->Error();
    RecordProperty("shut_down_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - sent)
                                                         .count()));
    sim.reset();
    EXPECT_TRUE(std::filesystem::exists(folder_ / kSpoolFileName));

    Signal("CONT");
    server = std::make_unique<VelmoraProcess>(folder_);
    ASSERT_TRUE(server->Start(setup)) << server->Error();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(folder_ / kSpoolFileName); }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement WHERE Date = '2024.3.9'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter WHERE NetAddress = '45'"), 1);
    EXPECT_TRUE(server->Stop()) << server->Error();
}

// The link in the test process, short connection bounds: with the database stopped by SIGSTOP the
// first block waits out its bound and ends as a database error, later blocks are kept at once, and
// another terminal's pings are echoed all along. Once the database runs again the kept blocks are
// written before the next one.
TEST_F(OwnDatabase, AHungDatabaseDoesNotFreezeTheLink) {
    ServeInThisProcess();
    SetOdbcTimeouts({1s, 1s});
    ParseTerminalTable(
        "h h terminal 5 # ПС 5 # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
        "meter # M45 # type СЕТ4ТМ-03 id 45 mcode 1 kn 1 kt 1 "
        "terminal 300 # ПС 300 # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
        "meter # M46 # type МЕРКУРИЙ id 46 mcode 1 kn 1 kt 1");
    g_odbcConnectString = odbc_;
    RegisterStationsAtStartUp({});
    const uint16_t port = StartTheLink();
    ASSERT_NE(port, 0);

    SimMeterAnswers answers;
    answers.AddMeter(Meter(0, "45"));
    SimConfig c5, c300;
    c5.terminal = 5;
    c300.terminal = 300;
    c5.serverPort = c300.serverPort = port;
    SimTerminal t5(c5), t300(c300);
    ASSERT_TRUE(t5.Connect());
    ASSERT_TRUE(t300.Connect());
    ASSERT_TRUE(Echoed(t5));
    ASSERT_TRUE(Echoed(t300));
    TakeScreenLog();

    Signal("STOP");
    ASSERT_TRUE(answers.SendEnergy(t5, "45", {9, 3, 24}));
    std::this_thread::sleep_for(100ms);  // the receive thread of terminal 5 is in its first block now
    EXPECT_TRUE(Echoed(t300));
    ASSERT_TRUE(answers.SendChannelReport(t5, "45", {10, 3, 24}, Channel(), 0x2A));
    ASSERT_TRUE(t5.WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x1B; }, kBound));
    EXPECT_TRUE(Echoed(t300));
    EXPECT_EQ(SpooledBlockCount(), 5u);  // two registrations, the energy and the channel's two blocks
    const auto pane = TakeScreenLog();
    bool timedOut = false;
    for (const auto& line : pane)
        if (line.find("База данных не ответила") != std::string::npos ||
            line.find("Нет соединения с базой данных") != std::string::npos)
            timedOut = true;
    EXPECT_TRUE(timedOut) << ::testing::PrintToString(pane);

    Signal("CONT");
    PassTheRetryInterval();
    ASSERT_TRUE(answers.SendEnergy(t5, "45", {11, 3, 24}));
    EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == 3; }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile"), 48);
    EXPECT_TRUE(WaitUntil([&] { return SpooledBlockCount() == 0; }, kBound, 20ms));

    t5.Close();
    t300.Close();
    EXPECT_EQ(ShutDownServer(std::chrono::seconds(5)), 0);
    SetOdbcTimeouts({});
    ResetReadingsSpool();
    ResetServerSettings();
}

// A terminal added to conf_adr.txt and velmora restarted while the database is stopped: the start-up
// registration of its substation fails and the prompt that follows is cancelled, as an operator who
// waits for the database does. Its readings are kept; once the database is back they are stored,
// with its substation added as the start-up would have added it.
TEST_F(OwnDatabase, ATerminalAddedWhileTheDatabaseWasDownHasItsReadingsStored) {
    ServeInThisProcess();
    const std::string known = "h h terminal 5 # ПС 5 # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
                              "meter # M45 # type СЕТ4ТМ-03 id 45 mcode 1 kn 1 kt 1 ";
    ParseTerminalTable(known);
    g_odbcConnectString = odbc_;
    RegisterStationsAtStartUp({});  // the run before
    DropPooledConnections(odbc_);    // a new process holds none
    ResetTerminalTable();
    ParseTerminalTable(known +
                       "terminal 300 # ПС 300 # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
                       "meter # M46 # type МЕРКУРИЙ id 46 mcode 1 kn 1 kt 1");
    ASSERT_EQ(Cluster("pause"), 0);
    {
        RecordingNotifier notifier;
        int prompts = 0;
        RegisterStationsAtStartUp([&] { return ++prompts, std::optional<std::string>(); });
        EXPECT_EQ(prompts, 1);
        EXPECT_FALSE(notifier.boxes.empty());
    }
    const uint16_t port = StartTheLink();
    ASSERT_NE(port, 0);

    SimMeterAnswers answers;
    answers.AddMeter(Meter(4, "46"));
    SimConfig config;
    config.terminal = 300;
    config.serverPort = port;
    SimTerminal sim(config);
    ASSERT_TRUE(sim.Connect());
    ASSERT_TRUE(Echoed(sim));
    ASSERT_TRUE(answers.SendEnergy(sim, "46", {9, 3, 24}));
    ASSERT_TRUE(answers.SendEnergy(sim, "46", {10, 3, 24}));
    ASSERT_TRUE(answers.SendChannelReport(sim, "46", {11, 3, 24}, Channel(), 0x2A));
    ASSERT_TRUE(sim.WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x1B; }, kBound));
    // Each answer's registration, then its energy or the channel's two blocks.
    EXPECT_EQ(SpooledBlockCount(), 7u);

    ASSERT_EQ(Cluster("resume"), 0);
    PassTheRetryInterval();
    EXPECT_TRUE(WaitUntil([&] { return SpooledBlockCount() == 0; }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy WHERE ValueRp = 77.5"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile"), 48);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ElecStation WHERE Name = ?", {g_stationNames[1]}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter WHERE NetAddress = '46'"), 1);

    sim.Close();
    EXPECT_EQ(ShutDownServer(std::chrono::seconds(5)), 0);
    ResetReadingsSpool();
    ResetServerSettings();
}
