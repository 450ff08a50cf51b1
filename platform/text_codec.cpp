/*
 * Converts text between Windows-1251 and UTF-8 through a table of the code page's upper half,
 * built once from iconv, and a reverse map built from that table. Bytes below 0x80 pass through
 * unchanged both ways. DecodeUtf8 is strict and shared by the converter and the validator, while
 * counting and cutting go by lead bytes, so a cut never splits a character.
 */
#include "platform/text_codec.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace {

// The upper half of Windows-1251 as code points, read once from iconv. The one byte the code page
// leaves undefined (0x98) maps to U+0098, so that every byte survives a trip through UTF-8: meter
// identifiers are compared byte for byte.
const std::array<char32_t, 128>& UpperHalf() {
    // Built once on first use; an entry iconv cannot fill keeps the byte's own value as its code
    // point, and without iconv every entry does.
    static const std::array<char32_t, 128> table = [] {
        std::array<char32_t, 128> t{};
        iconv_t cd = iconv_open("UTF-32LE", "CP1251");
        for (int i = 0; i < 128; ++i) {
            t[i] = static_cast<char32_t>(0x80 + i);
            if (cd == reinterpret_cast<iconv_t>(-1)) continue;
            char in = static_cast<char>(0x80 + i);
            unsigned char out[8] = {};
            char* src = &in;
            char* dst = reinterpret_cast<char*>(out);
            std::size_t srcLeft = 1, dstLeft = sizeof out;
            // Resets the converter's state so that one byte's failure does not carry into the
            // next; four bytes written out of eight means exactly one UTF-32 code point.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1) && dstLeft == 4)
                t[i] = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
        }
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        return t;
    }();
    return table;
}

const std::unordered_map<char32_t, char>& ReverseUpperHalf() {
    static const std::unordered_map<char32_t, char> map = [] {
        std::unordered_map<char32_t, char> m;
        // Where two bytes give the same code point, emplace keeps the first.
        for (int i = 0; i < 128; ++i) m.emplace(UpperHalf()[i], static_cast<char>(0x80 + i));
        return m;
    }();
    return map;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view cp1251) {
    std::string out;
    out.reserve(cp1251.size() * 2);
    for (const char c : cp1251) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            AppendUtf8(out, UpperHalf()[b - 0x80]);
    }
    return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        const std::size_t n = DecodeUtf8(utf8, i, cp);
        if (n == 0) {
            // A malformed or cut sequence: one '?' for the bytes its lead promised.
            const unsigned char lead = static_cast<unsigned char>(utf8[i]);
            // A lone continuation byte skips 1. Leads that DecodeUtf8 refuses outright (C0, C1, F5
            // and above) still skip 2 or 4. The min keeps i inside the text, so the bytes E2 82 at
            // the very end give one '?'.
            const std::size_t skip = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            out.push_back('?');
            i += std::min(skip, utf8.size() - i);
            continue;
        }
        i += n;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        const auto& reverse = ReverseUpperHalf();
        const auto it = reverse.find(cp);
        out.push_back(it == reverse.end() ? '?' : it->second);
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t n = DecodeUtf8(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Example: U+0416 gives 0xC0|0x10 = 0xD0, then 0x80|0x16 = 0x96.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF are refused:
    // E0 80 80 decodes to 0, below 0x800.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

std::size_t Utf8Length(std::string_view utf8) {
    std::size_t n = 0;
    // Each byte that is not a continuation (10xxxxxx) starts a character; the text is not checked,
    // so stray bytes count as well.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void Utf8Truncate(std::string& utf8, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Cuts at the lead of character maxChars+1, so no sequence is split: "aЖb" (61 D0 96 62)
        // with maxChars 2 becomes its first 3 bytes. A text with no more characters than that is
        // left alone.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) {
                utf8.resize(i);
                return;
            }
            ++chars;
        }
    }
}
