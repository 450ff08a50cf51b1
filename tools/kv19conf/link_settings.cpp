/*
 * Converts between the transit port's two stored bytes and the text the window edits, using one
 * speed-code table in both directions. In the format byte, bits 4-5 hold the parity, bit 3 marks
 * two stop bits and bits 1-2 hold the data bits minus 5. The word TransitWordFromText builds
 * carries that format byte as its high byte and the speed code as its low byte.
 */
#include "tools/kv19conf/link_settings.h"

#include <array>
#include <utility>
#include <vector>

namespace {
constexpr std::array<std::pair<std::uint8_t, const char*>, 8> kSpeeds{{
    {191, "2400"}, {95, "4800"}, {47, "9600"}, {31, "14400"},
    {23, "19200"}, {15, "28800"}, {11, "38400"}, {7, "57600"},
}};
}  // namespace

std::string BaudText(std::uint8_t baudCode) {
    for (const auto& [code, text] : kSpeeds)
        if (code == baudCode) return text;
    return {};
}

std::string TransitTextFromBytes(std::uint8_t baudCode, std::uint8_t frameFormatCode) {
    std::string text = "RS485," + BaudText(baudCode);
    switch ((frameFormatCode >> 4) & 3) {
    case 0: text += ",Disable,"; break;
    case 2: text += ",Even,"; break;
    case 3: text += ",Odd,"; break;
    default: break;  // 01 has no parity field at all
    }
    text += (frameFormatCode & 0x08) ? "2," : "1,";
    // Bits 1-2 add 0 to 3 to '5'; 0x36 has 3 there and gives '8'.
    text += static_cast<char>('5' + ((frameFormatCode >> 1) & 3));
    return text + ",71,0,0,120000";
}

std::optional<std::uint16_t> TransitWordFromText(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Only the first five commas are looked for; what follows the fifth is ignored, and field 0 is
    // not checked.
    for (int i = 0; i < 5; ++i) {
        const auto comma = text.find(',', start);
        if (comma == std::string::npos) return std::nullopt;
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    const std::string& speed = fields[1];
    const std::string& parity = fields[2];
    const std::string& stop = fields[3];
    const std::string& data = fields[4];
    // A speed not found in the table keeps 47, the 9600 code.
    std::uint16_t word = 47;
    for (const auto& [code, t] : kSpeeds)
        if (speed == t) word = code;
    if (parity == "Even") word |= 0x2000;
    else if (parity == "Odd") word |= 0x3000;
    if (stop == "2") word |= 0x0800;
    if (data == "6") word |= 0x0200;
    else if (data == "7") word |= 0x0400;
    else if (data != "5") word |= 0x0600;
    return word;
}
