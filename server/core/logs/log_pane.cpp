#include "server/core/logs/log_pane.h"

#include "platform/text_codec.h"

std::string LogPane::Append(const std::string& message) {
    text_ += message;
    chars_ += Utf8Length(message);
    if (chars_ <= kMaxPaneChars) return {};
    const std::size_t end = text_.find("\r\n");
    if (end == std::string::npos) return {};
    std::string removed = text_.substr(0, end + 2);
    text_.erase(0, end + 2);
    chars_ -= Utf8Length(removed);
    return removed;
}

void LogPane::Clear() {
    text_.clear();
    chars_ = 0;
}
