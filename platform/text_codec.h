#pragma once
// Texts on disk are Windows-1251; inside the programs they are UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

std::string Cp1251ToUtf8(std::string_view cp1251);
// Characters that Windows-1251 cannot hold become '?'.
std::string Utf8ToCp1251(std::string_view utf8);
bool IsValidUtf8(std::string_view text);

// Character counts and cuts of UTF-8 text; bounds in the configuration count characters, not bytes.
std::size_t Utf8Length(std::string_view utf8);
void Utf8Truncate(std::string& utf8, std::size_t maxChars);
