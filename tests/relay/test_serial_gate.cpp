// SerialGate over pseudo-terminal pairs: the server's COM port is the slave end, found through
// the COM<n> variable; the test plays the line on the master end.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "server/core/relay/serial_gate.h"
#include "server/core/relay/serial_speed.h"
#include "tests/relay/relay_support.h"
#include "tests/test_support.h"

using namespace std::chrono_literals;
using relay_test::PtyPair;

namespace {

constexpr int kPort = 7;

// The slave's settings as the driver holds them now.
termios SlaveSettings(const PtyPair& pty) {
    termios t{};
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    tcgetattr(fd, &t);
    close(fd);
    return t;
}

bool DescriptorOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

class SerialGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        setenv(("COM" + std::to_string(kPort)).c_str(), pty.SlavePath().c_str(), 1);
    }
    void TearDown() override { unsetenv(("COM" + std::to_string(kPort)).c_str()); }

    bool OpenDefault(SerialGate& gate) { return gate.Open(kPort, 9600, 8, 0, 0); }

    PtyPair pty;
};

TEST_F(SerialGateTest, PortZeroAndAMissingDeviceDoNotOpen) {
    SerialGate gate;
    EXPECT_FALSE(gate.Open(0, 9600, 8, 0, 0));
    EXPECT_FALSE(gate.IsOpen());
    setenv("COM9", "/nonexistent/tty", 1);
    EXPECT_FALSE(gate.Open(9, 9600, 8, 0, 0));
    EXPECT_FALSE(gate.IsOpen());
    EXPECT_EQ(gate.PortHandle(), -1);
    unsetenv("COM9");
}

TEST_F(SerialGateTest, AHeldPortDoesNotOpenTwice) {
    SerialGate first, second;
    ASSERT_TRUE(OpenDefault(first));
    EXPECT_FALSE(OpenDefault(second));
    EXPECT_FALSE(second.IsOpen());
    // An open gate refuses a second open of its own and stays as it was.
    const int fd = first.PortHandle();
    EXPECT_FALSE(OpenDefault(first));
    EXPECT_EQ(first.PortHandle(), fd);
    first.Close();
    EXPECT_TRUE(OpenDefault(second));
}

TEST_F(SerialGateTest, EmptyOrNullBuffersTransferNothing) {
    SerialGate gate;
    unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(gate.Send(buffer, 5), 0);  // not open
    EXPECT_EQ(gate.Recv(buffer, 5), 0);
    ASSERT_TRUE(OpenDefault(gate));
    struct Case {
        unsigned char* buffer;
        int length;
    };
    for (const Case c : {Case{nullptr, 5}, Case{buffer, 0}, Case{buffer, -1}}) {
        EXPECT_EQ(gate.Send(c.buffer, c.length), 0);
        EXPECT_EQ(gate.Recv(c.buffer, c.length), 0);
    }
    EXPECT_TRUE(pty.Read(1, 50ms).empty());
}

TEST_F(SerialGateTest, ASilentLineReadsNothingAfterTheTotalBound) {
    SerialGate gate;
    ASSERT_TRUE(OpenDefault(gate));
    unsigned char buffer[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.Recv(buffer, sizeof buffer), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 95ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(SerialGateTest, AGapBetweenBytesEndsTheRead) {
    SerialGate gate;
    ASSERT_TRUE(OpenDefault(gate));
    std::thread line([&] {
        pty.Write({1, 2, 3, 4, 5});
        std::this_thread::sleep_for(50ms);
        pty.Write({6, 7, 8, 9, 10});
    });
    unsigned char buffer[64];
    EXPECT_EQ(gate.Recv(buffer, sizeof buffer), 5);
    line.join();
    EXPECT_EQ(gate.Recv(buffer, sizeof buffer), 5);
    EXPECT_EQ(buffer[0], 6);
}

// The bytes the line carries both ways, unchanged: nothing echoed, translated or held back.
void ExpectRawBothWays(SerialGate& gate, const PtyPair& pty, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(pty.Write(bytes));
    std::vector<uint8_t> in(64);
    in.resize(static_cast<std::size_t>(gate.Recv(in.data(), static_cast<int>(in.size()))));
    EXPECT_EQ(HexOf(in), HexOf(bytes));
    EXPECT_TRUE(pty.Read(1, 50ms).empty()) << "no echo";

    EXPECT_EQ(gate.Send(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    EXPECT_EQ(HexOf(pty.Read(bytes.size())), HexOf(bytes));
}

const std::vector<uint8_t> kLineBytes{0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF};

TEST_F(SerialGateTest, ControlBytesPassUnchangedBothWays) {
    // XON, XOFF, CR, LF, the signal and erase characters, end of file, NUL and 0xFF.
    SerialGate gate;
    ASSERT_TRUE(OpenDefault(gate));
    ExpectRawBothWays(gate, pty, {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x1A, 0x1C, 0x7F, 0x04, 0x15, 0x00, 0xFF, 0x0D});
}

// Rates outside the standard table, as a ComSetup.txt written on Windows may hold them.
TEST_F(SerialGateTest, AnyLineSpeedTheDriverTakes) {
    for (const int baud : {14400, 28800, 56000, 128000, 250000, 256000, 12345}) {
        SCOPED_TRACE(baud);
        SerialGate gate;
        ASSERT_TRUE(gate.Open(kPort, baud, 8, 0, 0));
        EXPECT_EQ(LineSpeed(gate.PortHandle()), baud);
        ExpectRawBothWays(gate, pty, kLineBytes);
    }
    // A standard rate after an arbitrary one is a standard rate again.
    SerialGate gate;
    ASSERT_TRUE(gate.Open(kPort, 19200, 8, 0, 0));
    EXPECT_EQ(LineSpeed(gate.PortHandle()), 19200);
    termios t{};
    ASSERT_EQ(tcgetattr(gate.PortHandle(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B19200);
}

TEST_F(SerialGateTest, AcceptedSettingsReachThePort) {
    SerialGate gate;
    ASSERT_TRUE(gate.Open(kPort, 19200, 8, 0, 0));
    const termios t = SlaveSettings(pty);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

struct RefusedCase {
    const char* name;
    int baud, dataBits, parity, stopBits;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class SerialGateRefusedTest : public SerialGateTest, public ::testing::WithParamInterface<RefusedCase> {};

// The open succeeds, the refused setting keeps the port's value, and the line is raw all the same
// (the fresh pseudo-terminal starts cooked: echo, CR/LF translation, XON/XOFF).
TEST_P(SerialGateRefusedTest, ARefusedSettingKeepsItsValueAndTheLineIsRaw) {
    const RefusedCase& c = GetParam();
    const termios before = SlaveSettings(pty);
    SerialGate gate;
    ASSERT_TRUE(gate.Open(kPort, c.baud, c.dataBits, c.parity, c.stopBits));
    termios after{};
    ASSERT_EQ(tcgetattr(gate.PortHandle(), &after), 0);
    if (c.baud != 9600) {
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    }
    if (c.dataBits != 8) EXPECT_EQ(after.c_cflag & CSIZE, before.c_cflag & CSIZE);
    if (c.parity != 0) EXPECT_EQ(after.c_cflag & (PARENB | PARODD | CMSPAR), before.c_cflag & (PARENB | PARODD | CMSPAR));
    if (c.stopBits != 0) EXPECT_EQ(after.c_cflag & CSTOPB, before.c_cflag & CSTOPB);
    ExpectRawBothWays(gate, pty, kLineBytes);
}

INSTANTIATE_TEST_SUITE_P(Settings, SerialGateRefusedTest,
                         ::testing::Values(RefusedCase{"NegativeSpeed", -9600, 8, 0, 0},
                                           RefusedCase{"ZeroSpeed", 0, 8, 0, 0},
                                           RefusedCase{"NineDataBits", 9600, 9, 0, 0},
                                           RefusedCase{"FourDataBits", 9600, 4, 0, 0},
                                           RefusedCase{"ParityFive", 9600, 8, 5, 0},
                                           RefusedCase{"StopBitsThree", 9600, 8, 0, 3},
                                           RefusedCase{"OneAndAHalfStopBitsWithEightDataBits", 9600, 8, 0, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// The frame format lives in the control flags; a pseudo-terminal keeps only some of them, so the
// settings are checked as built.
struct FormatCase {
    const char* name;
    int dataBits, parity, stopBits;
    tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class SerialFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SerialFormatTest, FrameFormatCodes) {
    const FormatCase& c = GetParam();
    termios cooked{};
    cooked.c_iflag = ICRNL | IXON | IXOFF;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
    cooked.c_cflag = CS7 | PARENB | CRTSCTS | HUPCL;
    const termios t = SerialSettingsFor(cooked, 9600, c.dataBits, c.parity, c.stopBits);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflag);
    // Hardware flow control and the hang-up stay as the port had them; the rest is raw.
    EXPECT_EQ(t.c_cflag & (CRTSCTS | HUPCL | CLOCAL | CREAD), CRTSCTS | HUPCL | CLOCAL | CREAD);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(cfgetospeed(&t), B9600);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SerialFormatTest,
    ::testing::Values(FormatCase{"EightNoneOne", 8, 0, 0, CS8}, FormatCase{"EightOdd", 8, 1, 0, CS8 | PARENB | PARODD},
                      FormatCase{"EightEven", 8, 2, 0, CS8 | PARENB},
                      FormatCase{"SevenMark", 7, 3, 0, CS7 | PARENB | CMSPAR | PARODD},
                      FormatCase{"SevenSpace", 7, 4, 0, CS7 | PARENB | CMSPAR},
                      FormatCase{"SixTwoStop", 6, 0, 2, CS6 | CSTOPB},
                      FormatCase{"FiveOneAndAHalf", 5, 0, 1, CS5 | CSTOPB}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SerialGateTest, CloseTwiceAndCopiesShareOnePort) {
    SerialGate gate;
    gate.Close();  // never opened
    ASSERT_TRUE(OpenDefault(gate));
    const int fd = gate.PortHandle();
    {
        SerialGate copy;
        copy = gate;
        EXPECT_EQ(copy.PortHandle(), fd);
        copy.Close();  // closes it for both
        EXPECT_FALSE(gate.IsOpen());
        EXPECT_EQ(gate.PortHandle(), -1);
        EXPECT_FALSE(DescriptorOpen(fd));
        gate.Close();
        copy.Close();
    }
    EXPECT_FALSE(gate.IsOpen());
    // The port is free again, and a reopened gate is not disturbed by the old copy's end.
    ASSERT_TRUE(OpenDefault(gate));
    {
        SerialGate other;
        EXPECT_FALSE(OpenDefault(other));
    }
    EXPECT_TRUE(gate.IsOpen());
    gate.Close();
    gate.Close();
    EXPECT_FALSE(gate.IsOpen());
}

TEST_F(SerialGateTest, LinesOfAClosedGateOrALineWithoutModemControl) {
    SerialGate gate;
    EXPECT_FALSE(gate.GetLine(CTS));
    gate.SetLine(DTR, true);  // nothing to do
    ASSERT_TRUE(OpenDefault(gate));
    gate.SetLine(DTR, true);
    gate.SetLine(RTS, false);
    // A pseudo-terminal has no modem lines: the status reads as all off.
    for (IN_LINES_NAME line : {CTS, DSR, RING, RLSD}) EXPECT_FALSE(gate.GetLine(line));
    EXPECT_FALSE(gate.GetLine(static_cast<IN_LINES_NAME>(9)));
}

TEST_F(SerialGateTest, PortListMarksHeldPortsUnavailable) {
    PtyPair free, held;
    ASSERT_TRUE(free.Ok() && held.Ok());
    setenv("COM3", free.SlavePath().c_str(), 1);
    setenv("COM12", held.SlavePath().c_str(), 1);
    SerialGate holder;
    ASSERT_TRUE(holder.Open(12, 9600, 8, 0, 0));
    PortInfo info{};
    SerialGate lister;
    lister.GetPortsInfo(&info);
    int found3 = -1, found12 = -1;
    for (int k = 0; k < info.count; ++k) {
        if (info.ports[k].portNumber == 3) found3 = k;
        if (info.ports[k].portNumber == 12) found12 = k;
    }
    ASSERT_GE(found3, 0);
    ASSERT_GE(found12, 0);
    EXPECT_LT(found3, found12);
    EXPECT_TRUE(info.ports[found3].available);
    EXPECT_FALSE(info.ports[found12].available);
    EXPECT_FALSE(lister.IsOpen());
    // Listing does not disturb the holder.
    EXPECT_TRUE(holder.IsOpen());
    unsetenv("COM3");
    unsetenv("COM12");
}

TEST(SerialGatePorts, NoPortsGiveAnEmptyList) {
    // Every number names a device that does not exist.
    for (int n = 1; n <= 255; ++n) setenv(("COM" + std::to_string(n)).c_str(), "/nonexistent/tty", 1);
    PortInfo info{};
    info.count = 7;
    SerialGate().GetPortsInfo(&info);
    EXPECT_EQ(info.count, 0);
    for (int n = 1; n <= 255; ++n) unsetenv(("COM" + std::to_string(n)).c_str());
}

}  // namespace
