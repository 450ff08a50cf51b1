// The automatic poller with an injected clock: a whole walk runs in milliseconds.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "reset_server.h"
#include "apply_schema.h"
#include "platform/odbc/odbc.h"
#include "server/core/answers/auto_poll.h"
#include "server/core/link/connection_slots.h"
#include "server/core/link/frames.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/readings/readings_db.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one terminal entry for ParseTerminalTable: the number is used both as the terminal number
// and inside the station name "ПС n". The meters text, as built by Meter, follows the fixed sender
// and area fields.
std::string Entry(int number, const std::string& meters, int count) {
    return "terminal " + std::to_string(number) + " # ПС " + std::to_string(number) + " # " + std::to_string(count) +
           " SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 " + meters;
}
// The id appears twice: once after "M" as the channel name and once as the id value, so Meter("X",
// "45") yields channel M45 with id 45.
std::string Meter(const std::string& type, const std::string& id) {
    return "meter # M" + id + " # type " + type + " id " + id + " mcode 1 kn 1 kt 1 ";
}

class AutoPoll : public ::testing::Test {
protected:
    // Each test starts from reset server modules, with TCP mode, a fake clock and a fake sleep,
    // and its own SQLite file in a scratch directory.
    void SetUp() override {
        ResetServerModules();
        WakeServerThreads();  // no link pauses in the test process
        g_udpMode = false;
        // The uptime is set 10 ms past the auto-poll delay so the poller counts as idle.
        // NotIdleOpensNoConnection lowers it to exactly the delay to get the opposite case.
        g_uptimeMs = g_autoPollDelayMs + 10;
        SetLocalNowSource([this] { return now; });
        // Every poll wait is recorded in sleeps instead of blocking, and onSleep lets a test
        // change server state in the middle of a walk.
        SetPollSleep([this](std::chrono::milliseconds d) {
            sleeps.push_back(static_cast<int>(d.count()));
            if (onSleep) onSleep();
        });
        g_odbcConnectString = "Driver=SQLite3;Database=" + (dir.path() / "poll.db").string() + ";";
    }
    void TearDown() override {
        // The sleep and clock hooks are cleared before the threads and settings are reset, so
        // nothing left behind can call into this fixture's captured lambdas.
        SetPollSleep({});
        SetLocalNowSource({});
        ResetServerThreads();
        for (auto& slot : g_slotSockets) slot.Clear();
        if (peer >= 0) close(peer);
        CloseListenSockets();
        ResetServerSettings();
        ResetUdpAddresses();
        ResetRunFlags();
    }

    void Configure(const std::string& terminals) {
        // Each meter is registered twice, under its id text and under the decimal text of its
        // parsed number, so Store can target either key.
        ParseTerminalTable("h h " + terminals);
        OdbcConnection db;
        db.Open(g_odbcConnectString);
        ApplySchemaFile(db, std::string(VELMORA_DB_DIR) + "/schema-sqlite.sql");
        for (int t = 0; t < g_terminalCount; ++t) {
            RegisterStation(db, g_stationNames[t]);
            for (int s = 0; s < MeterListLength(t); ++s) {
                RegisterMeterType(db, "T");
                RegisterMeterBasic(db, g_meterIds[t][s], g_stationNames[t], "T", "p", "s");
                RegisterMeterBasic(db, std::to_string(g_meterNumbers[t][s]), g_stationNames[t], "T", "p", "s");
            }
        }
    }

    // Terminal t online and tied to a connection whose far end the test reads.
    void Tie(int t) {
        // The server writes to fds[0] through the Connection, and the test reads what it sent from
        // fds[1].
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto conn = std::make_shared<Connection>(NextConnectionId(), fds[0]);
        g_slotSockets[t].Fill(conn);
        const auto n = static_cast<uint16_t>(g_terminalNumbers[t]);
        // The ping carries the terminal number little-endian in bytes 1 and 2. For example,
        // terminal 300 gives 0x2C and then 0x01.
        const Bytes ping = {0x2A, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x01, 0x00};
        HandleReceivedBody(ping, t, conn->id);
        peer = fds[1];
        // The peer is non-blocking, so Drain's recv loop ends once the buffered data is used up
        // instead of waiting.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        Drain();  // the ping echo
        // The ping's echo and its log lines are thrown away, so each test sees only what the walk
        // produced.
        TakeScreenLog();
    }
    // Terminal t online in UDP mode, its address a socket of the test.
    void UdpPeer(int t) {
        g_udpMode = true;
        if (g_terminalSocket.load() < 0) g_terminalSocket = BoundUdpSocket("127.0.0.1");
        sockaddr_in p{};
        if (peer < 0) {
            peer = BoundUdpSocket("127.0.0.2");
            fcntl(peer, F_SETFL, O_NONBLOCK);
        }
        socklen_t len = sizeof p;
        // getsockname fills in the port the peer was bound to, which the server then uses as
        // terminal t's address.
        getsockname(peer, reinterpret_cast<sockaddr*>(&p), &len);
        g_terminalPeers[t] = p;
        g_terminalOnline[t] = true;
    }

    // Everything sent to the test since the last call: stream frames split by their length words,
    // or whole datagrams.
    std::vector<Bytes> Drain() {
        std::vector<Bytes> frames;
        Bytes buf(65536);
        // In UDP mode each recv returns exactly one datagram, so each becomes its own frame with
        // no further splitting.
        if (g_udpMode) {
            ssize_t n;
            while ((n = recv(peer, buf.data(), buf.size(), 0)) > 0) frames.emplace_back(buf.begin(), buf.begin() + n);
            return frames;
        }
        Bytes all;
        ssize_t n;
        while ((n = recv(peer, buf.data(), buf.size(), 0)) > 0) all.insert(all.end(), buf.begin(), buf.begin() + n);
        // Each TCP frame starts with a little-endian length word that does not count itself. The
        // bytes 05 00 therefore give a 7-byte frame. A final frame cut short by the end of the
        // data is kept truncated rather than dropped.
        for (std::size_t at = 0; at + 2 <= all.size();) {
            const std::size_t len = all[at] | all[at + 1] << 8;
            frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 2 + len)));
            at += 2 + len;
        }
        return frames;
    }
    std::vector<std::string> DrainHex() {
        std::vector<std::string> out;
        // Frames are turned into spaced hex text. That is why substr(15, 2) in the tests picks out
        // the sixth byte: each byte takes three characters, and 15 / 3 = 5.
        for (const auto& f : Drain()) out.push_back(HexOf(f));
        return out;
    }

    void Store(int t, int s, const std::string& type, const std::string& key, const LocalDateTime& day) {
        OdbcConnection db;
        db.Open(g_odbcConnectString);
        // The reading is attached through a join on the counter's NetAddress and station name. If
        // no counter matches that key, nothing is inserted, so a test must use a key that
        // Configure or the test itself registered.
        db.Execute("INSERT INTO Measurement (Type, Date, OriginalID, CounterID) SELECT ?, ?, 0, c.ID FROM Counter c "
                   "JOIN ElecStation s ON s.ID = c.ElecStationID WHERE c.NetAddress = ? AND s.Name = ?",
                   {type, DayText(day.year, day.month, day.day), key, g_stationNames[t]});
        (void)s;
    }

    ScratchDir dir;
    // The injected clock returns this value on every call. Tests assign it before RunPollWalk to
    // move "today".
    LocalDateTime now{2024, 3, 9, 14, 5, 7};
    std::vector<int> sleeps;
    std::function<void()> onSleep;
    int peer = -1;
};

const LocalDateTime kToday{2024, 3, 9, 14, 5, 7};
const LocalDateTime kYesterday{2024, 3, 8, 0, 0, 0};

}  // namespace

// The rows cover month, year and leap-year rollovers: 2100 is not a leap year (it ends in 00 and
// is not divisible by 400), while 2000 and 2024 are.
TEST(PollCalendar, YesterdayAcrossMonthYearAndLeapYears) {
    struct Row {
        LocalDateTime day, yesterday;
    } rows[] = {
        {{2024, 3, 1, 0, 0, 0}, {2024, 2, 29, 0, 0, 0}}, {{2100, 3, 1, 0, 0, 0}, {2100, 2, 28, 0, 0, 0}}, {{2000, 3, 1, 0, 0, 0}, {2000, 2, 29, 0, 0, 0}},
        {{2027, 1, 1, 0, 0, 0}, {2026, 12, 31, 0, 0, 0}}, {{2024, 5, 1, 0, 0, 0}, {2024, 4, 30, 0, 0, 0}}, {{2024, 8, 1, 0, 0, 0}, {2024, 7, 31, 0, 0, 0}},
        {{2024, 3, 9, 0, 0, 0}, {2024, 3, 8, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        const LocalDateTime y = PreviousDay(r.day);
        EXPECT_EQ(DayText(y.year, y.month, y.day), DayText(r.yesterday.year, r.yesterday.month, r.yesterday.day))
            << DayText(r.day.year, r.day.month, r.day.day);
    }
}

TEST_F(AutoPoll, NotIdleOpensNoConnection) {
    Configure(Entry(5, Meter("МЕРКУРИЙ", "21345678"), 1));
    g_terminalOnline[0] = true;
    g_uptimeMs = g_autoPollDelayMs;  // not above the delay
    // A database attempt with this driver would fail and write a log line, as
    // ADatabaseErrorOnOneMeterDoesNotStopTheNext shows. An empty log therefore means no attempt
    // was made.
    g_odbcConnectString = "Driver=NoSuchDriver;";
    int cycles = 0;
    onSleep = [&] {
        // The third recorded wait stops the thread, so the loop runs exactly three 60000 ms idle
        // checks.
        if (++cycles == 3) g_autoPollRunning = false;
    };
    AutoPollThread();
    EXPECT_EQ(sleeps, (std::vector<int>{60000, 60000, 60000}));
    EXPECT_TRUE(TakeScreenLog().empty());
}

TEST_F(AutoPoll, AllReadingsPresentSendNothingAndWaitNothing) {
    // The pulse meter has no stored readings, yet nothing is sent for it.
    Configure(Entry(5, Meter("СЕТ4ТМ-03", "45") + Meter("МЕРКУРИЙ", "21345678") + Meter("ИМПУЛЬСНЫЙ", "17"), 3));
    Tie(0);
    Store(0, 0, "ЭНЕРГИЯ", "45", kToday);
    Store(0, 0, "ПРОФИЛЬ", "45", kYesterday);
    // Meter 45's parsed number has low byte 45, so its old-form key is the same as its id.
    Store(0, 0, "ЭНЕРГИЯ", "45", kYesterday);  // the old-form energy, under the meter's number
    Store(0, 1, "ЭНЕРГИЯ", "21345678", kToday);
    Store(0, 1, "ПРОФИЛЬ", "21345678", kYesterday);
    RunPollWalk();
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(Drain().empty());
    EXPECT_TRUE(TakeScreenLog().empty());
}

TEST_F(AutoPoll, MissingEnergyOfATiedTerminal) {
    Configure(Entry(5, Meter("МЕРКУРИЙ", "21345678") + Meter("ИМПУЛЬСНЫЙ", "17"), 2));
    Tie(0);
    Store(0, 0, "ПРОФИЛЬ", "21345678", kYesterday);
    RunPollWalk();
    // Only yesterday's profile is stored, so the one missing reading (today's energy) gives one
    // log line, one 120000 ms wait and two frames.
    EXPECT_EQ(TakeScreenLog(), (std::vector<std::string>{"14:5:7 Терминал №5; Подстанция  ПС 5; Счетчик 21345678, "
                                                         "канал  M21345678: Отправлен запрос на получение показаний "
                                                         "счетчика на 9.3.2024 \r\n"}));
    EXPECT_EQ(sleeps, std::vector<int>{120000});
    EXPECT_EQ(DrainHex(), (std::vector<std::string>{
                              "21 00 01 05 00 15 11 04 32 31 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 00 00 00 "
                              "09 03 18 01 1E 2F 06",
                              "09 00 01 05 00 0C 00 01 08 05 14"}));
}

TEST_F(AutoPoll, OnlineButUntiedSendsNothingButStillWaits) {
    Configure(Entry(5, Meter("МЕРКУРИЙ", "21345678"), 1));
    g_terminalOnline[0] = true;
    RunPollWalk();
    EXPECT_TRUE(TakeScreenLog().empty());
    // Although nothing can be sent, two 120000 ms waits are still recorded for the single meter.
    EXPECT_EQ(sleeps, (std::vector<int>{120000, 120000}));
}

TEST_F(AutoPoll, ClockCorrectionAtSecond59CarriesSixty) {
    Configure(Entry(300, Meter("ЦЭ6850М", "009217054000123"), 1));
    Tie(0);
    Store(0, 0, "ПРОФИЛЬ", "009217054000123", kYesterday);
    // Here the clock reads 23:59:59, the last second of the day, and the check is on the exact
    // second frame.
    now = {2024, 3, 9, 23, 59, 59};
    RunPollWalk();
    const auto frames = DrainHex();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "09 00 01 2C 01 0C 00 01 60 59 23");
}

TEST_F(AutoPoll, UdpSendsDatagramsOfTheNewRequestsOnly) {
    Configure(Entry(5, Meter("СЕТ4ТМ-03", "45"), 1));
    UdpPeer(0);
    RunPollWalk();
    EXPECT_EQ(sleeps, (std::vector<int>{120000, 120000, 120000}));  // the old-form wait is kept
    EXPECT_EQ(DrainHex(), (std::vector<std::string>{
                              "16 16 23 00 01 05 00 00 00 15 11 00 34 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 09 03 18 01 1E 2F 36 FF FF",
                              "16 16 23 00 01 05 00 00 00 13 11 00 34 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 08 03 18 01 1E 2F 36 FF FF"}));
    EXPECT_EQ(TakeScreenLog().size(), 2u);  // energy and profile events; the old form is never sent
}

TEST_F(AutoPoll, IdleLostDuringTheWalk) {
    Configure(Entry(5, Meter("СЕТ4ТМ-03", "45") + Meter("МЕРКУРИЙ", "21345678"), 2));
    Tie(0);
    // After the first wait the uptime drops to zero, so the poller is no longer idle. The second
    // meter gets no request and no further wait.
    onSleep = [] { g_uptimeMs = 0; };  // relayed traffic during the first wait
    RunPollWalk();
    EXPECT_EQ(sleeps, std::vector<int>{120000});
    const auto frames = DrainHex();
    ASSERT_EQ(frames.size(), 3u);  // 0x15 of the first meter, then only clock corrections
    EXPECT_EQ(frames[0].substr(15, 2), "15");
    EXPECT_EQ(frames[1].substr(15, 2), "0C");
    EXPECT_EQ(frames[2].substr(15, 2), "0C");
}

TEST_F(AutoPoll, AFailedSendUntiesTheTerminalAndTheWaitsGoOn) {
    Configure(Entry(5, Meter("МЕРКУРИЙ", "21345678") + Meter("МЕРКУРИЙ", "21345679"), 2));
    Tie(0);
    // Closing the far end makes the server's writes on fds[0] fail.
    close(peer);
    peer = -1;
    RunPollWalk();
    EXPECT_FALSE(g_terminalOnline[0]);
    EXPECT_FALSE(TerminalTied(0));
    EXPECT_EQ(TakeScreenLog().size(), 1u);  // only the first request was logged
    // The four waits (two per meter) still happen after the terminal is untied.
    EXPECT_EQ(sleeps, (std::vector<int>{120000, 120000, 120000, 120000}));
}

TEST_F(AutoPoll, ADatabaseErrorOnOneMeterDoesNotStopTheNext) {
    Configure(Entry(5, Meter("МЕРКУРИЙ", "1") + Meter("ИМПУЛЬСНЫЙ", "2") + Meter("ЦЭ6850", "3"), 3));
    g_terminalOnline[0] = true;
    // Every database open fails here, so both non-pulse meters log an error line and no request is
    // sent.
    g_odbcConnectString = "Driver=NoSuchDriver;";
    RunPollWalk();
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 2u);  // one per meter, the pulse counter not asked
    EXPECT_EQ(pane[0].substr(pane[0].size() - 3), " \r\n");
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(AutoPoll, NewYearsDayAsksForTheLastDayOfTheYearBefore) {
    Configure(Entry(5, Meter("СЕТ4ТМ-03", "45"), 1));
    Tie(0);
    // On 1 January "yesterday" falls in the previous year. Only today's energy is stored, so two
    // frames are expected.
    now = {2027, 1, 1, 10, 0, 0};
    Store(0, 0, "ЭНЕРГИЯ", "45", now);
    RunPollWalk();
    const auto frames = DrainHex();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(frames[0].size() - 20), "1F 0C 1A 01 1E 2F 36");
    EXPECT_EQ(frames[1], "0B 00 01 05 00 0E 2D 31 12 26 01 1E 11");
}

TEST_F(AutoPoll, ThirtyOneMetersThenTheNextTerminal) {
    std::string meters;
    for (int i = 1; i <= 31; ++i) meters += Meter("МЕРКУРИЙ", std::to_string(100 + i));
    // There are 32 meters in total (31 on terminal 5 and one on terminal 6). Both terminals share
    // one UDP peer, so all datagrams arrive in the same Drain.
    Configure(Entry(5, meters, 31) + Entry(6, Meter("ПРОТОН-К", "900"), 1));
    UdpPeer(0);
    UdpPeer(1);
    RunPollWalk();
    EXPECT_EQ(Drain().size(), 64u);
    // Each meter produces two datagrams and two waits: 32 × 2 = 64.
    EXPECT_EQ(sleeps.size(), 64u);
}

// Step C looks yesterday's old-form energy up under the key its answer is stored under: the decimal
// text of the low byte of the meter's number, the one byte the 0x0E request carries.
TEST_F(AutoPoll, OldFormEnergyIsLookedUpUnderTheLowByteOfTheNumber) {
    struct Row {
        const char* id;
        const char* key;
    } rows[] = {{"45", "45"}, {"108071234", "66"}, {"300", "44"}};
    std::string meters;
    for (const Row& r : rows) meters += Meter("СЕТ4ТМ-03", r.id);
    Configure(Entry(5, meters, 3));
    Tie(0);
    {
        OdbcConnection db;
        db.Open(g_odbcConnectString);
        // These keys have no counters of their own from Configure, so they are registered here.
        // Otherwise Store under the key would insert nothing.
        for (const Row& r : rows) RegisterMeterBasic(db, r.key, g_stationNames[0], "T", "p", "s");
    }
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(OldFormMeterKey(g_meterNumbers[0][s]), rows[s].key) << rows[s].id;
        Store(0, s, "ЭНЕРГИЯ", rows[s].id, kToday);
        Store(0, s, "ПРОФИЛЬ", rows[s].id, kYesterday);
        Store(0, s, "ЭНЕРГИЯ", rows[s].key, kYesterday);
    }
    RunPollWalk();
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(Drain().empty());
    // Every reading the walk checks is present, so no request, wait or log line may appear.
    EXPECT_TRUE(TakeScreenLog().empty());
}
