#pragma once
// The VKD terminal's text commands: "$", a code, the argument bytes and a zero byte. No checksum and no
// answer to wait for, so everything is checked before the first byte goes out: a terminal must never be
// left half configured.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vkd {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kMaxCommandBytes = 255;  // the terminal counts a command's bytes in one byte

// A refused input: what to tell the user; nothing has been sent.
struct Refusal {
    std::string message;
};

template <class T>
using Checked = std::variant<T, Refusal>;

// "$" + code + argument + 0; the password command has one 0xC5 in front.
Checked<Bytes> TextCommand(std::string_view code, const Bytes& argument, bool passwordPrefix = false);

// A typed field as the terminal receives it (Windows-1251), refused when it holds "$" or a control
// character, which would end the command early or start another one. `label` names the field.
Checked<Bytes> FieldBytes(std::string_view label, std::string_view utf8Text);

// Filter time in ms to its two bytes: t = ms / 10; low byte t mod 256 (1 for 0), high byte t / 256 with
// bit 7 set, so no byte of the block is zero. Times the two bytes cannot hold are refused, not wrapped.
constexpr long kMaxFilterMs = 128L * 256 * 10 - 1;
std::array<uint8_t, 2> FilterTimeBytes(long ms);

struct DigitalInput {
    std::string filterMs;  // the field's text
    bool inverted = false; // "INV" ticked
};

// The ten bytes of "$@": flags (0xF0 plus bit i when input i is not inverted), 0xFF, four filter times.
Checked<Bytes> InputFilterBlock(const std::array<DigitalInput, 4>& inputs);

// The radius is not on the form: never ticked, 300 m.
inline const Bytes kRadiusBlock{0xFF, 0x2D, 0x81};

struct LinkSettings {
    std::string id = "696";
    std::string apn = "internet";
    std::string user = "zqj";
    std::string password = "zqj";
    std::string serverAddress = "127.0.0.1";
    std::string serverPort = "65500";
    std::array<std::string, 4> phones{};
    std::array<DigitalInput, 4> inputs{{{"2000", false}, {"2000", false}, {"2000", false}, {"2000", false}}};
};

// The twelve commands of "Записать в терминал" in their order ($8, C5 $7, $2, $6, $5, $9, $>0..3, $@, $B),
// or the first refusal found.
Checked<std::vector<Bytes>> WriteSequence(const LinkSettings& s);

// "$E" + text + CR LF + 0, the free text command of "Послать".
Checked<Bytes> FreeTextCommand(std::string_view utf8Text);

// "$" + code + 0 of the menu commands.
Bytes QueryCommand(char code);

// The terminal's text output, broken into lines at each "$" (shown as a blank) or after 201 characters.
// A line is handed out only when the next one starts; a line of one character is dropped.
class LineSplitter {
public:
    std::vector<std::string> Feed(const uint8_t* data, std::size_t n);  // lines as received bytes

private:
    std::string line_;
};

}  // namespace vkd
