// The terminal link in the test process, without a window: the real accept and receive threads on
// an ephemeral port, driven by simulated terminals from 127.0.0.2 and its neighbours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text_codec.h"
#include "server/core/link/connection_slots.h"
#include "server/core/link/frames.h"
#include "server/core/link/open_file_share.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/runtime/notifier.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/lifecycle/open_files.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/link/stranger_notice.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/config/udp_addresses.h"
#include "tests/reset_server.h"
#include "tests/support/velmora_process.h"
#include "tests/sim/vkd_sim.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 3000ms;
constexpr LocalDateTime kNow{2024, 3, 9, 14, 5, 7};

const std::string kT5 = TerminalEntry(5, "ПС 5");
const std::string kT6 = TerminalEntry(6, "ПС 6");
const std::string kUdpAddresses = "terminal 5 IP 127.0.0.2 TNum 1\r\nterminal 6 IP 127.0.0.4 TNum 2\r\n"
                                  "terminal 7 IP 127.0.0.5 TNum 3\r\nterminal 8 IP 127.0.0.6 TNum 4\r\n";

// Station names keep the blank in front that the table reader puts there.
std::string Connected(int number) {
    return "14:5:7 Терминал №" + std::to_string(number) + "; Подстанция  ПС " + std::to_string(number) +
           ": Подключился \r\n";
}
std::string Disconnected(int number) {
    return "14:5:7 Терминал №" + std::to_string(number) + "; Подстанция  ПС " + std::to_string(number) +
           ": Отключился \r\n";
}
using Lines = std::vector<std::string>;

// What a sim got, as hex, once `count` frames are in (or the wait is over).
Lines ReceivedHex(const SimTerminal& sim, std::size_t count, std::chrono::milliseconds bound = kWait) {
    WaitUntil([&] { return sim.Received().size() >= count; }, bound);
    Lines out;
    for (const SimFrame& f : sim.Received()) out.push_back(ToHex(f.raw));
    return out;
}

bool Echoed(SimTerminal& sim, const std::string& echo) {
    return sim.WaitForFrame([&](const SimFrame& f) { return ToHex(f.raw) == echo; }, kWait).has_value();
}

// The bodies the answer handlers got, as hex.
class Deliveries {
public:
    void Install(std::initializer_list<uint8_t> codes) {
        for (uint8_t cmd : codes) SetFrameHandler(cmd, [this](const ReceivedFrame& f) { Record(f); });
    }
    bool WaitFor(const std::string& body, std::size_t times = 1, std::chrono::milliseconds bound = kWait) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, bound, [&] {
            return static_cast<std::size_t>(std::count(bodies_.begin(), bodies_.end(), body)) >= times;
        });
    }
    Lines Bodies() const {
        std::lock_guard lock(lock_);
        return bodies_;
    }

private:
    void Record(const ReceivedFrame& f) {
        std::vector<uint8_t> body{f.tag, static_cast<uint8_t>(f.terminal), static_cast<uint8_t>(f.terminal >> 8), f.cmd};
        body.insert(body.end(), f.data.begin(), f.data.end());
        std::lock_guard lock(lock_);
        bodies_.push_back(ToHex(body));
        changed_.notify_all();
    }
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Lines bodies_;
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

// A terminal's TCP end without the simulator, for what the simulator does not do: connect while
// the process has no descriptor to spare, and read slowly.
class RawTerminal {
public:
    explicit RawTerminal(int receiveBuffer = 0) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local = Ipv4("127.0.0.2", 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    ~RawTerminal() { Close(); }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    bool Connect(uint16_t port) {
        const sockaddr_in server = Ipv4("127.0.0.1", port);
        return connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    }
    bool Send(const std::vector<uint8_t>& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly n bytes, or what came before the wait ran out.
    std::vector<uint8_t> Read(std::size_t n) {
        std::vector<uint8_t> out(n);
        std::size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (got < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

private:
    int fd_;
};

void ClearFrameHandlers() {
    for (int cmd = 0; cmd < 256; ++cmd) SetFrameHandler(static_cast<uint8_t>(cmd), nullptr);
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerModules();
        ResetFrames();
        ClearFrameHandlers();
        SetLocalNowSource([] { return kNow; });
    }
    void TearDown() override {
        Stop();
        ResetLinkTimings();
        ClearFrameHandlers();
        SetLocalNowSource({});
    }

    // The link on an ephemeral port: TCP, or UDP when addresses are given.
    void Start(const std::string& terminals, const std::string& udpAddresses = "") {
        Open(terminals, udpAddresses);
        StartLinkThreads();
    }
    // Everything but the threads, so that what they read can be set up first.
    void Open(const std::string& terminals, const std::string& udpAddresses) {
        ParseTerminalTable(TerminalTable(terminals));
        g_terminalPort = 0;
        g_udpMode = !udpAddresses.empty();
        if (g_udpMode) {
            ParseUdpAddresses(udpAddresses);
            BuildTerminalPeers();
        }
        OpenTrafficLog();
        port_ = OpenTerminalSocketOnAnyPort();
        ASSERT_GE(g_terminalSocket.load(), 0);
        started_ = true;
    }
    // The threads that did not end in time.
    int Stop() {
        if (!started_) return 0;
        started_ = false;
        return ShutDownServer(5s);
    }

    std::unique_ptr<SimTerminal> Sim(uint16_t number, SimTransport transport = SimTransport::Tcp,
                                     const char* address = "127.0.0.2") {
        SimConfig config;
        config.terminal = number;
        config.transport = transport;
        config.bindAddress = address;
        config.serverPort = port_;
        auto sim = std::make_unique<SimTerminal>(config);
        EXPECT_TRUE(sim->Connect()) << sim->LastError();
        return sim;
    }
    std::unique_ptr<SimTerminal> Udp(const char* address) { return Sim(0, SimTransport::Udp, address); }

    int FilledSlots() const {
        int n = 0;
        for (int k = 0; k < LinkSlotCount(); ++k)
            if (g_slotSockets[k].Current()) ++n;
        return n;
    }
    // Strangers from one address in each of the four slots, so that newcomers are held apart.
    void FillEverySlot(std::vector<std::unique_ptr<SimTerminal>>& holders) {
        for (int k = 0; k < 4; ++k) holders.push_back(Sim(99, SimTransport::Tcp, "127.0.0.3"));
        ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 4; }, kWait));
    }
    static int TiedSlot(int terminal) { return static_cast<int>(g_terminalSlot[terminal].load() & 0xFF); }

    // log.txt once the link has stopped, one entry per CR LF line.
    Lines TrafficLog() const { return Cp1251Lines(dir.path() / "log.txt"); }

    ScratchDir dir;
    LockedNotifier notifier;
    Deliveries delivered;
    uint16_t port_ = 0;
    bool started_ = false;
};

// ---- TCP: what a single frame does ----------------------------------------------------------

struct FrameCase {
    const char* name;
    const char* sent;      // what the terminal writes
    Lines replies;         // what it gets back before the echo of the closing ping
    int tied;              // index in the table of the terminal tied afterwards, -1 for none
    Lines pane;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class LinkFrameTest : public LinkTest, public ::testing::WithParamInterface<FrameCase> {};

// Terminal 5 is entry 0, terminal 40000 entry 1; the closing ping comes from unconfigured 99.
TEST_P(LinkFrameTest, TiesEchoesOrIgnores) {
    const FrameCase& c = GetParam();
    Start(kT5 + TerminalEntry(40000, "ПС 40000"));
    auto sim = Sim(5);
    ASSERT_TRUE(sim->SendRaw(ParseHex(c.sent)));
    ASSERT_TRUE(sim->SendRaw(ParseHex("05 00 09 63 00 01 00")));
    Lines expected = c.replies;
    expected.push_back("05 00 01 63 00 01 00");
    EXPECT_EQ(ReceivedHex(*sim, expected.size()), expected);
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(TerminalTied(t), t == c.tied) << t;
        EXPECT_EQ(g_terminalOnline[t].load(), t == c.tied) << t;
    }
    EXPECT_EQ(TakeScreenLog(), c.pane);
    // The echo carries the counter and leaves it as it was.
    EXPECT_EQ(g_frameSeq.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkFrameTest,
    ::testing::Values(
        FrameCase{"PingOf5", "05 00 07 05 00 01 00", {"05 00 01 05 00 01 00"}, 0, {Connected(5)}},
        FrameCase{"PingOf40000", "05 00 33 40 9C 01 2A", {"05 00 01 40 9C 01 2A"}, 1,
                  {"14:5:7 Терминал №40000; Подстанция  ПС 40000: Подключился \r\n"}},
        FrameCase{"TwoPingsEchoTheSameTag", "05 00 07 05 00 01 00 05 00 08 05 00 01 01",
                  {"05 00 01 05 00 01 00", "05 00 01 05 00 01 01"}, 0, {Connected(5)}},
        FrameCase{"InputsTieWithoutEcho", "05 00 07 05 00 03 0F", {}, 0, {Connected(5)}},
        FrameCase{"PingOfUnconfiguredNumberIsEchoedOnly", "05 00 07 07 00 01 00", {"05 00 01 07 00 01 00"}, -1, {}},
        FrameCase{"PingOfLength6", "06 00 07 05 00 01 00 00", {}, -1, {}},
        FrameCase{"InputsOfLength6", "06 00 07 05 00 03 00 00", {}, -1, {}},
        FrameCase{"Code02", "05 00 07 05 00 02 00", {}, -1, {}},
        FrameCase{"Code12", "05 00 07 05 00 12 00", {}, -1, {}}),
    CaseName<FrameCase>);

// ---- TCP: ties, drops and sends --------------------------------------------------------------

TEST_F(LinkTest, SecondConnectionWithTheSameNumberClosesTheFirst) {
    Start(kT5);
    auto first = Sim(5);
    ASSERT_TRUE(first->SendPing(0, 7));
    ASSERT_TRUE(Echoed(*first, "05 00 01 05 00 01 00"));
    auto second = Sim(5);
    ASSERT_TRUE(second->SendPing(0, 8));
    ASSERT_TRUE(Echoed(*second, "05 00 01 05 00 01 00"));
    EXPECT_TRUE(first->WaitForDisconnect(kWait));
    EXPECT_TRUE(TerminalTied(0));

    const auto frame = ParseHex("0C 00 01 05 00 1B FF E8 07 03 09 0E 05 07");
    EXPECT_EQ(SendToTerminal(0, frame, true), SendResult::Sent);
    EXPECT_EQ(ReceivedHex(*second, 2).back(), "0C 00 01 05 00 1B FF E8 07 03 09 0E 05 07");

    // Only the drop of the tied connection is a disconnect, and it is reported once.
    second->Close();
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 0 && !g_terminalOnline[0]; }, kWait));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(TakeScreenLog(), (Lines{Connected(5), Disconnected(5)}));
    EXPECT_FALSE(TerminalTied(0));
}

TEST_F(LinkTest, DropOfAConnectionTiedToARepeatedNumberReportsTheFirstEntry) {
    Start(kT5 + kT6 + TerminalEntry(5, "ПС 5 резерв"));
    auto sim = Sim(5);
    ASSERT_TRUE(sim->SendPing());
    ASSERT_TRUE(Echoed(*sim, "05 00 01 05 00 01 00"));
    EXPECT_TRUE(TerminalTied(0));
    EXPECT_TRUE(TerminalTied(2));
    sim->Close();
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 0; }, kWait));
    EXPECT_EQ(TakeScreenLog(), (Lines{Connected(5), "14:5:7 Терминал №5; Подстанция  ПС 5 резерв: Подключился \r\n",
                                      Disconnected(5)}));
    EXPECT_FALSE(g_terminalOnline[0]);
    EXPECT_TRUE(g_terminalOnline[2]);
    EXPECT_FALSE(TerminalTied(0));
    EXPECT_FALSE(TerminalTied(2));
}

// Terminal 5 twice in the table: a failed send unties the first entry at once, the second only
// when the receive thread notices the closed connection, after its 110 ms pause. A connection
// that the slot takes meanwhile (most likely on the very same descriptor) is not the second's.
TEST_F(LinkTest, SendAfterADropNeverReachesTheNextConnectionOfTheSlot) {
    Start(kT5 + TerminalEntry(5, "ПС 5 резерв"));  // four slots
    std::vector<std::unique_ptr<SimTerminal>> others;
    for (int k = 0; k < 3; ++k) others.push_back(Sim(98));
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 3; }, kWait));
    auto first = Sim(5);
    ASSERT_TRUE(first->SendPing());
    ASSERT_TRUE(Echoed(*first, "05 00 01 05 00 01 00"));
    const int slot = TiedSlot(0);
    ASSERT_EQ(shutdown(g_slotSockets[slot].Current()->fd, SHUT_WR), 0);
    const auto frame = ParseHex("0B 00 01 05 00 08 01 31 12 09 01 1E 11");
    ASSERT_EQ(SendToTerminal(0, frame, false), SendResult::Failed);
    auto next = Sim(99);
    ASSERT_TRUE(WaitUntil([&] { return g_slotSockets[slot].Current() != nullptr; }, kWait));

    EXPECT_FALSE(CanSendToTerminal(1, false));
    EXPECT_EQ(SendToTerminal(1, frame, false), SendResult::NoConnection);
    ASSERT_TRUE(next->SendPing());
    EXPECT_EQ(ReceivedHex(*next, 1), Lines{"05 00 01 63 00 01 00"});
    for (const auto& other : others) EXPECT_TRUE(other->Received().empty());
}

// Every slot held by peers that never tie themselves to a terminal: each is closed once the
// (here shortened) bound has passed, and the terminal that waited behind them is served.
TEST_F(LinkTest, ConnectionsThatNeverTieThemselvesAreClosedInTime) {
    constexpr auto kBound = 300ms;
    SetLinkTimings({kBound, 7, 3, 2});
    Start(kT5 + kT6);  // four slots
    RawTerminal silent, lengthWordOnly, garbage;
    ASSERT_TRUE(silent.Connect(port_));
    ASSERT_TRUE(lengthWordOnly.Connect(port_));
    ASSERT_TRUE(lengthWordOnly.Send(ParseHex("E7 04")));
    ASSERT_TRUE(garbage.Connect(port_));
    // Lengths out of range, read two bytes per pause: minutes of work if the slot kept it.
    ASSERT_TRUE(garbage.Send(std::vector<uint8_t>(5000, 0xFF)));
    auto unconfigured = Sim(99);  // echoed, but no terminal has the number
    ASSERT_TRUE(unconfigured->SendPing());
    ASSERT_TRUE(Echoed(*unconfigured, "05 00 01 63 00 01 00"));
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 4; }, kWait));

    auto terminal = Sim(5);
    ASSERT_TRUE(terminal->SendPing());
    EXPECT_TRUE(
        terminal->WaitForFrame([](const SimFrame& f) { return ToHex(f.raw) == "05 00 01 05 00 01 00"; }, kBound + 3s));
    EXPECT_TRUE(unconfigured->WaitForDisconnect(kWait));
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 1; }, kWait));

    // A tied connection stays past the bound and gets the keepalive.
    std::this_thread::sleep_for(2 * kBound);
    EXPECT_TRUE(terminal->IsConnected());
    ASSERT_TRUE(TerminalTied(0));
    const int fd = g_slotSockets[TiedSlot(0)].Current()->fd;
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        getsockopt(fd, level, name, &value, &len);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 2);

    EXPECT_EQ(Stop(), 0);
    const Lines log = TrafficLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "conect"), 5);
    EXPECT_EQ(std::count(log.begin(), log.end(), "disconect"), 4);
    EXPECT_EQ(TakeScreenLog(), Lines{Connected(5)});
}

// Strangers that connect and reset while every slot is busy wait in the accept queue; a slot
// that frees up must get through them at once, not spend a pause on each.
TEST_F(LinkTest, DeadConnectionsInTheAcceptQueueDoNotHoldAFreedSlot) {
    constexpr int kDead = 2000;
    Start(kT5 + kT6);  // four slots
    auto five = Sim(5);
    auto six = Sim(6);
    ASSERT_TRUE(five->SendPing());
    ASSERT_TRUE(six->SendPing());
    ASSERT_TRUE(Echoed(*five, "05 00 01 05 00 01 00"));
    ASSERT_TRUE(Echoed(*six, "05 00 01 06 00 01 00"));
    RawTerminal silentA, silentB;
    ASSERT_TRUE(silentA.Connect(port_));
    ASSERT_TRUE(silentB.Connect(port_));
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 4; }, kWait));

    sockaddr_in server = Ipv4("127.0.0.1", port_);
    sockaddr_in stranger = Ipv4("127.0.0.3", 0);
    const std::array<std::vector<uint8_t>, 3> kLast{std::vector<uint8_t>{}, ParseHex("FF FF"),
                                                    ParseHex("04 00 EE EE EE EE")};
    int queued = 0;
    for (int i = 0; i < kDead; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        bind(fd, reinterpret_cast<sockaddr*>(&stranger), sizeof stranger);
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
            ++queued;
            // Some leave a length word out of range or a frame behind them.
            const std::vector<uint8_t>& last = kLast[i % kLast.size()];
            if (!last.empty()) send(fd, last.data(), last.size(), MSG_NOSIGNAL);
        }
        close(fd);
    }
    ASSERT_GT(queued, kDead / 2);

    five.reset();  // the terminal drops and comes back behind the dead ones
    auto back = Sim(5);
    ASSERT_TRUE(back->SendPing());
    EXPECT_TRUE(back->WaitForFrame([](const SimFrame& f) { return ToHex(f.raw) == "05 00 01 05 00 01 00"; }, 5s));
    EXPECT_TRUE(TerminalTied(0));
}

// Every slot in use: a newcomer is held apart until its first frame announces a configured terminal.
// Terminal 6 holds the oldest connection, tied; three strangers hold the others. Terminal 5's
// ping, inputs and second ping in one write: it takes the slot of the untied connection held
// longest, and everything it sent is handled there in order.
TEST_F(LinkTest, AnAnnouncedNewcomerTakesTheSlotOfTheLongestHeldUntiedConnection) {
    LinkTimings timings;
    timings.untiedGrace = 0ms;
    SetLinkTimings(timings);
    Start(kT5 + kT6);  // four slots
    auto six = Sim(6);
    ASSERT_TRUE(six->SendPing());
    ASSERT_TRUE(Echoed(*six, "05 00 01 06 00 01 00"));
    std::vector<std::unique_ptr<SimTerminal>> strangers;
    for (int k = 0; k < 3; ++k) {
        strangers.push_back(Sim(99, SimTransport::Tcp, "127.0.0.3"));
        ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == k + 2; }, kWait));
    }
    auto five = Sim(5);
    ASSERT_TRUE(five->SendRaw(ParseHex("05 00 07 05 00 01 00 05 00 08 05 00 03 05 05 00 09 05 00 01 01")));
    EXPECT_EQ(ReceivedHex(*five, 2), (Lines{"05 00 01 05 00 01 00", "05 00 01 05 00 01 01"}));
    EXPECT_TRUE(TerminalTied(0));
    EXPECT_TRUE(strangers[0]->WaitForDisconnect(kWait));
    EXPECT_TRUE(six->IsConnected());
    EXPECT_TRUE(strangers[1]->IsConnected());
    EXPECT_TRUE(strangers[2]->IsConnected());
    ASSERT_TRUE(six->SendPing(1));
    EXPECT_TRUE(Echoed(*six, "05 00 01 06 00 01 01"));

    EXPECT_EQ(Stop(), 0);
    Lines log = TrafficLog();
    const auto replaced = std::find(log.begin(), log.end(), "disconect");
    ASSERT_NE(replaced, log.end());
    EXPECT_EQ(Lines(replaced, replaced + 11),
              (Lines{"disconect", "conect", "2024:3:9:14:5:7 Recv from GPRS-modem buff_len 5 0 ",
                     "2024:3:9:14:5:7 Recv from GPRS-modem 7 5 0 1 0 ", "ПИНГ Клиент подключился только что... № 5 ", "",
                     "2024:3:9:14:5:7 Recv and Send ping 5 0 1 5 0 1 0 ",
                     "2024:3:9:14:5:7 Recv from GPRS-modem buff_len 5 0 ", "2024:3:9:14:5:7 Recv from GPRS-modem 8 5 0 3 5 ",
                     "клиент уже был № 5 ", ""}));
    EXPECT_EQ(TakeScreenLog(), (Lines{Connected(6), Connected(5)}));
}

// While every slot is in use, a newcomer that says something else or an unconfigured number is
// closed at once; one that says nothing, or only the head of a ping, stays past the 2 s that once
// closed a terminal whose first ping came late, until it has been open as long as an untied
// connection may (here shortened). Nothing it sent reaches the traffic log, and no slot's
// connection is touched for it.
TEST_F(LinkTest, NewcomersThatSaySomethingElseGoAtOnceSilentOnesStayTheUntiedBound) {
    LinkTimings timings;
    timings.untiedBound = 4s;
    SetLinkTimings(timings);
    Start(kT5 + kT6);
    std::vector<std::unique_ptr<SimTerminal>> holders;
    ASSERT_NO_FATAL_FAILURE(FillEverySlot(holders));
    struct Said {
        const char* bytes;
        bool stays;
    };
    const Said said[] = {{"", true},                      // nothing
                         {"05 00 07 05", true},           // a ping head that never completes
                         {"05 00 07 63 00 01 00", false},  // a ping of a number no terminal has
                         {"05 00 07 63 00 03 01", false},  // inputs of one
                         {"05 00 07 05 00 16 00", false},  // another frame of terminal 5
                         {"0B 00 07 05 00 16 00 01 02 03 04 05 06 05 00 08 05 00 01 00", false},  // a ping too late
                         {"FF FF 05 00 07 05 00 01 00", false}};  // a bad length word first
    std::vector<std::unique_ptr<SimTerminal>> newcomers;
    const auto start = std::chrono::steady_clock::now();
    for (const Said& s : said) {
        newcomers.push_back(Sim(5, SimTransport::Tcp, "127.0.0.4"));
        if (*s.bytes) {
            ASSERT_TRUE(newcomers.back()->SendRaw(ParseHex(s.bytes)));
        }
    }
    for (std::size_t k = 0; k < newcomers.size(); ++k)
        if (!said[k].stays) {
            EXPECT_TRUE(newcomers[k]->WaitForDisconnect(1s)) << said[k].bytes;
        }
    std::this_thread::sleep_until(start + 2500ms);
    for (std::size_t k = 0; k < newcomers.size(); ++k)
        if (said[k].stays) {
            EXPECT_TRUE(newcomers[k]->IsConnected()) << said[k].bytes;
        }
    for (const auto& holder : holders) EXPECT_TRUE(holder->IsConnected());
    for (std::size_t k = 0; k < newcomers.size(); ++k) {
        EXPECT_TRUE(newcomers[k]->WaitForDisconnect(kWait)) << said[k].bytes;
        EXPECT_TRUE(newcomers[k]->Received().empty()) << said[k].bytes;
    }
    EXPECT_FALSE(g_terminalOnline[0]);
    EXPECT_EQ(Stop(), 0);
    Lines log = TrafficLog();
    // The holders' slots are freed by the same bound.
    EXPECT_EQ(std::erase(log, "disconect"), 4u);
    EXPECT_EQ(log, Lines(4, "conect"));
    EXPECT_TRUE(TakeScreenLog().empty());
}

// The held-apart set is bounded: with one source address the oldest goes first to make room, and
// an announced terminal still gets in.
TEST_F(LinkTest, TheHeldApartSetClosesItsOldestToMakeRoom) {
    LinkTimings timings;
    timings.untiedGrace = 0ms;
    timings.heldApartLimit = 3;
    SetLinkTimings(timings);
    Start(kT5 + kT6);
    std::vector<std::unique_ptr<SimTerminal>> holders;
    ASSERT_NO_FATAL_FAILURE(FillEverySlot(holders));
    std::vector<std::unique_ptr<SimTerminal>> held;
    for (int k = 0; k < 5; ++k) {
        held.push_back(Sim(99, SimTransport::Tcp, "127.0.0.4"));
    }
    // Taken in the order they came.
    EXPECT_TRUE(held[0]->WaitForDisconnect(kWait));
    EXPECT_TRUE(held[1]->WaitForDisconnect(kWait));
    for (int k = 2; k < 5; ++k) EXPECT_TRUE(held[k]->IsConnected()) << k;
    auto five = Sim(5);
    ASSERT_TRUE(five->SendPing());
    EXPECT_TRUE(Echoed(*five, "05 00 01 05 00 01 00"));
    EXPECT_TRUE(held[2]->WaitForDisconnect(kWait));
}

// The held set's cap follows the open-file limit: a quarter of it, never more than 16384. The
// limits the hard limit allows are set on this process, as the acceptor reads them.
TEST(HeldApartCap, IsAQuarterOfTheOpenFileLimitUpToItsBound) {
    const struct {
        long limit;
        long cap;
    } rows[] = {{64, 16}, {1024, 256}, {4096, 1024}, {65536, 16384}, {65537, 16384}, {524288, 16384}};
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    for (const auto& r : rows) {
        EXPECT_EQ(HeldApartShare(r.limit), r.cap) << r.limit;
        if (static_cast<rlim_t>(r.limit) > own.rlim_max) continue;
        rlimit lowered = own;
        lowered.rlim_cur = static_cast<rlim_t>(r.limit);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << r.limit;
        EXPECT_EQ(HeldApartLimit(kHeldApartMost), static_cast<std::size_t>(r.cap)) << r.limit;
        EXPECT_EQ(HeldApartLimit(3), 3u) << r.limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    }
}

// The open files the pane asks for are the least limit whose part beside the held set's share
// holds the slots and the rest, on either side of the share's bound.
TEST(HeldApartCap, TheFilesNeededLeaveTheSetItsShare) {
    EXPECT_EQ(OpenFilesNeeded(4), 138);
    EXPECT_EQ(OpenFilesNeeded(200), 399);
    for (long others = 1; others <= 70000; ++others) {
        const long needed = OpenFileLimitBeside(others);
        ASSERT_GE(needed - HeldApartShare(needed), others) << others;
        ASSERT_LT(needed - 1 - HeldApartShare(needed - 1), others) << others;
    }
}

// Room in the full set is made from the source address that holds the most, its oldest first: a
// connection alone from its address goes only when every address holds one, and then the oldest
// goes. Here the set holds three; the newcomers come in the order given.
struct RoomCase {
    const char* name;
    std::vector<const char*> from;
    std::vector<bool> closed;
};

class HeldApartRoomTest : public LinkTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(HeldApartRoomTest, RoomIsMadeFromTheAddressHoldingTheMost) {
    const RoomCase& c = GetParam();
    LinkTimings timings;
    timings.heldApartLimit = 3;
    SetLinkTimings(timings);
    Start(kT5 + kT6);
    std::vector<std::unique_ptr<SimTerminal>> holders;
    ASSERT_NO_FATAL_FAILURE(FillEverySlot(holders));
    std::vector<std::unique_ptr<SimTerminal>> held;
    for (const char* address : c.from) {
        held.push_back(Sim(99, SimTransport::Tcp, address));
        // Each is taken before the next comes, so the order is sure.
        std::this_thread::sleep_for(50ms);
    }
    for (std::size_t k = 0; k < held.size(); ++k) {
        if (c.closed[k]) {
            EXPECT_TRUE(held[k]->WaitForDisconnect(kWait)) << k;
        }
    }
    std::this_thread::sleep_for(200ms);
    for (std::size_t k = 0; k < held.size(); ++k) {
        if (!c.closed[k]) {
            EXPECT_TRUE(held[k]->IsConnected()) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Link, HeldApartRoomTest,
    ::testing::Values(RoomCase{"TheLoneOneStays",
                               {"127.0.0.5", "127.0.0.4", "127.0.0.4", "127.0.0.4", "127.0.0.4"},
                               {false, true, true, false, false}},
                      RoomCase{"TheAddressWithMostLosesItsOldest",
                               {"127.0.0.4", "127.0.0.5", "127.0.0.5", "127.0.0.6"},
                               {false, true, false, false}},
                      RoomCase{"EveryAddressWithOneLosesTheOldest",
                               {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"},
                               {true, false, false, false}}),
    CaseName<RoomCase>);

// Claims wait one per terminal number: a newer claim on a number closes the older at once, and a
// claim on another number keeps its own place. When slots come free, the numbers get them in turn.
TEST_F(LinkTest, OneClaimWaitsPerTerminalNumber) {
    LinkTimings timings;
    timings.untiedGrace = 60s;  // no slot's connection may be replaced here
    SetLinkTimings(timings);
    Start(kT5 + kT6);
    std::vector<std::unique_ptr<SimTerminal>> holders;
    ASSERT_NO_FATAL_FAILURE(FillEverySlot(holders));
    const std::pair<uint16_t, const char*> claims[] = {{5, "127.0.0.4"}, {5, "127.0.0.5"}, {6, "127.0.0.6"},
                                                       {5, "127.0.0.7"}};
    std::vector<std::unique_ptr<SimTerminal>> claimers;
    for (const auto& [number, address] : claims) {
        claimers.push_back(Sim(number, SimTransport::Tcp, address));
        ASSERT_TRUE(claimers.back()->SendPing(static_cast<uint8_t>(claimers.size())));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(claimers[0]->WaitForDisconnect(kWait));
    EXPECT_TRUE(claimers[1]->WaitForDisconnect(kWait));
    EXPECT_TRUE(claimers[2]->IsConnected());
    EXPECT_TRUE(claimers[3]->IsConnected());
    for (const auto& claimer : claimers) EXPECT_TRUE(claimer->Received().empty());
    holders[0]->Close();
    holders[1]->Close();
    EXPECT_TRUE(Echoed(*claimers[3], "05 00 01 05 00 01 04"));
    EXPECT_TRUE(Echoed(*claimers[2], "05 00 01 06 00 01 03"));
    EXPECT_TRUE(TerminalTied(0));
    EXPECT_TRUE(TerminalTied(1));
    EXPECT_EQ(Stop(), 0);
    Lines told = TakeScreenLog();
    std::sort(told.begin(), told.end());
    Lines expected{Connected(5), Connected(6)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(told, expected);
}

TEST_F(LinkTest, SendToTerminalOverTcp) {
    Start(kT5);
    const auto frame = ParseHex("0C 00 01 05 00 1B FF E8 07 03 09 0E 05 07");
    EXPECT_FALSE(CanSendToTerminal(0, true));
    EXPECT_EQ(SendToTerminal(0, frame, true), SendResult::NoConnection);

    auto sim = Sim(5);
    ASSERT_TRUE(sim->SendPing());
    ASSERT_TRUE(Echoed(*sim, "05 00 01 05 00 01 00"));
    EXPECT_TRUE(CanSendToTerminal(0, false));
    EXPECT_EQ(SendToTerminal(0, frame, false), SendResult::Sent);
    EXPECT_EQ(ReceivedHex(*sim, 2), (Lines{"05 00 01 05 00 01 00", "0C 00 01 05 00 1B FF E8 07 03 09 0E 05 07"}));

    // A connection the server can no longer write to: the terminal goes offline without an event.
    const int slot = TiedSlot(0);
    ASSERT_EQ(shutdown(g_slotSockets[slot].Current()->fd, SHUT_WR), 0);
    EXPECT_EQ(SendToTerminal(0, frame, false), SendResult::Failed);
    EXPECT_FALSE(g_terminalOnline[0]);
    EXPECT_FALSE(TerminalTied(0));
    EXPECT_FALSE(g_slotSockets[slot].Current());
    EXPECT_TRUE(sim->WaitForDisconnect(kWait));
    EXPECT_EQ(TakeScreenLog(), Lines{Connected(5)});
    EXPECT_EQ(SendToTerminal(0, frame, false), SendResult::NoConnection);
}

TEST_F(LinkTest, APeerThatStopsReadingFailsTheSendWithinTheBound) {
    // Frames go out under the link lock: a peer that takes nothing, or takes a little now and then
    // so that every partial write makes progress, must not hold it longer than the bound in all.
    SetConnectionSendBound(200ms);
    for (const bool trickles : {false, true}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const int small = 8192;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        Connection conn(NextConnectionId(), pair[0]);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::vector<uint8_t> part(4096);
            while (trickles && !done) {
                [[maybe_unused]] const ssize_t n = recv(pair[1], part.data(), part.size(), MSG_DONTWAIT);
                std::this_thread::sleep_for(5ms);
            }
        });
        const std::vector<uint8_t> big(8 << 20, 0x55);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(conn.SendAll(big)) << trickles;
        const auto took = std::chrono::steady_clock::now() - t0;
        done = true;
        reader.join();
        EXPECT_GE(took, 150ms) << trickles;
        EXPECT_LT(took, 1s) << trickles;
        close(pair[1]);
    }
}

TEST_F(LinkTest, FailedEchoUntiesTheTerminalAndTellsTheUserAfterwards) {
    Start(kT5);
    auto sim = Sim(5);
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 1; }, kWait));
    // The server can no longer write to the connection; the terminal still can.
    for (int k = 0; k < LinkSlotCount(); ++k)
        if (auto c = g_slotSockets[k].Current()) shutdown(c->fd, SHUT_WR);
    ASSERT_TRUE(sim->SendRaw(ParseHex("05 00 07 05 00 01 00")));
    ASSERT_TRUE(WaitUntil([&] { return !notifier.Boxes().empty(); }, kWait));
    EXPECT_EQ(notifier.Boxes(), Lines{"Терминал не доступен по неизвестным причинам"});
    EXPECT_FALSE(g_terminalOnline[0]);
    EXPECT_FALSE(TerminalTied(0));
    EXPECT_EQ(FilledSlots(), 0);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(TakeScreenLog(), Lines{Connected(5)});
    EXPECT_TRUE(sim->Received().empty());
    EXPECT_EQ(TrafficLog(), (Lines{"conect", "2024:3:9:14:5:7 Recv from GPRS-modem buff_len 5 0 ",
                                   "2024:3:9:14:5:7 Recv from GPRS-modem 7 5 0 1 0 ",
                                   "ПИНГ Клиент подключился только что... № 5 ", "",
                                   "2024:3:9:14:5:7 Recv and Send ping 5 0 1 5 0 1 0 ", "disconect"}));
}

// A stranger that pings with a number no terminal has and resets: its failures go to the traffic
// log, never to a box on the operator's screen.
TEST_F(LinkTest, FailedEchoOfAConnectionNoTerminalTiedRaisesNoBox) {
    Start(kT5);
    auto sim = Sim(7, SimTransport::Tcp, "127.0.0.3");
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 1; }, kWait));
    for (int k = 0; k < LinkSlotCount(); ++k)
        if (auto c = g_slotSockets[k].Current()) shutdown(c->fd, SHUT_WR);
    ASSERT_TRUE(sim->SendRaw(ParseHex("05 00 07 07 00 01 00")));
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 0; }, kWait));
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(notifier.Boxes().empty());
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_EQ(TrafficLog(), (Lines{"conect", "2024:3:9:14:5:7 Recv from GPRS-modem buff_len 5 0 ",
                                   "2024:3:9:14:5:7 Recv from GPRS-modem 7 7 0 1 0 ",
                                   "2024:3:9:14:5:7 Recv and Send ping 5 0 1 7 0 1 0 ",
                                   "Терминал не доступен по неизвестным причинам", "disconect"}));
}

// The pane's word on strangers: the first at once, then at most one line every 10 s with the number
// of connections counted since the line before, told when the next one comes or when the window's
// timer finds it due.
TEST(StrangerNoticeRule, AtMostOneLineEveryTenSecondsWithTheCount) {
    using Clock = StrangerNotice::Clock;
    const Clock::time_point t0{};
    const auto line = [](const std::string& peer, int connections) {
        return std::string(kStrangerDataText) + (peer.empty() ? "" : " " + peer) +
               ", соединений с прошлого сообщения: " + std::to_string(connections) + " \r\n";
    };
    struct Step {
        const char* peer;  // nullptr: the timer's look
        std::chrono::milliseconds at;
        std::optional<std::string> told;
    } steps[] = {
        {nullptr, 0ms, std::nullopt},
        {"10.0.0.1:1000", 0ms, line("10.0.0.1:1000", 1)},
        {"10.0.0.2:1001", 1ms, std::nullopt},
        {"10.0.0.3:1002", 5000ms, std::nullopt},
        {nullptr, 9999ms, std::nullopt},
        {nullptr, 10000ms, line("10.0.0.3:1002", 2)},
        {nullptr, 30000ms, std::nullopt},
        {"", 30001ms, line("", 1)},
        {"10.0.0.4:1003", 35000ms, std::nullopt},
        {"10.0.0.5:1004", 40001ms, line("10.0.0.5:1004", 2)},
    };
    StrangerNotice notice;
    for (const Step& step : steps) {
        const auto now = t0 + step.at;
        const auto told = step.peer ? notice.Count(step.peer, now) : notice.Due(now);
        EXPECT_EQ(told, step.told) << (step.peer ? step.peer : "timer") << " at " << step.at.count();
    }
}

// Readings come only from terminals: on a connection that no configured terminal has tied, every
// frame but the ping and inputs frames is logged and ignored, and the pane counts each such
// connection once, telling at most every 10 s. Once terminal 5's ping has tied the connection, the
// same frames are handled.
TEST_F(LinkTest, FramesOfAConnectionNoTerminalTiedAreIgnoredAndCountedOncePerConnection) {
    const Lines frames{"0B 00 07 05 00 16 00 01 02 03 04 05 06",  // energy answer
                       "0B 00 07 05 00 14 00 01 02 03 04 05 06",  // day profile
                       "0B 00 07 05 00 0F 00 01 02 03 04 05 06",  // old-form energy answer
                       "0B 00 07 05 00 1A 00 01 02 03 04 05 06",  // channel report
                       "06 00 07 05 00 06 2F 36",                 // RS485 report
                       "07 00 07 05 00 0D 01 00 00",              // clock-correction result
                       "05 00 07 05 00 00 2A"};                   // transparent data
    delivered.Install({Transparent, Rs485Report, MeterClockResult, OldYesterdayAnswer, ProfileAnswer, EnergyAnswer,
                       ChannelReport});
    Start(kT5);
    auto stranger = Sim(5, SimTransport::Tcp, "127.0.0.3");
    auto other = Sim(5, SimTransport::Tcp, "127.0.0.4");
    const auto sendAll = [&](SimTerminal& sim) {
        for (const std::string& frame : frames) ASSERT_TRUE(sim.SendRaw(ParseHex(frame)));
    };
    // A ping of a number no terminal has is echoed and ties nothing; its echo marks the frames before
    // it as handled.
    const auto sync = [&](SimTerminal& sim) {
        ASSERT_TRUE(sim.SendRaw(ParseHex("05 00 09 63 00 01 00")));
        ASSERT_TRUE(Echoed(sim, "05 00 01 63 00 01 00"));
        sim.ClearReceived();
    };
    const auto told = [](const SimTerminal& sim, const char* address, int connections) {
        return std::string(kStrangerDataText) + " " + address + ":" + std::to_string(sim.LocalPort()) +
               ", соединений с прошлого сообщения: " + std::to_string(connections) + " \r\n";
    };
    ASSERT_NO_FATAL_FAILURE(sendAll(*stranger));
    ASSERT_NO_FATAL_FAILURE(sendAll(*stranger));
    ASSERT_NO_FATAL_FAILURE(sync(*stranger));
    EXPECT_EQ(TakeScreenLog(), Lines{told(*stranger, "127.0.0.3", 1)});
    // The next stranger within 10 s is counted, and waits for the next line.
    ASSERT_NO_FATAL_FAILURE(sendAll(*other));
    ASSERT_NO_FATAL_FAILURE(sync(*other));
    TellIgnoredStrangers();
    EXPECT_TRUE(TakeScreenLog().empty());
    // Once the interval has passed, the next one is told at once.
    ResetStrangerNotice(0ms);
    other.reset();
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 1; }, kWait));
    auto third = Sim(5, SimTransport::Tcp, "127.0.0.4");
    ASSERT_NO_FATAL_FAILURE(sendAll(*third));
    ASSERT_NO_FATAL_FAILURE(sync(*third));
    EXPECT_EQ(TakeScreenLog(), Lines{told(*third, "127.0.0.4", 1)});
    EXPECT_TRUE(delivered.Bodies().empty());

    ASSERT_TRUE(stranger->SendPing(0, 7));
    ASSERT_TRUE(Echoed(*stranger, "05 00 01 05 00 01 00"));
    ASSERT_NO_FATAL_FAILURE(sendAll(*stranger));
    ASSERT_NO_FATAL_FAILURE(sync(*stranger));
    Lines bodies;
    for (const std::string& frame : frames) bodies.push_back(frame.substr(6));
    EXPECT_EQ(delivered.Bodies(), bodies);
    EXPECT_EQ(TakeScreenLog(), Lines{Connected(5)});
    // Every frame was written to the traffic log, the ignored ones too.
    EXPECT_EQ(Stop(), 0);
    const Lines log = TrafficLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "2024:3:9:14:5:7 Recv from GPRS-modem 7 5 0 16 0 1 2 3 4 5 6 "), 5);
}

TEST_F(LinkTest, FramesSentFromManyThreadsNeverInterleave) {
    Start(kT5);
    // The terminal reads slowly, so the senders stall inside their frames.
    RawTerminal terminal(4096);
    ASSERT_TRUE(terminal.Connect(port_));
    ASSERT_TRUE(terminal.Send(ParseHex("05 00 07 05 00 01 00")));
    ASSERT_EQ(ToHex(terminal.Read(7)), "05 00 01 05 00 01 00");
    const int small = 4096;
    setsockopt(g_slotSockets[TiedSlot(0)].Current()->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // A signal cuts a stalled send short after part of a frame, as any signal to the process may.
    struct sigaction quiet {}, previous{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGUSR1, &quiet, &previous);

    constexpr int kThreads = 4, kFrames = 60, kFrameBytes = 1206;
    constexpr std::size_t kTotal = std::size_t{kThreads} * kFrames * kFrameBytes;
    std::vector<std::thread> senders;
    for (int k = 0; k < kThreads; ++k)
        senders.emplace_back([k] {
            std::vector<uint8_t> frame(kFrameBytes, static_cast<uint8_t>(0xA0 + k));
            const uint8_t head[] = {0xB4, 0x04, static_cast<uint8_t>(k), 0x05, 0x00, 0x00};
            std::copy(std::begin(head), std::end(head), frame.begin());
            for (int i = 0; i < kFrames; ++i) EXPECT_EQ(SendToTerminal(0, frame, true), SendResult::Sent);
        });
    std::vector<uint8_t> stream;
    while (stream.size() < kTotal) {
        for (auto& t : senders) pthread_kill(t.native_handle(), SIGUSR1);
        const auto part = terminal.Read(std::min<std::size_t>(1024, kTotal - stream.size()));
        if (part.empty()) break;
        stream.insert(stream.end(), part.begin(), part.end());
        std::this_thread::sleep_for(1ms);
    }
    for (auto& t : senders) t.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_EQ(stream.size(), kTotal);
    std::array<int, kThreads> perThread{};
    for (std::size_t at = 0; at < stream.size(); at += kFrameBytes) {
        const uint8_t k = stream[at + 2];
        ASSERT_LT(k, kThreads) << at;
        std::vector<uint8_t> expected(kFrameBytes, static_cast<uint8_t>(0xA0 + k));
        const uint8_t head[] = {0xB4, 0x04, k, 0x05, 0x00, 0x00};
        std::copy(std::begin(head), std::end(head), expected.begin());
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)))
            << "frame at " << at;
        ++perThread[k];
    }
    EXPECT_EQ(perThread, (std::array<int, kThreads>{kFrames, kFrames, kFrames, kFrames}));
}

TEST_F(LinkTest, TransientAcceptErrorsKeepTheSlot) {
    Start(kT5);  // two slots: both must still take a connection afterwards
    RawTerminal terminal;

    // No descriptor to spare: the accept the connection wakes fails with EMFILE for a while.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const bool connected = terminal.Connect(port_);
    std::this_thread::sleep_for(300ms);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);

    ASSERT_TRUE(terminal.Send(ParseHex("05 00 07 05 00 01 00")));
    EXPECT_EQ(ToHex(terminal.Read(7)), "05 00 01 05 00 01 00");
    auto second = Sim(99);
    ASSERT_TRUE(second->SendPing());
    EXPECT_TRUE(Echoed(*second, "05 00 01 63 00 01 00"));
    EXPECT_TRUE(notifier.Boxes().empty());
    EXPECT_EQ(RunningServerThreads(), 4 + 1);  // the slots' threads and the acceptor
}

// ---- UDP ---------------------------------------------------------------------------------------

struct DatagramCase {
    const char* name;
    const char* from;
    std::vector<uint8_t> datagram;
    std::string body;  // what reaches the handler; empty when it is no frame
};

std::vector<uint8_t> Padded(const char* head, std::size_t size, uint8_t fill) {
    auto d = ParseHex(head);
    d.resize(size, fill);
    return d;
}

std::string LargestBody() {
    std::vector<uint8_t> body = ParseHex("1B 05 00 00");
    body.resize(1255, 0x5A);
    return ToHex(body);
}

// Terminal 5 speaks from 127.0.0.2, terminal 6 from 127.0.0.4; 127.0.0.3 is nobody's.
TEST_F(LinkTest, UdpDatagramsThatAreFramesAndThatAreNot) {
    const std::vector<DatagramCase> cases{
        {"eight bytes", "127.0.0.2", ParseHex("16 16 04 00 11 05 00 00"), "11 05 00 00"},
        {"seven bytes", "127.0.0.2", ParseHex("16 16 04 00 12 05 00"), ""},
        {"no 16 16 in front", "127.0.0.2", ParseHex("00 16 16 05 00 13 05 00 00 2A"), ""},
        {"unconfigured sender", "127.0.0.3", ParseHex("16 16 05 00 14 05 00 00 2A"), ""},
        {"sender of another number", "127.0.0.4", ParseHex("16 16 05 00 15 05 00 00 2A"), ""},
        {"sender of its own number", "127.0.0.4", ParseHex("16 16 05 00 16 06 00 00 2A"), "16 06 00 00 2A"},
        {"length 3", "127.0.0.2", ParseHex("16 16 03 00 17 05 00 00"), ""},
        {"length 2000", "127.0.0.2", Padded("16 16 D0 07 18 05 00 00", 2004, 0), ""},
        {"bytes past the length", "127.0.0.2", ParseHex("16 16 05 00 19 05 00 00 2A FF FF"), "19 05 00 00 2A"},
        {"short body of a small datagram", "127.0.0.2", ParseHex("16 16 10 00 1A 05 00 00 01 02"), ""},
        {"2256 bytes", "127.0.0.2", Padded("16 16 E7 04 1B 05 00 00", 2256, 0x5A), LargestBody()},
        {"2257 bytes", "127.0.0.2", Padded("16 16 E7 04 1C 05 00 00", 2257, 0x5A), ""},
    };
    delivered.Install({Transparent});
    Start(kT5 + kT6 + TerminalEntry(7, "ПС 7") + TerminalEntry(8, "ПС 8"), kUdpAddresses);
    auto a = Udp("127.0.0.2");
    auto x = Udp("127.0.0.3");
    auto b = Udp("127.0.0.4");
    const auto sentinel = ParseHex("16 16 05 00 EE 05 00 00 EE");
    Lines expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DatagramCase& c = cases[i];
        SCOPED_TRACE(c.name);
        SimTerminal& from = std::string(c.from) == "127.0.0.2" ? *a : std::string(c.from) == "127.0.0.3" ? *x : *b;
        ASSERT_TRUE(from.SendRaw(c.datagram));
        ASSERT_TRUE(a->SendRaw(sentinel));
        ASSERT_TRUE(delivered.WaitFor("EE 05 00 00 EE", i + 1));
        if (!c.body.empty()) {
            EXPECT_TRUE(delivered.WaitFor(c.body));
            expected.push_back(c.body);
        }
    }
    // Joined threads have handled all they took, so nothing refused can still turn up.
    EXPECT_EQ(Stop(), 0);
    Lines got = delivered.Bodies();
    std::erase(got, "EE 05 00 00 EE");
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(a->Received().empty());
}

TEST_F(LinkTest, UdpPingCountsOnlyFromTheConfiguredAddress) {
    Start(kT5 + kT6, kUdpAddresses);
    auto a = Udp("127.0.0.2");
    auto x = Udp("127.0.0.3");
    auto b = Udp("127.0.0.4");
    ASSERT_TRUE(x->SendRaw(ParseHex("16 16 05 00 07 05 00 01 11")));
    ASSERT_TRUE(b->SendRaw(ParseHex("16 16 05 00 08 06 00 01 00")));
    ASSERT_TRUE(WaitUntil([] { return g_terminalOnline[1].load(); }, kWait));
    EXPECT_FALSE(g_terminalOnline[0]);
    ASSERT_TRUE(a->SendRaw(ParseHex("16 16 05 00 09 05 00 01 2A")));
    ASSERT_TRUE(WaitUntil([] { return g_terminalOnline[0].load(); }, kWait));
    EXPECT_EQ(Stop(), 0);

    EXPECT_EQ(TakeScreenLog(), (Lines{Connected(6), Connected(5)}));
    EXPECT_FALSE(TerminalTied(0));
    // No echo over UDP.
    EXPECT_TRUE(a->Received().empty());
    EXPECT_TRUE(b->Received().empty());
    Lines log = TrafficLog();
    const auto waits = std::erase(log, "2024:3:9:14:5:7 Recv from GPRS-modem buff_len 0 0 ");
    EXPECT_GE(waits, 3u);
    EXPECT_EQ(log, (Lines{"2024:3:9:14:5:7 Recv from GPRS-modem 8 6 0 1 0 ", "ПИНГ Клиент подключился только что... № 6 ",
                          "", "2024:3:9:14:5:7 Recv from GPRS-modem 9 5 0 1 2a ",
                          "ПИНГ Клиент подключился только что... № 5 ", ""}));
}

// A 594-byte day profile of terminal 5 as two datagrams of 300 bytes; the last two bytes lie past its length.
struct TwoDatagrams {
    std::vector<uint8_t> body, first, second;
    TwoDatagrams() {
        body = ParseHex("0C 05 00 09");
        for (int i = 0; i < 590; ++i) body.push_back(static_cast<uint8_t>(i * 7));
        first = ParseHex("16 16 52 02");
        first.insert(first.end(), body.begin(), body.begin() + 296);
        second.assign(body.begin() + 296, body.end());
        second.push_back(0xEE);
        second.push_back(0xEE);
    }
};

struct CompletionCase {
    const char* name;
    bool otherSenderBetween;  // terminal 6 speaks between the two halves
    std::chrono::milliseconds gap;
    Lines bodies;
};

void PrintTo(const CompletionCase& c, std::ostream* out) { *out << c.name; }

class LinkCompletionTest : public LinkTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(LinkCompletionTest, SecondDatagramCompletesTheFrame) {
    const CompletionCase& c = GetParam();
    const TwoDatagrams frame;
    delivered.Install({Transparent, OldProfileAnswer});
    Start(kT5 + kT6, kUdpAddresses);
    auto a = Udp("127.0.0.2");
    auto b = Udp("127.0.0.4");
    ASSERT_TRUE(a->SendRaw(frame.first));
    if (c.otherSenderBetween) {
        ASSERT_TRUE(b->SendRaw(ParseHex("16 16 05 00 21 06 00 00 2A")));
    }
    std::this_thread::sleep_for(c.gap);
    ASSERT_TRUE(a->SendRaw(frame.second));
    ASSERT_TRUE(a->SendRaw(ParseHex("16 16 05 00 EE 05 00 00 EE")));
    ASSERT_TRUE(delivered.WaitFor("EE 05 00 00 EE"));
    EXPECT_EQ(Stop(), 0);
    Lines got = delivered.Bodies();
    std::erase(got, "EE 05 00 00 EE");
    Lines expected;
    for (const std::string& body : c.bodies) expected.push_back(body == "profile" ? ToHex(frame.body) : body);
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Link, LinkCompletionTest,
    ::testing::Values(CompletionCase{"TwoHalvesMakeOneFrame", false, 0ms, {"profile"}},
                      CompletionCase{"AnotherSenderEndsTheCompletion", true, 0ms, {"21 06 00 00 2A"}},
                      CompletionCase{"SecondHalfLaterThanTwoSecondsIsDropped", false, 2300ms, {}}),
    CaseName<CompletionCase>);

// Five receive threads, so that others wait for the socket while one completes a frame.
TEST_F(LinkTest, UdpDatagramThatEndsACompletionIsHandledAtOnce) {
    const TwoDatagrams frame;
    delivered.Install({Transparent, OldProfileAnswer});
    Start(kT5 + kT6 + TerminalEntry(7, "ПС 7") + TerminalEntry(8, "ПС 8") + TerminalEntry(9, "ПС 9"),
          kUdpAddresses + "terminal 9 IP 127.0.0.7 TNum 5\r\n");
    WakeServerThreads();  // no pauses: every thread but the reading one waits for the socket
    auto a = Udp("127.0.0.2");
    auto b = Udp("127.0.0.4");
    for (int k = 0; k < 50; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(a->SendRaw(frame.first));
        std::this_thread::sleep_for(2ms);
        const auto tag = static_cast<uint8_t>(k);
        ASSERT_TRUE(b->SendRaw(std::vector<uint8_t>{0x16, 0x16, 0x05, 0x00, tag, 0x06, 0x00, 0x00, 0x2A}));
        // Then silence: nothing else would wake a thread blocked on the socket.
        ASSERT_TRUE(delivered.WaitFor(ToHex(std::vector<uint8_t>{tag, 0x06, 0x00, 0x00, 0x2A}), 1, 200ms));
    }
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(delivered.Bodies().size(), 50u);  // the cut profiles are no frames
}

// One receive thread for one terminal: refused datagrams must not cost it the pause after a frame.
TEST_F(LinkTest, UdpStrangersDoNotStarveATerminal) {
    delivered.Install({Transparent});
    Start(kT5, kUdpAddresses);
    auto a = Udp("127.0.0.2");
    auto x = Udp("127.0.0.3");
    const std::vector<std::vector<uint8_t>> refused{
        ParseHex("2A"),                             // too short
        ParseHex("16 16 05 00 01 05 00 00 2A"),     // terminal 5's frame from an unconfigured address
        ParseHex("00 16 16 05 00 01 05 00 00 2A"),  // no 16 16 in front
    };
    std::atomic<bool> flooding{true};
    std::thread stranger([&] {
        // 40 a second.
        for (int n = 0; flooding; ++n) {
            x->SendRaw(refused[static_cast<std::size_t>(n) % refused.size()]);
            std::this_thread::sleep_for(25ms);
        }
    });
    // A terminal's answers spaced wider than the pause that follows each handled frame.
    constexpr int kAnswers = 8;
    for (int k = 0; k < kAnswers; ++k) {
        ASSERT_TRUE(a->SendRaw(std::vector<uint8_t>{0x16, 0x16, 0x05, 0x00, static_cast<uint8_t>(k), 0x05, 0x00, 0x00, 0x2A}));
        std::this_thread::sleep_for(150ms);
    }
    Lines answers;
    for (int k = 0; k < kAnswers; ++k)
        answers.push_back(ToHex(std::vector<uint8_t>{static_cast<uint8_t>(k), 0x05, 0x00, 0x00, 0x2A}));
    const bool allHandled = WaitUntil([&] { return delivered.Bodies().size() >= answers.size(); }, 300ms);
    flooding = false;
    stranger.join();
    EXPECT_TRUE(allHandled);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(delivered.Bodies(), answers);
}

TEST_F(LinkTest, SendToTerminalOverUdp) {
    Open(kT5 + kT6, kUdpAddresses);
    auto a = Udp("127.0.0.2");
    auto b = Udp("127.0.0.4");
    // The server writes to the terminal's address at its own port; here the sim's port stands in.
    // Terminal 6 gets port 0, which the kernel refuses to send to.
    g_terminalPeers[0]->sin_port = htons(a->LocalPort());
    g_terminalPeers[1]->sin_port = 0;
    StartLinkThreads();

    const auto frame = ParseHex("0C 00 01 05 00 1B FF E8 07 03 09 0E 05 07");
    EXPECT_TRUE(CanSendToTerminal(0, true));
    EXPECT_FALSE(CanSendToTerminal(0, false));
    EXPECT_EQ(SendToTerminal(0, frame, false), SendResult::NoConnection);
    EXPECT_EQ(SendToTerminal(0, frame, true), SendResult::Sent);  // offline or not
    EXPECT_EQ(ReceivedHex(*a, 1), Lines{"16 16 0E 00 01 05 00 00 00 1B FF E8 07 03 09 0E 05 07 FF FF"});

    // A failed send takes the terminal offline and closes nothing.
    ASSERT_TRUE(b->SendRaw(ParseHex("16 16 05 00 07 06 00 01 00")));
    ASSERT_TRUE(WaitUntil([] { return g_terminalOnline[1].load(); }, kWait));
    const int socketBefore = g_terminalSocket.load();
    EXPECT_EQ(SendToTerminal(1, frame, true), SendResult::Failed);
    EXPECT_FALSE(g_terminalOnline[1]);
    EXPECT_EQ(g_terminalSocket.load(), socketBefore);
    ASSERT_TRUE(b->SendRaw(ParseHex("16 16 05 00 08 06 00 01 00")));
    EXPECT_TRUE(WaitUntil([] { return g_terminalOnline[1].load(); }, kWait));
    EXPECT_EQ(TakeScreenLog(), (Lines{Connected(6), Connected(6)}));
}

TEST_F(LinkTest, UdpSilenceTakesATerminalOfflineOnce) {
    ParseTerminalTable(TerminalTable(kT5 + kT6));
    g_udpMode = true;
    g_terminalOnline[0] = true;
    for (int i = 0; i < g_udpSilenceLimit; ++i) AgeUdpTerminals();
    EXPECT_TRUE(TakeScreenLog().empty());
    AgeUdpTerminals();
    EXPECT_EQ(TakeScreenLog(), Lines{Disconnected(5)});
    EXPECT_FALSE(g_terminalOnline[0]);
    for (int i = 0; i < 3 * g_udpSilenceLimit; ++i) AgeUdpTerminals();
    EXPECT_TRUE(TakeScreenLog().empty());
}

// ---- Shut-down ---------------------------------------------------------------------------------

TEST_F(LinkTest, ShutDownWakesAndJoinsEveryTcpThread) {
    Start(kT5 + kT6);
    auto idle = Sim(5);
    ASSERT_TRUE(idle->SendPing());
    ASSERT_TRUE(Echoed(*idle, "05 00 01 05 00 01 00"));  // its receive thread now pauses
    auto partial = Sim(6);
    ASSERT_TRUE(partial->SendRaw(ParseHex("52 02 07 06 00 09 01 02")));  // stops inside a body
    ASSERT_TRUE(WaitUntil([&] { return FilledSlots() == 2; }, kWait));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(RunningServerThreads(), 0);
    EXPECT_EQ(FilledSlots(), 0);
    EXPECT_EQ(g_terminalSocket.load(), -1);
    EXPECT_TRUE(idle->WaitForDisconnect(kWait));
    EXPECT_TRUE(partial->WaitForDisconnect(kWait));
}

TEST_F(LinkTest, ShutDownWakesAndJoinsEveryUdpThread) {
    const TwoDatagrams frame;
    Start(kT5 + kT6, kUdpAddresses);
    auto a = Udp("127.0.0.2");
    ASSERT_TRUE(a->SendRaw(frame.first));  // a receive thread now waits for the second half
    ASSERT_TRUE(WaitUntil([&] { return UdpQueuedBytes(port_) == 0; }, kWait));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(RunningServerThreads(), 0);
    EXPECT_EQ(g_terminalSocket.load(), -1);
}

}  // namespace
