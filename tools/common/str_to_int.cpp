/*
 * Parses decimal or hexadecimal text into an int. Digits are added up in 64 bits, and hexadecimal
 * values are then folded into the signed 32-bit range.
 */
#include "tools/common/str_to_int.h"

#include <cstdint>

std::optional<int> StrToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // The sign comes before any "$" or "0x", so "-$10" gives -16.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Empty or blank text, or a sign or prefix with no digits after it, gives no value.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Any other character fails the whole text, trailing blanks included.
        if (d < 0) return std::nullopt;
        value = value * base + d;
        // The cap keeps the 64-bit sum from overflowing; 2^32 itself passes here and is rejected
        // below.
        if (value > (std::int64_t{1} << 32)) return std::nullopt;
    }
    if (negative) value = -value;
    // Unsigned hexadecimal up to 0xFFFFFFFF is read as two's complement, so "$FFFFFFFF" gives -1
    // and "$80000000" gives INT32_MIN.
    if (base == 16 && !negative && value <= 0xFFFFFFFF) value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// The QString goes through UTF-8, so any non-ASCII character fails as a non-digit.
std::optional<int> StrToInt(const QString& text) { return StrToInt(std::string_view(text.toStdString())); }

QString NotValidIntegerText(const QString& text) {
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}
