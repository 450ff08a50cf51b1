// velmora as a process with readings waiting in its spool on an SQLite file: a spool damaged by a
// power cut, a spool of a three-day outage drained while terminals are served, storage faults that
// are set right while velmora runs, and spool files the disk will not give or take.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apply_schema.h"
#include "platform/odbc/connection_pool.h"
#include "platform/odbc/odbc.h"
#include "server/core/config/terminal_table.h"
#include "server/core/readings/readings_spool.h"
#include "spool_blocks.h"
#include "test_support.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/locked_database.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 15s;
const std::string kMeterLine = "meter # Ввод # type СЕТ4ТМ-03 id 45 mcode 1 kn 1 kt 1\r\n";

// Round trip of one ping; a negative duration when no echo came within `bound`.
std::chrono::milliseconds PingEcho(SimTerminal& sim, std::chrono::milliseconds bound) {
    sim.ClearReceived();
    const auto start = std::chrono::steady_clock::now();
    if (!sim.SendPing(0x00, 0x07)) return -1ms;
    if (!sim.WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, bound)) return -1ms;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

SimMeter Meter45() {
    SimMeter m;
    m.identifier = "45";
    m.serial = "S45";
    m.energy = {100.5f, 1, 2, 3, 4, 5, 6, 7};
    return m;
}

class SpoolProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velmora-spool-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        database_ = folder_ / "velmora.db";
        // No connection of the test's own stays open on it.
        DropPooledConnections(CreateSqliteDatabase(database_));
        // The driver must never make an empty file in its place.
        odbc_ = "Driver=SQLite3;Database=" + database_.string() + ";NoCreat=1;";
        setup_.terminalTable = TerminalTable(TerminalEntry(5, "ПС Северная") + kMeterLine +
                                             TerminalEntry(300, "ПС Южная"));
        setup_.sqlMode = true;
        setup_.odbcText = odbc_;
        // The substation as velmora reads it from the table.
        ParseTerminalTable(setup_.terminalTable);
        station_ = g_stationNames[0];
        ResetTerminalTable();
        server_ = std::make_unique<VelmoraProcess>(folder_);
    }
    void TearDown() override {
        sim_.reset();
        server_.reset();
        std::system(("chattr -i " + database_.string() + " 2>/dev/null").c_str());
        std::system(("chattr -i " + folder_.string() + " 2>/dev/null").c_str());
        std::system(("chattr -a " + (folder_ / kSpoolFileName).string() + " 2>/dev/null").c_str());
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    std::int64_t Count(const std::string& sql, const OdbcParams& params = {}) {
        OdbcConnection db;
        db.Open(odbc_);
        const auto n = db.QueryScalarInt(sql, params).value_or(-1);
        db.Close();
        DropPooledConnections(odbc_);
        return n;
    }
    void Execute(const std::string& sql) {
        OdbcConnection db;
        db.Open(odbc_);
        db.Execute(sql);
        db.Close();
        DropPooledConnections(odbc_);
    }
    // The tables the readings go to renamed away: every block is kept, as while a database is away.
    void TablesAway(bool away) {
        for (const char* table : {"CounterType", "Energy"}) {
            const std::string name = table, moved = name + "Away";
            Execute("ALTER TABLE " + (away ? name : moved) + " RENAME TO " + (away ? moved : name));
        }
    }
    // A reading of meter 45 for a day of March 2024, handled once a ping behind it is echoed.
    void SendReading(SimTerminal& sim, uint8_t day, float value = 100.5f) {
        SimMeterAnswers answers;
        SimMeter m = Meter45();
        m.energy[0] = value;
        answers.AddMeter(m);
        ASSERT_TRUE(answers.SendEnergy(sim, "45", {day, 3, 24}));
        ASSERT_GE(PingEcho(sim, kBound).count(), 0);
    }
    double EnergyOfDay(int day) {
        OdbcConnection db;
        db.Open(odbc_);
        const auto text = db.QueryScalarText("SELECT e.ValueAp FROM Energy e JOIN Measurement m ON m.ID = "
                                             "e.MeasurementID WHERE m.Date = '2024.3." + std::to_string(day) + "'");
        db.Close();
        DropPooledConnections(odbc_);
        return text ? std::atof(text->c_str()) : -1;
    }
    std::unique_ptr<SimTerminal> Terminal(int number) {
        SimConfig config;
        config.terminal = static_cast<uint16_t>(number);
        config.serverPort = server_->Port();
        auto sim = std::make_unique<SimTerminal>(config);
        EXPECT_TRUE(sim->Connect()) << sim->LastError();
        // Only a connection a terminal has announced itself on may deliver readings.
        EXPECT_GE(PingEcho(*sim, kBound).count(), 0);
        return sim;
    }
    // velmora running, terminal 5 announced, and a first reading of meter 45 stored.
    void StartWithAReadingStored() {
        ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
        sim_ = Terminal(5);
        answers_.AddMeter(Meter45());
        ASSERT_TRUE(answers_.SendEnergy(*sim_, "45", {1, 3, 24}));
        ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == 1; }, kBound, 20ms));
    }
    // A file made anew holds what the readings hang on once: the substation as the start-up
    // registration names it, the meter as its answer registers it.
    void ExpectOneSubstationAndMeter45() {
        EXPECT_EQ(Count("SELECT COUNT(*) FROM ElecStation"), 1);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter c JOIN ElecStation s ON s.ID = c.ElecStationID WHERE "
                        "c.NetAddress = '45' AND c.SerialNumber = 'S45' AND s.Name = ?",
                        {station_}),
                  1);
    }
    std::filesystem::path Spool() const { return server_->Folder() / kSpoolFileName; }
    // Blocks in the spool file, read or not.
    std::size_t SpoolLines() const {
        const std::string text = ReadFileBytes(Spool());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::filesystem::path folder_;
    std::filesystem::path database_;
    std::string odbc_;
    std::string station_;
    VelmoraSetup setup_;
    std::unique_ptr<VelmoraProcess> server_;
    std::filesystem::path mounted_;
    std::unique_ptr<SimTerminal> sim_;
    SimMeterAnswers answers_;
};

}  // namespace

// A line whose kind letter changed and a last line cut short: velmora stays up, writes the readable
// blocks, moves the others to readings_spool.bad with their line numbers, and takes new readings.
TEST_F(SpoolProcess, DamagedAndTornLinesAreMovedAsideAndTheRestIsWritten) {
    std::string swapped = EncodeSpooledBlock(EnergyBlock("45", station_, 2024, 3, 10, 10));
    swapped[0] = 'P';
    const std::string torn = EncodeSpooledBlock(EnergyBlock("45", station_, 2024, 3, 12, 12)).substr(0, 40);
    WriteSpoolFile(Spool(), {MeterBasicBlock("45", station_), EnergyBlock("45", station_, 2024, 3, 9, 9)});
    {
        std::ofstream out(Spool(), std::ios::binary | std::ios::app);
        out << swapped << "\n" << EncodeSpooledBlock(EnergyBlock("45", station_, 2024, 3, 11, 11)) << "\n" << torn;
    }
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy WHERE ValueAp IN (9, 11)"), 2);
    const std::string badText = ReadFileBytes(folder_ / "readings_spool.bad");
    EXPECT_EQ(badText.rfind("3\t", 0), 0u) << badText;
    EXPECT_NE(badText.find("\n5\t"), std::string::npos) << badText;
    EXPECT_NE(badText.find(swapped), std::string::npos);
    EXPECT_NE(badText.find(torn + "\n"), std::string::npos);

    auto sim = Terminal(5);
    EXPECT_GE(PingEcho(*sim, kBound).count(), 0);
    SimMeterAnswers answers;
    answers.AddMeter(Meter45());
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {13, 3, 24}));
    EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == 3; }, kBound, 20ms));
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// Three days of a hundred terminals' profiles waiting: velmora writes them all while another
// terminal's pings are echoed within a second throughout, and new readings join behind them.
TEST_F(SpoolProcess, ASpoolOfTwentyThousandBlocksDrainsWhileTerminalsAreServed) {
    constexpr int kBlocks = 20000;
    std::vector<SpooledBlock> blocks{MeterBasicBlock("45", station_)};
    for (int n = 0; n < kBlocks; ++n) blocks.push_back(ProfileDayBlock("45", station_, n));
    WriteSpoolFile(Spool(), blocks);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto pinger = Terminal(300);
    auto sim = Terminal(5);
    SimMeterAnswers answers;
    answers.AddMeter(Meter45());
    std::chrono::milliseconds longest{0};
    int pings = 0, missed = 0;
    const auto end = std::chrono::steady_clock::now() + 250s;
    while (std::filesystem::exists(Spool()) && std::chrono::steady_clock::now() < end) {
        const auto echo = PingEcho(*pinger, 1s);
        if (echo.count() < 0) ++missed;
        longest = std::max(longest, echo);
        // Now and then a new reading, which goes behind the waiting blocks.
        if (++pings % 50 == 0) {
            EXPECT_TRUE(answers.SendEnergy(*sim, "45", {static_cast<uint8_t>(1 + pings / 50 % 28), 2, 24}));
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(std::filesystem::exists(Spool()));
    EXPECT_EQ(missed, 0) << "of " << pings << " pings";
    EXPECT_LT(longest, 1000ms);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT MeasurementID) FROM Profile"), kBlocks);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile"), 48 * kBlocks);
    EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == std::min(pings / 50, 28); }, kBound,
                          20ms));
    sim.reset();
    pinger.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// Ten terminals ping every 2 s while another process holds the database file locked for 40 s, each
// delivering a reading ahead of every other ping: no echo waits more than 2.5 s (the first block of
// the outage is given up on after 2 s, the others go straight to the spool), and once the lock is
// gone every reading is written once.
TEST_F(SpoolProcess, TerminalsAreEchoedThroughALongLockOfTheDatabase) {
    LockRunShape shape;
    setup_.terminalTable = LockRunTerminals(shape.terminals);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    const LockRun run = PingThroughADatabaseLock(server_->Port(), database_, shape);
    ASSERT_TRUE(run.locked);
    EXPECT_TRUE(run.spooled);
    EXPECT_EQ(run.lost, 0) << "of " << run.pings << " pings";
    EXPECT_LT(run.Worst(), 2500) << "p99 " << run.P99() << " ms";
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, 60s, 100ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), run.readings);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT MeasurementID) FROM Energy"), run.readings);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement"), run.readings);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), shape.terminals);
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    std::printf("[ measured ] %d terminals through a %lld s lock: worst echo %.0f ms, p99 %.0f ms, %d pings, "
                "%d readings\n",
                shape.terminals, static_cast<long long>(shape.hold.count()), run.Worst(), run.P99(), run.pings,
                run.readings);
}

// The database file made read-only (immutable: the tests run as root) while velmora runs, then
// writable again: the readings wait in the spool and are written after the retry interval. With a
// rollback journal, so that every write reaches the file itself.
TEST_F(SpoolProcess, ReadingsKeptWhileTheFileIsReadOnlyAreWrittenOnceItIsWritable) {
    Execute("PRAGMA journal_mode=DELETE");
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto sim = Terminal(5);
    SimMeterAnswers answers;
    answers.AddMeter(Meter45());
    ASSERT_EQ(std::system(("chattr +i " + database_.string()).c_str()), 0);
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {9, 3, 24}));
    ASSERT_TRUE(WaitUntil([&] { return SpoolLines() == 2; }, kBound, 20ms));
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {10, 3, 24}));
    ASSERT_TRUE(WaitUntil([&] { return SpoolLines() == 4; }, kBound, 20ms));
    ASSERT_EQ(std::system(("chattr -i " + database_.string()).c_str()), 0);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kDbRetryInterval + kBound, 100ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 2);
    EXPECT_GE(PingEcho(*sim, kBound).count(), 0);
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// A database whose tables have gone, then given them back: the same.
TEST_F(SpoolProcess, ReadingsKeptWhileTablesAreMissingAreWrittenOnceTheyAreBack) {
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto sim = Terminal(5);
    SimMeterAnswers answers;
    answers.AddMeter(Meter45());
    Execute("ALTER TABLE CounterType RENAME TO CounterTypeAway");
    Execute("ALTER TABLE Energy RENAME TO EnergyAway");
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {9, 3, 24}));
    ASSERT_TRUE(WaitUntil([&] { return SpoolLines() == 2; }, kBound, 20ms));
    Execute("ALTER TABLE CounterTypeAway RENAME TO CounterType");
    Execute("ALTER TABLE EnergyAway RENAME TO Energy");
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kDbRetryInterval + kBound, 100ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter WHERE NetAddress = '45'"), 1);
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// A spool file of another user that velmora may not read (it runs without the power to override file
// permissions, as a service user does): velmora starts, keeps the readings of an outage in a second
// file beside it and drains that one, leaves the first as it was to the byte, and writes what it
// holds once it may read it.
TEST_F(SpoolProcess, ASpoolThatCannotBeReadIsLeftWholeAndWrittenOnceItCanBe) {
    WriteSpoolFile(Spool(), {MeterBasicBlock("45", station_), EnergyBlock("45", station_, 2024, 3, 1, 1),
                             EnergyBlock("45", station_, 2024, 3, 2, 2), EnergyBlock("45", station_, 2024, 3, 3, 3)});
    const std::string original = ReadFileBytes(Spool());
    ASSERT_EQ(chown(Spool().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(Spool().c_str(), 0600), 0);
    setup_.launcher = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                       "--bounding-set=-dac_override,-dac_read_search", "--"};
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto sim = Terminal(5);
    TablesAway(true);
    SendReading(*sim, 9);
    const auto second = folder_ / "readings_spool.1.txt";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM EnergyAway"), 0);
    const std::string kept = ReadFileBytes(second);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2) << kept;  // the meter's registration and its reading
    TablesAway(false);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(second); }, kDbRetryInterval + kBound, 100ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 1);
    EXPECT_EQ(ReadFileBytes(Spool()), original);
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();

    ASSERT_EQ(chmod(Spool().c_str(), 0644), 0);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 4);
    for (const int day : {1, 2, 3}) EXPECT_EQ(EnergyOfDay(day), day);
    EXPECT_EQ(EnergyOfDay(9), 100.5);
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// A folder or a FIFO where the spool file should be: velmora starts, serves its terminals, stores
// their readings and leaves the thing in the spool's place alone.
TEST_F(SpoolProcess, AFolderOrAFifoInTheSpoolsPlaceDoesNotStopVelmora) {
    struct Case {
        const char* name;
        bool fifo;
    };
    int stored = 0;
    for (const Case c : {Case{"folder", false}, Case{"FIFO", true}}) {
        if (c.fifo) ASSERT_EQ(mkfifo(Spool().c_str(), 0600), 0);
        else ASSERT_TRUE(std::filesystem::create_directory(Spool()));
        ASSERT_TRUE(server_->Start(setup_)) << c.name << ": " << server_->Error();
        auto sim = Terminal(5);
        SendReading(*sim, static_cast<uint8_t>(9 + stored));
        ++stored;
        EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == stored; }, kBound, 20ms)) << c.name;
        EXPECT_EQ(std::filesystem::status(Spool()).type(),
                  c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
        sim.reset();
        EXPECT_TRUE(server_->Stop()) << c.name << ": " << server_->Error();
        std::filesystem::remove(Spool());
    }
}

// The disk of velmora's folder full while the database is away: the readings wait in memory; once
// space is freed, the shut-down writes them out and velmora ends well; after a restart every one is
// stored.
TEST_F(SpoolProcess, ReadingsHeldInMemoryOnAFullDiskAreWrittenOutAtShutDown) {
    mounted_ = folder_ / "small";
    std::filesystem::create_directory(mounted_);
    if (mount("tmpfs", mounted_.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs may be mounted here";
    server_ = std::make_unique<VelmoraProcess>(mounted_);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto sim = Terminal(5);
    TablesAway(true);
    const auto filler = mounted_ / "filler";
    std::system(("head -c 2000000 /dev/zero > " + filler.string() + " 2>/dev/null").c_str());
    SendReading(*sim, 9);
    SendReading(*sim, 10, 10.5f);
    EXPECT_EQ(ReadFileBytes(Spool()), "");
    std::filesystem::remove(filler);
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    const std::string kept = ReadFileBytes(Spool());
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 4) << kept;

    TablesAway(false);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 2);
    EXPECT_EQ(EnergyOfDay(9), 100.5);
    EXPECT_EQ(EnergyOfDay(10), 10.5);
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// No file can be made in velmora's folder (it is immutable) while the database is away: at the
// shut-down the readings held in memory are counted and named on the console and in log.txt, and the
// exit status is not 0.
TEST_F(SpoolProcess, ReadingsNoFileTakesAreNamedAtShutDown) {
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto sim = Terminal(5);
    TablesAway(true);
    ASSERT_EQ(std::system(("chattr +i " + folder_.string()).c_str()), 0);
    SendReading(*sim, 9);
    sim.reset();
    EXPECT_FALSE(server_->Stop());
    EXPECT_EQ(server_->ExitStatus(), 1);
    ASSERT_EQ(std::system(("chattr -i " + folder_.string()).c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(Spool()));
    const std::string console = ReadFileBytes(folder_ / "stdout.txt");
    EXPECT_NE(console.find("ни в базу данных, ни в файл: 2"), std::string::npos) << console;
    EXPECT_NE(console.find("Блок данных потерян: терминал 5, счетчик 45, день -"), std::string::npos) << console;
    EXPECT_NE(console.find("Блок данных потерян: терминал 5, счетчик 45, день 2024.3.9"), std::string::npos) << console;
    const auto log = server_->TrafficLogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "Блок данных потерян: терминал 5, счетчик 45, день 2024.3.9"), log.end())
        << ::testing::PrintToString(log);
}

// readings_spool.bad cannot be written (a folder stands in its place): the damaged line stays in the
// spool, which is left as it was and not removed, with no .new file beside it; the good blocks are
// written once. Once .bad can be written, a restart moves the line there and replays nothing.
TEST_F(SpoolProcess, ADamagedLineStaysInTheSpoolWhileTheBadFileCannotTakeIt) {
    std::string swapped = EncodeSpooledBlock(EnergyBlock("45", station_, 2024, 3, 10, 10));
    swapped[0] = 'P';
    WriteSpoolFile(Spool(), {MeterBasicBlock("45", station_), EnergyBlock("45", station_, 2024, 3, 9, 9)});
    {
        std::ofstream out(Spool(), std::ios::binary | std::ios::app);
        out << swapped << "\n" << EncodeSpooledBlock(EnergyBlock("45", station_, 2024, 3, 11, 11)) << "\n";
    }
    const std::string original = ReadFileBytes(Spool());
    const auto bad = folder_ / "readings_spool.bad";
    ASSERT_TRUE(std::filesystem::create_directory(bad));
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == 2; }, kBound, 20ms));
    auto sim = Terminal(5);
    SendReading(*sim, 9, 19.5f);  // a newer value of a day the spool held
    EXPECT_TRUE(WaitUntil([&] { return EnergyOfDay(9) == 19.5; }, kBound, 20ms));
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    EXPECT_EQ(ReadFileBytes(Spool()).substr(0, original.size()), original);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "readings_spool.txt.new"));

    std::filesystem::remove(bad);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kBound, 20ms));
    const std::string badText = ReadFileBytes(bad);
    EXPECT_EQ(badText.rfind("3\t", 0), 0u) << badText;
    EXPECT_NE(badText.find(swapped), std::string::npos);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 2);
    EXPECT_EQ(EnergyOfDay(9), 19.5);
    EXPECT_EQ(EnergyOfDay(11), 11);
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// The emptied spool can be neither removed nor cut (it is append-only): its position marks it written,
// so a restart replays nothing and an older value never overwrites a newer one.
TEST_F(SpoolProcess, ASpoolThatCannotBeRemovedIsNotReplayed) {
    WriteSpoolFile(Spool(), {MeterBasicBlock("45", station_), EnergyBlock("45", station_, 2024, 3, 9, 1.25f)});
    ASSERT_EQ(std::system(("chattr +a " + Spool().string()).c_str()), 0);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    EXPECT_TRUE(WaitUntil([&] { return EnergyOfDay(9) == 1.25; }, kBound, 20ms));
    auto sim = Terminal(5);
    SendReading(*sim, 9, 10.25f);
    EXPECT_TRUE(WaitUntil([&] { return EnergyOfDay(9) == 10.25; }, kBound, 20ms));
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    EXPECT_TRUE(std::filesystem::exists(Spool()));

    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    sim = Terminal(5);
    // Anything replayed would be written before this reading, which waits behind it.
    SendReading(*sim, 10, 5.5f);
    EXPECT_TRUE(WaitUntil([&] { return EnergyOfDay(10) == 5.5; }, kBound, 20ms));
    EXPECT_EQ(EnergyOfDay(9), 10.25);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 2);
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// The database file replaced by a fresh one made from the schema while velmora runs, as an operator
// who starts over does: every reading sent afterwards is in the new file, once, with the substation
// and the meter it hangs on.
TEST_F(SpoolProcess, ReadingsAfterTheFileIsReplacedGoToTheNewFile) {
    ASSERT_NO_FATAL_FAILURE(StartWithAReadingStored());

    const auto fresh = folder_ / "fresh.db";
    DropPooledConnections(CreateSqliteDatabase(fresh));
    std::filesystem::rename(fresh, database_);
    // A channel report first: its clock reply follows its blocks, so velmora has let go of the old
    // file before this process opens the new one (SQLite leaves a replaced file's journal in place
    // while a connection holds it).
    SimChannelDay channel;
    channel.channel = 2;
    channel.registerValue = 77.5f;
    for (int i = 0; i < 48; ++i) channel.entries[i] = {1.5f * static_cast<float>(i), 0, false};
    ASSERT_TRUE(answers_.SendChannelReport(*sim_, "45", {2, 3, 24}, channel, 0x2A));
    ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x1B; }, kBound));
    for (uint8_t day = 3; day <= 5; ++day) ASSERT_TRUE(answers_.SendEnergy(*sim_, "45", {day, 3, 24}));
    ASSERT_TRUE(answers_.SendProfile(*sim_, "45", {6, 3, 24}));
    EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Profile") == 2 * 48; }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 4);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy WHERE ValueRp = 77.5"), 1);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT MeasurementID) FROM Energy"), 4);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement"), 6);
    ExpectOneSubstationAndMeter45();
    EXPECT_FALSE(std::filesystem::exists(Spool()));
    sim_.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// The database file deleted while velmora runs (NoCreat=1): the readings are kept in the spool, not
// written into the deleted file; once the file is made again from the schema in its place they are
// written there, once each, and new readings follow.
TEST_F(SpoolProcess, ReadingsWhileTheFileIsGoneAreKeptAndWrittenOnceItIsMadeAgain) {
    ASSERT_NO_FATAL_FAILURE(StartWithAReadingStored());

    std::filesystem::remove(database_);
    ASSERT_TRUE(answers_.SendEnergy(*sim_, "45", {2, 3, 24}));
    ASSERT_TRUE(answers_.SendEnergy(*sim_, "45", {3, 3, 24}));
    // Each answer's registration and its energy.
    ASSERT_TRUE(WaitUntil([&] { return SpoolLines() == 4; }, kBound, 20ms));
    ASSERT_FALSE(std::filesystem::exists(database_));

    DropPooledConnections(CreateSqliteDatabase(database_));
    ASSERT_TRUE(answers_.SendEnergy(*sim_, "45", {4, 3, 24}));
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kDbRetryInterval + kBound, 100ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 3);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT MeasurementID) FROM Energy"), 3);
    ExpectOneSubstationAndMeter45();
    ASSERT_TRUE(answers_.SendEnergy(*sim_, "45", {5, 3, 24}));
    EXPECT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM Energy") == 4; }, kBound, 20ms));
    sim_.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// A block of the older form (written before blocks carried their meter's registration) for a meter the
// database lacks, at the head of the spool: the database works, so the block is set aside in
// readings_spool.bad with its reason, and the blocks and fresh readings behind it are stored.
TEST_F(SpoolProcess, AnOlderFormBlockOfAMeterTheDatabaseLacksIsSetAsideAndFreshReadingsAreStored) {
    const SpooledBlock older = EnergyBlock("77", station_, 2024, 3, 5, 5);
    WriteSpoolFile(Spool(), {older, MeterBasicBlock("45", station_), EnergyBlock("45", station_, 2024, 3, 6, 6)});
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto sim = Terminal(5);
    SendReading(*sim, 9, 19.5f);
    EXPECT_TRUE(WaitUntil([&] { return EnergyOfDay(9) == 19.5; }, kBound, 20ms));
    EXPECT_EQ(EnergyOfDay(6), 6);
    EXPECT_EQ(EnergyOfDay(5), -1);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kBound, 20ms));
    const std::string bad = ReadFileBytes(folder_ / "readings_spool.bad");
    EXPECT_EQ(bad, "-\tПоказания не записаны: в базе данных нет счетчика (счетчик 77, подстанция " + station_ +
                       ", 2024.3.5)\t" + EncodeSpooledBlock(older) + "\n");
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    EXPECT_EQ(server_->ExitStatus(), 0);
}

// A new spool file beside the position of an older one whose lines had the same lengths (the older
// file moved aside, or removed so that its inode may come back): the position is not applied, every
// block is written, and the pane and log.txt say once that it was not the file's.
TEST_F(SpoolProcess, APositionOfAnotherFileIsNotAppliedAndEveryBlockIsWritten) {
    constexpr int kDays = 99;
    const auto day = [](int i) { return std::array<int, 2>{1 + i / 28, 1 + i % 28}; };
    const auto position = folder_ / "readings_spool.pos";
    const std::string told = "Файл readings_spool.pos не относится к файлу readings_spool.txt: его блоки "
                             "записываются в базу данных с начала";
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "older file removed" : "older file moved aside");
        // The older file: drained, but append-only, so that its position stays marking it all written.
        const int olderValue = removed ? 2 : 1;
        std::vector<SpooledBlock> older{MeterBasicBlock("45", station_)};
        for (int i = 0; i < kDays / 2; ++i)
            older.push_back(EnergyBlock("45", station_, 2024, day(i)[0], day(i)[1], static_cast<float>(olderValue)));
        WriteSpoolFile(Spool(), older);
        ASSERT_EQ(std::system(("chattr +a " + Spool().string()).c_str()), 0);
        ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
        const std::string olderRows = "SELECT COUNT(*) FROM Energy WHERE ValueAp = " + std::to_string(olderValue);
        ASSERT_TRUE(WaitUntil([&] { return Count(olderRows) == kDays / 2; }, kBound, 20ms));
        EXPECT_TRUE(server_->Stop()) << server_->Error();
        ASSERT_EQ(std::system(("chattr -a " + Spool().string()).c_str()), 0);
        ASSERT_TRUE(std::filesystem::exists(position));
        if (removed) std::filesystem::remove(Spool());
        else std::filesystem::rename(Spool(), folder_ / "older.txt");

        // The new file: its lines as long as the older one's, so the older position ends its line 50.
        const float base = removed ? 2000 : 1000;
        std::vector<SpooledBlock> blocks{MeterBasicBlock("45", station_)};
        for (int i = 0; i < kDays; ++i)
            blocks.push_back(EnergyBlock("45", station_, 2024, day(i)[0], day(i)[1], base + static_cast<float>(i)));
        WriteSpoolFile(Spool(), blocks);
        ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
        EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(Spool()); }, kBound, 20ms));
        EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy WHERE ValueAp >= " + std::to_string(static_cast<int>(base))), kDays);
        EXPECT_TRUE(server_->Stop()) << server_->Error();
        const auto log = server_->TrafficLogLines();
        EXPECT_EQ(std::count(log.begin(), log.end(), told), 1) << ::testing::PrintToString(log);
        EXPECT_FALSE(std::filesystem::exists(position));
    }
}

// A readings_spool.1.pos left alone (its file moved aside), then an outage that makes a new
// readings_spool.1.txt (the spool file cannot be read), and velmora killed: after the restart every
// block it kept is written.
TEST_F(SpoolProcess, ALonePositionDoesNotCountForTheNextFileOfItsName) {
    ASSERT_TRUE(std::filesystem::create_directory(Spool()));
    const auto second = folder_ / "readings_spool.1.txt";
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    auto sim = Terminal(5);
    TablesAway(true);
    // Each reading keeps two lines of the same lengths: its meter's registration and its energy.
    SendReading(*sim, 10);
    SendReading(*sim, 11);
    sim.reset();
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    const auto written = std::filesystem::file_size(second);
    std::filesystem::rename(second, folder_ / "aside.txt");
    // The position of a file of which the first two readings were written.
    { std::ofstream(folder_ / "readings_spool.1.pos", std::ios::binary) << written << "\n"; }

    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    sim = Terminal(5);
    constexpr int kReadings = 10;
    for (int d = 12; d < 12 + kReadings; ++d) SendReading(*sim, static_cast<uint8_t>(d), static_cast<float>(d));
    sim.reset();
    const std::string kept = ReadFileBytes(second);
    ASSERT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2 * kReadings) << kept;
    ASSERT_EQ(kill(server_->Pid(), SIGKILL), 0);
    server_ = std::make_unique<VelmoraProcess>(folder_);

    TablesAway(false);
    ASSERT_TRUE(server_->Start(setup_)) << server_->Error();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(second); }, kBound, 20ms));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), kReadings);
    for (int d = 12; d < 12 + kReadings; ++d) EXPECT_EQ(EnergyOfDay(d), d) << "day " << d;
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}
