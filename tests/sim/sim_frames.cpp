/*
 * Builds the bytes a simulated terminal sends and turns the bytes the server sends into SimFrame
 * records, plus hex text conversion for tests and logs. Both builders go through PutBody, so
 * stream frames and datagrams share one body: length word, tag, terminal, cmd, data. The datagram
 * builder puts 16 16 in front and an optional FF FF behind. Both parsers always keep the raw bytes
 * and a receive time, fill the header fields as far as the bytes reach, and set wellFormed only
 * when the whole layout checks out.
 */
#include "tests/sim/sim_frames.h"

#include <stdexcept>

namespace {

// Low byte first and only the low 16 bits are kept, so 40000 (0x9C40) is written as 40 9C.
void PutLe16(std::vector<uint8_t>& out, unsigned value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// The caller keeps at + 1 inside bytes; 40 9C reads back as 0x9C40.
uint16_t GetLe16(std::span<const uint8_t> bytes, std::size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

void PutBody(std::vector<uint8_t>& out, uint8_t tag, uint16_t terminal, uint8_t cmd,
             std::span<const uint8_t> data)
{
    // The length counts tag, terminal and cmd (4 bytes) plus data but not itself, so two data
    // bytes give 06 00.
    PutLe16(out, static_cast<unsigned>(data.size() + 4));
    out.push_back(tag);
    PutLe16(out, terminal);
    out.push_back(cmd);
    out.insert(out.end(), data.begin(), data.end());
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<uint8_t> BuildTerminalStreamFrame(uint8_t tag, uint16_t terminal, uint8_t cmd,
                                              std::span<const uint8_t> data)
{
    std::vector<uint8_t> out;
    // Two length bytes plus four header bytes.
    out.reserve(data.size() + 6);
    PutBody(out, tag, terminal, cmd, data);
    return out;
}

std::vector<uint8_t> BuildTerminalDatagram(uint8_t tag, uint16_t terminal, uint8_t cmd,
                                           std::span<const uint8_t> data, bool trailer)
{
    // Room for the two sync bytes, six header bytes and the two trailer bytes.
    std::vector<uint8_t> out{0x16, 0x16};
    out.reserve(data.size() + 10);
    PutBody(out, tag, terminal, cmd, data);
    if (trailer) {
        out.push_back(0xFF);
        out.push_back(0xFF);
    }
    return out;
}

SimFrame ParseServerStreamFrame(std::span<const uint8_t> raw)
{
    SimFrame f;
    f.raw.assign(raw.begin(), raw.end());
    f.at = std::chrono::system_clock::now();
    // Too short for a length word: the record keeps its raw bytes and zero fields and is not well
    // formed.
    if (raw.size() < 2) return f;
    f.length = GetLe16(raw, 0);
    // The length must cover tag, terminal and cmd and match the frame exactly; length 5 needs 7
    // bytes in all, and otherwise only raw and length are filled.
    if (f.length < 4 || raw.size() != std::size_t{f.length} + 2) return f;
    f.tag = raw[2];
    f.terminal = GetLe16(raw, 3);
    f.cmd = raw[5];
    f.data.assign(raw.begin() + 6, raw.end());
    f.wellFormed = true;
    return f;
}

SimFrame ParseServerDatagram(std::span<const uint8_t> raw)
{
    SimFrame f;
    f.raw.assign(raw.begin(), raw.end());
    f.datagram = true;
    f.at = std::chrono::system_clock::now();
    const std::size_t n = raw.size();
    // Server datagram offsets: length at 2, tag at 4, terminal at 5, two reserved bytes at 7 and
    // 8, cmd at 9.
    if (n >= 4) f.length = GetLe16(raw, 2);
    if (n >= 5) f.tag = raw[4];
    if (n >= 7) f.terminal = GetLe16(raw, 5);
    if (n >= 10) f.cmd = raw[9];
    // Data runs from offset 10 to the trailer, as far as the datagram has it.
    if (n > 10) {
        std::size_t end = n;
        // The length counts from offset 4, so data ends at length + 4 and the trailer is left out;
        // length 14 in a 20-byte datagram gives data at 10..17. A short or nonsensical length
        // leaves data running to the end.
        if (f.length >= 6 && std::size_t{f.length} + 4 < end) end = std::size_t{f.length} + 4;
        f.data.assign(raw.begin() + 10, raw.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Twelve bytes is the least a datagram with empty data can have: 2 sync, 2 length, 6 header, 2
    // trailer.
    f.wellFormed = n >= 12 && raw[0] == 0x16 && raw[1] == 0x16 && f.length >= 6 &&
                   n == std::size_t{f.length} + 6 && raw[7] == 0x00 && raw[8] == 0x00 &&
                   raw[n - 2] == 0xFF && raw[n - 1] == 0xFF;
    return f;
}

std::string ToHex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        // Bytes are separated by single spaces, with none at the start or end.
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::vector<uint8_t> ParseHex(std::string_view text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        // Blanks are skipped even between the two digits of a byte, so "0 5" gives 05.
        if (c == ' ' || c == '\t' || c == '\n') continue;
        const int d = HexDigit(c);
        if (d < 0) throw std::invalid_argument("not a hex digit in \"" + std::string(text) + "\"");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    // A leftover high digit means the count was odd.
    if (high >= 0) throw std::invalid_argument("odd hex digit count in \"" + std::string(text) + "\"");
    return out;
}
