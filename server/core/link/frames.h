#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/core/runtime/calendar.h"

// Command codes of the terminal link; a terminal answers a request with the
// next code up.
enum TerminalCmd : uint8_t {
    Transparent = 0x00,
    Ping = 0x01,
    Inputs = 0x03,
    GetRs485 = 0x05,
    Rs485Report = 0x06,
    SetRs485 = 0x07,
    OldProfileRequest = 0x08,
    OldProfileAnswer = 0x09,
    MonthEnergy = 0x0B,
    MeterClockRequest = 0x0C,
    MeterClockResult = 0x0D,
    OldYesterdayRequest = 0x0E,
    OldYesterdayAnswer = 0x0F,
    OldTodayRequest = 0x10,
    OldTodayAnswer = 0x11,
    TransparentRs232 = 0x12,
    ProfileRequest = 0x13,
    ProfileAnswer = 0x14,
    EnergyRequest = 0x15,
    EnergyAnswer = 0x16,
    InstantRequest = 0x18,
    InstantAnswer = 0x19,
    ChannelReport = 0x1A,
    SetTerminalClock = 0x1B,
};

// Meter family as the terminal table, the frames and the terminals number it.
enum MeterTypeCode : uint8_t {
    kMeterSet4tm03 = 0,  // СЭТ-4ТМ.03
    kMeterCe6850 = 1,    // ЦЭ6850
    kMeterProtonK = 2,   // ПРОТОН-К
    kMeterPulse = 3,     // pulse counter
    kMeterMercury = 4,   // МЕРКУРИЙ
    kMeterCe6850m = 5,   // ЦЭ6850М
};

// Line setting of a terminal's RS485 port: baud code and frame format code.
struct UartSettings {
    uint8_t baudCode;
    uint8_t frameFormat;
    friend bool operator==(const UartSettings&, const UartSettings&) = default;
};

enum class Parity { None, Even, Odd };

// Decoded UartSettings; baud holds the raw code when baudKnown is false, and
// parity is empty for the never-written parity bits 01.
struct UartLine {
    int baud;
    bool baudKnown;
    int dataBits;
    std::optional<Parity> parity;
    int stopBits;
};

// Most data bytes one frame carries out.
inline constexpr std::size_t kMaxFrameData = 1256;

// Running tag of transparent-data frames and of the ping echo: 1..119, then 0.
extern std::atomic<int> g_frameSeq;

// Takes the current tag and advances the counter.
uint8_t NextFrameSeq();

// Puts the module back in its start state.
void ResetFrames();

constexpr uint8_t ToBcd(int value)
{
    return static_cast<uint8_t>((value / 10) * 16 + value % 10);
}

// A received stream frame's length field must lie within 4..1255.
constexpr bool IsValidFrameLength(unsigned length)
{
    return length >= 4 && length <= 1255;
}

// Stream form: length (data + 4), tag, terminal, cmd, data. Data beyond
// kMaxFrameData bytes is not written.
std::vector<uint8_t> EncodeStreamFrame(uint8_t tag, uint16_t terminal, uint8_t cmd,
                                       std::span<const uint8_t> data);

// Datagram form of a stream frame: 16 16, length + 2, tag, terminal, 00 00,
// cmd, data, FF FF. Empty when the input is not a whole header.
std::vector<uint8_t> EncodeDatagramFrame(std::span<const uint8_t> streamFrame);

struct FrameFields {
    uint8_t tag;
    uint16_t terminal;
    uint8_t cmd;
    std::span<const uint8_t> data;  // a view into the caller's body
};

// body is what followed the length field; only its first `length` bytes are read.
std::optional<FrameFields> DecodeStreamFrame(uint16_t length, std::span<const uint8_t> body);

struct DatagramFrame {
    uint16_t length;                // as in the stream form
    std::span<const uint8_t> body;  // every byte from offset 4 on
};

// A terminal's datagram: 16 16, length, then a stream frame body.
std::optional<DatagramFrame> DecodeDatagramFrame(std::span<const uint8_t> datagram);

// Data of 0x13, 0x15 and 0x18; the identifier is UTF-8 and goes out in Windows-1251.
std::array<uint8_t, 29> BuildMeterRequest(uint8_t cmd, uint8_t meterType, std::string_view identifier,
                                          int day, int month, int year);

// The flag a request carries for its date: 1 in winter time, 0 in summer time.
inline uint8_t WinterFlag(int day, int month, int year)
{
    return IsSummerTime(day, month, year) ? 0 : 1;
}

// Data of 0x08, 0x0E and 0x10.
std::array<uint8_t, 7> BuildOldMeterRequest(uint8_t cmd, uint8_t meterNumber, int day, int month,
                                            int year, uint8_t winterFlag);

// Data of 0x0C.
std::array<uint8_t, 5> BuildMeterClockCorrection(uint8_t meterNumber, const LocalDateTime& now);

// Data of 0x1B.
std::array<uint8_t, 8> BuildTerminalClock(uint8_t firstByte, const LocalDateTime& now);

// The whole 7-byte echo of a ping body (tag, terminal, cmd, data byte), tagged
// with the current g_frameSeq, which it leaves as it is.
std::optional<std::array<uint8_t, 7>> BuildPingEcho(std::span<const uint8_t> pingBody);

std::optional<UartSettings> EncodeUartSettings(int baud, int dataBits, Parity parity, int stopBits);
UartLine DecodeUartSettings(UartSettings settings);
std::optional<UartSettings> UartSettingsForMeterType(uint8_t type);
