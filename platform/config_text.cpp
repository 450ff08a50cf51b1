#include "platform/config_text.h"

#include <fstream>
#include <iterator>

#include "platform/text_codec.h"

std::string ConfigBytesToUtf8(std::string bytes) {
    if (IsValidUtf8(bytes)) {
        // Some editors put a byte-order mark in front; it would stick to the first token.
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
        return bytes;
    }
    return Cp1251ToUtf8(bytes);
}

std::optional<std::string> ReadConfigText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return ConfigBytesToUtf8(std::move(bytes));
}
