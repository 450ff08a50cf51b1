#include "server/core/runtime/calendar.h"

int DayOfWeek(int day, int month, int year)
{
    const int a = (14 - month) / 12;
    const int y = year - a;
    const int m = month + 12 * a - 2;
    return (day + y + y / 4 - y / 100 + y / 400 + (31 * m) / 12) % 7;
}

bool IsSummerTime(int day, int month, int year)
{
    if (month >= 4 && month <= 9)
        return true;
    if (month == 3) {
        if (day < 25)
            return false;
        // Summer once no Sunday of March is left after this day.
        const int w = DayOfWeek(day, 3, year);
        return w == 0 || day + 7 - w > 31;
    }
    if (month == 10) {
        if (day < 25)
            return true;
        // Summer only while the last Sunday of October is still ahead.
        const int w = DayOfWeek(day, 10, year);
        return w != 0 && day + 7 - w <= 31;
    }
    return false;
}
