#pragma once
// The dates an answer is filed under. A date no calendar has (a BCD digit above 9, month 0 or above
// 12, day 0 or above 31, hour above 23) is garbage from the terminal: readings must not be stored
// under it, nor a file named after it.
#include <cstdint>

// Two decimal digits, the high nibble the tens; the digits are not checked (0xFF gives 165).
constexpr int DecodeBcd(uint8_t b) { return 10 * (b >> 4) + (b & 0x0F); }

// Both nibbles are decimal digits.
constexpr bool IsBcdByte(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

// Day 1 to 31 of month 1 to 12; every year is possible.
constexpr bool IsPossibleDate(int day, int month) { return day >= 1 && day <= 31 && month >= 1 && month <= 12; }

constexpr bool IsPossibleBcdDay(uint8_t day) { return IsBcdByte(day) && DecodeBcd(day) >= 1 && DecodeBcd(day) <= 31; }

constexpr bool IsPossibleBcdDate(uint8_t day, uint8_t month, uint8_t year) {
    return IsPossibleBcdDay(day) && IsBcdByte(month) && IsBcdByte(year) && IsPossibleDate(DecodeBcd(day), DecodeBcd(month));
}

constexpr bool IsPossibleBcdHour(uint8_t hour) { return IsBcdByte(hour) && DecodeBcd(hour) <= 23; }
