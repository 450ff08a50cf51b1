/*
 * Collects bytes until CR LF, '$' or more than 120 bytes, then returns the line as UTF-8, with '$'
 * dropped and CR LF kept.
 */
#include "tools/kv19conf/monitor.h"

#include "platform/text_codec.h"

std::optional<std::string> MonitorCollector::Take(std::uint8_t c) {
    line_.push_back(static_cast<char>(c));
    std::optional<std::string> done;
    if ((c == 0x0A && last_ == 0x0D) || c == '$' || line_.size() > kMaxLine) {
        if (line_.back() == '$') line_.pop_back();
        done = Cp1251ToUtf8(line_);
        line_.clear();
    }
    last_ = c;
    return done;
}
