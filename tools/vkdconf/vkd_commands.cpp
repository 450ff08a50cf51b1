/*
 * Builds the VKD terminal's command bytes from typed settings and splits its output into lines.
 * Each builder returns a Checked value: either the bytes, or a Refusal holding the message for the
 * user. WriteSequence passes on the first refusal from FieldBytes, TextCommand or
 * InputFilterBlock, so the whole sequence exists before anything is sent.
 */
#include "tools/vkdconf/vkd_commands.h"

#include "platform/text_codec.h"
#include "tools/common/str_to_int.h"

namespace vkd {

namespace {

template <class T>
const Refusal* RefusalOf(const Checked<T>& c) {
    return std::get_if<Refusal>(&c);
}

}  // namespace

Checked<Bytes> TextCommand(std::string_view code, const Bytes& argument, bool passwordPrefix) {
    Bytes out;
    if (passwordPrefix) out.push_back(0xC5);
    out.push_back('$');
    out.insert(out.end(), code.begin(), code.end());
    out.insert(out.end(), argument.begin(), argument.end());
    out.push_back(0);
    // The limit counts the prefix and the final zero: code "8" with a 253-byte argument makes 256
    // bytes and is refused.
    if (out.size() > kMaxCommandBytes)
        return Refusal{"Команда \"$" + std::string(code) + "\" длиннее " + std::to_string(kMaxCommandBytes) +
                       " байт"};
    return out;
}

Checked<Bytes> FieldBytes(std::string_view label, std::string_view utf8Text) {
    const std::string cp = Utf8ToCp1251(utf8Text);
    // The check runs on the converted bytes, the ones the terminal will get.
    for (const unsigned char c : cp)
        if (c == '$' || c < 0x20 || c == 0x7F)
            return Refusal{"Недопустимый символ в поле \"" + std::string(label) + "\""};
    return Bytes(cp.begin(), cp.end());
}

std::array<uint8_t, 2> FilterTimeBytes(long ms) {
    const long t = ms / 10;
    uint8_t low = static_cast<uint8_t>(t % 256);
    // Example: ms 2560 gives t 256, its low byte 0 becomes 1, and the high byte is 0x81. ms 2000
    // gives 200 and 0x80.
    if (low == 0) low = 1;
    return {low, static_cast<uint8_t>(((t / 256) % 256) | 0x80)};
}

Checked<Bytes> InputFilterBlock(const std::array<DigitalInput, 4>& inputs) {
    Bytes block{0xF0, 0xFF};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // With no input inverted the flags are 0xFF; with only input 2 inverted they are 0xFD.
        if (!inputs[i].inverted) block[0] = static_cast<uint8_t>(block[0] | (1u << i));
        const auto parsed = StrToInt(inputs[i].filterMs);
        if (!parsed)
            return Refusal{NotValidIntegerText(QString::fromStdString(inputs[i].filterMs)).toStdString()};
        const long ms = *parsed;
        if (ms < 0 || ms > kMaxFilterMs)
            return Refusal{"DIN №" + std::to_string(i + 1) + ": время фильтра от 0 до " +
                           std::to_string(kMaxFilterMs) + " mc"};
        const auto b = FilterTimeBytes(ms);
        block.insert(block.end(), b.begin(), b.end());
    }
    return block;
}

Checked<std::vector<Bytes>> WriteSequence(const LinkSettings& s) {
    struct Text {
        const char* code;
        const char* label;
        const std::string& value;
        bool password;
    };
    const Text texts[] = {
        {"8", "ARD_IP", s.serverAddress, false}, {"7", "PASSWORD", s.password, true},
        {"2", "ID", s.id, false},                 {"6", "USERNAME", s.user, false},
        {"5", "APN", s.apn, false},               {"9", "PORT_IP", s.serverPort, false},
        {">0", "1", s.phones[0], false},          {">1", "2", s.phones[1], false},
        {">2", "3", s.phones[2], false},          {">3", "4", s.phones[3], false},
    };
    std::vector<Bytes> commands;
    for (const Text& t : texts) {
        auto field = FieldBytes(t.label, t.value);
        if (const Refusal* r = RefusalOf(field)) return *r;
        auto cmd = TextCommand(t.code, std::get<Bytes>(field), t.password);
        if (const Refusal* r = RefusalOf(cmd)) return *r;
        commands.push_back(std::move(std::get<Bytes>(cmd)));
    }
    auto filters = InputFilterBlock(s.inputs);
    if (const Refusal* r = RefusalOf(filters)) return *r;
    // Both are built from fixed blocks of 10 and 3 bytes, giving commands of 13 and 6 bytes, well
    // under kMaxCommandBytes.
    commands.push_back(std::get<Bytes>(TextCommand("@", std::get<Bytes>(filters))));
    commands.push_back(std::get<Bytes>(TextCommand("B", kRadiusBlock)));
    return commands;
}

Checked<Bytes> FreeTextCommand(std::string_view utf8Text) {
    auto field = FieldBytes("Послать", utf8Text);
    if (const Refusal* r = RefusalOf(field)) return *r;
    Bytes arg = std::get<Bytes>(field);
    // CR LF are added after the field check, which would refuse them.
    arg.push_back('\r');
    arg.push_back('\n');
    return TextCommand("E", arg);
}

Bytes QueryCommand(char code) { return Bytes{'$', static_cast<uint8_t>(code), 0}; }

std::vector<std::string> LineSplitter::Feed(const uint8_t* data, std::size_t n) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
        const char b = static_cast<char>(data[i]);
        // The size is checked before the byte is added, so a line grows to 201 characters and the
        // next byte starts a new one. The last line stays in line_ until a "$" or the limit.
        if (b == '$' || line_.size() > 200) {
            if (line_.size() > 1) lines.push_back(line_);
            line_.clear();
        }
        line_ += b == '$' ? ' ' : b;
    }
    return lines;
}

}  // namespace vkd
