// velmora as a process on a scratch configuration, driven by simulated terminals over TCP and UDP.
// What it did is read back from its traffic log once SIGTERM has stopped it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_sim_helpers.h"
#include "tests/support/terminal_comeback.h"
#include "tests/support/velmora_process.h"
#include "tests/sim/vkd_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 3000ms;
using Lines = std::vector<std::string>;

const std::string kT5 = TerminalEntry(5, "ПС 5");
const std::string kT6 = TerminalEntry(6, "ПС 6");

std::size_t Count(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class LinkProcessTest : public ::testing::Test {
protected:
    // `entries` of conf_adr.txt under its head line; `udp` is UDP_con.txt.
    void Launch(const std::string& entries, const std::string& udp = "") {
        ASSERT_TRUE(server.Start({TerminalTable(entries), udp})) << server.Error();
    }

    std::unique_ptr<SimTerminal> Sim(uint16_t number, const char* address = "127.0.0.2",
                                     SimTransport transport = SimTransport::Tcp) {
        SimConfig config;
        config.terminal = number;
        config.transport = transport;
        config.bindAddress = address;
        config.serverPort = server.Port();
        auto sim = std::make_unique<SimTerminal>(config);
        EXPECT_TRUE(sim->Connect()) << sim->LastError();
        return sim;
    }

    static Lines Received(const SimTerminal& sim, std::size_t count) { return ReceivedHexOnce(sim, count, kWait); }

    void CloseAndWait(SimTerminal& sim) { CloseAndWaitForServer(server, sim, kWait); }

    Lines StopAndReadLog() {
        EXPECT_TRUE(server.Stop());
        return server.TrafficLogLines();
    }

    VelmoraProcess server;
};

TEST_F(LinkProcessTest, PingEchoTieAndInputsInTheTrafficLog) {
    Launch(kT5 + TerminalEntry(40000, "ПС 40000"));
    auto sim = Sim(5);
    ASSERT_TRUE(sim->SendRaw(ParseHex("05 00 07 05 00 01 00")));
    ASSERT_TRUE(sim->SendRaw(ParseHex("05 00 08 05 00 01 2A")));
    ASSERT_TRUE(sim->SendRaw(ParseHex("05 00 09 05 00 03 05")));
    ASSERT_TRUE(sim->SendRaw(ParseHex("05 00 0A 05 00 01 00")));
    // A fresh server echoes tag 1 and keeps it.
    EXPECT_EQ(Received(*sim, 3), (Lines{"05 00 01 05 00 01 00", "05 00 01 05 00 01 2A", "05 00 01 05 00 01 00"}));
    auto far = Sim(40000);
    ASSERT_TRUE(far->SendRaw(ParseHex("05 00 33 40 9C 01 00")));
    EXPECT_EQ(Received(*far, 1), Lines{"05 00 01 40 9C 01 00"});
    CloseAndWait(*sim);
    CloseAndWait(*far);

    EXPECT_EQ(StopAndReadLog(), (Lines{
                                    "conect",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 7 5 0 1 0 ",
                                    "ПИНГ Клиент подключился только что... № 5 ",
                                    "",
                                    "Recv and Send ping 5 0 1 5 0 1 0 ",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 8 5 0 1 2a ",
                                    " ПИНГ клиент уже был... № 5 ",
                                    "",
                                    "Recv and Send ping 5 0 1 5 0 1 2a ",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 9 5 0 3 5 ",
                                    "клиент уже был № 5 ",
                                    "",
                                    "!!!!!!!!!!!!!!1 0 4 0 ",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem a 5 0 1 0 ",
                                    " ПИНГ клиент уже был... № 5 ",
                                    "",
                                    "Recv and Send ping 5 0 1 5 0 1 0 ",
                                    "conect",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 33 40 9c 1 0 ",
                                    "ПИНГ Клиент подключился только что... № 40000 ",
                                    "",
                                    "Recv and Send ping 5 0 1 40 9c 1 0 ",
                                    "disconect",
                                    "disconect",
                                }));
}

// A 594-byte day profile in three segments, length words 3 and 1256, then a ping.
TEST_F(LinkProcessTest, FramesAreReadWholeAndBadLengthWordsSkipped) {
    Launch(kT5);
    std::vector<uint8_t> body = ParseHex("07 05 00 09");
    for (int i = 0; i < 590; ++i) body.push_back(static_cast<uint8_t>(i));
    std::vector<uint8_t> frame = ParseHex("52 02");
    frame.insert(frame.end(), body.begin(), body.end());

    auto sim = Sim(5);
    const std::size_t cuts[] = {0, 5, 305, frame.size()};
    for (int k = 0; k < 3; ++k) {
        if (k > 0) std::this_thread::sleep_for(50ms);  // the server is waiting inside the body by now
        ASSERT_TRUE(sim->SendRaw(std::span(frame).subspan(cuts[k], cuts[k + 1] - cuts[k])));
    }
    ASSERT_TRUE(sim->SendRaw(ParseHex("03 00 E8 04 05 00 08 05 00 01 00")));
    EXPECT_EQ(Received(*sim, 1), Lines{"05 00 01 05 00 01 00"});
    CloseAndWait(*sim);

    EXPECT_EQ(StopAndReadLog(), (Lines{
                                    "conect",
                                    "Recv from GPRS-modem buff_len 52 2 ",
                                    "Recv from GPRS-modem " + TrafficLogBytes(body),
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 8 5 0 1 0 ",
                                    "ПИНГ Клиент подключился только что... № 5 ",
                                    "",
                                    "Recv and Send ping 5 0 1 5 0 1 0 ",
                                    "disconect",
                                }));
}

TEST_F(LinkProcessTest, SecondConnectionWithTheSameNumberClosesTheFirst) {
    Launch(kT5);
    auto first = Sim(5);
    ASSERT_TRUE(first->SendRaw(ParseHex("05 00 07 05 00 01 00")));
    EXPECT_EQ(Received(*first, 1), Lines{"05 00 01 05 00 01 00"});
    auto second = Sim(5);
    ASSERT_TRUE(second->SendRaw(ParseHex("05 00 08 05 00 01 00")));
    EXPECT_TRUE(first->WaitForDisconnect(kWait));
    ASSERT_TRUE(second->SendRaw(ParseHex("05 00 09 05 00 01 01")));
    EXPECT_EQ(Received(*second, 2), (Lines{"05 00 01 05 00 01 00", "05 00 01 05 00 01 01"}));
    CloseAndWait(*second);

    Lines log = StopAndReadLog();
    const auto seen = std::find(log.begin(), log.end(), " ПИНГ клиент уже был... № 5 ");
    // The first slot's accept thread reports its loss on its own, after the new tie.
    EXPECT_LT(seen - log.begin(), std::find(log.begin(), log.end(), "disconect") - log.begin());
    EXPECT_EQ(std::erase(log, "disconect"), 2u);
    EXPECT_EQ(log, (Lines{
                       "conect",
                       "Recv from GPRS-modem buff_len 5 0 ",
                       "Recv from GPRS-modem 7 5 0 1 0 ",
                       "ПИНГ Клиент подключился только что... № 5 ",
                       "",
                       "Recv and Send ping 5 0 1 5 0 1 0 ",
                       "conect",
                       "Recv from GPRS-modem buff_len 5 0 ",
                       "Recv from GPRS-modem 8 5 0 1 0 ",
                       " ПИНГ клиент уже был... № 5 ",
                       "",
                       "Recv and Send ping 5 0 1 5 0 1 0 ",
                       "Recv from GPRS-modem buff_len 5 0 ",
                       "Recv from GPRS-modem 9 5 0 1 1 ",
                       " ПИНГ клиент уже был... № 5 ",
                       "",
                       "Recv and Send ping 5 0 1 5 0 1 1 ",
                   }));
}

TEST_F(LinkProcessTest, LoopbackPeerIsRefusedAndTheSlotsStillAccept) {
    Launch(kT5);  // two slots
    for (int k = 0; k < 3; ++k) {
        auto refused = Sim(5, "127.0.0.1");
        EXPECT_TRUE(refused->WaitForDisconnect(kWait));
    }
    auto a = Sim(5);
    ASSERT_TRUE(a->SendRaw(ParseHex("05 00 07 05 00 01 00")));
    EXPECT_EQ(Received(*a, 1), Lines{"05 00 01 05 00 01 00"});
    auto b = Sim(6);
    ASSERT_TRUE(b->SendRaw(ParseHex("05 00 08 06 00 01 00")));
    EXPECT_EQ(Received(*b, 1), Lines{"05 00 01 06 00 01 00"});
    EXPECT_TRUE(a->IsConnected());
    CloseAndWait(*a);
    CloseAndWait(*b);

    EXPECT_EQ(StopAndReadLog(), (Lines{
                                    "conect",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 7 5 0 1 0 ",
                                    "ПИНГ Клиент подключился только что... № 5 ",
                                    "",
                                    "Recv and Send ping 5 0 1 5 0 1 0 ",
                                    "conect",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 8 6 0 1 0 ",
                                    "Recv and Send ping 5 0 1 6 0 1 0 ",
                                    "disconect",
                                    "disconect",
                                }));
}

TEST_F(LinkProcessTest, UdpTakesOnlyTheConfiguredAddressAndCompletesTwoDatagrams) {
    Launch(kT5 + kT6, "terminal 5 IP 127.0.0.2 TNum 1\r\nterminal 6 IP 127.0.0.4 TNum 2\r\n");
    std::vector<uint8_t> body = ParseHex("0C 05 00 09");
    for (int i = 0; i < 590; ++i) body.push_back(static_cast<uint8_t>(i * 7));
    std::vector<uint8_t> first = ParseHex("16 16 52 02");
    first.insert(first.end(), body.begin(), body.begin() + 296);
    std::vector<uint8_t> second(body.begin() + 296, body.end());
    second.insert(second.end(), {0xEE, 0xEE});  // past the length: dropped
    std::vector<uint8_t> tooLong = ParseHex("16 16 D0 07 09 05 00 00");
    tooLong.resize(2004);

    auto a = Sim(5, "127.0.0.2", SimTransport::Udp);
    auto stranger = Sim(5, "127.0.0.3", SimTransport::Udp);
    ASSERT_TRUE(stranger->SendRaw(ParseHex("16 16 05 00 07 05 00 01 11")));
    ASSERT_TRUE(a->SendRaw(ParseHex("16 16 05 00 08 05 00 01 2A")));
    ASSERT_TRUE(a->SendRaw(first));
    ASSERT_TRUE(a->SendRaw(second));
    ASSERT_TRUE(a->SendRaw(tooLong));
    ASSERT_TRUE(a->SendRaw(ParseHex("16 16 04 00 0A 05 00")));
    // Once every datagram is taken off the socket, stopping joins the threads that took them.
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(WaitUntil([&] { return UdpQueuedBytes(server.Port()) == 0; }, kWait));
        std::this_thread::sleep_for(20ms);
    }

    Lines log = StopAndReadLog();
    EXPECT_GE(std::erase(log, "Recv from GPRS-modem buff_len 0 0 "), 2u);
    // Two receive threads write in either order; each record is whole.
    const auto tie = std::find(log.begin(), log.end(), "ПИНГ Клиент подключился только что... № 5 ");
    EXPECT_LT(std::find(log.begin(), log.end(), "Recv from GPRS-modem 8 5 0 1 2a ") - log.begin(), tie - log.begin());
    std::sort(log.begin(), log.end());
    Lines expected{
        "Recv from GPRS-modem 8 5 0 1 2a ",
        "ПИНГ Клиент подключился только что... № 5 ",
        "",
        "Recv from GPRS-modem " + TrafficLogBytes(body),
        // The completed frame is a day profile whose first hour record (hour 62, 69.70.77) no calendar has.
        "Терминал №5: данные с невозможной датой 69.70.77 62:00 (команда 0x9) не сохранены",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(a->Received().empty());
}

// Strangers that hold every slot of the example configuration (two terminals, four slots) and
// come back as soon as they are closed: each terminal that connects afterwards is served in time,
// and a tied connection is never closed to make room for them.
TEST_F(LinkProcessTest, ReconnectingSilentStrangersDoNotKeepTerminalsOut) {
    ASSERT_TRUE(server.Start(ExampleSetup())) << server.Error();
    ReconnectingStrangers strangers(server.Port(), 4);
    ASSERT_TRUE(WaitUntil([&] { return strangers.Opened() >= 4; }, kWait));
    std::this_thread::sleep_for(1500ms);  // each has held its slot for a while

    auto echoedWithin = [](SimTerminal& sim, const std::string& echo, std::chrono::milliseconds bound) {
        return sim.WaitForFrame([&](const SimFrame& f) { return ToHex(f.raw) == echo; }, bound).has_value();
    };
    auto five = Sim(5);
    ASSERT_TRUE(five->SendPing(1));
    EXPECT_TRUE(echoedWithin(*five, "05 00 01 05 00 01 01", 5s));
    auto three = Sim(300);
    ASSERT_TRUE(three->SendPing(2));
    EXPECT_TRUE(echoedWithin(*three, "05 00 01 2C 01 01 02", 5s));

    // The strangers closed for them come back and are held apart, past the 2 s that once turned
    // them away; the terminals stay.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(five->IsConnected());
    EXPECT_TRUE(three->IsConnected());
    ASSERT_TRUE(five->SendPing(3));
    EXPECT_TRUE(echoedWithin(*five, "05 00 01 05 00 01 03", kWait));
    strangers.Stop();

    const Lines log = StopAndReadLog();
    EXPECT_EQ(Count(log, "ПИНГ Клиент подключился только что... № 5 "), 1u);
    EXPECT_EQ(Count(log, "ПИНГ Клиент подключился только что... № 300 "), 1u);
}

// The example configuration (two terminals, four slots) under siege: strangers from 127.0.0.3 that
// reconnect as soon as they are closed, silent or saying something that announces no configured
// terminal. Round after round, terminals 5 and 300 connect, and each is echoed within 5 s. Those
// that say something else are turned away at once, again and again; the others are held apart.
struct SiegeCase {
    const char* name;
    int strangers;
    const char* says;
    std::chrono::milliseconds byteGap;
    bool turnedAway;
};

void PrintTo(const SiegeCase& c, std::ostream* out) { *out << c.name; }

class LinkSiegeTest : public LinkProcessTest, public ::testing::WithParamInterface<SiegeCase> {};

TEST_P(LinkSiegeTest, ATerminalThatConnectsIsEchoedWithinFiveSecondsEveryTime) {
    const SiegeCase& c = GetParam();
    constexpr int kRounds = 4;
    ASSERT_TRUE(server.Start(ExampleSetup())) << server.Error();
    ReconnectingStrangers strangers(server.Port(), c.strangers, {ParseHex(c.says), c.byteGap});
    // The slots are taken, and the others have been turned away about once each, or are held apart
    // past the 2 s that once turned them away.
    if (c.turnedAway) {
        ASSERT_TRUE(WaitUntil([&] { return strangers.Closed() >= c.strangers; }, 30s, 20ms));
    } else {
        ASSERT_TRUE(WaitUntil([&] { return strangers.Opened() >= c.strangers; }, 30s, 20ms));
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(strangers.Closed(), 0);
        EXPECT_EQ(strangers.Opened(), c.strangers);
    }

    const auto echoed = [](SimTerminal& sim, uint16_t number, uint8_t data) {
        const std::string echo =
            ToHex(std::vector<uint8_t>{5, 0, 1, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), 1, data});
        return sim.WaitForFrame([&](const SimFrame& f) { return ToHex(f.raw) == echo; }, 5s).has_value();
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const long closedBefore = strangers.Closed();
        auto five = Sim(5);
        auto three = Sim(300);
        ASSERT_TRUE(five->SendPing(static_cast<uint8_t>(round)));
        ASSERT_TRUE(three->SendPing(static_cast<uint8_t>(round)));
        EXPECT_TRUE(echoed(*five, 5, static_cast<uint8_t>(round)));
        EXPECT_TRUE(echoed(*three, 300, static_cast<uint8_t>(round)));
        // The strangers are still being turned away, or still held; the terminals stay.
        if (c.turnedAway) {
            ASSERT_TRUE(WaitUntil([&] { return strangers.Closed() >= closedBefore + 4; }, 30s, 20ms));
        } else {
            std::this_thread::sleep_for(2500ms);
            // None but the two whose slots the terminals took. A slow sender ends its frame in a later
            // round and is turned away then.
            if (c.byteGap == 0ms) {
                EXPECT_LE(strangers.Closed() - closedBefore, 2);
            }
        }
        EXPECT_TRUE(five->IsConnected());
        EXPECT_TRUE(three->IsConnected());
        CloseAndWait(*five);
        CloseAndWait(*three);
    }
    strangers.Stop();

    const Lines log = StopAndReadLog();
    EXPECT_EQ(Count(log, "ПИНГ Клиент подключился только что... № 5 "), std::size_t{kRounds});
    EXPECT_EQ(Count(log, "ПИНГ Клиент подключился только что... № 300 "), std::size_t{kRounds});
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkSiegeTest,
    ::testing::Values(SiegeCase{"FiftySilent", 50, "", 0ms, false}, SiegeCase{"TwoHundredSilent", 200, "", 0ms, false},
                      SiegeCase{"FiftyPingingAnUnconfiguredNumber", 50, "05 00 07 63 00 01 00", 0ms, true},
                      SiegeCase{"FiftyWithAPingHeadThatNeverCompletes", 50, "05 00 07 05", 0ms, false},
                      SiegeCase{"FiftySlowSenders", 50, "05 00 07 63 00 01 00", 3000ms, false}),
    [](const ::testing::TestParamInfo<SiegeCase>& p) { return std::string(p.param.name); });

// The example configuration (two terminals, four slots) against strangers that fill every slot and
// more, from loopback addresses of their own: a terminal whose ping comes late over a slow path, and
// one whose number no stranger claims while strangers claim terminal 5, each calling as a device
// does until echoed. Each is echoed within its bound.
struct LateCase {
    const char* name;
    CrowdShape crowd;
    uint16_t terminal;
    std::chrono::milliseconds pingDelay;
    std::chrono::milliseconds bound;
};

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

class LinkLateTerminalTest : public LinkProcessTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LinkLateTerminalTest, IsEchoedWithinItsBound) {
    const LateCase& c = GetParam();
    ASSERT_TRUE(server.Start(ExampleSetup())) << server.Error();
    StrangerCrowd crowd(server.Port(), c.crowd);
    // Every slot is taken and the strangers beyond the slots are held or turned away.
    ASSERT_TRUE(WaitUntil([&] { return crowd.Opened() >= std::min(c.crowd.reconnecting, 8) + c.crowd.newPerSecond; },
                          10s, 20ms));
    std::this_thread::sleep_for(1500ms);
    const Comeback back = TerminalComeback(server.Port(), c.terminal, "127.0.0.2", c.pingDelay, c.bound, 0x2A);
    std::printf("%s: %s after %d call(s); strangers %ld connected, %ld closed by the server\n", c.name,
                back.seconds ? (std::to_string(*back.seconds) + " s").c_str() : "no echo", back.calls, crowd.Opened(),
                crowd.Closed());
    EXPECT_TRUE(back.seconds.has_value());
    crowd.Stop();
    EXPECT_TRUE(server.Stop()) << server.Error();
}

const std::vector<uint8_t> kClaimsFive = ParseHex("05 00 07 05 00 01 00");

INSTANTIATE_TEST_SUITE_P(
    Link, LinkLateTerminalTest,
    ::testing::Values(LateCase{"EightSilentReconnectingPingTenSecondsLate", {.reconnecting = 8}, 5, 10s, 15s},
                      LateCase{"TwoThousandNewASecondPingOneSecondLate",
                               {.newPerSecond = 2000, .addresses = 200}, 5, 1s, 6s},
                      LateCase{"ThreeHundredClaimingTerminalFive",
                               {.reconnecting = 300, .addresses = 200, .says = kClaimsFive}, 300, 0ms, 5s}),
    [](const ::testing::TestParamInfo<LateCase>& p) { return std::string(p.param.name); });

// 100 terminals, each with two connections: the first announces the terminal's number and is
// tied; the second announces a number outside the table (the same number would close the first).
TEST_F(LinkProcessTest, HundredTerminalsWithTwoConnectionsEach) {
    std::string table;
    for (int k = 1; k <= 100; ++k) table += TerminalEntry(k, "ПС " + std::to_string(k));
    Launch(table);
    std::vector<std::unique_ptr<SimTerminal>> sims;
    for (int i = 0; i < 200; ++i) sims.push_back(Sim(static_cast<uint16_t>(i % 2 == 0 ? i / 2 + 1 : 1000 + i / 2 + 1)));

    auto echo = [&](int i, uint8_t data) {
        const uint16_t n = sims[i]->Config().terminal;
        return ToHex(std::vector<uint8_t>{5, 0, 1, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 1, data});
    };
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(sims[i]->SendPing(static_cast<uint8_t>(i + round), 7));
        for (int i = 0; i < 200; ++i) {
            Lines expected;
            for (int r = 0; r <= round; ++r) expected.push_back(echo(i, static_cast<uint8_t>(i + r)));
            ASSERT_EQ(Received(*sims[i], expected.size()), expected) << i;
        }
    }
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(sims[i]->IsConnected()) << i;
        EXPECT_TRUE(ServerSideOpen(server.Port(), sims[i]->LocalPort())) << i;
    }

    const Lines log = StopAndReadLog();
    EXPECT_EQ(Count(log, "conect"), 200u);
    EXPECT_EQ(Count(log, "disconect"), 0u);
    EXPECT_EQ(Count(log, "Recv from GPRS-modem buff_len 5 0 "), 400u);
    EXPECT_EQ(Count(log, ""), 200u);
    for (int k = 1; k <= 100; ++k) {
        EXPECT_EQ(Count(log, "ПИНГ Клиент подключился только что... № " + std::to_string(k) + " "), 1u) << k;
        EXPECT_EQ(Count(log, " ПИНГ клиент уже был... № " + std::to_string(k) + " "), 1u) << k;
    }
    const auto echoes = std::count_if(log.begin(), log.end(),
                                      [](const std::string& l) { return l.starts_with("Recv and Send ping "); });
    EXPECT_EQ(echoes, 400);
    EXPECT_EQ(log.size(), 200u + 400u * 3 + 200u * 2);
}

// Strangers that each send one data frame and reset, as fast as they can, for 30 s: velmora's
// resident memory stays flat over the second half, as the pane keeps no history of the lines it
// drops and tells of strangers at most every 10 s; a tied terminal is served all along.
TEST_F(LinkProcessTest, StrangersSendingDataLeaveTheMemoryFlat) {
    ASSERT_TRUE(server.Start(ExampleSetup())) << server.Error();
    auto five = Sim(5);
    ASSERT_TRUE(five->SendPing(1));
    ASSERT_EQ(Received(*five, 1), Lines{"05 00 01 05 00 01 01"});
    OneFrameStrangers strangers(server.Port(), 8, {0x0B, 0x00, 0x07, 0x05, 0x00, 0x16, 0x00, 1, 2, 3, 4, 5, 6});
    std::this_thread::sleep_for(15s);
    const long halfRss = ResidentKilobytes(server.Pid());
    const long halfSent = strangers.Sent();
    std::this_thread::sleep_for(15s);
    const long endRss = ResidentKilobytes(server.Pid());
    const long endSent = strangers.Sent();
    strangers.Stop();
    std::printf("strangers: %ld in the first half, %ld in the second; VmRSS %ld kB at half time, %ld kB at the end\n",
                halfSent, endSent - halfSent, halfRss, endRss);
    ASSERT_GT(halfRss, 0);
    // Each of them was read to its end and closed by the server.
    EXPECT_GT(endSent - halfSent, 1000);
    EXPECT_LT(endRss - halfRss, 3 * 1024);
    ASSERT_TRUE(five->SendPing(2));
    EXPECT_EQ(Received(*five, 2), (Lines{"05 00 01 05 00 01 01", "05 00 01 05 00 01 02"}));
    EXPECT_TRUE(server.Stop()) << server.Error();
}

// 100 terminals (200 slots) started with a soft limit of 64 open files: velmora raises it to the
// hard limit, so every terminal gets in. With a hard limit of 64 as well the slots cannot all have
// a descriptor, but the relay port, opened before the link's threads, still listens, the terminals
// that got in are served, and the window still closes on SIGTERM.
TEST_F(LinkProcessTest, HundredTerminalsStartWithALowOpenFileLimit) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, 400u) << "the test needs a hard limit of open files above what 200 slots need";
    std::string table;
    for (int k = 1; k <= 100; ++k) table += TerminalEntry(k, "ПС " + std::to_string(k));
    struct Row {
        const char* name;
        long hard;
        int served;  // terminals sure to get in
    } rows[] = {{"soft limit 64", 0, 100}, {"soft and hard limit 64", 64, 10}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VelmoraSetup setup;
        setup.terminalTable = TerminalTable(table);
        setup.openFilesSoft = 64;
        setup.openFilesHard = r.hard;
        VelmoraProcess velmora;
        ASSERT_TRUE(velmora.Start(setup)) << velmora.Error();
        EXPECT_EQ(OpenFileSoftLimit(velmora.Pid()), r.hard ? 64 : static_cast<long>(own.rlim_max));
        EXPECT_TRUE(ProcessListensOn(velmora.Pid(), velmora.RelayPort(), false));
        std::vector<std::unique_ptr<SimTerminal>> sims;
        for (int k = 1; k <= 100; ++k) {
            SimConfig config;
            config.terminal = static_cast<uint16_t>(k);
            config.bindAddress = "127.0.0.2";
            config.serverPort = velmora.Port();
            sims.push_back(std::make_unique<SimTerminal>(config));
            // The backlog takes every connection, whether or not a descriptor awaits it.
            ASSERT_TRUE(sims.back()->Connect()) << sims.back()->LastError();
            ASSERT_TRUE(sims.back()->SendPing(static_cast<uint8_t>(k)));
        }
        for (int k = 1; k <= r.served; ++k) {
            const auto n = static_cast<uint8_t>(k);
            EXPECT_EQ(Received(*sims[k - 1], 1), Lines{ToHex(std::vector<uint8_t>{5, 0, 1, n, 0, 1, n})}) << k;
        }
        EXPECT_TRUE(ProcessListensOn(velmora.Pid(), velmora.RelayPort(), false));
        EXPECT_TRUE(velmora.Stop()) << velmora.Error();
    }
}

}  // namespace
