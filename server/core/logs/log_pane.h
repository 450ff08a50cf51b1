#pragma once
// The text of the log pane, CR LF lines in UTF-8. Past 100000 characters each addition drops
// the oldest line, and as many more as keep it within one message of the cap, so the pane's
// cost per tick and its memory stay bounded.
#include <cstddef>
#include <string>

#include "server/core/logs/screen_log.h"

constexpr std::size_t kMaxPaneChars = 100000;
// The most the pane may hold beyond its cap: one whole message.
constexpr std::size_t kMaxPaneOverrun = kMaxScreenMessageChars;

class LogPane {
public:
    // Appends the message; returns the lines removed from the start (empty when none was).
    std::string Append(const std::string& message);
    void Clear();
    const std::string& Text() const { return text_; }
    std::size_t Chars() const { return chars_; }

private:
    std::string text_;
    std::size_t chars_ = 0;
};
