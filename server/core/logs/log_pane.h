#pragma once
// The text of the log pane, CR LF lines in UTF-8. Past 100000 characters each addition drops
// the oldest line, so the pane's cost per tick stays bounded.
#include <cstddef>
#include <string>

constexpr std::size_t kMaxPaneChars = 100000;

class LogPane {
public:
    // Appends the message; returns what was removed from the start (empty when nothing was).
    std::string Append(const std::string& message);
    void Clear();
    const std::string& Text() const { return text_; }
    std::size_t Chars() const { return chars_; }

private:
    std::string text_;
    std::size_t chars_ = 0;
};
