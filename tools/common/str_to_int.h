#pragma once
// The window framework's text-to-number conversion and its error text.
#include <QString>

#include <optional>
#include <string_view>

// Decimal with optional leading blanks and sign, or hexadecimal after "$" or "0x"; the whole
// value must fit a signed 32-bit number.
std::optional<int> StrToInt(std::string_view text);
std::optional<int> StrToInt(const QString& text);

// "'%s' is not a valid integer value"
QString NotValidIntegerText(const QString& text);
