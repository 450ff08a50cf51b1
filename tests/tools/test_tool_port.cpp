// The tools' port on a pseudo-terminal pair: the "COM n" rule, its fixed settings, opening on
// first use, "Select Port", the data-available event and SendByte.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <QSignalSpy>
#include <QTimer>

#include "pty_pair.h"
#include "tools/common/event_wait.h"
#include "tools/common/send_byte.h"
#include "tools/common/tool_dialogs.h"
#include "tools/common/tool_port.h"

namespace {

// Each test gets a fresh pseudo-terminal with COM41 naming its slave. It also gets dialog hooks
// that record every message and answer "Select Port" with promptAnswer, counting each prompt.
class ToolPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        pty.BindCom(41);
        SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                            .selectPort = [this] { ++prompts; return promptAnswer; }});
    }
    // The hooks capture this fixture, so they are replaced by empty ones before the fixture is
    // destroyed.
    void TearDown() override { SetToolDialogHooks({}); }

    PtyPair pty;
    QStringList messages;
    int prompts = 0;
    // When left empty, the prompt answers nothing, which the port treats as a cancel.
    std::optional<int> promptAnswer;
};

}  // namespace

TEST_F(ToolPortTest, OpensComNAtTheFixedSettings) {
    ToolPort port;
    port.SetNumber(41);
    EXPECT_EQ(port.DevicePath().toStdString(), pty.SlavePath());
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(messages.isEmpty());
    termios tio{};
    // The slave is opened a second time only to read the line settings that Open gave the
    // terminal.
    ASSERT_EQ(tcgetattr(open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY), &tio), 0);
    // The fixed settings are 19200 baud, eight data bits, no parity, one stop bit, and no hardware
    // or XON/XOFF flow control.
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(port.OutFree(), ToolPort::kBufferSize);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(ToolPortTest, AnnouncesArrivalsWithTheCountWaiting) {
    ToolPort port;
    port.SetNumber(41);
    ASSERT_TRUE(port.Open());
    std::vector<int> got;
    std::vector<int> counts;
    QObject::connect(&port, &ToolPort::DataAvailable, [&](int count) {
        counts.push_back(count);
        for (int i = 0; i < count; ++i) got.push_back(port.GetByte());
    });
    pty.Write({0x16, 0x16, 0x0A, 0x00, 0xFF});
    WaitUntil([&] { return got.size() >= 5; });
    EXPECT_EQ(got, (std::vector<int>{0x16, 0x16, 0x0A, 0x00, 0xFF}));
    // One write of five bytes is announced first with all five waiting, and GetByte gives -1 once
    // nothing is left.
    EXPECT_EQ(counts.front(), 5);
    EXPECT_EQ(port.GetByte(), -1);
}

TEST_F(ToolPortTest, SendByteOpensAClosedPortFirst) {
    ToolPort port;
    port.SetNumber(41);
    EXPECT_TRUE(SendByte(port, '$'));
    EXPECT_TRUE(SendByte(port, ':'));
    EXPECT_TRUE(SendByte(port, 0));
    EXPECT_TRUE(port.IsOpen());
    // The master reads without blocking, so the test first waits until the port's queue is empty
    // and only then reads what arrived.
    WaitUntil([&] { return port.OutFree() == ToolPort::kBufferSize; });
    EXPECT_EQ(pty.ReadAll(), (std::vector<std::uint8_t>{'$', ':', 0}));
}

TEST_F(ToolPortTest, ClosingSendsWhatWasQueued) {
    ToolPort port;
    port.SetNumber(41);
    EXPECT_TRUE(SendByte(port, 'A'));
    EXPECT_TRUE(SendByte(port, 'T'));
    // The read follows Close at once, so the queued bytes must be out before Close returns.
    port.Close();
    EXPECT_EQ(pty.ReadAll(), (std::vector<std::uint8_t>{'A', 'T'}));
}

TEST_F(ToolPortTest, NumberZeroAsksSelectPort) {
    ToolPort port;
    // There is no SetNumber call, so number zero makes Open ask, and the answer 41 becomes the
    // port's number.
    promptAnswer = 41;
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(port.Number(), 41);
    port.Close();

    ToolPort other;
    // A cancelled prompt makes SendByte fail without opening the port, after one more prompt and
    // exactly one message.
    promptAnswer.reset();
    EXPECT_FALSE(SendByte(other, 1));
    EXPECT_EQ(prompts, 2);
    EXPECT_FALSE(other.IsOpen());
    ASSERT_EQ(messages.size(), 1);
}

TEST_F(ToolPortTest, MissingAndBusyPortsFailWithAMessage) {
    ToolPort port;
    setenv("COM42", "/dev/velmora-no-such-port", 1);
    port.SetNumber(42);
    EXPECT_FALSE(port.Open());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("Unable to open COM42")) << messages[0].toStdString();

    // An exclusive lock held through another descriptor makes the port busy, and once that
    // descriptor closes the same Open succeeds.
    const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    port.SetNumber(41);
    EXPECT_FALSE(port.Open());
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[1].contains("in use")) << messages[1].toStdString();
    close(holder);
    EXPECT_TRUE(port.Open());
}

TEST_F(ToolPortTest, SendByteWaitsForRoomAndKeepsTheWindowAlive) {
    ToolPort port;
    port.SetNumber(41);
    ASSERT_TRUE(port.Open());
    // Nobody reads the line: the device and then the port's own buffer fill up.
    std::size_t queued = 0;
    // The loop fills the line until free room drops under kSendByteMinFree, so the next SendByte
    // has to wait. Byte i holds i mod 256, which the last loop checks.
    while (port.OutFree() >= kSendByteMinFree) {
        ASSERT_TRUE(port.PutByte(static_cast<std::uint8_t>(queued)));
        if (++queued % 256 == 0) ProcessPendingEvents();
    }
    std::vector<std::uint8_t> drained;
    bool timerRan = false;
    QTimer drain;
    QObject::connect(&drain, &QTimer::timeout, [&] {
        timerRan = true;
        const auto chunk = pty.ReadAll();
        drained.insert(drained.end(), chunk.begin(), chunk.end());
    });
    // The 5 ms drain can only run if SendByte keeps the event loop turning while it waits, and
    // timerRan shows that it did.
    drain.start(5);
    ASSERT_TRUE(SendByte(port, 0xAB));
    EXPECT_TRUE(timerRan);
    // Every filler byte plus the 0xAB must arrive.
    WaitUntil([&] { return drained.size() == queued + 1; });
    EXPECT_EQ(drained.back(), 0xAB);
    for (std::size_t i = 0; i < queued; ++i) ASSERT_EQ(drained[i], static_cast<std::uint8_t>(i)) << i;
}

TEST_F(ToolPortTest, SendByteLeavesOnAPortError) {
    ToolPort port;
    port.SetNumber(41);
    ASSERT_TRUE(port.Open());
    pty.CloseMaster();
    // The line is gone: the send fails and reports it instead of waiting for ever.
    bool sent = true;
    // The test makes up to ten tries with events run between them, and the loop stops at the first
    // failed send.
    for (int i = 0; i < 10 && sent; ++i) {
        sent = SendByte(port, 0x55);
        ProcessPendingEvents();
    }
    EXPECT_FALSE(sent);
    EXPECT_FALSE(port.IsOpen());
    ASSERT_FALSE(messages.isEmpty());
}
