// The transparent channel of velmora as a process: a simulated terminal on one side, and on the
// other a pseudo-terminal as the COM port (found through the COM<n> variable) or a TCP client of
// the relay port. What the server did is read back from its traffic log once it has stopped.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/relay/relay_support.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/process_sim_helpers.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;
using relay_test::Bytes;
using relay_test::PtyPair;
using relay_test::RelayClient;

namespace {

constexpr auto kWait = 3000ms;
using Lines = std::vector<std::string>;

class RelayProcessTest : public ::testing::Test {
protected:
    void Launch(const std::string& entries, VelmoraSetup setup = {}) {
        setup.terminalTable = TerminalTable(entries);
        ASSERT_TRUE(server.Start(setup)) << server.Error();
        if (!setup.comMode) {
            ASSERT_TRUE(WaitUntil([&] { return ProcessListensOn(server.Pid(), server.RelayPort(), false); }, kWait));
        }
    }

    std::unique_ptr<SimTerminal> Sim(uint16_t number, bool announce = true) {
        SimConfig config;
        config.terminal = number;
        config.serverPort = server.Port();
        auto sim = std::make_unique<SimTerminal>(config);
        EXPECT_TRUE(sim->Connect()) << sim->LastError();
        if (announce) {
            EXPECT_TRUE(sim->SendPing());
            EXPECT_TRUE(sim->WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01; }, kWait));
            sim->ClearReceived();
        }
        return sim;
    }

    std::unique_ptr<RelayClient> Client(const char* from = "127.0.0.1") {
        auto client = std::make_unique<RelayClient>(from);
        EXPECT_TRUE(client->Connect(server.RelayPort()));
        return client;
    }

    static Lines Relayed(const SimTerminal& sim, std::size_t count) { return ReceivedHexOnce(sim, count, kWait); }

    void CloseAndWait(SimTerminal& sim) { CloseAndWaitForServer(server, sim, kWait); }

    Lines StopAndReadLog() {
        EXPECT_TRUE(server.Stop());
        return server.TrafficLogLines();
    }

    VelmoraProcess server;
};

// Terminal 300 is selected (first in the table) and carried as 2C 01.
TEST_F(RelayProcessTest, AClientTalksToTheSelectedTerminal) {
    Launch(TerminalEntry(300, "ПС 300") + TerminalEntry(5, "ПС 5"));
    auto sim = Sim(300);
    auto client = Client();
    ASSERT_TRUE(client->Send(Bytes("hello")));
    EXPECT_EQ(Relayed(*sim, 1), Lines{"09 00 01 2C 01 00 68 65 6C 6C 6F"});
    ASSERT_TRUE(sim->SendFrame(7, 0x00, Bytes("abc")));
    EXPECT_EQ(client->Read(3), Bytes("abc"));
    ASSERT_TRUE(client->Send(Bytes("Z")));
    EXPECT_EQ(Relayed(*sim, 2), (Lines{"09 00 01 2C 01 00 68 65 6C 6C 6F", "05 00 02 2C 01 00 5A"}));
    CloseAndWait(*sim);

    EXPECT_EQ(StopAndReadLog(), (Lines{
                                    "conect",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 0 2c 1 1 0 ",
                                    "ПИНГ Клиент подключился только что... № 300 ",
                                    "",
                                    "Recv and Send ping 5 0 1 2c 1 1 0 ",
                                    "!!!Send to GPRS-modem 9 0 1 2c 1 0 68 65 6c 6c 6f ",
                                    "Recv from GPRS-modem buff_len 7 0 ",
                                    "Recv from GPRS-modem 7 2c 1 0 61 62 63 ",
                                    "Write to serial port 61 62 63 ",
                                    "!!!Send to GPRS-modem 5 0 2 2c 1 0 5a ",
                                    "disconect",
                                }));
}

TEST_F(RelayProcessTest, TheComPortTalksToTheSelectedTerminal) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    VelmoraSetup setup;
    setup.comMode = true;
    setup.comPort = 4;
    setup.environment = {"COM4=" + pty.SlavePath()};
    Launch(TerminalEntry(5, "ПС 5"), setup);
    EXPECT_FALSE(ProcessListensOn(server.Pid(), server.RelayPort(), false));
    auto sim = Sim(5);
    // Flow-control and line-end bytes are data here.
    ASSERT_TRUE(pty.Write({0x11, 0x13, 0x0D, 0x0A, 0x41}));
    EXPECT_EQ(Relayed(*sim, 1), Lines{"09 00 01 05 00 00 11 13 0D 0A 41"});
    ASSERT_TRUE(sim->SendFrame(0, 0x00, std::vector<uint8_t>{0x13, 0x0D, 0x42}));
    EXPECT_EQ(pty.Read(3), (std::vector<uint8_t>{0x13, 0x0D, 0x42}));
    EXPECT_TRUE(pty.Read(1, 100ms).empty()) << "nothing echoed or added";
    CloseAndWait(*sim);

    EXPECT_EQ(StopAndReadLog(), (Lines{
                                    "conect",
                                    "Recv from GPRS-modem buff_len 5 0 ",
                                    "Recv from GPRS-modem 0 5 0 1 0 ",
                                    "ПИНГ Клиент подключился только что... № 5 ",
                                    "",
                                    "Recv and Send ping 5 0 1 5 0 1 0 ",
                                    "!!!Send to GPRS-modem 9 0 1 5 0 0 11 13 d a 41 ",
                                    "Recv from GPRS-modem buff_len 7 0 ",
                                    "Recv from GPRS-modem 0 5 0 0 13 d 42 ",
                                    "Write to serial port 13 d 42 ",
                                    "disconect",
                                }));
}

// The relay port listens on 127.0.0.1 only, and a client from another address is closed at once.
TEST_F(RelayProcessTest, OnlyAClientFrom127001IsHeld) {
    Launch(TerminalEntry(5, "ПС 5"));
    auto sim = Sim(5);
    RelayClient elsewhere("127.0.0.2");
    EXPECT_FALSE(elsewhere.Connect(server.RelayPort(), "127.0.0.2"));
    RelayClient foreign("127.0.0.2");
    ASSERT_TRUE(foreign.Connect(server.RelayPort()));
    EXPECT_TRUE(foreign.ClosedByServer());
    auto client = Client();
    ASSERT_TRUE(client->Send(Bytes("k")));
    EXPECT_EQ(Relayed(*sim, 1), Lines{"05 00 01 05 00 00 6B"});
}

// One client at a time: a second waits until the first is dropped, then takes its place.
TEST_F(RelayProcessTest, ASecondClientWaitsForTheFirstToClose) {
    Launch(TerminalEntry(5, "ПС 5"));
    auto sim = Sim(5);
    auto first = Client();
    ASSERT_TRUE(first->Send(Bytes("a")));
    ASSERT_EQ(Relayed(*sim, 1).size(), 1u);
    auto second = Client();
    ASSERT_TRUE(second->Send(Bytes("b")));
    ASSERT_TRUE(first->Send(Bytes("c")));
    EXPECT_EQ(Relayed(*sim, 2), (Lines{"05 00 01 05 00 00 61", "05 00 02 05 00 00 63"}));
    // The terminal's data goes to the client held now.
    ASSERT_TRUE(sim->SendFrame(0, 0x00, Bytes("1")));
    EXPECT_EQ(first->Read(1), Bytes("1"));
    first->Close();
    EXPECT_EQ(Relayed(*sim, 3), (Lines{"05 00 01 05 00 00 61", "05 00 02 05 00 00 63", "05 00 03 05 00 00 62"}));
    ASSERT_TRUE(sim->SendFrame(0, 0x00, Bytes("2")));
    EXPECT_EQ(second->Read(1), Bytes("2"));
}

// A client that never reads while a terminal sends 1 MB: the link goes on (another terminal's
// ping is echoed within 1 s throughout), the client is dropped, and a new client is served.
TEST_F(RelayProcessTest, AClientThatNeverReadsIsDroppedWhileTheLinkGoesOn) {
    Launch(TerminalEntry(5, "ПС 5") + TerminalEntry(6, "ПС 6"));
    auto five = Sim(5);
    auto six = Sim(6);
    // A small receive buffer only makes the client full sooner.
    RelayClient stuck("127.0.0.1", 4096);
    ASSERT_TRUE(stuck.Connect(server.RelayPort()));
    ASSERT_TRUE(stuck.Send(Bytes("s")));
    ASSERT_EQ(Relayed(*five, 1), Lines{"05 00 01 05 00 00 73"});
    five->ClearReceived();

    // Nothing below may leave the test before the sender has been joined.
    std::thread sender([&five] {
        const std::vector<uint8_t> data(1251, 0x33);
        for (int k = 0; k < 840; ++k)
            if (!five->SendFrame(static_cast<uint8_t>(k), 0x00, data)) break;
    });
    auto longestEcho = std::chrono::steady_clock::duration::zero();
    const auto ping = [&] {
        six->ClearReceived();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(six->SendPing());
        ASSERT_TRUE(six->WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01; }, 1000ms))
            << "ping not echoed within 1 s";
        longestEcho = std::max(longestEcho, std::chrono::steady_clock::now() - t0);
    };
    const uint16_t stuckPort = stuck.LocalPort();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (ServerSideOpen(server.RelayPort(), stuckPort) && std::chrono::steady_clock::now() < end) {
        ping();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(ServerSideOpen(server.RelayPort(), stuckPort)) << "the client that never reads is still held";

    auto next = Client();
    // The terminal's data goes on to the new client, and its bytes go to the terminal.
    EXPECT_EQ(next->Read(1251).size(), 1251u);
    EXPECT_TRUE(next->Send(Bytes("go")));
    EXPECT_TRUE(five->WaitForFrame([](const SimFrame& f) { return f.cmd == 0x00; }, kWait));
    for (int k = 0; k < 5; ++k) ping();
    EXPECT_LT(longestEcho, 1000ms);

    EXPECT_TRUE(server.Stop());
    sender.join();
}

// Data of a connection that no terminal has announced itself on goes nowhere; data of a tied
// terminal that is not selected is delivered.
TEST_F(RelayProcessTest, StrangersDataIsNotDelivered) {
    Launch(TerminalEntry(5, "ПС 5") + TerminalEntry(6, "ПС 6"));
    auto client = Client();
    auto stranger = Sim(5, false);
    ASSERT_TRUE(stranger->SendFrame(0, 0x00, Bytes("xx")));
    ASSERT_TRUE(stranger->SendRaw(ParseHex("05 00 00 63 00 01 00")));
    ASSERT_TRUE(stranger->WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01; }, kWait));
    auto six = Sim(6);
    ASSERT_TRUE(six->SendFrame(0, 0x00, Bytes("ok")));
    EXPECT_EQ(client->Read(2), Bytes("ok"));
    CloseAndWait(*stranger);
    CloseAndWait(*six);
    const Lines log = StopAndReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Write to serial port 78 78 "), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Write to serial port 6f 6b "), 1);
}

}  // namespace
