/*
 * Builds and parses the link's frames. A stream frame carries a little-endian length, a sequence
 * tag, the terminal number, a command and data; a datagram frame wraps the same fields between
 * fixed leading and trailing bytes. The request builders lay out the payloads sent to meters, with
 * the serial line settings taken from the meter type or encoded through the baud table.
 * NextFrameSeq steps a shared counter that BuildPingEcho also reads.
 */
#include "server/core/link/frames.h"

#include <algorithm>

#include "platform/text_codec.h"

std::atomic<int> g_frameSeq{1};

namespace {

// This is the width of the identifier field, bytes 2 to 21 of a meter request; a shorter
// identifier leaves the rest of the field zero.
constexpr std::size_t kIdentifierBytes = 20;
constexpr UartSettings kDefaultUart{47, 0x36};

struct BaudEntry {
    int baud;
    uint8_t code;
};

// Each baud rate listed here has its code. A rate missing from the table cannot be encoded, and a
// code missing from it decodes with baudKnown false.
constexpr std::array<BaudEntry, 8> kBaudTable{{
    {2400, 191},
    {4800, 95},
    {9600, 47},
    {14400, 31},
    {19200, 23},
    {28800, 15},
    {38400, 11},
    {57600, 7},
}};

void PutIdentifier(std::string_view identifier, uint8_t* field)
{
    // ASCII is the same in UTF-8 and Windows-1251, so only text with other
    // characters in the first 20 bytes needs converting.
    const std::size_t head = std::min(identifier.size(), kIdentifierBytes);
    const bool ascii = std::all_of(identifier.begin(), identifier.begin() + head,
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::copy_n(identifier.begin(), head, field);
        return;
    }
    // The whole text is converted before it is cut, so the 20 bytes kept are counted in the
    // converted text.
    const std::string cp1251 = Utf8ToCp1251(identifier);
    std::copy_n(cp1251.begin(), std::min(cp1251.size(), kIdentifierBytes), field);
}

} // namespace

uint8_t NextFrameSeq()
{
    int current = g_frameSeq.load(std::memory_order_relaxed);
    // Returns the value before the step and wraps after 119, giving 118, 119, 0, 1. Relaxed order
    // is enough because only the counter itself is shared.
    while (!g_frameSeq.compare_exchange_weak(current, (current + 1) % 120, std::memory_order_relaxed)) {
    }
    return static_cast<uint8_t>(current);
}

void ResetFrames()
{
    g_frameSeq.store(1);
}

std::vector<uint8_t> EncodeStreamFrame(uint8_t tag, uint16_t terminal, uint8_t cmd,
                                       std::span<const uint8_t> data)
{
    const std::size_t n = std::min(data.size(), kMaxFrameData);
    // The length covers the tag, terminal, command and data: 3 data bytes give length 7 in a
    // 9-byte frame. Data beyond kMaxFrameData is cut off.
    const auto length = static_cast<uint16_t>(n + 4);
    std::vector<uint8_t> frame(n + 6);
    frame[0] = static_cast<uint8_t>(length & 0xFF);
    frame[1] = static_cast<uint8_t>(length >> 8);
    frame[2] = tag;
    frame[3] = static_cast<uint8_t>(terminal & 0xFF);
    frame[4] = static_cast<uint8_t>(terminal >> 8);
    frame[5] = cmd;
    std::copy_n(data.begin(), n, frame.begin() + 6);
    return frame;
}

std::vector<uint8_t> EncodeDatagramFrame(std::span<const uint8_t> streamFrame)
{
    if (streamFrame.size() < 6)
        return {};
    // The datagram's length is the stream length plus 2. A 9-byte stream frame with length 7
    // becomes a 15-byte datagram with length 9, and the command and data are copied from stream
    // byte 5 on.
    const auto length = static_cast<uint16_t>((streamFrame[0] | streamFrame[1] << 8) + 2);
    std::vector<uint8_t> datagram(streamFrame.size() + 6);
    datagram[0] = 0x16;
    datagram[1] = 0x16;
    datagram[2] = static_cast<uint8_t>(length & 0xFF);
    datagram[3] = static_cast<uint8_t>(length >> 8);
    datagram[4] = streamFrame[2];
    datagram[5] = streamFrame[3];
    datagram[6] = streamFrame[4];
    datagram[7] = 0x00;
    datagram[8] = 0x00;
    std::copy(streamFrame.begin() + 5, streamFrame.end(), datagram.begin() + 9);
    datagram[datagram.size() - 2] = 0xFF;
    datagram[datagram.size() - 1] = 0xFF;
    return datagram;
}

std::optional<FrameFields> DecodeStreamFrame(uint16_t length, std::span<const uint8_t> body)
{
    // body starts after the two length bytes, so its first four bytes are the tag, the terminal
    // and the command, and the data is the next length - 4 bytes.
    if (!IsValidFrameLength(length) || body.size() < length)
        return std::nullopt;
    return FrameFields{body[0], static_cast<uint16_t>(body[1] | body[2] << 8), body[3],
                       body.subspan(4, length - 4u)};
}

std::optional<DatagramFrame> DecodeDatagramFrame(std::span<const uint8_t> datagram)
{
    if (datagram.size() < 4 || datagram[0] != 0x16 || datagram[1] != 0x16)
        return std::nullopt;
    // The length field is returned as read; nothing here checks it against the bytes that follow.
    return DatagramFrame{static_cast<uint16_t>(datagram[2] | datagram[3] << 8), datagram.subspan(4)};
}

std::array<uint8_t, 29> BuildMeterRequest(uint8_t cmd, uint8_t meterType, std::string_view identifier,
                                          int day, int month, int year)
{
    std::array<uint8_t, 29> data{};
    data[0] = 0x11;
    data[1] = meterType;
    PutIdentifier(identifier, &data[2]);

    UartSettings uart = kDefaultUart;
    uint8_t winter = 1;
    if (cmd == InstantRequest) {
        // Instant values ignore the date; the request carries a fixed one.
        day = 1;
        month = 2;
        year = 2003;
    } else {
        winter = WinterFlag(day, month, year);
        // Pulse counters and unknown types have no pair of their own.
        uart = UartSettingsForMeterType(meterType).value_or(kDefaultUart);
    }
    data[22] = static_cast<uint8_t>(day);
    data[23] = static_cast<uint8_t>(month);
    // Only the last two digits of the year fit: 2024 goes out as 24.
    data[24] = static_cast<uint8_t>(year - 2000);
    data[25] = winter;
    data[26] = 30;
    data[27] = uart.baudCode;
    data[28] = uart.frameFormat;
    return data;
}

std::array<uint8_t, 7> BuildOldMeterRequest(uint8_t /*cmd*/, uint8_t meterNumber, int day, int month,
                                            int year, uint8_t winterFlag)
{
    // cmd plays no part; the date goes out in BCD with a two-digit year.
    return {meterNumber, ToBcd(day), ToBcd(month), ToBcd(year - 2000), winterFlag, 30, 0x11};
}

std::array<uint8_t, 5> BuildMeterClockCorrection(uint8_t meterNumber, const LocalDateTime& now)
{
    // The meter expects the second to come: 59 goes out as BCD 60.
    return {meterNumber, 1, ToBcd(now.second + 1), ToBcd(now.minute), ToBcd(now.hour)};
}

std::array<uint8_t, 8> BuildTerminalClock(uint8_t firstByte, const LocalDateTime& now)
{
    // The year goes out low byte first: 2024 is sent as 0xE8, 0x07.
    return {firstByte,
            static_cast<uint8_t>(now.year & 0xFF),
            static_cast<uint8_t>((now.year >> 8) & 0xFF),
            static_cast<uint8_t>(now.month),
            static_cast<uint8_t>(now.day),
            static_cast<uint8_t>(now.hour),
            static_cast<uint8_t>(now.minute),
            static_cast<uint8_t>(now.second)};
}

std::optional<std::array<uint8_t, 7>> BuildPingEcho(std::span<const uint8_t> pingBody)
{
    if (pingBody.size() < 5)
        return std::nullopt;
    const auto tag = static_cast<uint8_t>(g_frameSeq.load());
    // The echo is itself a stream frame of length 5, made of the ping's terminal bytes, the
    // command Ping and the ping's first data byte. It is tagged with the current sequence value,
    // which is not advanced.
    return std::array<uint8_t, 7>{5, 0, tag, pingBody[1], pingBody[2], Ping, pingBody[4]};
}

std::optional<UartSettings> EncodeUartSettings(int baud, int dataBits, Parity parity, int stopBits)
{
    const auto entry = std::find_if(kBaudTable.begin(), kBaudTable.end(),
                                    [baud](const BaudEntry& e) { return e.baud == baud; });
    if (entry == kBaudTable.end() || dataBits < 5 || dataBits > 8 || (stopBits != 1 && stopBits != 2))
        return std::nullopt;
    // Data bits 5 to 8 fill bits 1 and 2 as 0 to 3, two stop bits set 0x08, even parity 0x20 and
    // odd parity 0x30. For example, 9600 baud, 8 bits, even parity and 1 stop bit give code 47 and
    // format 0x26.
    int format = (dataBits - 5) << 1;
    if (stopBits == 2)
        format |= 0x08;
    if (parity == Parity::Even)
        format |= 0x20;
    else if (parity == Parity::Odd)
        format |= 0x30;
    return UartSettings{entry->code, static_cast<uint8_t>(format)};
}

UartLine DecodeUartSettings(UartSettings settings)
{
    // baud holds the raw code until the table matches it. Traced on {47, 0x36}, the result is 9600
    // baud, 8 data bits, 1 stop bit and odd parity.
    UartLine line{settings.baudCode, false, 5 + ((settings.frameFormat >> 1) & 0x03), std::nullopt,
                  (settings.frameFormat & 0x08) != 0 ? 2 : 1};
    for (const BaudEntry& e : kBaudTable) {
        if (e.code == settings.baudCode) {
            line.baud = e.baud;
            line.baudKnown = true;
            break;
        }
    }
    switch ((settings.frameFormat >> 4) & 0x03) {
    case 0: line.parity = Parity::None; break;
    case 2: line.parity = Parity::Even; break;
    case 3: line.parity = Parity::Odd; break;
    default: break;  // 01 is never written and names no parity
    }
    return line;
}

std::optional<UartSettings> UartSettingsForMeterType(uint8_t type)
{
    switch (type) {
    // Traced through DecodeUartSettings, the pairs here are 9600 8O1, 9600 7E1, 19200 8N1 and 9600
    // 8N1, with the second and fifth alike.
    case kMeterSet4tm03: return UartSettings{47, 0x36};
    case kMeterCe6850: return UartSettings{47, 0x24};
    case kMeterProtonK: return UartSettings{23, 0x06};
    case kMeterMercury: return UartSettings{47, 0x06};
    case kMeterCe6850m: return UartSettings{47, 0x24};
    default: return std::nullopt;
    }
}
