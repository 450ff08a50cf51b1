// The simulator against a stand-in server socket on 127.0.0.1; every
// expectation on the wire is written as literal bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 2000ms;

// Reads back the bound port, so a socket bound to port 0 reports the port the system chose.
uint16_t PortOf(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// True only when poll reports the one descriptor ready; a timeout or a poll error both give false.
// A peer close also counts as readable.
bool Readable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Stands in for the server's TCP side.
class TcpServer {
public:
    TcpServer() : listenFd_(ListeningTcpSocket("127.0.0.1", 8)) {}
    // Closes each connection not already closed through CloseConnection, then the listener.
    ~TcpServer()
    {
        for (int fd : accepted_) close(fd);
        close(listenFd_);
    }
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    uint16_t Port() const { return PortOf(listenFd_); }

    // The accepted connection, or -1; peer gets the peer's address.
    int Accept(std::string* peer = nullptr)
    {
        // accept is called only after the listener is readable, so a simulator that never connects
        // costs at most kWait.
        if (!Readable(listenFd_, kWait)) return -1;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int fd = accept(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (fd < 0) return -1;
        // Remembered so the destructor closes it.
        accepted_.push_back(fd);
        const int one = 1;
        // Small writes leave at once, so chunks written apart with pauses reach the simulator
        // apart.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (peer != nullptr) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
            *peer = text;
        }
        return fd;
    }

    // Up to n bytes, fewer when the time runs out or the peer closes.
    static std::vector<uint8_t> Read(int fd, std::size_t n)
    {
        std::vector<uint8_t> out;
        // One deadline for the whole read, not one per recv.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !Readable(fd, left)) break;
            uint8_t buf[256];
            // Never asks for more than is still wanted, so bytes of a following frame stay in the
            // socket for the next Read.
            const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            // Zero means the peer closed; a negative result also ends the read with what was
            // gathered.
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    static void Write(int fd, const std::vector<uint8_t>& bytes)
    {
        // The ASSERT fails the test and returns from this helper only. MSG_NOSIGNAL turns a write
        // to a closed peer into an error result instead of SIGPIPE.
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    void CloseConnection(int fd)
    {
        // Dropped from the list first so the destructor does not close the descriptor a second
        // time.
        std::erase(accepted_, fd);
        close(fd);
    }

private:
    int listenFd_ = -1;
    std::vector<int> accepted_;
};

// Stands in for the server's UDP socket.
class UdpServer {
public:
    // With port 0 the system picks the port, which Port reads back.
    explicit UdpServer(uint16_t port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = Ipv4("127.0.0.1", port);
        bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    ~UdpServer() { close(fd_); }
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    uint16_t Port() const { return PortOf(fd_); }

    std::optional<std::vector<uint8_t>> Receive(std::string* peer = nullptr)
    {
        if (!Readable(fd_, kWait)) return std::nullopt;
        // Large enough for any UDP datagram, then cut to the received size.
        std::vector<uint8_t> buf(65536);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const ssize_t r = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&addr), &len);
        if (r < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(r));
        if (peer != nullptr) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
            *peer = text;
        }
        return buf;
    }

    // Sends from the bound socket, so the simulator sees the datagram coming from Port().
    void SendTo(const char* address, uint16_t port, const std::vector<uint8_t>& bytes)
    {
        const sockaddr_in addr = Ipv4(address, port);
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_ = -1;
};

SimConfig Tcp(uint16_t terminal, uint16_t serverPort)
{
    SimConfig c;
    c.terminal = terminal;
    c.transport = SimTransport::Tcp;
    c.bindAddress = "127.0.0.2";
    c.serverAddress = "127.0.0.1";
    c.serverPort = serverPort;
    return c;
}

// Same addresses and ports as Tcp; only the transport changes.
SimConfig Udp(uint16_t terminal, uint16_t serverPort)
{
    SimConfig c = Tcp(terminal, serverPort);
    c.transport = SimTransport::Udp;
    return c;
}

SimTerminal::Predicate CmdIs(uint8_t cmd)
{
    // Malformed frames never match, even when their cmd byte is equal.
    return [cmd](const SimFrame& f) { return f.wellFormed && f.cmd == cmd; };
}

// A bad literal throws std::invalid_argument, which gtest reports as a failure of the test.
std::vector<uint8_t> Hex(const char* text) { return ParseHex(text); }

}  // namespace

TEST(SimFrames, HexRoundTrip)
{
    // Lower-case digits are accepted; ToHex writes upper case.
    EXPECT_EQ(Hex("05 00 07 05 00 01 2a"), (std::vector<uint8_t>{0x05, 0x00, 0x07, 0x05, 0x00, 0x01, 0x2A}));
    EXPECT_EQ(ToHex(Hex("16 16 ff 00")), "16 16 FF 00");
    // "1" has an odd digit count and "0g" a non-hex digit.
    EXPECT_THROW(ParseHex("1"), std::invalid_argument);
    EXPECT_THROW(ParseHex("0g"), std::invalid_argument);
}

TEST(SimFrames, TerminalFormsByHand)
{
    const std::vector<uint8_t> data = Hex("AA BB");
    // Terminal 40000 is 0x9C40, written 40 9C; two data bytes give length 6.
    EXPECT_EQ(BuildTerminalStreamFrame(0x02, 40000, 0x16, data), Hex("06 00 02 40 9C 16 AA BB"));
    EXPECT_EQ(BuildTerminalDatagram(0x02, 40000, 0x16, data, false), Hex("16 16 06 00 02 40 9C 16 AA BB"));
    EXPECT_EQ(BuildTerminalDatagram(0x02, 40000, 0x16, data, true), Hex("16 16 06 00 02 40 9C 16 AA BB FF FF"));
}

TEST(SimTcp, PingFromSecondLoopbackAddressIsLiteral)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    std::string peer;
    const int conn = server.Accept(&peer);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(peer, "127.0.0.2");
    EXPECT_TRUE(sim.IsConnected());

    ASSERT_TRUE(sim.SendPing());
    // Default ping: length 5, tag 00, terminal 05 00, cmd 01, data 00.
    EXPECT_EQ(TcpServer::Read(conn, 7), Hex("05 00 00 05 00 01 00"));
    ASSERT_TRUE(sim.SendPing(0x2A, 0x07));
    // As the bytes show, the first argument becomes the data byte and the second the tag.
    EXPECT_EQ(TcpServer::Read(conn, 7), Hex("05 00 07 05 00 01 2A"));
}

TEST(SimTcp, InputsAndFramesAreLiteral)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int conn = server.Accept();
    ASSERT_GE(conn, 0);

    ASSERT_TRUE(sim.SendInputs(0x0B));
    // SendInputs sends cmd 03 with its argument as the one data byte.
    EXPECT_EQ(TcpServer::Read(conn, 7), Hex("05 00 00 05 00 03 0B"));
    ASSERT_TRUE(sim.SendFrame(0x02, 0x16, Hex("AA BB")));
    // The terminal number comes from the config, not from SendFrame.
    EXPECT_EQ(TcpServer::Read(conn, 8), Hex("06 00 02 05 00 16 AA BB"));
    // Raw bytes go out as given, a bad length word included.
    ASSERT_TRUE(sim.SendRaw(Hex("03 00 01 02")));
    EXPECT_EQ(TcpServer::Read(conn, 4), Hex("03 00 01 02"));
}

TEST(SimTcp, ManyTerminalsEachOnItsOwnConnection)
{
    TcpServer server;
    SimTerminal first(Tcp(5, server.Port()));
    SimTerminal second(Tcp(40000, server.Port()));
    ASSERT_TRUE(first.Connect()) << first.LastError();
    const int c1 = server.Accept();
    ASSERT_TRUE(second.Connect()) << second.LastError();
    const int c2 = server.Accept();
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);

    // The second terminal sends first, so crossed connections would show up in the bytes read from
    // each.
    ASSERT_TRUE(second.SendPing());
    ASSERT_TRUE(first.SendPing());
    EXPECT_EQ(TcpServer::Read(c2, 7), Hex("05 00 00 40 9C 01 00"));
    EXPECT_EQ(TcpServer::Read(c1, 7), Hex("05 00 00 05 00 01 00"));

    TcpServer::Write(c2, Hex("05 00 03 40 9C 01 00"));
    ASSERT_TRUE(second.WaitForFrame(CmdIs(0x01), kWait));
    // The frame written on the second connection lands only in the second terminal's record.
    EXPECT_TRUE(first.Received().empty());
}

TEST(SimTcp, FrameSplitOverWritesIsRecordedWhole)
{
    TcpServer server;
    SimTerminal sim(Tcp(12, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int conn = server.Accept();
    ASSERT_GE(conn, 0);

    // The chunks split the length word, the header and the data; the 30 ms pauses let each arrive
    // on its own, and 0C 00 announces 12 bytes after the length word, 14 in all.
    for (const char* chunk : {"0C", "00 01", "0C 00 1B", "FF E8 07 03", "09 0E 05 07"}) {
        TcpServer::Write(conn, Hex(chunk));
        std::this_thread::sleep_for(30ms);
    }
    const auto frame = sim.WaitForFrame(CmdIs(0x1B), kWait);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->raw, Hex("0C 00 01 0C 00 1B FF E8 07 03 09 0E 05 07"));
    EXPECT_FALSE(frame->datagram);
    EXPECT_EQ(frame->length, 12);
    EXPECT_EQ(frame->tag, 0x01);
    EXPECT_EQ(frame->terminal, 12);
    EXPECT_EQ(frame->data, Hex("FF E8 07 03 09 0E 05 07"));
    // Exactly one record: the pieces are gathered into one frame, not recorded one by one.
    EXPECT_EQ(sim.Received().size(), 1u);
}

TEST(SimTcp, TwoFramesInOneWriteAreTwoRecords)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int conn = server.Accept();
    ASSERT_GE(conn, 0);

    // Two 7-byte frames back to back in one write; waiting for tag 02 ensures the second one is
    // parsed before the record is read.
    TcpServer::Write(conn, Hex("05 00 01 05 00 01 00 05 00 02 05 00 01 2A"));
    ASSERT_TRUE(sim.WaitForFrame([](const SimFrame& f) { return f.tag == 0x02; }, kWait));
    const auto frames = sim.Received();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].raw, Hex("05 00 01 05 00 01 00"));
    EXPECT_EQ(frames[1].raw, Hex("05 00 02 05 00 01 2A"));

    sim.ClearReceived();
    EXPECT_TRUE(sim.Received().empty());
}

TEST(SimTcp, ShortLengthIsRecordedAsMalformed)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int conn = server.Accept();
    ASSERT_GE(conn, 0);

    // Length 3 is below the 4 header bytes, yet the frame is still taken as 2 + 3 bytes, so the
    // frame after it stays aligned and parses well formed.
    TcpServer::Write(conn, Hex("03 00 AA BB CC 05 00 01 05 00 01 00"));
    ASSERT_TRUE(sim.WaitForFrame(CmdIs(0x01), kWait));
    const auto frames = sim.Received();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[0].wellFormed);
    EXPECT_EQ(frames[0].raw, Hex("03 00 AA BB CC"));
    EXPECT_TRUE(frames[1].wellFormed);
}

TEST(SimTcp, NoticesServerClose)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int conn = server.Accept();
    ASSERT_GE(conn, 0);
    // While the connection is open a short wait reports no disconnect.
    EXPECT_FALSE(sim.WaitForDisconnect(50ms));

    server.CloseConnection(conn);
    EXPECT_TRUE(sim.WaitForDisconnect(kWait));
    EXPECT_FALSE(sim.IsConnected());
}

TEST(SimTcp, ReconnectKeepsTheRecord)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int first = server.Accept();
    ASSERT_GE(first, 0);
    TcpServer::Write(first, Hex("05 00 01 05 00 01 00"));
    ASSERT_TRUE(sim.WaitForFrame(CmdIs(0x01), kWait));

    // Connecting again opens a fresh connection, as the second Accept shows, and the frame from
    // the first one stays in the record.
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int second = server.Accept();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(sim.IsConnected());
    ASSERT_TRUE(sim.SendPing());
    EXPECT_EQ(TcpServer::Read(second, 7), Hex("05 00 00 05 00 01 00"));
    // The ping echo read on the second connection was written by the server, not received, so the
    // record still holds one frame.
    EXPECT_EQ(sim.Received().size(), 1u);
}

TEST(SimTcp, ResponderAnswersWithItsFrame)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    // SimReply holds tag, cmd and data in that order, as the expected bytes show; frames with
    // another cmd get no answer.
    sim.SetResponder([](const SimFrame& f) -> std::optional<SimReply> {
        if (f.cmd != 0x15) return std::nullopt;
        return SimReply{0x01, 0x16, {0x01, 0x02, 0x03}};
    });
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int conn = server.Accept();
    ASSERT_GE(conn, 0);

    TcpServer::Write(conn, Hex("05 00 01 05 00 01 00"));  // not answered
    // A 35-byte request: length 0x21 = 33 plus the two length bytes.
    TcpServer::Write(conn, Hex("21 00 01 05 00 15 11 00 41 42 43 00 00 00 00 00 00 00 00 00 00 00 00 00"
                               "00 00 00 00 09 03 18 01 1E 2F 36"));
    // The reply carries the responder's tag and cmd with the simulator's own terminal 05 00;
    // length 7 is 3 data + 4. Since it is the first thing read, the ping before it got no answer.
    EXPECT_EQ(TcpServer::Read(conn, 9), Hex("07 00 01 05 00 16 01 02 03"));
    // Answered frames are recorded as well.
    EXPECT_TRUE(sim.WaitForFrame(CmdIs(0x15), kWait));
}

TEST(SimTcp, ConnectFailsInTime)
{
    uint16_t port;
    {
        // The listener is closed again at the end of the block, so nothing should be listening on
        // the port.
        TcpServer gone;
        port = gone.Port();
    }
    SimTerminal sim(Tcp(5, port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim.Connect(500ms));
    // One second of slack over the 500 ms connect timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(sim.LastError().empty());
    EXPECT_FALSE(sim.IsConnected());
    // Without a connection sending fails instead of blocking.
    EXPECT_FALSE(sim.SendPing());
}

TEST(SimTcp, CloseReturnsPromptly)
{
    TcpServer server;
    SimTerminal sim(Tcp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    ASSERT_GE(server.Accept(), 0);
    const auto start = std::chrono::steady_clock::now();
    sim.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(sim.IsConnected());
}

TEST(SimUdp, PingAndInputsAreLiteralDatagrams)
{
    UdpServer server;
    SimTerminal sim(Udp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();

    ASSERT_TRUE(sim.SendPing(0x2A, 0x07));
    std::string peer;
    // Over UDP the same ping gets the 16 16 prefix and by default no trailer.
    EXPECT_EQ(server.Receive(&peer), Hex("16 16 05 00 07 05 00 01 2A"));
    EXPECT_EQ(peer, "127.0.0.2");
    ASSERT_TRUE(sim.SendInputs(0x0F));
    EXPECT_EQ(server.Receive(), Hex("16 16 05 00 00 05 00 03 0F"));
    // Raw bytes go out unchanged, even with a length word far beyond the datagram.
    ASSERT_TRUE(sim.SendRaw(Hex("16 16 D0 07 00 05 00 01")));
    EXPECT_EQ(server.Receive(), Hex("16 16 D0 07 00 05 00 01"));
}

TEST(SimUdp, TrailerWhenAskedFor)
{
    UdpServer server;
    SimConfig config = Udp(5, server.Port());
    config.udpTrailer = true;
    SimTerminal sim(config);
    ASSERT_TRUE(sim.Connect()) << sim.LastError();

    ASSERT_TRUE(sim.SendPing(0x2A, 0x07));
    EXPECT_EQ(server.Receive(), Hex("16 16 05 00 07 05 00 01 2A FF FF"));
}

TEST(SimUdp, ReceivesServerFormAtTheServersPort)
{
    UdpServer server;
    SimConfig config = Udp(12, server.Port());
    config.bindPort = server.Port();  // the server sends to the terminal's address at its own port
    SimTerminal sim(config);
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    EXPECT_EQ(sim.LocalPort(), server.Port());

    // Server form: length 0x0E = 14 is 6 header bytes plus 8 data bytes, reserved 00 00 at offsets
    // 7 and 8, then FF FF.
    server.SendTo("127.0.0.2", server.Port(), Hex("16 16 0E 00 01 0C 00 00 00 1B FF E8 07 03 09 0E 05 07 FF FF"));
    const auto frame = sim.WaitForFrame(CmdIs(0x1B), kWait);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->datagram);
    EXPECT_EQ(frame->raw, Hex("16 16 0E 00 01 0C 00 00 00 1B FF E8 07 03 09 0E 05 07 FF FF"));
    EXPECT_EQ(frame->length, 14);
    EXPECT_EQ(frame->tag, 0x01);
    EXPECT_EQ(frame->terminal, 12);
    // The trailer is not part of the data.
    EXPECT_EQ(frame->data, Hex("FF E8 07 03 09 0E 05 07"));
}

TEST(SimUdp, DatagramOffTheServerFormIsMalformed)
{
    UdpServer server;
    SimTerminal sim(Udp(5, server.Port()));
    ASSERT_TRUE(sim.Connect()) << sim.LastError();

    // No trailer, then reserved bytes that are not zero.
    server.SendTo("127.0.0.2", sim.LocalPort(), Hex("16 16 06 00 01 05 00 00 00 05"));
    // Reserved bytes 01 00 instead of 00 00.
    server.SendTo("127.0.0.2", sim.LocalPort(), Hex("16 16 06 00 01 05 00 01 00 05 FF FF"));
    server.SendTo("127.0.0.2", sim.LocalPort(), Hex("16 16 06 00 01 05 00 00 00 05 FF FF"));
    // Only the third datagram matches, since CmdIs rejects the malformed two, which are recorded
    // all the same.
    ASSERT_TRUE(sim.WaitForFrame(CmdIs(0x05), kWait));
    const auto frames = sim.Received();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FALSE(frames[0].wellFormed);
    EXPECT_EQ(frames[0].raw, Hex("16 16 06 00 01 05 00 00 00 05"));
    EXPECT_FALSE(frames[1].wellFormed);
    EXPECT_TRUE(frames[2].wellFormed);
    // Length 6 covers just the header, so the data is empty.
    EXPECT_TRUE(frames[2].data.empty());
}

TEST(SimUdp, ResponderAnswersByDatagram)
{
    UdpServer server;
    SimTerminal sim(Udp(5, server.Port()));
    sim.SetResponder([](const SimFrame& f) -> std::optional<SimReply> {
        if (f.cmd != 0x05) return std::nullopt;
        return SimReply{0x00, 0x06, {0x2F, 0x36}};
    });
    ASSERT_TRUE(sim.Connect()) << sim.LastError();

    server.SendTo("127.0.0.2", sim.LocalPort(), Hex("16 16 06 00 00 05 00 00 00 05 FF FF"));
    // The answer goes back in the terminal's datagram form: length 6 for two data bytes, tag 00,
    // cmd 06, no trailer since udpTrailer is off.
    EXPECT_EQ(server.Receive(), Hex("16 16 06 00 00 05 00 06 2F 36"));
}

namespace {

// Meter "45": СЭТ-4ТМ.03, 5 A, 57,7 В, class R code 1, class A code 0, made in 2012.
SimMeter Meter45()
{
    SimMeter m;
    m.type = 0;
    m.identifier = "45";
    m.classRCode = 1;
    m.serial = "0812";
    m.pointOfAccounting = "T-1";
    m.madeYear = 12;
    // The first four totals are 1.0, -2.5, 0.5 and 100, which the layout test expects as
    // little-endian floats such as 00 00 80 3F.
    m.energy = {1.0f, -2.5f, 0.5f, 100.0f, 0, 0, 0, 0};
    // Channels 0 and 1 get their first half-hour set, channels 2 and 3 their last, so both ends of
    // each profile block are checked.
    m.profile[0][0] = 1.0f;
    m.profile[1][0] = -2.5f;
    m.profile[2][47] = 0.5f;
    m.profile[3][47] = 100.0f;
    return m;
}

// Requests for meter "45" on 9 March 2024 in winter time, RS485 pair 2F 36, as the server sends them.
constexpr const char* kEnergyRequest45 =
    "21 00 01 05 00 15 11 00 34 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 03 18 01 1E 2F 36";
// The same request as the energy one with cmd 13 instead of 15.
constexpr const char* kProfileRequest45 =
    "21 00 01 05 00 13 11 00 34 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 03 18 01 1E 2F 36";

// The answer of a terminal 5 with meter "45" as a stream frame.
std::optional<std::vector<uint8_t>> AnswerFrame(SimMeterAnswers& answers, const char* request)
{
    // The request is parsed as a server stream frame, and the reply is rebuilt with terminal 5
    // fixed.
    const auto reply = answers.Answer(ParseServerStreamFrame(Hex(request)));
    if (!reply) return std::nullopt;
    return BuildTerminalStreamFrame(reply->tag, 5, reply->cmd, reply->data);
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, std::size_t at, std::size_t n)
{
    // A range past the end gives an empty vector, so a short frame fails its comparison instead of
    // being read out of bounds.
    if (at + n > bytes.size()) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

}  // namespace

// Offsets written 6 + n are n bytes into the data after the 6-byte stream header. Energy is 118
// bytes (0x74 + 2) and profile 854 (0x0354 + 2).
TEST(SimAnswers, LayoutsOfTheAnswers)
{
    struct Row {
        const char* name;
        const char* request;
        std::size_t frameBytes;
        std::vector<std::pair<std::size_t, const char*>> at;  // frame offset -> bytes there
    };
    // Profile channels are 48 floats, 192 bytes each, starting at data offsets 80, 272, 464 and
    // 656; 4 * 46 points at the last two values of a channel.
    const Row rows[] = {
        {"energy", kEnergyRequest45, 118,
         {{0, "74 00 01 05 00 16 11 00 34 35 00"},
          {6 + 20, "00 00 09 03 18 01 1E 2F 36 00 00 00 00 00 00 01 00 30 38 31 32 00"},
          {6 + 57, "54 2D 31 00"},
          {6 + 76, "00 00 00 0C 00 00 80 3F 00 00 20 C0 00 00 00 3F 00 00 C8 42 00 00 00 00"}}},
        {"profile", kProfileRequest45, 854,
         {{0, "54 03 01 05 00 14 11 00 34 35 00"},
          {6 + 22, "09 03 18 01 1E 2F 36"},
          {6 + 80, "00 00 80 3F 00 00 00 00"},
          {6 + 272, "00 00 20 C0 00 00 00 00"},
          {6 + 464 + 4 * 46, "00 00 00 00 00 00 00 3F"},
          {6 + 656 + 4 * 46, "00 00 00 00 00 00 C8 42"}}},
        {"rs485", "04 00 00 05 00 05", 8, {{0, "06 00 01 05 00 06 2F 36"}}},
        {"clock", "09 00 01 05 00 0C 03 01 60 59 23", 9, {{0, "07 00 01 05 00 0D 03 00 00"}}},
    };
    SimMeterAnswers answers;
    answers.AddMeter(Meter45());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto frame = AnswerFrame(answers, row.request);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size(), row.frameBytes);
        for (const auto& [offset, bytes] : row.at)
            EXPECT_EQ(ToHex(Slice(*frame, offset, Hex(bytes).size())), ToHex(Hex(bytes))) << "at " << offset;
    }
    // Each answered request leaves one entry.
    EXPECT_EQ(answers.Answered().size(), std::size(rows));
}

TEST(SimAnswers, SettingsChangeTagUartAndResult)
{
    SimMeterAnswers answers;
    answers.SetAnswerTag(0x33);
    answers.SetUartSettings(23, 0x26);
    answers.SetClockResult(2);
    // SetUartSettings(23, 0x26) shows up as 17 26, since 23 is 0x17, under the tag set by
    // SetAnswerTag.
    EXPECT_EQ(AnswerFrame(answers, "04 00 00 05 00 05"), Hex("06 00 33 05 00 06 17 26"));
    // The clock answer repeats the first data byte of the request (07) and ends with the set
    // result.
    EXPECT_EQ(AnswerFrame(answers, "09 00 01 05 00 0C 07 01 01 00 12"), Hex("07 00 33 05 00 0D 07 00 02"));
}

TEST(SimAnswers, OnlyKnownMetersAndFullRequestsAreAnswered)
{
    SimMeterAnswers answers;
    answers.AddMeter(Meter45());
    const char* unanswered[] = {
        "21 00 01 05 00 15 11 00 34 36 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 03 18 01 1E 2F 36",
        "0A 00 01 05 00 15 11 00 34 35 00 00",  // request cut short
        "08 00 01 05 00 0C 03 01 60 59",        // correction without its hour
        "05 00 07 05 00 01 00",                 // a ping echo
    };
    for (const char* request : unanswered) EXPECT_FALSE(AnswerFrame(answers, request)) << request;
    // Refused requests leave no entry.
    EXPECT_TRUE(answers.Answered().empty());

    ASSERT_TRUE(AnswerFrame(answers, kEnergyRequest45));
    const auto answered = answers.Answered();
    ASSERT_EQ(answered.size(), 1u);
    // An entry keeps the whole request as received and the reply that was built.
    EXPECT_EQ(answered[0].request.raw, Hex(kEnergyRequest45));
    EXPECT_EQ(answered[0].reply.cmd, 0x16);
}

TEST(SimAnswers, AnyMeterIsAnsweredWithPlausibleReadingsWhenAsked)
{
    // Meter "46" was never added: answered only once any meter is to be answered.
    const char* energy46 =
        "21 00 01 05 00 15 11 00 34 36 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 03 18 01 1E 2F 36";
    const char* profile46 =
        "21 00 01 05 00 13 11 00 34 36 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 08 03 18 01 1E 2F 36";
    // Old form, meter number 45 on 29 February 2024.
    const char* oldEnergy45 = "0B 00 01 05 00 0E 2D 29 02 24 00 1E 11";
    SimMeterAnswers answers;
    answers.AddMeter(Meter45());
    // Before AnswerAnyMeter an unknown meter and an unconfigured old-form meter both go
    // unanswered.
    EXPECT_FALSE(AnswerFrame(answers, energy46));
    EXPECT_FALSE(AnswerFrame(answers, oldEnergy45));
    answers.AnswerAnyMeter(true);
    const auto old = AnswerFrame(answers, oldEnergy45);
    ASSERT_TRUE(old);
    EXPECT_EQ(ToHex(Slice(*old, 0, 13)), "4C 00 01 05 00 0F 00 2D 00 01 29 02 24");
    // The 72 data bytes are exactly what the old-form builder makes for the plausible meter of
    // that day.
    EXPECT_EQ(Slice(*old, 6, 72), BuildSimOldEnergyData(PlausibleSimOldMeter(45, {29, 2, 24}), {29, 2, 24}));
    // Its counts are the new form's kWh of the same meter in thousandths.
    EXPECT_NEAR(PlausibleSimOldMeter(45, {29, 2, 24}).energy[0] / 1000.0,
                PlausibleSimMeter(0, "45", {29, 2, 24}).energy[0], 0.01);
    const auto energy = AnswerFrame(answers, energy46);
    const auto profile = AnswerFrame(answers, profile46);
    ASSERT_TRUE(energy && profile);
    // The head names the meter and the day asked for, and carries its type.
    EXPECT_EQ(ToHex(Slice(*energy, 0, 11)), "74 00 01 05 00 16 11 00 34 36 00");
    EXPECT_EQ(ToHex(Slice(*energy, 6 + 22, 7)), "09 03 18 01 1E 2F 36");
    EXPECT_EQ(ToHex(Slice(*profile, 0, 11)), "54 03 01 05 00 14 11 00 34 36 00");
    EXPECT_EQ(ToHex(Slice(*profile, 6 + 22, 3)), "08 03 18");
    // A configured meter keeps its own readings.
    EXPECT_EQ(ToHex(Slice(*AnswerFrame(answers, kEnergyRequest45), 6 + 80, 4)), "00 00 80 3F");

    // The same meter and day always read the same; the totals grow overnight by the day's profile.
    const SimMeter day8 = PlausibleSimMeter(0, "46", {8, 3, 24});
    const SimMeter day9 = PlausibleSimMeter(0, "46", {9, 3, 24});
    // Built twice for the same meter and day, the data is identical.
    EXPECT_EQ(BuildSimEnergyData(day9, {9, 3, 24}), BuildSimEnergyData(PlausibleSimMeter(0, "46", {9, 3, 24}), {9, 3, 24}));
    EXPECT_EQ(Slice(*energy, 6 + 80, 32), Slice(BuildSimEnergyData(day9, {9, 3, 24}), 80, 32));
    double daySum = 0;
    for (std::size_t i = 0; i < 48; ++i) {
        EXPECT_GT(day8.profile[0][i], 0.0f) << i;
        EXPECT_GT(day8.profile[2][i], 0.0f) << i;
        daySum += day8.profile[0][i];
    }
    // The growth of the first total from day 8 to day 9 matches the sum of day 8's 48 half-hours
    // within 0.5.
    EXPECT_NEAR(day9.energy[0] - day8.energy[0], daySum, 0.5);
    EXPECT_GT(day8.energy[0], 1000.0f);
    EXPECT_GT(day8.profile[0][30], day8.profile[0][4]);  // afternoon above the small hours
    // Another identifier gives other readings on the same day.
    EXPECT_NE(PlausibleSimMeter(0, "45", {9, 3, 24}).energy[0], day9.energy[0]);
}

TEST(SimAnswers, AnswersOverTcpAndSendsOnItsOwn)
{
    TcpServer server;
    // Terminal 300 is 0x012C, written 2C 01 in every frame.
    SimTerminal sim(Tcp(300, server.Port()));
    SimMeterAnswers answers;
    SimMeter meter = Meter45();
    meter.identifier = "009217054000123";
    meter.type = 5;
    answers.AddMeter(meter);
    sim.SetResponder(answers.Responder());
    ASSERT_TRUE(sim.Connect()) << sim.LastError();
    const int conn = server.Accept();
    ASSERT_GE(conn, 0);

    // The meter type 05 follows 11 and the 15-character identifier follows it; the answer copies
    // this head and the date bytes.
    TcpServer::Write(conn, Hex("21 00 01 2C 01 15 11 05 30 30 39 32 31 37 30 35 34 30 30 30 31 32 33 00 00 00 00 00"
                               "1F 0C 18 00 1E 2F 24"));
    const auto energy = TcpServer::Read(conn, 118);
    EXPECT_EQ(ToHex(Slice(energy, 0, 35)), "74 00 01 2C 01 16 11 05 30 30 39 32 31 37 30 35 34 30 30 30 31 32 33 "
                                           "00 00 00 00 00 1F 0C 18 00 1E 2F 24");

    SimChannelDay channel;
    channel.channel = 2;
    channel.registerValue = 0.5f;
    channel.entries[0] = {1.0f, 0, false};
    channel.entries[1] = {0, 7, true};
    // Channel reports go out unasked with the given tag 2A and cmd 1A; 331 bytes is 0x0149 + 2.
    ASSERT_TRUE(answers.SendChannelReport(sim, "009217054000123", {9, 3, 24}, channel, 0x2A));
    const auto report = TcpServer::Read(conn, 331);
    ASSERT_EQ(report.size(), 331u);
    EXPECT_EQ(ToHex(Slice(report, 0, 6)), "49 01 2A 2C 01 1A");
    EXPECT_EQ(ToHex(Slice(report, 6 + 22, 7)), "09 03 18 00 1E 2F 24");
    // Channel 02, register 0.5, entry 0 as 1.0 with 00, and the flagged entry 1 as FF FF FF FF
    // followed by 07.
    EXPECT_EQ(ToHex(Slice(report, 6 + 80, 15)), "02 00 00 00 3F 00 00 80 3F 00 FF FF FF FF 07");

    ASSERT_TRUE(answers.SendProfile(sim, "009217054000123", {1, 12, 23}));
    // An unasked profile carries the default tag 01 and cmd 14.
    EXPECT_EQ(ToHex(Slice(TcpServer::Read(conn, 854), 0, 6)), "54 03 01 2C 01 14");
    // Sending for a meter that was never added fails.
    EXPECT_FALSE(answers.SendEnergy(sim, "46", {1, 12, 23}));
    // Only the one answered request is listed; sending unasked adds no entry.
    EXPECT_EQ(answers.Answered().size(), 1u);
}

TEST(SimAnswers, OldFormAnswersByMeterNumber)
{
    SimOldMeter m;
    m.number = 0x17;
    m.kt = 10;
    m.kn = 2;
    m.variant = 0x9E;
    m.serial = 123456789;
    m.madeDay = 5;
    m.madeMonth = 11;
    m.madeYear = 10;
    // The day profile and energy answers below write these values as big-endian words, for
    // instance 1000 as 00 00 03 E8 and -1 as FF FF FF FF.
    m.energy = {1000, -1, 0, 0, 0, 0, 0, 0x7FFFFFFF};
    m.profile[0] = {0x0064, 1, 2, 3};
    m.profile[47] = {0xFFFF, 0, 0, 0x0102};
    SimMeterAnswers answers;
    answers.AddOldMeter(m);
    struct Row {
        const char* name;
        const char* request;
        std::size_t frameBytes;
        std::vector<std::pair<std::size_t, const char*>> at;
    };
    // Replies take cmd one above the request (08 to 09, 0E to 0F, 10 to 11). The day profile is 24
    // records of 24 bytes after 14 header bytes (14 + 576 = 590 data bytes); record h holds
    // profile[2h] at offset 8 and profile[2h + 1] at offset 16.
    const Row rows[] = {
        {"day profile", "0B 00 01 05 00 08 17 09 03 24 01 1E 11", 596,
         {{0, "52 02 01 05 00 09 00 17 00 01 09 03 24 00 00 04 00 0A 00 02"},
          {6 + 14, "00 09 03 24 00 00 00 00 00 64 00 01 00 02 00 03 00 00"},
          {6 + 14 + 24 * 23, "23 09 03 24 00 00 00 00"},
          {6 + 14 + 24 * 23 + 16, "FF FF 00 00 00 00 01 02"}}},
        {"yesterday's energy", "0B 00 01 05 00 0E 17 31 12 23 01 1E 11", 78,
         {{0, "4C 00 01 05 00 0F 00 17 00 01 31 12 23"},
          {6 + 14, "9E 00 10 07 5B CD 15 05 11 10 00 00 03 E8 FF FF FF FF"},
          {6 + 24 + 28, "7F FF FF FF 00"}}},
        {"today's energy", "0B 00 01 05 00 10 17 01 01 24 01 1E 11", 78, {{0, "4C 00 01 05 00 11 00 17 00 01 01 01 24"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto frame = AnswerFrame(answers, row.request);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size(), row.frameBytes);
        for (const auto& [offset, bytes] : row.at)
            EXPECT_EQ(ToHex(Slice(*frame, offset, Hex(bytes).size())), ToHex(Hex(bytes))) << "at " << offset;
    }
    // Another meter number, or a request cut short, gets no answer.
    EXPECT_FALSE(AnswerFrame(answers, "0B 00 01 05 00 08 18 09 03 24 01 1E 11"));
    // Length 0x0A stops before the last byte of a full 11-byte request.
    EXPECT_FALSE(AnswerFrame(answers, "0A 00 01 05 00 0E 17 09 03 24 01 1E"));
    EXPECT_EQ(answers.Answered().size(), std::size(rows));

    m.profileUnread = true;
    // With profileUnread set the header shows FF bytes where the profile fields were.
    EXPECT_EQ(ToHex(Slice(BuildSimOldHeader(m, {25, 12, 10}), 4, 10)), "25 12 10 00 00 FF FF FF FF FF");
    const auto month = BuildSimMonthEnergyData(m, {1, 6, 5}, {{15, {1000, -1, 2, 3}}});
    ASSERT_EQ(month.size(), 590u);
    // The day given in the list leads its entry, followed by its four counts as big-endian words.
    EXPECT_EQ(ToHex(Slice(month, 14, 18)), "15 00 00 03 E8 FF FF FF FF 00 00 00 02 00 00 00 03 00");
}
