#pragma once
// The dates an answer is filed under, as the calendar has them: a day that exists in its month (29
// February only in leap years; the year is 2000 plus the answer's two digits), an hour 0 to 23, BCD
// digits 0 to 9. Anything else is garbage from the terminal: readings must not be stored under it,
// nor a file named after it.
#include <cstdint>

// Two decimal digits, the high nibble the tens; the digits are not checked (0xFF gives 165).
constexpr int DecodeBcd(uint8_t b) { return 10 * (b >> 4) + (b & 0x0F); }

// Both nibbles are decimal digits.
constexpr bool IsBcdByte(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

constexpr bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days of month 1 to 12 of a full year; 0 for any other month.
constexpr int DaysInMonth(int month, int year) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A day the calendar has; `year2` is the year less 2000.
constexpr bool IsPossibleDate(int day, int month, int year2) {
    return year2 >= 0 && day >= 1 && day <= DaysInMonth(month, 2000 + year2);
}

constexpr bool IsPossibleBcdDate(uint8_t day, uint8_t month, uint8_t year) {
    return IsBcdByte(day) && IsBcdByte(month) && IsBcdByte(year) &&
           IsPossibleDate(DecodeBcd(day), DecodeBcd(month), DecodeBcd(year));
}

constexpr bool IsPossibleBcdHour(uint8_t hour) { return IsBcdByte(hour) && DecodeBcd(hour) <= 23; }
