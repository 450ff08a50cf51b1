#pragma once
// The token grammar shared by the server's configuration files: whitespace-separated tokens,
// numbers read like scanf's %d, names between "#" marks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

constexpr std::size_t kMaxTokenChars = 255;

class ConfigTokens {
public:
    explicit ConfigTokens(std::string_view utf8) : text_(utf8) {}

    // The next token, cut to kMaxTokenChars characters; no value at the end of the text.
    std::optional<std::string> Next();
    // Whether the token Next gave last was longer than kMaxTokenChars and was cut.
    bool LastTokenCut() const { return lastCut_; }
    // A decimal integer with an optional sign at the current point. When the text there does not
    // begin with one, nothing is consumed and value keeps what it held.
    bool ReadInt(int& value);
    // Drops tokens up to and including key; false when the text ends first.
    bool SkipTo(std::string_view key);
    // The next token is compared with keyword and consumed either way.
    bool Expect(std::string_view keyword);
    bool AtEnd();

    // A name between "#" marks whose opening mark is the next token. When that token is not "#"
    // it is dropped and no value is returned. Words are joined by single blanks; with
    // blankBeforeEach every word gets its blank, so the name begins with one. The name ends at
    // the closing "#" or at the end of the text.
    std::optional<std::string> ReadMarkedName(bool blankBeforeEach);

private:
    void SkipSpace();

    std::string_view text_;
    std::size_t pos_ = 0;
    bool lastCut_ = false;
};

// The decimal number at the start of a text (atoi), 0 when it does not begin with one.
int LeadingNumber(std::string_view text);
