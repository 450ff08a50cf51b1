#pragma once
// Texts on disk are Windows-1251; inside the programs they are UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

std::string Cp1251ToUtf8(std::string_view cp1251);
// Characters that Windows-1251 cannot hold become '?'.
std::string Utf8ToCp1251(std::string_view utf8);
bool IsValidUtf8(std::string_view text);

// The well-formed UTF-8 sequence at byte `i`: its length, with its code point in `codePoint`; 0 when
// the sequence is malformed, overlong, a surrogate or cut short.
std::size_t DecodeUtf8(std::string_view utf8, std::size_t i, char32_t& codePoint);
// Appends the UTF-8 form of a code point up to U+10FFFF.
void AppendUtf8(std::string& out, char32_t codePoint);

// Character counts and cuts of UTF-8 text; bounds in the configuration count characters, not bytes.
std::size_t Utf8Length(std::string_view utf8);
void Utf8Truncate(std::string& utf8, std::size_t maxChars);
