#pragma once
// The spool's lines beyond a block's own (EncodeSpooledBlock, DecodeSpooledBlock): the .bad file's
// entries and the lines that hold nothing.
#include <string>
#include <string_view>

namespace spool {

// An entry of the .bad file: where the line stood, why it was set aside, and the line itself.
std::string AsideLine(const std::string& where, std::string why, std::string_view line);

// A line of nothing but blanks, which holds no block.
bool Blank(std::string_view line);

}  // namespace spool
