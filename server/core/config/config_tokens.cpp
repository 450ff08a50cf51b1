/*
 * Splits configuration text into whitespace-separated tokens over a string_view, with a position
 * that every read advances. SkipTo, Expect and ReadMarkedName are built on Next, and ReadInt
 * parses a signed number in place. The class holds only a view and an index, so a copy saves the
 * position for look-ahead or backtracking, and the text must outlive it. LeadingNumber reuses the
 * same number parser on a whole text.
 */
#include "server/core/config/config_tokens.h"

#include <climits>

#include "platform/text_codec.h"

namespace {

// Only ASCII whitespace is matched, so the bytes of multi-byte UTF-8 letters never split a token.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses [+-]digits at text[pos]; returns the characters used, 0 when there is no number.
std::size_t ParseInt(std::string_view text, std::size_t pos, int& value) {
    std::size_t i = pos;
    bool negative = false;
    // A sign on its own, as in "-x", is no number: 0 is returned and nothing is used.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !IsDigit(text[i])) return 0;
    long long v = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        // Digits past INT_MAX+1 stop adding to v but are still used. For example, "99999999999"
        // saturates to INT_MAX and uses all 11 characters.
        if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    // Clamping keeps "-2147483648" exact, while "-3000000000" becomes INT_MIN.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    return i - pos;
}

}  // namespace

void ConfigTokens::SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

bool ConfigTokens::AtEnd() {
    SkipSpace();
    return pos_ >= text_.size();
}

// No value is returned only when nothing but whitespace remains; lastCut_ records whether this
// token lost characters.
std::optional<std::string> ConfigTokens::Next() {
    SkipSpace();
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !IsSpace(text_[pos_])) ++pos_;
    std::string token(text_.substr(start, pos_ - start));
    const std::size_t whole = token.size();
    Utf8Truncate(token, kMaxTokenChars);
    lastCut_ = token.size() != whole;
    return token;
}

// Leading whitespace is consumed even when no number follows it.
bool ConfigTokens::ReadInt(int& value) {
    SkipSpace();
    const std::size_t used = ParseInt(text_, pos_, value);
    pos_ += used;
    return used > 0;
}

// Every token up to and including key is consumed; when key is not found, the position ends up at
// the end of the text.
bool ConfigTokens::SkipTo(std::string_view key) {
    while (auto token = Next())
        if (*token == key) return true;
    return false;
}

bool ConfigTokens::Expect(std::string_view keyword) {
    auto token = Next();
    return token && *token == keyword;
}

// "# #" gives an empty name, not a missing one.
std::optional<std::string> ConfigTokens::ReadMarkedName(bool blankBeforeEach) {
    if (!Expect("#")) return std::nullopt;
    std::string name;
    while (auto word = Next()) {
        if (*word == "#") break;
        if (blankBeforeEach || !name.empty()) name += ' ';
        name += *word;
    }
    return name;
}

// Text after the number is ignored, so "12abc" gives 12. Leading whitespace is not skipped, so "
// 12" gives 0.
int LeadingNumber(std::string_view text) {
    int value = 0;
    ParseInt(text, 0, value);
    return value;
}
