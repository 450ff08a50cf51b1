// The KV19 frame, its CRC and the byte receiver, by known byte vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kv19conf/kv19_exchange.h"
#include "tools/kv19conf/kv19_frame.h"

using Bytes = std::vector<std::uint8_t>;

TEST(Kv19Frame, CrcOfTheCheckString) {
    std::uint16_t crc = 0xFFFF;
    for (char c : std::string("123456789")) crc = Crc16Update(static_cast<std::uint8_t>(c), crc);
    // The known check value fixes both the CRC's start value of 0xFFFF and its bit order.
    EXPECT_EQ(crc, 0xAEE7);
}

TEST(Kv19Frame, WorkedFrames) {
    struct Row { const char* name; std::uint8_t cmd; Bytes data; Bytes frame; };
    // Length 0x0A counts five head bytes, the command and 4 data bytes. The CRC is sent high byte
    // first.
    const Row rows[] = {
        {"ReadWord 1408", 0x81, {0x80, 0x05, 0x10, 0x00},
         {0x16, 0x16, 0x0A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x81, 0x80, 0x05, 0x10, 0x00, 0x39, 0x5B}},
        {"ReadPage 1", 0x84, {0x01, 0x00},
         {0x16, 0x16, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x84, 0x01, 0x00, 0xE2, 0x1C}},
    };
    for (const Row& r : rows) EXPECT_EQ(BuildSerialFrame(r.cmd, r.data), r.frame) << r.name;
}

namespace {

struct ReceiverTest : ::testing::Test {
    // The receiver's state is global, so it is reset on both sides of each test.
    void SetUp() override { ResetKv19Exchange(); }
    void TearDown() override { ResetKv19Exchange(); }
    void Feed(const Bytes& bytes) {
        // Feeding byte by byte follows the path a serial line takes.
        for (std::uint8_t b : bytes) ReceiveFrameByte(b, [this](const std::string& l) { lines.push_back(l); });
    }
    static Bytes Answer(Bytes data) { return BuildSerialFrame(0x82, data); }
    std::vector<std::string> lines;
};

}  // namespace

TEST_F(ReceiverTest, TakesAGoodAnswerForTheWaitingRequest) {
    g_replyState = CmdReadMemory;
    // A taken answer sets g_replyState to -2 and leaves the data in g_frameData. Data bytes 4-5,
    // 21 00, read as 33.
    g_replyMinData = 6;
    Feed({0x00, 0x55, 0xFF});  // junk before the first sync: ignored silently
    Feed(Answer({0x80, 0x05, 0x10, 0x00, 0x21, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(g_replyState, -2);
    EXPECT_EQ(g_frameData[4] | g_frameData[5] << 8, 33);
    EXPECT_EQ(g_rxState, RxState::WaitSync);
}

TEST_F(ReceiverTest, FaultsOfTheLine) {
    struct Row { const char* name; Bytes bytes; std::vector<std::string> lines; bool taken; };
    Bytes good = Answer({1, 2, 3, 4, 5, 6});
    Bytes badCrc = good;
    badCrc.back() ^= 1;
    Bytes stray = {0x16};
    // The stray sync and the frame's first sync pair up. The frame's second sync and its length
    // byte 0x0C are then read as length 0x0C16, which is 3094.
    stray.insert(stray.end(), good.begin(), good.end());
    // A stray sync costs the frame; the bytes that follow it complete the miscounted frame.
    stray.insert(stray.end(), 3200, 0x00);
    // After the rejected head and the 0xAA, the receiver finds the real frame's sync pair and
    // takes it.
    Bytes overLong = {0x16, 0x16, 0x10, 0x27, 0xAA};  // length 10000: no room, look for the next sync
    overLong.insert(overLong.end(), good.begin(), good.end());
    // The cut frame takes its missing bytes from the start of the next good frame. That fails the
    // CRC and uses up the good frame too.
    Bytes cut(good.begin(), good.end() - 3);
    cut.insert(cut.end(), good.begin(), good.end());
    const Row rows[] = {
        {"good", good, {}, true},
        {"16 41", {0x16, 0x41, 0x00}, {"stALL"}, false},
        {"16 41 then a good frame", [&] { Bytes b{0x16, 0x41}; b.insert(b.end(), good.begin(), good.end()); return b; }(),
         {"stALL"}, true},
        {"bad crc", badCrc, {"crc error"}, false},
        {"stray sync", stray, {"crc error"}, false},
        {"over-long length", overLong, {}, true},
        {"cut short", cut, {"crc error"}, false},
    };
    for (const Row& r : rows) {
        // Each row starts from a reset receiver with a read request waiting.
        ResetKv19Exchange();
        lines.clear();
        g_replyState = CmdReadMemory;
        Feed(r.bytes);
        EXPECT_EQ(lines, r.lines) << r.name;
        EXPECT_EQ(g_replyState == -2, r.taken) << r.name;
    }
}

TEST_F(ReceiverTest, CorrectLengthZeroWithGoodCrcIsDroppedAndNothingWaitingDropsAll) {
    // Length below 6 with a right CRC: dropped, the request keeps waiting.
    Bytes f{0x16, 0x16, 0x02, 0x00, 0xAB, 0xCD};
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 2; i < f.size(); ++i) crc = Crc16Update(f[i], crc);
    // The CRC is appended high byte first, as BuildSerialFrame does.
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    g_replyState = CmdReadMemory;
    Feed(f);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(g_replyState, CmdReadMemory);
    // With no request waiting, a good answer changes neither the state nor g_frameData.
    g_replyState = 0;
    g_frameData[0] = 0x77;
    Feed(Answer({1, 2, 3}));
    EXPECT_EQ(g_replyState, 0);
    EXPECT_EQ(g_frameData[0], 0x77);
}

TEST_F(ReceiverTest, AShortAnswerIsNoAnswer) {
    // Stale bytes would stand in for what a short answer lacks: it is not taken.
    g_replyState = CmdReadPage;
    // 530 bytes are the 2-byte page number plus the 528-byte page, so 529 falls one byte short.
    g_replyMinData = 530;
    Feed(Answer(Bytes(529, 0x11)));
    EXPECT_EQ(g_replyState, CmdReadPage);
    Feed(Answer(Bytes(530, 0x11)));
    EXPECT_EQ(g_replyState, -2);
}
