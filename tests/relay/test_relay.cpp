// The transparent channel in the test process, without a window: the real link and relay threads on
// ephemeral ports, a simulated terminal from 127.0.0.2 and a local client on the relay port. The
// relay thread's pauses are shortened so that a full run of frame tags takes milliseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text_codec.h"
#include "server/core/config/program_settings.h"
#include "server/core/link/connection_slots.h"
#include "server/core/link/frames.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/screen_log.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/answers/auto_poll.h"
#include "server/core/relay/transparent_channel.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "tests/relay/relay_support.h"
#include "tests/reset_server.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using relay_test::Bytes;
using relay_test::RelayClient;

namespace {

constexpr auto kWait = 3000ms;
constexpr LocalDateTime kNow{2024, 3, 9, 14, 5, 7};
using Lines = std::vector<std::string>;

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerModules();
        ResetFrames();
        SetLocalNowSource([] { return kNow; });
        SetRelaySleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); });
    }
    void TearDown() override {
        if (started_) ShutDownServer(5s);
        ResetServerModules();
        SetLocalNowSource({});
    }

    // Relay-client mode on ephemeral ports; `relayPort` 0 takes any.
    void Start(const std::string& terminals, uint16_t relayPort = 0) {
        ParseTerminalTable(TerminalTable(terminals));
        g_relayPort = relayPort;
        g_comMode = false;
        g_udpMode = false;
        OpenTrafficLog();
        port_ = OpenTerminalSocketOnAnyPort();
        ASSERT_GE(g_terminalSocket.load(), 0);
        InstallTransparentDataHandler();
        StartLinkThreads();
        OpenRelayListenSocket();
        if (g_relayListenSocket.load() >= 0) relayPort_ = static_cast<uint16_t>(BoundPort(g_relayListenSocket.load()));
        StartRelayThreads();
        started_ = true;
    }

    std::unique_ptr<SimTerminal> Sim(uint16_t number, bool announce = true) {
        SimConfig config;
        config.terminal = number;
        config.serverPort = port_;
        auto sim = std::make_unique<SimTerminal>(config);
        EXPECT_TRUE(sim->Connect()) << sim->LastError();
        if (announce) {
            EXPECT_TRUE(sim->SendPing());
            EXPECT_TRUE(sim->WaitForFrame([](const SimFrame& f) { return f.cmd == Ping; }, kWait));
            sim->ClearReceived();
        }
        return sim;
    }

    std::unique_ptr<RelayClient> Client() {
        auto client = std::make_unique<RelayClient>();
        EXPECT_TRUE(client->Connect(relayPort_));
        return client;
    }

    // The transparent frames a sim got, as hex, once `count` are in.
    static Lines Relayed(const SimTerminal& sim, std::size_t count) {
        WaitUntil([&] { return sim.Received().size() >= count; }, kWait);
        Lines out;
        for (const SimFrame& f : sim.Received()) out.push_back(ToHex(f.raw));
        return out;
    }

    Lines StopAndReadLog() {
        ShutDownServer(5s);
        started_ = false;
        return Cp1251Lines(dir.path() / "log.txt");
    }

    ScratchDir dir;
    LockedNotifier notifier;
    uint16_t port_ = 0;
    uint16_t relayPort_ = 0;
    bool started_ = false;
};

TEST_F(RelayTest, TagsRunFromOneTo119ThenZero) {
    Start(TerminalEntry(5, "ПС 5"));
    auto sim = Sim(5);
    auto client = Client();
    Lines expected;
    for (int k = 0; k < 122; ++k) {
        const uint8_t tag = static_cast<uint8_t>((k + 1) % 120);
        const uint8_t byte = static_cast<uint8_t>(k);
        expected.push_back(ToHex(std::vector<uint8_t>{5, 0, tag, 5, 0, 0, byte}));
        ASSERT_TRUE(client->Send({byte}));
        // One chunk per frame: the next byte goes out once this one has arrived.
        ASSERT_EQ(Relayed(*sim, expected.size()).size(), expected.size()) << "chunk " << k;
    }
    EXPECT_EQ(Relayed(*sim, expected.size()), expected);
}

TEST_F(RelayTest, TheRs232ChannelSendsCode12AndOnlyCode0IsDelivered) {
    Start(TerminalEntry(5, "ПС 5"));
    g_rs232Channel = 1;
    auto sim = Sim(5);
    auto client = Client();
    ASSERT_TRUE(client->Send(Bytes("ab")));
    EXPECT_EQ(Relayed(*sim, 1), Lines{"06 00 01 05 00 12 61 62"});
    // Frames of one connection are handled in order, so "zz" would come before "ok" if delivered.
    ASSERT_TRUE(sim->SendFrame(0, TransparentRs232, Bytes("zz")));
    ASSERT_TRUE(sim->SendFrame(0, Transparent, Bytes("ok")));
    ASSERT_TRUE(sim->SendFrame(0, Transparent, Bytes("!")));
    EXPECT_EQ(client->Read(3), Bytes("ok!"));
}

// Every chunk holds off automatic polling, also one that goes nowhere because its terminal has no
// connection; that chunk is in the traffic log all the same.
TEST_F(RelayTest, AChunkResetsTheIdleCounterAlsoWhenDropped) {
    Start(TerminalEntry(5, "ПС 5"));
    auto client = Client();
    g_uptimeMs = 2 * g_autoPollDelayMs;
    ASSERT_TRUE(client->Send(Bytes("x")));
    EXPECT_TRUE(WaitUntil([] { return g_uptimeMs.load() == 0; }, kWait));
    auto sim = Sim(5);
    g_uptimeMs = 2 * g_autoPollDelayMs;
    ASSERT_TRUE(client->Send(Bytes("y")));
    EXPECT_EQ(Relayed(*sim, 1), Lines{"05 00 02 05 00 00 79"});
    EXPECT_LE(g_uptimeMs.load(), g_autoPollDelayMs);
    const Lines log = StopAndReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "2024:3:9:14:5:7 !!!Send to GPRS-modem 5 0 1 5 0 0 78 "), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "2024:3:9:14:5:7 !!!Send to GPRS-modem 5 0 2 5 0 0 79 "), 1);
    EXPECT_TRUE(notifier.Boxes().empty());
}

// The chunk goes to the first terminal in table order with the selected terminal's number,
// looked up anew for every chunk.
TEST_F(RelayTest, TheSelectionRedirectsTheNextChunk) {
    Start(TerminalEntry(5, "ПС 5") + TerminalEntry(6, "ПС 6") + TerminalEntry(5, "ПС 5б"));
    auto five = Sim(5);
    auto six = Sim(6);
    auto client = Client();
    g_selectedTerminal = 1;
    ASSERT_TRUE(client->Send(Bytes("a")));
    EXPECT_EQ(Relayed(*six, 1), Lines{"05 00 01 06 00 00 61"});
    g_selectedTerminal = 2;
    ASSERT_TRUE(client->Send(Bytes("b")));
    EXPECT_EQ(Relayed(*five, 1), Lines{"05 00 02 05 00 00 62"});
    EXPECT_EQ(six->Received().size(), 1u);
}

TEST_F(RelayTest, DeliveryWithoutAClientRaisesClientNotRespond) {
    Start(TerminalEntry(5, "ПС 5"));
    auto sim = Sim(5);
    ASSERT_TRUE(sim->SendFrame(3, Transparent, Bytes("ab")));
    ASSERT_TRUE(sim->SendPing());
    ASSERT_TRUE(sim->WaitForFrame([](const SimFrame& f) { return f.cmd == Ping; }, kWait));
    EXPECT_TRUE(WaitUntil([&] { return !notifier.Boxes().empty(); }, kWait));
    EXPECT_EQ(notifier.Boxes(), Lines{"Client not respond"});
    const Lines log = StopAndReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "2024:3:9:14:5:7 Write to serial port 61 62 "), 1);
}

// Deliveries run under the link lock: a client that does not read never holds them up. It is
// dropped at the first delivery that finds no room, with one "Client not respond", and the next
// client is held.
TEST_F(RelayTest, AClientThatDoesNotReadIsDroppedAndTheNextIsHeld) {
    Start(TerminalEntry(5, "ПС 5"));
    auto sim = Sim(5);
    auto stuck = Client();
    ASSERT_TRUE(WaitUntil([] { return g_relayClientSocket.Current() != nullptr; }, kWait));
    const std::vector<uint8_t> data(1251, 0x33);
    auto longest = std::chrono::steady_clock::duration::zero();
    std::size_t delivered = 0;
    while (g_relayClientSocket.Current() && delivered < (std::size_t{1} << 20)) {
        const auto t0 = std::chrono::steady_clock::now();
        DeliverTransparentData(data.data(), data.size());
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        delivered += data.size();
    }
    EXPECT_FALSE(g_relayClientSocket.Current()) << delivered << " bytes delivered to a client that reads nothing";
    EXPECT_LT(longest, 100ms);
    EXPECT_EQ(notifier.Boxes(), Lines{"Client not respond"});
    auto next = Client();
    ASSERT_TRUE(WaitUntil([] { return g_relayClientSocket.Current() != nullptr; }, kWait));
    ASSERT_TRUE(sim->SendFrame(0, Transparent, Bytes("ok")));
    EXPECT_EQ(next->Read(2), Bytes("ok"));
    ASSERT_TRUE(next->Send(Bytes("go")));
    EXPECT_EQ(Relayed(*sim, 1), Lines{"06 00 01 05 00 00 67 6F"});
}

// One send is bounded as a whole: a terminal that stops reading holds a relayed chunk at most the
// send bound, also the chunk of which only a part fits; that chunk then fails as any failed send.
TEST_F(RelayTest, ATerminalThatStopsReadingHoldsAChunkAtMostTheSendBound) {
    constexpr auto kBound = 1000ms;
    SetConnectionSendBound(kBound);
    Start(TerminalEntry(5, "ПС 5"));
    RelayClient terminal("127.0.0.2");
    ASSERT_TRUE(terminal.Connect(port_));
    ASSERT_TRUE(terminal.Send(ParseHex("05 00 07 05 00 01 00")));
    ASSERT_EQ(terminal.Read(7).size(), 7u);
    ASSERT_TRUE(WaitUntil([] { return TerminalTied(0); }, kWait));
    // From here on the terminal reads nothing.
    const std::vector<uint8_t> chunk(kRelayChunkBytes, 0x55);
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int k = 0; k < 20000 && TerminalTied(0); ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        RelayChunk(chunk);
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    }
    EXPECT_FALSE(TerminalTied(0));
    EXPECT_FALSE(g_terminalOnline[0]);
    EXPECT_GE(longest, kBound - 50ms);
    EXPECT_LT(longest, kBound + 400ms);
    EXPECT_EQ(notifier.Boxes(), Lines{std::string(kUnreachableText)});
}

// A connection no terminal has tied itself to cannot write into the local side.
TEST_F(RelayTest, AnUntiedConnectionsDataIsNotDelivered) {
    Start(TerminalEntry(5, "ПС 5") + TerminalEntry(6, "ПС 6"));
    auto client = Client();
    auto stranger = Sim(5, false);
    ASSERT_TRUE(stranger->SendFrame(0, Transparent, Bytes("xx")));
    // A ping of an unconfigured number is echoed but ties nothing; once it is back, "xx" is handled.
    ASSERT_TRUE(stranger->SendRaw(ParseHex("05 00 00 63 00 01 00")));
    ASSERT_TRUE(stranger->WaitForFrame([](const SimFrame& f) { return f.cmd == Ping; }, kWait));
    // Terminal 6 is tied but not selected: its data is delivered all the same.
    auto six = Sim(6);
    ASSERT_TRUE(six->SendFrame(0, Transparent, Bytes("ok")));
    EXPECT_EQ(client->Read(2), Bytes("ok"));
    EXPECT_TRUE(client->Read(1, 200ms).empty());
    const Lines log = StopAndReadLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "2024:3:9:14:5:7 Write to serial port 78 78 "), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "2024:3:9:14:5:7 Write to serial port 6f 6b "), 1);
}

TEST_F(RelayTest, NoAcceptorWhenTheRelayPortDoesNotOpen) {
    // The relay port is taken by someone else.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = Ipv4("127.0.0.1", 0);
    ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(taken, 4), 0);
    Start("", static_cast<uint16_t>(BoundPort(taken)));
    EXPECT_EQ(g_relayListenSocket.load(), -1);
    EXPECT_EQ(notifier.Boxes(), Lines{"Cannot bind socket"});
    // Only the relay thread runs: no terminal is configured, so there are no link threads.
    EXPECT_EQ(RunningServerThreads(), 1);
    const auto pane = TakeScreenLog();
    EXPECT_EQ(std::count(pane.begin(), pane.end(),
                         "Relay port " + std::to_string(BoundPort(taken)) + " is not open: no local client is taken\r\n"),
              1);
    EXPECT_EQ(ShutDownServer(5s), 0);
    started_ = false;
    close(taken);
}

// The relay thread drops a client that closed; a delivery that raced with it fails cleanly.
TEST_F(RelayTest, ADroppedClientIsReplacedAndTheShutDownEndsEveryThread) {
    Start(TerminalEntry(5, "ПС 5"));
    auto sim = Sim(5);
    auto first = Client();
    ASSERT_TRUE(first->Send(Bytes("a")));
    ASSERT_EQ(Relayed(*sim, 1).size(), 1u);
    first->Close();
    auto second = Client();
    ASSERT_TRUE(second->Send(Bytes("b")));
    EXPECT_EQ(Relayed(*sim, 2), (Lines{"05 00 01 05 00 00 61", "05 00 02 05 00 00 62"}));
    ASSERT_TRUE(sim->SendFrame(0, Transparent, Bytes("c")));
    EXPECT_EQ(second->Read(1), Bytes("c"));
    EXPECT_EQ(ShutDownServer(5s), 0);
    started_ = false;
    EXPECT_FALSE(g_relayClientSocket.Current());
    EXPECT_TRUE(second->ClosedByServer());
}

}  // namespace
