// The statement files byte for byte, written under a Russian locale whose decimal separator is a comma.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text_codec.h"
#include "platform/whole_files.h"
#include "reset_server.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/reports/statement_files.h"
#include "test_support.h"

namespace {

std::string Expected(const std::string& name) { return ReadFileBytes(std::string(EXPECTED_DIR) + "/" + name); }

// Meter 23 creates the day's file: A+ 0.5 + i/4, A- -1.5 at half hour 3, R+ 100.125 + i, R- i/16.
DayProfile ProfileA() {
    DayProfile p;
    for (int i = 0; i < 48; ++i) {
        const float f = static_cast<float>(i);
        p.records[i] = {0.5f + 0.25f * f, i == 3 ? -1.5f : 0.0f, 100.125f + f, 0.0625f * f, 1.0f};
    }
    return p;
}

// Meter 24: A+ 2 + i with -1.5 at 5 and not-a-number at 6, A- all -0.25, R+ 0.1 i, R- 1000.7.
DayProfile ProfileB() {
    DayProfile p;
    for (int i = 0; i < 48; ++i) {
        float ap = 2.0f + static_cast<float>(i);
        if (i == 5) ap = -1.5f;
        if (i == 6) ap = std::numeric_limits<float>::quiet_NaN();
        p.records[i] = {ap, -0.25f, static_cast<float>(0.1 * i), static_cast<float>(1000.7), 1.0f};
    }
    return p;
}

class StatementFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerModules();
        ParseTerminalTable(
            "h h terminal 5 # ПС Северная # 3 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
            "meter # Ввод 1 # type СЕТ4ТМ-03 id 23 mcode 1 kn 1 kt 1 "
            "meter # Ввод 2 # type СЕТ4ТМ-03 id 24 mcode 1 kn 1 kt 1 "
            "meter # Фидер 3 # type МЕРКУРИЙ id 777 mcode 1 kn 1 kt 1");
        g_reportDir = dir_.path().string() + "/";
        // The operator's locale writes numbers with a comma; the files must not.
        ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr) << "the ru_RU.UTF-8 locale of the build is missing";
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        SetFileCallsForTests(SystemFileCalls());
        ResetServerModules();
    }

    std::filesystem::path Daily() const { return dir_.path() / "Суточная ведомость_ ПС Северная_9.3.24.xls"; }

    ScratchDir dir_;
};

}  // namespace

TEST_F(StatementFiles, DailyCreatedAppendedAndRepeated) {
    EXPECT_EQ(DailyStatementName(9, 3, 24, 5), Daily().string());
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
    EXPECT_EQ(ReadFileBytes(Daily()), Expected("daily_created.xls"));

    // A second meter of the substation and day goes below the first.
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(ReadFileBytes(Daily()), Expected("daily_appended.xls"));

    // Each meter is listed once a day: later answers for it leave the file as it is.
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 23);
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 24);
    EXPECT_EQ(ReadFileBytes(Daily()), Expected("daily_appended.xls"));
    EXPECT_FALSE(std::filesystem::exists(Daily().string() + ".bak"));
    EXPECT_TRUE(TakeScreenLog().empty());
}

TEST_F(StatementFiles, AnotherFileIsKeptAsBakAndReplaced) {
    const std::string other = "Sheet of someone else\nwith its own rows\n";
    dir_.Write(Daily().filename().string(), other);
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(ReadFileBytes(Daily()), Expected("daily_replaced.xls"));
    EXPECT_EQ(ReadFileBytes(Daily().string() + ".bak"), other);
}

TEST_F(StatementFiles, DailyFileWithoutTheMeterHeadingIsLeftAlone) {
    const std::string cut = Utf8ToCp1251("Получасовые профили нагрузок на\t9.3.24\nНомер терминала\t5\n");
    dir_.Write(Daily().filename().string(), cut);
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
    EXPECT_EQ(ReadFileBytes(Daily()), cut);
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Суточная ведомость " + Daily().string() +
                                                        " не дополнена: в ней нет заголовка \"Номер счетчика\"\r\n"});
}

TEST_F(StatementFiles, TwoDailyFilesLabelTheirColumnsAlike) {
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
    WriteDailyStatement(ProfileA(), 10, 3, 24, 5, 23);
    const std::string first = ReadFileBytes(Daily());
    const std::string second = ReadFileBytes(dir_.path() / "Суточная ведомость_ ПС Северная_10.3.24.xls");
    const auto labels = [](const std::string& text) {
        const std::size_t from = text.find(Utf8ToCp1251("Вид энергии"));
        return text.substr(from, text.find('\n', from) - from);
    };
    EXPECT_EQ(labels(first), labels(second));
    EXPECT_NE(labels(second).find("\t0.0 - 0.30\t"), std::string::npos);
    EXPECT_NE(labels(second).find("\t23.30 - 24.0\t"), std::string::npos);
}

TEST_F(StatementFiles, UnlistedMeterTakesTheFirstMetersName) {
    WriteDailyStatement(DayProfile{}, 9, 3, 24, 5, 99);
    const std::string text = Cp1251ToUtf8(ReadFileBytes(Daily()));
    EXPECT_NE(text.find("\n99\t Ввод 1\tA+, Квт\t0.0000\t"), std::string::npos);
}

TEST_F(StatementFiles, MonthWithThirtyUsedRows) {
    MonthEnergyTable t;
    for (int d = 1; d <= 30; ++d) {
        auto& row = t.rows[static_cast<std::size_t>(d - 1)];
        // The day byte as the frame carries it: 0x15 for the 15th.
        row = {static_cast<float>((d / 10) * 16 + d % 10), 1.5f * static_cast<float>(d), d == 15 ? -2.0f : 0.5f,
               static_cast<float>(0.3 * (d - 1)), static_cast<float>(12345.678)};
    }
    WriteMonthlyStatement(t, 1, 6, 5, 5, 23);
    const auto name = dir_.path() / "Месячная ведомость_ ПС Северная_23_1.6.5.xls";
    EXPECT_EQ(MonthlyStatementName(1, 6, 5, 5, 23), name.string());
    EXPECT_EQ(ReadFileBytes(name), Expected("monthly.xls"));

    // Every answer rewrites the meter's file.
    t.rows[0][1] = 7.0f;
    WriteMonthlyStatement(t, 1, 6, 5, 5, 23);
    EXPECT_NE(ReadFileBytes(name), Expected("monthly.xls"));
}

TEST_F(StatementFiles, SubstationNamesStayInsideTheFolder) {
    ResetTerminalTable();
    ParseTerminalTable("h h terminal 7 # a/../b # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
                       "meter # M # type МЕРКУРИЙ id 1 mcode 1 kn 1 kt 1 "
                       "terminal 8 # .. # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
                       "meter # M # type МЕРКУРИЙ id 1 mcode 1 kn 1 kt 1");
    // Substation names begin with a blank; a name of ".." alone is made up by hand here.
    g_stationNames[1] = "..";
    EXPECT_EQ(DailyStatementName(1, 2, 3, 7), g_reportDir + "Суточная ведомость_ a_.._b_1.2.3.xls");
    EXPECT_EQ(DailyStatementName(1, 2, 3, 8), g_reportDir + "Суточная ведомость___1.2.3.xls");
    EXPECT_EQ(MonthlyStatementName(1, 2, 3, 8, 1), g_reportDir + "Месячная ведомость___1_1.2.3.xls");
    WriteDailyStatement(DayProfile{}, 1, 2, 3, 7, 1);
    EXPECT_TRUE(std::filesystem::exists(g_reportDir + "Суточная ведомость_ a_.._b_1.2.3.xls"));
}

TEST_F(StatementFiles, AMissingFolderIsSkippedAndToldOnce) {
    g_reportDir = (dir_.path() / "missing" / "").string();
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
    WriteMonthlyStatement(MonthEnergyTable{}, 1, 6, 5, 5, 23);
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Нет папки ведомостей " + (dir_.path() / "missing").string() +
                                                        ": " + std::strerror(ENOENT) + " \r\n"});
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

// A file that cannot be written (here a folder stands where the day's statement would go) is told
// once per cause; after a statement has been written, the same fault is told again.
TEST_F(StatementFiles, AFileThatCannotBeWrittenIsToldOncePerCause) {
    std::filesystem::create_directory(Daily());
    const std::vector<std::string> told{"Не удалось записать ведомость " + Daily().string() + ": " +
                                       std::strerror(EISDIR) + " \r\n"};
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(TakeScreenLog(), told);
    WriteMonthlyStatement(MonthEnergyTable{}, 1, 6, 5, 5, 23);
    EXPECT_TRUE(std::filesystem::exists(MonthlyStatementName(1, 6, 5, 5, 23)));
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
    EXPECT_EQ(TakeScreenLog(), told);
}

namespace {

// The calls of the file writers with one that fails: the disk fills up after `room` bytes, or a flush,
// a close or a rename reports an input/output error.
enum class Failure { DiskFull, Flush, Close, Rename };

FileCalls Failing(Failure failure, std::size_t room = 0) {
    FileCalls calls = SystemFileCalls();
    switch (failure) {
    case Failure::DiskFull:
        calls.write = [left = std::make_shared<std::size_t>(room)](int fd, const void* data, size_t size) -> ssize_t {
            if (*left == 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t n = ::write(fd, data, std::min(size, *left));
            if (n > 0) *left -= static_cast<std::size_t>(n);
            return n;
        };
        break;
    case Failure::Flush:
        calls.fsync = [](int) {
            errno = EIO;
            return -1;
        };
        break;
    case Failure::Close:
        calls.close = [](int fd) {
            ::close(fd);
            errno = EIO;
            return -1;
        };
        break;
    case Failure::Rename:
        calls.rename = [](const char*, const char*) {
            errno = EIO;
            return -1;
        };
        break;
    }
    return calls;
}

struct WriteFault {
    const char* what;
    Failure failure;
    std::size_t room;
    int error;
};

const WriteFault kAppendFaults[] = {
    {"disk full at once", Failure::DiskFull, 0, ENOSPC},
    {"disk full in the A+ row", Failure::DiskFull, 100, ENOSPC},
    {"disk full in the R- row", Failure::DiskFull, 1200, ENOSPC},
    {"flush fails", Failure::Flush, 0, EIO},
    {"close fails", Failure::Close, 0, EIO},
};

std::string Failed(const std::string& name, int error) {
    return "Не удалось записать ведомость " + name + ": " + std::strerror(error) + " \r\n";
}

}  // namespace

// A meter's rows that cannot be written whole are taken off again: the file stays as it was, the pane
// tells why, and the meter's next answer, with space back, is written once.
TEST_F(StatementFiles, AFailedAppendIsCutBackAndTheMeterWrittenLater) {
    for (const WriteFault& fault : kAppendFaults) {
        SCOPED_TRACE(fault.what);
        std::filesystem::remove(Daily());
        ResetReportFileFaults();
        WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
        SetFileCallsForTests(Failing(fault.failure, fault.room));
        WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
        EXPECT_EQ(ReadFileBytes(Daily()), Expected("daily_created.xls"));
        EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{Failed(Daily().string(), fault.error)});

        SetFileCallsForTests(SystemFileCalls());
        WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
        WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
        EXPECT_EQ(ReadFileBytes(Daily()), Expected("daily_appended.xls"));
        EXPECT_TRUE(TakeScreenLog().empty());
    }
}

// When the rows cannot be taken off either, the pane says the file is damaged; the next answer cuts the
// torn rows and writes the meter whole.
TEST_F(StatementFiles, ARowsCutThatFailsTooSaysTheFileIsDamaged) {
    WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
    const std::size_t created = Expected("daily_created.xls").size();
    FileCalls calls = Failing(Failure::DiskFull, 700);
    calls.ftruncate = [](int, off_t) {
        errno = EIO;
        return -1;
    };
    SetFileCallsForTests(calls);
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(ReadFileBytes(Daily()).size(), created + 700);
    const std::string name = Daily().string();
    EXPECT_EQ(TakeScreenLog(),
              (std::vector<std::string>{Failed(name, ENOSPC), "Ведомость " + name +
                                                                  " повреждена: не удалось отрезать недописанные "
                                                                  "строки: " +
                                                                  std::strerror(EIO) + " \r\n"}));

    // The torn rows cannot be cut now either: the file is named damaged no more than once.
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(ReadFileBytes(Daily()).size(), created + 700);
    EXPECT_TRUE(TakeScreenLog().empty());

    SetFileCallsForTests(SystemFileCalls());
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(ReadFileBytes(Daily()), Expected("daily_appended.xls"));
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Суточная ведомость " + name +
                                                        ": отрезаны недописанные строки прежней записи (700 байт) \r\n"});
}

// A file that an earlier run left in the middle of a meter's rows: the rows of that meter are cut (the
// pane names the file once), the meter's next answer is written, and later rows start a line.
TEST_F(StatementFiles, TornRowsOfAnEarlierRunAreCut) {
    const std::string whole = Expected("daily_appended.xls");
    const std::size_t created = Expected("daily_created.xls").size();
    std::vector<std::size_t> rowEnds;  // within meter 24's rows, each just past its line feed
    for (std::size_t at = created; (at = whole.find('\n', at)) != std::string::npos; ++at)
        rowEnds.push_back(at + 1 - created);
    ASSERT_EQ(rowEnds.size(), 4u);
    // In the number, after it, in the A+ row, at the end of whole rows, in the A- row, in and at the end
    // of the R- row.
    const std::size_t tears[] = {1,           3,           200,          rowEnds[0],  rowEnds[0] + 10,
                                 rowEnds[2],  rowEnds[2] + 2, rowEnds[3] - 1};
    for (const std::size_t tear : tears) {
        SCOPED_TRACE("torn after " + std::to_string(tear) + " bytes of meter 24's rows");
        dir_.Write(Daily().filename().string(), whole.substr(0, created + tear));
        WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
        EXPECT_EQ(ReadFileBytes(Daily()), whole);
        EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Суточная ведомость " + Daily().string() +
                                                            ": отрезаны недописанные строки прежней записи (" +
                                                            std::to_string(tear) + " байт) \r\n"});
        WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
        WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
        EXPECT_EQ(ReadFileBytes(Daily()), whole);
        EXPECT_TRUE(TakeScreenLog().empty());
    }
    // A tear in the heading leaves no heading: nothing is added, as to any file without one.
    const std::size_t heading = whole.find('\n', whole.find(Utf8ToCp1251("Номер счетчика")));
    dir_.Write(Daily().filename().string(), whole.substr(0, heading - 5));
    WriteDailyStatement(ProfileB(), 9, 3, 24, 5, 24);
    EXPECT_EQ(ReadFileBytes(Daily()), whole.substr(0, whole.rfind('\n', heading - 1) + 1));
}

// A statement that replaces another (every monthly one, and a new daily one) is written whole or not at
// all: the earlier file stays complete, and no partial file is left beside it.
TEST_F(StatementFiles, AReplacedStatementIsNeverPartial) {
    MonthEnergyTable first;
    first.rows[0] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    MonthEnergyTable full;
    for (std::size_t d = 0; d < 31; ++d)
        full.rows[d] = {static_cast<float>(d / 10 * 16 + d % 10 + 1), 1000.5f, 2000.25f, 3.0f, 4.0f};
    const auto monthly = std::filesystem::path(MonthlyStatementName(1, 6, 5, 5, 23));
    const WriteFault faults[] = {
        {"disk full at once", Failure::DiskFull, 0, ENOSPC},
        {"disk full after a block", Failure::DiskFull, 1024, ENOSPC},
        {"flush fails", Failure::Flush, 0, EIO},
        {"close fails", Failure::Close, 0, EIO},
        {"rename fails", Failure::Rename, 0, EIO},
    };
    for (const WriteFault& fault : faults) {
        SCOPED_TRACE(fault.what);
        ResetReportFileFaults();
        WriteMonthlyStatement(first, 1, 6, 5, 5, 23);
        const std::string before = ReadFileBytes(monthly);
        ASSERT_FALSE(before.empty());
        SetFileCallsForTests(Failing(fault.failure, fault.room));
        WriteMonthlyStatement(full, 1, 6, 5, 5, 23);
        EXPECT_EQ(ReadFileBytes(monthly), before);
        EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{Failed(monthly.string(), fault.error)});
        // A new daily file is not left half-made either.
        WriteDailyStatement(ProfileA(), 9, 3, 24, 5, 23);
        EXPECT_FALSE(std::filesystem::exists(Daily()));

        SetFileCallsForTests(SystemFileCalls());
        WriteMonthlyStatement(full, 1, 6, 5, 5, 23);
        const std::string after = ReadFileBytes(monthly);
        EXPECT_GT(after.size(), 1024u);
        EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 9);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
    }
}
