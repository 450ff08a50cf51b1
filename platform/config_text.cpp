#include "platform/config_text.h"

#include "platform/text_codec.h"
#include "platform/whole_files.h"

std::string ConfigBytesToUtf8(std::string bytes) {
    if (IsValidUtf8(bytes)) {
        // Some editors put a byte-order mark in front; it would stick to the first token.
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
        return bytes;
    }
    return Cp1251ToUtf8(bytes);
}

std::optional<std::string> ReadConfigText(const std::string& path) {
    WholeRead r = ReadRegularWhole(path);
    if (r.error != 0) return std::nullopt;
    return ConfigBytesToUtf8(std::move(r.bytes));
}
