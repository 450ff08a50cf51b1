#include "server/core/runtime/calendar.h"

#include <sys/stat.h>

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

namespace {

bool IsDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool DirectoryExists(const std::string& path)
{
    if (path.empty())
        return false;
    if (IsDirectory(path))
        return true;
    // Paths written for Windows end in a backslash, which Linux takes as part
    // of the name; drop trailing separators and ask again.
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.pop_back();
    return trimmed.size() != path.size() && IsDirectory(trimmed);
}
