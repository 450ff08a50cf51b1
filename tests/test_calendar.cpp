/*
 * Table-driven tests of the calendar functions DayOfWeek and IsSummerTime and of DirectoryExists.
 * Each row carries a label given to SCOPED_TRACE, so a failure names its row while the remaining
 * rows still run. The folder test builds a scratch tree with a Cyrillic-named folder and a plain
 * file, and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/directory_exists.h"
#include "server/core/runtime/calendar.h"

namespace {

struct DateRow {
    const char* name;
    int day;
    int month;
    int year;
};

TEST(Calendar, DayOfWeekTable)
{
    struct Row {
        DateRow date;
        int expected;
    };
    // The rows fix the numbering: Sunday is 0, Monday 1, Saturday 6; 29 February 2000 checks a
    // leap day in a century year.
    const Row rows[] = {
        {{"Monday 1 January 2024", 1, 1, 2024}, 1},
        {{"Sunday 31 March 2024", 31, 3, 2024}, 0},
        {{"Sunday 25 March 2012", 25, 3, 2012}, 0},
        {{"Tuesday 29 February 2000", 29, 2, 2000}, 2},
        {{"Saturday 1 January 2000", 1, 1, 2000}, 6},
        {{"Thursday 31 December 2009", 31, 12, 2009}, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date.name);
        EXPECT_EQ(DayOfWeek(row.date.day, row.date.month, row.date.year), row.expected);
    }
}

TEST(Calendar, IsSummerTimeTable)
{
    struct Row {
        DateRow date;
        bool expected;
    };
    // The rows pin the edges: summer time starts on the last Sunday of March (31 March 2024 true,
    // 30 March false) and ends on the last Sunday of October (27 October 2024 false, 26 October
    // true); year 3 and months 0 and 13 give false.
    const Row rows[] = {
        {{"30 March 2024, before the last Sunday", 30, 3, 2024}, false},
        {{"31 March 2024, the last Sunday", 31, 3, 2024}, true},
        {{"24 March 2012", 24, 3, 2012}, false},
        {{"25 March 2012, the last Sunday", 25, 3, 2012}, true},
        {{"31 March 2012, after the last Sunday", 31, 3, 2012}, true},
        {{"1 March 2024", 1, 3, 2024}, false},
        {{"1 April", 1, 4, 2024}, true},
        {{"30 September", 30, 9, 2024}, true},
        {{"24 October 2024", 24, 10, 2024}, true},
        {{"26 October 2024, before the last Sunday", 26, 10, 2024}, true},
        {{"27 October 2024, the last Sunday", 27, 10, 2024}, false},
        {{"31 October 2024", 31, 10, 2024}, false},
        {{"27 October 2012, before the last Sunday", 27, 10, 2012}, true},
        {{"28 October 2012, the last Sunday", 28, 10, 2012}, false},
        {{"1 February 3", 1, 2, 3}, false},
        {{"15 November", 15, 11, 2024}, false},
        {{"month 0", 15, 0, 2024}, false},
        {{"month 13", 15, 13, 2024}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.date.name);
        EXPECT_EQ(IsSummerTime(row.date.day, row.date.month, row.date.year), row.expected);
    }
}

class CalendarFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-calXXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer; a failed
        // ASSERT here stops the test before it runs.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directory(root_ / "Папка");
        std::ofstream(root_ / "file.txt") << "x";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path root_;
};

TEST_F(CalendarFolder, DirectoryExistsTable)
{
    const std::string dir = (root_ / "Папка").string();
    const std::string file = (root_ / "file.txt").string();
    struct Row {
        const char* name;
        std::string path;
        bool expected;
    };
    // A trailing slash or backslash still finds a folder but never turns a file into one; the root
    // counts as a folder, and an empty path as none.
    const Row rows[] = {
        {"folder", dir, true},
        {"folder with a slash", dir + "/", true},
        {"folder with a backslash", dir + "\\", true},
        {"root", "/", true},
        {"file", file, false},
        {"file with a slash", file + "/", false},
        {"file with a backslash", file + "\\", false},
        {"missing", (root_ / "missing").string(), false},
        {"missing with a backslash", (root_ / "missing").string() + "\\", false},
        {"empty", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DirectoryExists(row.path), row.expected);
    }
}

} // namespace
