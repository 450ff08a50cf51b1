/*
 * Checks the frame codec and its helpers. A stream frame is a two-byte little-endian length
 * counting the bytes after it, then a tag, a little-endian terminal number, a command and the
 * data. A datagram wraps the same fields between a 16 16 sync and an FF FF trailer. Encoders and
 * decoders are checked against hex dumps and against each other, along with the builders for meter
 * requests, clock frames and UART line settings. The tag counter g_frameSeq is shared state, so
 * the fixture resets it around every test, and one test checks its wraparound across threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/core/link/frames.h"
#include "server/core/readings/meter_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "0C 00 1B" -> {0x0C, 0x00, 0x1B}; rows read like a hex dump.
Bytes Hex(std::string_view text)
{
    Bytes out;
    std::string token;
    // Running i up to text.size() inclusive treats the end as one more separator, so the last
    // token is flushed. The empty check skips runs of spaces, so an empty string yields no bytes.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            if (!token.empty())
                out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
            token.clear();
        } else {
            token += text[i];
        }
    }
    return out;
}

// Copies a span into an owned vector, so spans such as DecodeStreamFrame's data can be compared
// with EXPECT_EQ against expected bytes.
Bytes ToBytes(std::span<const uint8_t> bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// Bytes back to "0C 00 1B", so a failure prints a readable dump.
std::string HexOf(std::span<const uint8_t> bytes)
{
    // Each byte becomes two upper-case digits, high nibble first, so 0x1B prints as 1B and dumps
    // match the tables' spelling exactly.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        // A space goes only between bytes, so an empty span prints as an empty string, which the
        // empty-data rows rely on.
        if (!out.empty())
            out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Resetting before and after each test makes g_frameSeq start at 1 every time, and a test that
// sets it directly cannot carry its value into the next.
class Frames : public ::testing::Test {
protected:
    void SetUp() override { ResetFrames(); }
    void TearDown() override { ResetFrames(); }
};

// IsValidFrameLength works at compile time. Accepted lengths run from 4, a tag, terminal and
// command with no data, up to 1255; 0x8000 is refused like any other value past 1255.
static_assert(!IsValidFrameLength(3));
static_assert(IsValidFrameLength(4));
static_assert(IsValidFrameLength(1255));
static_assert(!IsValidFrameLength(1256));
static_assert(!IsValidFrameLength(0x8000));

TEST_F(Frames, EncodeStreamAndDatagramTable)
{
    struct Row {
        const char* name;
        uint8_t tag;
        uint16_t terminal;
        uint8_t cmd;
        const char* data;
        const char* stream;
        const char* datagram;
    };
    // Each datagram is its stream frame with the length raised by 2 (06 00 becomes 08 00), 16 16
    // in front, two 00 bytes inserted after the terminal number and FF FF behind. Terminal 300 is
    // written 2C 01, low byte first.
    const Row rows[] = {
        {"transparent data to terminal 300", 1, 300, Transparent, "41 42",
         "06 00 01 2C 01 00 41 42", "16 16 08 00 01 2C 01 00 00 00 41 42 FF FF"},
        {"RS232 transparent data to terminal 300", 0x77, 300, TransparentRs232, "00",
         "05 00 77 2C 01 12 00", "16 16 07 00 77 2C 01 00 00 12 00 FF FF"},
        {"set RS485 of terminal 300", 0, 300, SetRs485, "2F 36",
         "06 00 00 2C 01 07 2F 36", "16 16 08 00 00 2C 01 00 00 07 2F 36 FF FF"},
        {"ask RS485 without data", 0, 0xFFFF, GetRs485, "",
         "04 00 00 FF FF 05", "16 16 06 00 00 FF FF 00 00 05 FF FF"},
        {"clock dialog 2024-03-09 14:05:07 for terminal 12", 1, 12, SetTerminalClock,
         "FF E8 07 03 09 0E 05 07",
         "0C 00 01 0C 00 1B FF E8 07 03 09 0E 05 07",
         "16 16 0E 00 01 0C 00 00 00 1B FF E8 07 03 09 0E 05 07 FF FF"},
        {"old yesterday request for meter 7", 1, 300, OldYesterdayRequest, "07 31 12 09 01 1E 11",
         "0B 00 01 2C 01 0E 07 31 12 09 01 1E 11",
         "16 16 0D 00 01 2C 01 00 00 0E 07 31 12 09 01 1E 11 FF FF"},
        {"meter clock correction", 1, 300, MeterClockRequest, "03 01 60 59 23",
         "09 00 01 2C 01 0C 03 01 60 59 23",
         "16 16 0B 00 01 2C 01 00 00 0C 03 01 60 59 23 FF FF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The datagram is built from the finished stream frame rather than from the fields, so
        // both encoders are checked on one input.
        const Bytes stream = EncodeStreamFrame(row.tag, row.terminal, row.cmd, Hex(row.data));
        EXPECT_EQ(HexOf(stream), row.stream);
        EXPECT_EQ(HexOf(EncodeDatagramFrame(stream)), row.datagram);
    }
}

TEST_F(Frames, EncodeStreamFrameCutsDataAt1256Bytes)
{
    // One byte past the cut, numbered from 0, so the last byte kept can be recognised by its
    // value.
    Bytes data(1257);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    const Bytes frame = EncodeStreamFrame(1, 5, Transparent, data);
    // 2 length bytes, 4 header bytes and 1256 data bytes. The length field EC 04 is 0x04EC = 1260,
    // the header plus the kept data.
    ASSERT_EQ(frame.size(), 1262u);
    EXPECT_EQ(HexOf(std::span(frame).first(6)), "EC 04 01 05 00 00");
    // The last byte kept is data[1255]: the surplus byte is dropped rather than the whole frame
    // refused.
    EXPECT_EQ(frame.back(), data[1255]);

    // Passing exactly 1256 bytes builds the same frame, which shows the cut falls at 1256 and no
    // earlier.
    EXPECT_EQ(EncodeStreamFrame(1, 5, Transparent, std::span(data).first(1256)), frame);
}

TEST_F(Frames, EncodeDatagramFrameNeedsAWholeHeader)
{
    // Five bytes stop short of the command byte, so no datagram is built. Six bytes, a whole
    // header with no data, are enough.
    EXPECT_TRUE(EncodeDatagramFrame(Hex("04 00 00 05 00")).empty());
    EXPECT_TRUE(EncodeDatagramFrame({}).empty());
    EXPECT_EQ(HexOf(EncodeDatagramFrame(Hex("04 00 00 05 00 05"))), "16 16 06 00 00 05 00 00 00 05 FF FF");
}

TEST_F(Frames, DecodeStreamFrameLengthBounds)
{
    struct Row {
        const char* name;
        uint16_t length;
        std::size_t bodySize;
        bool valid;
    };
    // The body is one repeated byte, so only the length check and the body size decide validity. A
    // body shorter than its length is refused; a longer one is accepted and its surplus ignored.
    const Row rows[] = {
        {"length 3", 3, 3, false},
        {"length 4, no data", 4, 4, true},
        {"length 1255", 1255, 1255, true},
        {"length 1256", 1256, 1256, false},
        {"length 0x8000", 0x8000, 0x8000, false},
        {"length 0", 0, 16, false},
        {"body one byte shorter than its length", 594, 593, false},
        {"body longer than its length", 5, 40, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes body(row.bodySize, 0xAB);
        const auto fields = DecodeStreamFrame(row.length, body);
        ASSERT_EQ(fields.has_value(), row.valid);
        if (fields) {
            // Data is the length minus the four header bytes. For example, length 5 over a 40-byte
            // body gives one data byte.
            EXPECT_EQ(fields->data.size(), row.length - 4u);
            // The data span points into the caller's body at offset 4, so the body must outlive
            // the decoded fields.
            EXPECT_EQ(fields->data.data(), body.data() + 4);  // a view, not a copy
        }
    }
}

TEST_F(Frames, DecodeStreamFrameFields)
{
    struct Row {
        const char* name;
        uint16_t length;
        const char* body;
        uint8_t tag;
        uint16_t terminal;
        uint8_t cmd;
        const char* data;
    };
    // The terminal number is read little-endian: bytes 10 90 give 0x9010 = 36880, and 2C 01 give
    // 300.
    const Row rows[] = {
        {"terminal bytes 10 90 are 36880", 7, "2A 10 90 16 01 02 03", 0x2A, 36880, EnergyAnswer, "01 02 03"},
        {"terminal 300", 5, "00 2C 01 01 55", 0, 300, Ping, "55"},
        {"bytes past the length are not data", 5, "07 05 00 03 0F EE EE", 7, 5, Inputs, "0F"},
        {"header only", 4, "01 FF FF 0D", 1, 0xFFFF, MeterClockResult, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes body = Hex(row.body);
        const auto fields = DecodeStreamFrame(row.length, body);
        ASSERT_TRUE(fields.has_value());
        EXPECT_EQ(fields->tag, row.tag);
        EXPECT_EQ(fields->terminal, row.terminal);
        EXPECT_EQ(fields->cmd, row.cmd);
        EXPECT_EQ(HexOf(fields->data), row.data);
    }
}

TEST_F(Frames, DecodeDatagramFrameTable)
{
    struct Row {
        const char* name;
        const char* datagram;
        std::optional<uint16_t> length;
        const char* body;
    };
    // DecodeDatagramFrame checks only that the first two bytes are 16 16 and that four bytes are
    // present. It does not check the length against IsValidFrameLength or against the body size,
    // as 0x7FFF over one byte shows. The body keeps everything after the length, trailer included.
    const Row rows[] = {
        {"ping of terminal 5 with trailer", "16 16 05 00 07 05 00 01 2A FF FF", 5, "07 05 00 01 2A FF FF"},
        {"sync and length only", "16 16 04 00", 4, ""},
        {"length read as sent", "16 16 FF 7F 01", 0x7FFF, "01"},
        {"zero before the sync", "00 16 16 05 00 07 05 00 01 2A", std::nullopt, ""},
        {"second sync byte missing", "16 00 05 00 07 05 00 01 2A", std::nullopt, ""},
        {"three bytes", "16 16 05", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes datagram = Hex(row.datagram);
        const auto frame = DecodeDatagramFrame(datagram);
        // Rows without an expected length are the ones the decoder must refuse.
        ASSERT_EQ(frame.has_value(), row.length.has_value());
        if (frame) {
            EXPECT_EQ(frame->length, *row.length);
            EXPECT_EQ(HexOf(frame->body), row.body);
        }
    }
}

TEST_F(Frames, DatagramPingDecodesToItsFields)
{
    const Bytes datagram = Hex("16 16 05 00 07 05 00 01 2A FF FF");
    const auto frame = DecodeDatagramFrame(datagram);
    ASSERT_TRUE(frame.has_value());
    // This datagram has no zero bytes after the terminal number, unlike those EncodeDatagramFrame
    // builds. Its length and body go straight into DecodeStreamFrame, which ignores the FF FF past
    // length 5.
    const auto fields = DecodeStreamFrame(frame->length, frame->body);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->tag, 7);
    EXPECT_EQ(fields->terminal, 5);
    EXPECT_EQ(fields->cmd, Ping);
    EXPECT_EQ(HexOf(fields->data), "2A");
}

TEST_F(Frames, StreamFrameRoundTrips)
{
    struct Row {
        const char* name;
        uint8_t tag;
        uint16_t terminal;
        uint8_t cmd;
        std::size_t dataSize;
    };
    // 1251 data bytes give length 1255, the largest IsValidFrameLength accepts, so that row is the
    // longest frame that still decodes.
    const Row rows[] = {
        {"empty data", 0, 0, GetRs485, 0},
        {"meter request", 1, 300, EnergyRequest, 29},
        {"old-form answer", 1, 36880, OldProfileAnswer, 590},
        {"longest received frame", 119, 0xFFFF, Transparent, 1251},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes data(row.dataSize);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        const Bytes stream = EncodeStreamFrame(row.tag, row.terminal, row.cmd, data);

        // Reads the length low byte first, as a caller of the decoder would; the body passed on
        // starts right after these two bytes.
        const auto length = static_cast<uint16_t>(stream[0] | stream[1] << 8);
        const auto fields = DecodeStreamFrame(length, std::span(stream).subspan(2));
        ASSERT_TRUE(fields.has_value());
        EXPECT_EQ(fields->tag, row.tag);
        EXPECT_EQ(fields->terminal, row.terminal);
        EXPECT_EQ(fields->cmd, row.cmd);
        EXPECT_EQ(ToBytes(fields->data), data);

        // A terminal's datagram is the stream frame behind 16 16.
        Bytes datagram = Hex("16 16");
        // Putting 16 16 in front of a stream frame forms a datagram with no inserted zeros and no
        // trailer, and DecodeDatagramFrame must accept it.
        datagram.insert(datagram.end(), stream.begin(), stream.end());
        const auto frame = DecodeDatagramFrame(datagram);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->length, length);
        const auto again = DecodeStreamFrame(frame->length, frame->body);
        ASSERT_TRUE(again.has_value());
        // Re-encoding the decoded fields must give back the original stream bytes, which closes
        // the round trip.
        EXPECT_EQ(EncodeStreamFrame(again->tag, again->terminal, again->cmd, again->data), stream);
    }
}

TEST_F(Frames, PingEchoTable)
{
    struct Row {
        const char* name;
        int seq;
        const char* body;
        const char* echo;  // nullptr: no echo
    };
    // The echo is a five-byte frame: length 05 00, then the current g_frameSeq in place of the
    // incoming tag (119 prints as 77), then the terminal, the command and only the first data
    // byte. A four-byte body has no data byte, so no echo is built.
    const Row rows[] = {
        {"ping of terminal 5 at tag 7", 7, "2A 05 00 01 00", "05 00 07 05 00 01 00"},
        {"ping of terminal 300 at tag 0", 0, "11 2C 01 01 55", "05 00 00 2C 01 01 55"},
        {"extra bytes ignored", 119, "00 10 90 01 33 44", "05 00 77 10 90 01 33"},
        {"four bytes", 7, "2A 05 00 01", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Setting the counter directly fixes the tag the echo should carry.
        g_frameSeq = row.seq;
        const auto echo = BuildPingEcho(Hex(row.body));
        ASSERT_EQ(echo.has_value(), row.echo != nullptr);
        if (echo) {
            EXPECT_EQ(HexOf(*echo), row.echo);
        }
        // Building an echo reads the counter without advancing it.
        EXPECT_EQ(g_frameSeq.load(), row.seq);
    }
}

TEST_F(Frames, FrameSeqRunsTo119ThenZero)
{
    const uint8_t data[] = {0x41};
    // After ResetFrames the counter starts at 1, so the first 119 frames carry tags 1 to 119; byte
    // 2 of a stream frame is the tag.
    for (int expected = 1; expected <= 119; ++expected)
        ASSERT_EQ(EncodeStreamFrame(NextFrameSeq(), 300, Transparent, data)[2], expected);
    // The 120th call wraps to 0 and the next returns 1, so tags cycle through 120 values.
    EXPECT_EQ(EncodeStreamFrame(NextFrameSeq(), 300, Transparent, data)[2], 0);
    EXPECT_EQ(NextFrameSeq(), 1);
    ResetFrames();
    // The last call left the counter at 2; ResetFrames puts it back to 1.
    EXPECT_EQ(g_frameSeq.load(), 1);
}

TEST_F(Frames, FrameSeqHandsOutEveryTagOnceAcrossThreads)
{
    constexpr int kThreads = 4;
    // 4 × 1200 = 4800 calls, a whole multiple of 120, so every tag must come out exactly 40 times
    // whatever the interleaving.
    constexpr int kPerThread = 1200;  // 4800 tags: each of the 120 values 40 times
    std::array<std::array<int, 120>, kThreads> seen{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kPerThread; ++i)
                ++seen[t][NextFrameSeq()];
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int tag = 0; tag < 120; ++tag) {
        int total = 0;
        for (const auto& counts : seen)
            total += counts[tag];
        EXPECT_EQ(total, 40) << "tag " << tag;
    }
    // 4800 calls make 40 full cycles from 1, so the counter must end where it started.
    EXPECT_EQ(g_frameSeq.load(), 1);
}

TEST_F(Frames, MeterRequestFramePerMeterType)
{
    // Energy request of 15 June 2024 (summer) for meter "0809123456" behind terminal 300.
    struct Row {
        const char* name;
        uint8_t type;
        const char* stream;
        const char* datagram;
    };
    // The request data is 0x11, the meter type, the identifier zero-padded to 20 bytes, day 0F,
    // month 06, year 18 (2024 − 2000), 00 for summer time, 1E, and a two-byte line setting chosen
    // by type. The pulse counter and unknown type 9 both get 2F 36. The length 0x21 = 33 is 4 +
    // 29.
    const Row rows[] = {
        {"SET-4TM.03", kMeterSet4tm03,
         "21 00 01 2C 01 15 11 00 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 36",
         "16 16 23 00 01 2C 01 00 00 15 11 00 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 36 FF FF"},
        {"CE6850", kMeterCe6850,
         "21 00 01 2C 01 15 11 01 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 24",
         "16 16 23 00 01 2C 01 00 00 15 11 01 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 24 FF FF"},
        {"PROTON-K", kMeterProtonK,
         "21 00 01 2C 01 15 11 02 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 17 06",
         "16 16 23 00 01 2C 01 00 00 15 11 02 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 17 06 FF FF"},
        {"pulse counter gets the default pair", kMeterPulse,
         "21 00 01 2C 01 15 11 03 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 36",
         "16 16 23 00 01 2C 01 00 00 15 11 03 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 36 FF FF"},
        {"Mercury", kMeterMercury,
         "21 00 01 2C 01 15 11 04 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 06",
         "16 16 23 00 01 2C 01 00 00 15 11 04 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 06 FF FF"},
        {"CE6850M", kMeterCe6850m,
         "21 00 01 2C 01 15 11 05 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 24",
         "16 16 23 00 01 2C 01 00 00 15 11 05 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 24 FF FF"},
        {"unknown type 9 gets the default pair", 9,
         "21 00 01 2C 01 15 11 09 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 36",
         "16 16 23 00 01 2C 01 00 00 15 11 09 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 0F 06 18 00 1E 2F 36 FF FF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The data is built once per type and then framed with tag 1 for terminal 300, so the same
        // bytes are checked inside both frame forms.
        const auto data = BuildMeterRequest(EnergyRequest, row.type, "0809123456", 15, 6, 2024);
        const Bytes stream = EncodeStreamFrame(1, 300, EnergyRequest, data);
        EXPECT_EQ(HexOf(stream), row.stream);
        EXPECT_EQ(HexOf(EncodeDatagramFrame(stream)), row.datagram);
    }
}

TEST_F(Frames, MeterRequestDataTable)
{
    struct Row {
        const char* name;
        uint8_t cmd;
        uint8_t type;
        std::string_view identifier;
        int day;
        int month;
        int year;
        const char* data;
    };
    // The instant request ignores the given date and writes 01 02 03 01. Identifiers go out in
    // Windows-1251, one byte per character, and are cut at 20 bytes: a Cyrillic 20th character
    // still fits as the single byte C6, while one at position 21 is dropped. Year 2099 gives 0x63.
    const Row rows[] = {
        {"instant request has a fixed date and pair", InstantRequest, kMeterProtonK, "0809123456", 15, 6, 2024,
         "11 02 30 38 30 39 31 32 33 34 35 36 00 00 00 00 00 00 00 00 00 00 01 02 03 01 1E 2F 36"},
        {"identifier of exactly 20 characters", ProfileRequest, kMeterSet4tm03, "01234567890123456789", 9, 1, 2024,
         "11 00 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 09 01 18 01 1E 2F 36"},
        {"identifier of 25 characters is cut to 20", ProfileRequest, kMeterSet4tm03, "0123456789012345678901234", 9,
         1, 2024, "11 00 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 09 01 18 01 1E 2F 36"},
        {"empty identifier", EnergyRequest, kMeterMercury, "", 1, 7, 2099,
         "11 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 07 63 00 1E 2F 06"},
        {"Cyrillic identifier goes out in Windows-1251", EnergyRequest, kMeterCe6850, "Счётчик-1", 1, 7, 2024,
         "11 01 D1 F7 B8 F2 F7 E8 EA 2D 31 00 00 00 00 00 00 00 00 00 00 00 01 07 18 00 1E 2F 24"},
        {"Cyrillic letter as the 20th character", EnergyRequest, kMeterCe6850, "0123456789012345678Ж", 1, 7, 2024,
         "11 01 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 C6 01 07 18 00 1E 2F 24"},
        {"Cyrillic letter after 20 characters", EnergyRequest, kMeterCe6850, "01234567890123456789Ж", 1, 7, 2024,
         "11 01 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 01 07 18 00 1E 2F 24"},
        {"30 March 2024 is winter time", ProfileRequest, kMeterSet4tm03, "7", 30, 3, 2024,
         "11 00 37 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1E 03 18 01 1E 2F 36"},
        {"31 March 2024 is summer time", ProfileRequest, kMeterSet4tm03, "7", 31, 3, 2024,
         "11 00 37 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1F 03 18 00 1E 2F 36"},
        {"27 October 2024 is winter time", ProfileRequest, kMeterSet4tm03, "7", 27, 10, 2024,
         "11 00 37 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1B 0A 18 01 1E 2F 36"},
    };
    // The last three rows pin the time flag to the 2024 change dates: 30 March and 27 October
    // carry 01, and 31 March carries 00, like the June rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HexOf(BuildMeterRequest(row.cmd, row.type, row.identifier, row.day, row.month, row.year)),
                  row.data);
    }
}

TEST_F(Frames, OldMeterRequestTable)
{
    struct Row {
        const char* name;
        uint8_t cmd;
        uint8_t meter;
        int day;
        int month;
        int year;
        uint8_t winter;
        const char* data;
    };
    // The old form writes the meter number as a plain byte (200 is C8) but day, month and
    // two-digit year in binary-coded decimal, so 31 December 2009 becomes 31 12 09. The winter
    // flag is passed in rather than worked out from the date, and 1E 11 close the data.
    const Row rows[] = {
        {"meter 7 on 31 December 2009", OldYesterdayRequest, 7, 31, 12, 2009, 1, "07 31 12 09 01 1E 11"},
        {"meter 200 on 5 April 2024", OldTodayRequest, 200, 5, 4, 2024, 0, "C8 05 04 24 00 1E 11"},
        {"day profile of 1 January 2000", OldProfileRequest, 1, 1, 1, 2000, 1, "01 01 01 00 01 1E 11"},
        {"last year in range", OldProfileRequest, 255, 19, 11, 2099, 1, "FF 19 11 99 01 1E 11"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HexOf(BuildOldMeterRequest(row.cmd, row.meter, row.day, row.month, row.year, row.winter)),
                  row.data);
    }
}

TEST_F(Frames, ClockFramesTable)
{
    struct Row {
        const char* name;
        Bytes built;
        const char* data;
    };
    // A meter clock correction is the meter number, 01, then second, minute and hour in
    // binary-coded decimal, with the second raised by one: 23:59:59 gives 60 59 23, and midnight
    // gives 01 00 00. A terminal clock is the given first byte, a little-endian year (2024 is E8
    // 07), then month, day, hour, minute and second as plain bytes.
    const Row rows[] = {
        {"meter clock at 23:59:59 for meter 3",
         ToBytes(BuildMeterClockCorrection(3, {2024, 3, 9, 23, 59, 59})), "03 01 60 59 23"},
        {"meter clock at midnight from the scheduler",
         ToBytes(BuildMeterClockCorrection(0, {2024, 3, 9, 0, 0, 0})), "00 01 01 00 00"},
        {"meter clock at 09:08:07 for meter 12",
         ToBytes(BuildMeterClockCorrection(12, {2024, 3, 9, 9, 8, 7})), "0C 01 08 08 09"},
        {"terminal clock from the clock dialog",
         ToBytes(BuildTerminalClock(0xFF, {2024, 3, 9, 14, 5, 7})), "FF E8 07 03 09 0E 05 07"},
        {"terminal clock replying to tag 0x2A",
         ToBytes(BuildTerminalClock(0x2A, {1999, 12, 31, 23, 59, 59})), "2A CF 07 0C 1F 17 3B 3B"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HexOf(row.built), row.data);
    }
}

TEST_F(Frames, EncodeUartSettingsTable)
{
    struct Row {
        const char* name;
        int baud;
        int dataBits;
        Parity parity;
        int stopBits;
        std::optional<UartSettings> expected;
    };
    // The second byte packs the line. Bits 1–2 hold data bits 5 to 8 as 00 to 11, 08 marks two
    // stop bits, and bits 4–5 hold parity as 00 none, 10 even, 11 odd. So 8 bits, odd, 2 stop
    // gives 06 | 08 | 30 = 3E. Speeds outside the listed eight, data bits outside 5 to 8, and stop
    // bits other than 1 or 2 give no settings.
    const Row rows[] = {
        {"9600 8 odd 1", 9600, 8, Parity::Odd, 1, UartSettings{47, 0x36}},
        {"9600 7 even 1", 9600, 7, Parity::Even, 1, UartSettings{47, 0x24}},
        {"19200 8 none 1", 19200, 8, Parity::None, 1, UartSettings{23, 0x06}},
        {"2400 6 even 2", 2400, 6, Parity::Even, 2, UartSettings{191, 0x2A}},
        {"57600 5 none 2", 57600, 5, Parity::None, 2, UartSettings{7, 0x08}},
        {"4800 8 odd 2", 4800, 8, Parity::Odd, 2, UartSettings{95, 0x3E}},
        {"14400", 14400, 8, Parity::None, 1, UartSettings{31, 0x06}},
        {"28800", 28800, 8, Parity::None, 1, UartSettings{15, 0x06}},
        {"38400", 38400, 8, Parity::None, 1, UartSettings{11, 0x06}},
        {"1200 baud is not in the table", 1200, 8, Parity::None, 1, std::nullopt},
        {"4 data bits", 9600, 4, Parity::None, 1, std::nullopt},
        {"9 data bits", 9600, 9, Parity::None, 1, std::nullopt},
        {"no stop bit", 9600, 8, Parity::None, 0, std::nullopt},
        {"3 stop bits", 9600, 8, Parity::None, 3, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EncodeUartSettings(row.baud, row.dataBits, row.parity, row.stopBits), row.expected);
    }
}

TEST_F(Frames, DecodeUartSettingsTable)
{
    struct Row {
        const char* name;
        UartSettings settings;
        int baud;
        bool baudKnown;
        int dataBits;
        std::optional<Parity> parity;
        int stopBits;
    };
    // Decoding never fails. A speed byte not in the table comes back as its raw value with
    // baudKnown false, parity bits 01 decode to no parity value, and bits 0, 6 and 7 are ignored.
    const Row rows[] = {
        {"raw speed 16", {0x10, 0x36}, 16, false, 8, Parity::Odd, 1},
        {"parity bits 01 name no parity", {47, 0x16}, 9600, true, 8, std::nullopt, 1},
        {"2400 5 none 2", {0xBF, 0x08}, 2400, true, 5, Parity::None, 2},
        {"57600 6 even 2", {0x07, 0x2A}, 57600, true, 6, Parity::Even, 2},
        {"unused bits 0, 6, 7 ignored", {23, 0xC7}, 19200, true, 8, Parity::None, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const UartLine line = DecodeUartSettings(row.settings);
        EXPECT_EQ(line.baud, row.baud);
        EXPECT_EQ(line.baudKnown, row.baudKnown);
        EXPECT_EQ(line.dataBits, row.dataBits);
        EXPECT_EQ(line.parity, row.parity);
        EXPECT_EQ(line.stopBits, row.stopBits);
    }
}

TEST_F(Frames, UartSettingsRoundTripEverySetting)
{
    // 8 speeds × 4 data-bit counts × 3 parities × 2 stop-bit counts: all 192 valid settings must
    // encode and decode back unchanged.
    for (int baud : {2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600})
        for (int dataBits = 5; dataBits <= 8; ++dataBits)
            for (Parity parity : {Parity::None, Parity::Even, Parity::Odd})
                for (int stopBits : {1, 2}) {
                    SCOPED_TRACE(testing::Message() << baud << " " << dataBits << " "
                                                    << static_cast<int>(parity) << " " << stopBits);
                    const auto settings = EncodeUartSettings(baud, dataBits, parity, stopBits);
                    ASSERT_TRUE(settings.has_value());
                    const UartLine line = DecodeUartSettings(*settings);
                    EXPECT_EQ(line.baud, baud);
                    EXPECT_TRUE(line.baudKnown);
                    EXPECT_EQ(line.dataBits, dataBits);
                    EXPECT_EQ(line.parity, parity);
                    EXPECT_EQ(line.stopBits, stopBits);
                }
}

TEST_F(Frames, UartSettingsForMeterTypeTable)
{
    struct Row {
        const char* name;
        uint8_t type;
        std::optional<UartSettings> expected;
    };
    // The pairs match the last two bytes of the requests above, except for the pulse counter. It
    // has no setting here, as types 6 and 255 have none, while BuildMeterRequest falls back to 2F
    // 36 for it.
    const Row rows[] = {
        {"SET-4TM.03", kMeterSet4tm03, UartSettings{47, 0x36}},
        {"CE6850", kMeterCe6850, UartSettings{47, 0x24}},
        {"PROTON-K", kMeterProtonK, UartSettings{23, 0x06}},
        {"pulse counter", kMeterPulse, std::nullopt},
        {"Mercury", kMeterMercury, UartSettings{47, 0x06}},
        {"CE6850M", kMeterCe6850m, UartSettings{47, 0x24}},
        {"type 6", 6, std::nullopt},
        {"type 255", 255, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UartSettingsForMeterType(row.type), row.expected);
    }
}

} // namespace

// An identifier read from an answer goes back out in a request byte for byte, whatever its bytes.
TEST(MeterIdentifier, EveryUpperByteRoundTripsFromAnswerToRequest) {
    // Each byte value from 0x80 to 0xFF is placed third in a four-byte identifier at offset 2 of
    // an otherwise zero 80-byte record. The record is decoded, and the identifier is sent back out
    // through BuildMeterRequest.
    for (int c = 0x80; c <= 0xFF; ++c) {
        std::vector<uint8_t> record(80, 0);
        const uint8_t id[] = {'0', '1', static_cast<uint8_t>(c), '7'};
        std::copy(std::begin(id), std::end(id), record.begin() + 2);
        const auto decoded = DecodeMeterRecord(record);
        ASSERT_TRUE(decoded);
        const auto request = BuildMeterRequest(0x15, 0, decoded->identifier, 9, 3, 2024);
        // Request byte 2 onwards holds the identifier, after the 11 and type bytes, so the four
        // bytes must match the record's exactly; byte 6 is the first byte of the zero padding.
        EXPECT_TRUE(std::equal(std::begin(id), std::end(id), request.begin() + 2)) << c;
        EXPECT_EQ(request[6], 0) << c;
    }
}
