#pragma once
// The bytes a simulated terminal writes and reads, built and parsed by hand so
// that a fault in the server's own frame codec shows up against them.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One frame as the simulator received it.
struct SimFrame {
    std::vector<uint8_t> raw;   // exactly as read: the whole stream frame, or the whole datagram
    bool datagram = false;      // arrived over UDP
    bool wellFormed = false;    // header complete and consistent with its length (see the parsers)
    uint16_t length = 0;        // the length field as received
    uint8_t tag = 0;
    uint16_t terminal = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
    std::chrono::system_clock::time_point at;
};

// Terminal's stream frame: length (data + 4) LE16, tag, terminal LE16, cmd, data.
std::vector<uint8_t> BuildTerminalStreamFrame(uint8_t tag, uint16_t terminal, uint8_t cmd,
                                              std::span<const uint8_t> data);

// Terminal's datagram: 16 16, length (data + 4) LE16, tag, terminal LE16, cmd,
// data, and FF FF behind when trailer is set (the server does not read it).
std::vector<uint8_t> BuildTerminalDatagram(uint8_t tag, uint16_t terminal, uint8_t cmd,
                                           std::span<const uint8_t> data, bool trailer);

// A stream frame the server sent: its two length bytes and the body read after
// them. Well formed when the length is at least 4 (tag, terminal, cmd present).
SimFrame ParseServerStreamFrame(std::span<const uint8_t> raw);

// A datagram the server sent: 16 16, length (data + 6), tag, terminal, 00 00,
// cmd, data, FF FF. Well formed only when every one of those holds and the
// datagram is exactly length + 6 bytes; the fields are filled as far as present.
SimFrame ParseServerDatagram(std::span<const uint8_t> raw);

// "05 00 1B" for log lines and test messages.
std::string ToHex(std::span<const uint8_t> bytes);

// Bytes of a hex text such as "05 00 07 05 00 01 00"; blanks are skipped.
// Throws std::invalid_argument on anything else or an odd digit count.
std::vector<uint8_t> ParseHex(std::string_view text);
