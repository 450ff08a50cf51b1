// The spool's line format: one block a line, texts in hex, floats with their exact bits; a line is
// read back only when it is whole for its kind of block.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "server/core/readings/block_layout.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/readings/spool_line.h"

namespace {

// Two lowercase digits per byte, high nibble first; for example, byte 0x41 becomes "41".
std::string Hex(std::string_view bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Only even-length lowercase hex is accepted; uppercase digits or an odd length give nullopt, and
// an empty input gives an empty string.
std::optional<std::string> Unhex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = hex[i + k];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else return std::nullopt;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

}  // namespace

namespace spool {

// The entry is tab-separated: where, why, then the line unchanged. Only `why` is scrubbed of tabs
// and line breaks, so the first two fields stay split.
std::string AsideLine(const std::string& where, std::string why, std::string_view line) {
    // A driver's text may span lines: the entry stays one line.
    for (char& c : why)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::string entry = where + "\t" + why + "\t";
    entry.append(line);
    return entry + "\n";
}

// True for an empty line too.
bool Blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace spool

// The words, separated by spaces, are: the kind's character, the text count, each text in hex, the
// number count, each number in decimal, the value count, and each float as the eight hex digits of
// its bit pattern, so 1.0f becomes 3f800000. An empty text is written as "-" because empty hex
// would leave no word for the decoder to read.
std::string EncodeSpooledBlock(const SpooledBlock& b) {
    std::ostringstream out;
    out << static_cast<char>(b.kind) << ' ' << b.texts.size();
    for (const std::string& t : b.texts) out << ' ' << (t.empty() ? "-" : Hex(t));
    out << ' ' << b.numbers.size();
    for (const int n : b.numbers) out << ' ' << n;
    out << ' ' << b.values.size();
    char bits[16];
    for (const float v : b.values) {
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        std::snprintf(bits, sizeof bits, "%08x", u);
        out << ' ' << bits;
    }
    return out.str();
}

// Each count is checked against its bound (16 texts, 16 numbers, 242 values) before its loop runs.
// Any failure returns nullopt and, when `why` is given, puts the reason there.
std::optional<SpooledBlock> DecodeSpooledBlock(std::string_view line, std::string* why) {
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    std::istringstream in{std::string(line)};
    std::string kindWord;
    std::size_t count = 0;
    SpooledBlock b;
    if (!(in >> kindWord)) return fail("пустая строка");
    // The kind must be a single character that ShapeOfKind accepts.
    if (kindWord.size() != 1 || !ShapeOfKind(kindWord[0])) return fail("неизвестный вид блока");
    b.kind = static_cast<SpooledBlock::Kind>(kindWord[0]);
    if (!(in >> count) || count > 16) return fail("неверное число текстов");
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        if (!(in >> word)) return fail("текст оборван");
        if (word == "-") {
            b.texts.emplace_back();
            continue;
        }
        auto text = Unhex(word);
        if (!text) return fail("неверный текст");
        b.texts.push_back(std::move(*text));
    }
    if (!(in >> count) || count > 16) return fail("неверное число чисел");
    for (std::size_t i = 0; i < count; ++i) {
        int n = 0;
        if (!(in >> n)) return fail("неверное число");
        b.numbers.push_back(n);
    }
    if (!(in >> count) || count > 48 * 5 + 2) return fail("неверное число значений");
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        if (!(in >> word) || word.size() != 8) return fail("неверное значение");
        auto bytes = Unhex(word);
        if (!bytes) return fail("неверное значение");
        std::uint32_t u = 0;
        // Bytes are joined high byte first, matching the %08x order, so "3f800000" gives
        // 0x3f800000 and then 1.0f whatever the host's byte order.
        for (const unsigned char c : *bytes) u = u << 8 | c;
        float v;
        std::memcpy(&v, &u, sizeof v);
        b.values.push_back(v);
    }
    std::string rest;
    // Stream extraction skips trailing blanks, so only a further word rejects the line.
    if (in >> rest) return fail("лишнее в конце строки");
    // Every field can parse and still fail here if the counts do not suit the block's kind.
    if (!FitsItsShape(b)) return fail("состав не соответствует виду блока");
    return b;
}
