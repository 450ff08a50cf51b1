#pragma once
// The terminal's link settings in its parameter memory, and the transit port text
// "RS485,speed,parity,stop,data,71,0,0,120000" that stands for the transit port word.
#include <cstdint>
#include <optional>
#include <string>

namespace ParameterMemoryMap {
inline constexpr std::uint16_t Phone1 = 128;
inline constexpr std::uint16_t Phone2 = 256;
inline constexpr std::uint16_t Phone3 = 384;
inline constexpr std::uint16_t Phone4 = 512;
inline constexpr std::uint16_t Apn = 640;
inline constexpr std::uint16_t User = 768;
inline constexpr std::uint16_t Password = 896;
inline constexpr std::uint16_t ServerAddress = 1024;
inline constexpr std::uint16_t ServerPort = 1152;
inline constexpr std::uint16_t TransitBaud = 1306;
inline constexpr std::uint16_t TransitFormat = 1307;
inline constexpr std::uint16_t TerminalNumber = 1408;
// Text slots lie this far apart; a longer text runs into the next one.
inline constexpr int kSlotSize = 128;
// What a read takes of a text slot.
inline constexpr int kReadTextSize = 32;
}  // namespace ParameterMemoryMap

inline constexpr const char* kDefaultTransitText = "RS485,9600,Odd,1,8,71,0,0,120000";

// The speed text of a BaudCode; empty for a code not in the table.
std::string BaudText(std::uint8_t baudCode);
// The text the two transit bytes read back as.
std::string TransitTextFromBytes(std::uint8_t baudCode, std::uint8_t frameFormatCode);
// The transit port word of a text; no value when a comma up to the one after the data bits is missing.
std::optional<std::uint16_t> TransitWordFromText(const std::string& text);
