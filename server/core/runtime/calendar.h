#pragma once

// A broken-down local date and time as the frame builders take it.
struct LocalDateTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// 0 = Sunday, 1 = Monday ... 6 = Saturday (full Gregorian year).
int DayOfWeek(int day, int month, int year);

// Whole-day summer-time test: from the last Sunday of March up to the day
// before the last Sunday of October.
bool IsSummerTime(int day, int month, int year);
