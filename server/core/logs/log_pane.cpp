#include "server/core/logs/log_pane.h"

#include "platform/text_codec.h"

namespace {

// The oldest line with its "\r\n", taken off the text; empty when the text has no line end.
std::string TakeOldestLine(std::string& text) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string::npos) return {};
    std::string line = text.substr(0, end + 2);
    text.erase(0, end + 2);
    return line;
}

}  // namespace

std::string LogPane::Append(const std::string& message) {
    text_ += message;
    chars_ += Utf8Length(message);
    if (chars_ <= kMaxPaneChars) return {};
    // One line per addition; more only when the pane would otherwise outgrow its cap by more than
    // a message, as long messages after short lines would make it do without end.
    std::string removed;
    do {
        const std::string line = TakeOldestLine(text_);
        if (line.empty()) break;
        chars_ -= Utf8Length(line);
        removed += line;
    } while (chars_ > kMaxPaneChars + kMaxPaneOverrun);
    return removed;
}

void LogPane::Clear() {
    text_.clear();
    chars_ = 0;
}
