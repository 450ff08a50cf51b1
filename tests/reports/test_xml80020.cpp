// 80020 messages: values, names, numbering and whole files against files written by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "reset_server.h"
#include "server/core/config/mail_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/reports/report_files.h"
#include "server/core/reports/xml80020.h"
#include "server/core/runtime/local_clock.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Terminal 3 first, so terminal 7's entries are found by number, not by place.
constexpr const char* kTable =
    "Терминалы VKD\r\n"
    "terminal 3 # ПС Первая # 1 SenderName # Другой # SenderInn 1111111111 AreaName # ПС Первая # AreaInn 2 "
    "meter # Ввод # type МЕРКУРИЙ id 1 mcode 1 kn 1 kt 1\r\n"
    "terminal 7 # ПС Южная # 3 SenderName # ООО Энергосбыт \"Юг\" # SenderInn 1234567890 "
    "AreaName # ПС 110 кВ Южная # AreaInn 0987654321\r\n"
    "meter # Ввод 10 кВ Т-1 # type СЕТ4ТМ-03 id 45 mcode 123456789012345 kn 2 kt 10\r\n"
    "meter # Фидер 2 # type МЕРКУРИЙ id 21345678 mcode 123456789012346 kn 1 kt 1\r\n"
    "meter # Большой # type МЕРКУРИЙ id BIG mcode 9 kn 65536 kt 65536\r\n";

// Meter 45: A+ 0.256, A- -0.7, R+ 1.5 i, R- 1000.25 + i; record 19 has status 0, record 47 status 0.5.
DayProfile FirstProfile() {
    // Record i of meter 45: four values from the comment above and a status that is 1.0 except at
    // records 19 and 47, which therefore get no value.
    DayProfile p;
    for (int i = 0; i < 48; ++i) {
        const float fi = static_cast<float>(i);
        p.records[static_cast<std::size_t>(i)] = {0.256f, -0.7f, 1.5f * fi, 1000.25f + fi,
                                                  i == 19 ? 0.0f : i == 47 ? 0.5f : 1.0f};
    }
    return p;
}

// Meter 21345678: A+ -0.7, A- -1.5, R+ 0.999, R- 123456.75 - i, all valid.
DayProfile SecondProfile() {
    DayProfile p;
    for (int i = 0; i < 48; ++i)
        p.records[static_cast<std::size_t>(i)] = {-0.7f, -1.5f, 0.999f, 123456.75f - static_cast<float>(i), 1.0f};
    return p;
}

class Xml80020Test : public ::testing::Test {
protected:
    // Terminal 3 comes first in kTable and terminal 7 second, so g_xmlMessageNumbers[0] belongs to
    // terminal 3 and [1] to terminal 7.
    void SetUp() override {
        ResetServerModules();
        ParseTerminalTable(kTable);
        g_sentEmail = false;  // the mail has tests of its own
        SetProgramFolderForTests(dir_.path());
        // A fixed clock makes the written files match the hand-written ones byte for byte.
        SetLocalNowSource([] { return LocalDateTime{2011, 3, 6, 8, 15, 30}; });
    }
    void TearDown() override {
        SetLocalNowSource({});
        SetProgramFolderForTests({});
        ResetServerModules();
    }
    fs::path Folder() const { return dir_.path() / "макеты"; }
    std::string Expected(const std::string& name) const {
        // The hand-written files live in a folder set at build time.
        return ReadFileBytes(fs::path(VELMORA_REPORTS_EXPECTED) / name);
    }

    ScratchDir dir_;
};

}  // namespace

TEST(Xml80020Values, ProductOfRatiosTimesValueTruncatedTowardZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        int64_t ratio;
        float value, status;
        std::optional<int64_t> text;
    } rows[] = {
        {"kt 10 kn 2, 0.256", 20, 0.256f, 1.0f, 5},
        {"-0.7 toward zero", 1, -0.7f, 1.0f, 0},
        {"-1.5 toward zero", 1, -1.5f, 1.0f, -1},
        {"ratio 0", 0, 123.0f, 1.0f, 0},
        {"status 0", 1, 5.0f, 0.0f, std::nullopt},
        {"status 0.5", 1, 5.0f, 0.5f, std::nullopt},
        {"status 2", 1, 5.0f, 2.0f, std::nullopt},
        {"65536 x 65536 kept in 64 bits", int64_t{65536} * 65536, 1.0f, 1.0f, int64_t{4294967296}},
        {"infinity", 1, inf, 1.0f, std::nullopt},
        {"not a number", 1, nan, 1.0f, std::nullopt},
        {"beyond 64 bits", int64_t{2147483647} * 2147483647, 3e38f, 1.0f, std::nullopt},
        {"below 64 bits", int64_t{2147483647} * 2147483647, -3e38f, 1.0f, std::nullopt},
        {"-2^63 fits", int64_t{1} << 62, -2.0f, 1.0f, std::numeric_limits<int64_t>::min()},
        {"2^63 does not", int64_t{1} << 62, 2.0f, 1.0f, std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(Xml80020Value(r.ratio, r.value, r.status), r.text) << r.name;
}

// The number is padded to four digits, so 7 becomes 0007, and 10000 stays as it is. '/' and NUL
// become '_', while a name part that is only "." or ".." becomes "_".
TEST(Xml80020Names, FileNameAndSafeTaxNumber) {
    EXPECT_EQ(Xml80020FileName("1234567890", 2011, 3, 5, 1000), "80020_1234567890_20110305_1000.xml");
    EXPECT_EQ(Xml80020FileName("1", 2011, 12, 31, 7), "80020_1_20111231_0007.xml");
    EXPECT_EQ(Xml80020FileName("../../etc/x", 2011, 3, 5, 10000), "80020_.._.._etc_x_20110305_10000.xml");
    EXPECT_EQ(SafeFileNamePart("."), "_");
    EXPECT_EQ(SafeFileNamePart(".."), "_");
    EXPECT_EQ(SafeFileNamePart("..."), "...");
    EXPECT_EQ(SafeFileNamePart(std::string("a\0b/c", 5)), "a_b_c");
}

TEST_F(Xml80020Test, FirstTwoMessagesOfTerminal7AreWholeFilesNumbered1000And1001) {
    // The folder is created by the first write.
    ASSERT_FALSE(fs::exists(Folder()));
    // By number (meter 45, its number taken from its identifier), then by identifier.
    Write80020Xml(FirstProfile(), 5, 3, 11, 7, 45, "");
    // Terminal 7's second message, number 1001.
    Write80020Xml(SecondProfile(), 5, 3, 11, 7, 0, "21345678");

    ASSERT_TRUE(fs::is_directory(Folder()));
    for (const char* name : {"80020_1234567890_20110305_1000.xml", "80020_1234567890_20110305_1001.xml"})
        EXPECT_EQ(ReadFileBytes(Folder() / name), Expected(name)) << name;
    // Exactly the two files and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()), 2);
    // Terminal 7 moved on to 1002, while terminal 3 was never used and stays at 1000.
    EXPECT_EQ(g_xmlMessageNumbers[1], 1002);
    EXPECT_EQ(g_xmlMessageNumbers[0], 1000);
}

TEST_F(Xml80020Test, TakenNameIsSkippedAndNeverOverwritten) {
    // Names 1000 and 1001 are already taken by files from an earlier run.
    fs::create_directory(Folder());
    std::ofstream(Folder() / "80020_1234567890_20110305_1000.xml", std::ios::binary) << "earlier run";
    std::ofstream(Folder() / "80020_1234567890_20110305_1001.xml", std::ios::binary) << "earlier run too";

    Write80020Xml(FirstProfile(), 5, 3, 11, 7, 45, "");

    EXPECT_EQ(ReadFileBytes(Folder() / "80020_1234567890_20110305_1000.xml"), "earlier run");
    EXPECT_EQ(ReadFileBytes(Folder() / "80020_1234567890_20110305_1001.xml"), "earlier run too");
    // The file, its number and the next number agree.
    std::string expected = Expected("80020_1234567890_20110305_1000.xml");
    // 13 is the length of number="1000"; the expected file differs from the hand-written one only
    // in the number.
    expected.replace(expected.find("number=\"1000\""), 13, "number=\"1002\"");
    EXPECT_EQ(ReadFileBytes(Folder() / "80020_1234567890_20110305_1002.xml"), expected);
    // Both taken numbers were spent, so the next one is 1003.
    EXPECT_EQ(g_xmlMessageNumbers[1], 1003);
}

TEST_F(Xml80020Test, UnknownTerminalAndMeterStandUnderTheFirstOnes) {
    // Unknown terminal 999 and meter NOT-CONFIGURED fall back to terminal 3 and its first meter.
    // Day 9, month 3, year 24 gives 20240309, and the name carries terminal 3's tax number.
    Write80020Xml(SecondProfile(), 9, 3, 24, 999, 0, "NOT-CONFIGURED");
    const std::string text = ReadFileBytes(Folder() / "80020_1111111111_20240309_1000.xml");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("<measuringpoint code=\"1\" name=\""), std::string::npos) << text.substr(0, 600);
    EXPECT_EQ(g_xmlMessageNumbers[0], 1001);
}

TEST_F(Xml80020Test, RatiosMultiplyIn64Bits) {
    // Meter BIG has kn and kt of 65536: 1.0 × 65536² = 4294967296, and 0.5 of that is 2147483648,
    // both beyond 32 bits.
    DayProfile p;
    for (auto& r : p.records) r = {1.0f, 0.5f, 0.0f, 0.0f, 1.0f};
    Write80020Xml(p, 5, 3, 11, 7, 0, "BIG");
    const std::string text = ReadFileBytes(Folder() / "80020_1234567890_20110305_1000.xml");
    EXPECT_NE(text.find("<value>4294967296</value>"), std::string::npos);
    EXPECT_NE(text.find("<value>2147483648</value>"), std::string::npos);
}

TEST_F(Xml80020Test, FolderThatCannotBeCreatedLeavesNoFileAndTheNumberStillAdvances) {
    // A plain file where the program's folder should be: nothing can be created under it.
    std::ofstream(dir_.path() / "not-a-folder") << "x";
    SetProgramFolderForTests(dir_.path() / "not-a-folder");
    Write80020Xml(FirstProfile(), 5, 3, 11, 7, 45, "");
    // A second message, of another day, meets the same fault. The numbers still advance to 1002,
    // but the fault is told once.
    Write80020Xml(FirstProfile(), 6, 3, 11, 7, 45, "");
    EXPECT_EQ(g_xmlMessageNumbers[1], 1002);
    EXPECT_FALSE(fs::exists(dir_.path() / "макеты"));
    // Told once, with the folder and the reason, however many answers meet it.
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Не удалось создать папку " +
                                                        (dir_.path() / "not-a-folder" / "макеты").string() + ": " +
                                                        std::strerror(ENOTDIR) + " \r\n"});
}

// A file that cannot be written is told once per cause; once a message has been written, the same
// fault is told again.
TEST_F(Xml80020Test, FileThatCannotBeWrittenIsToldOncePerCause) {
    // A tax number too long for a file name.
    g_senderInns[1] = std::string(300, '7');
    // A 300-character tax number makes the file name too long. The line quotes the full path and
    // the system's reason.
    const std::string tooLong = (Folder() / Xml80020FileName(g_senderInns[1], 2011, 3, 5, 1000)).string() + ": " +
                                std::strerror(ENAMETOOLONG) + " \r\n";
    Write80020Xml(FirstProfile(), 5, 3, 11, 7, 45, "");
    // The same cause twice is told once, yet both numbers are spent.
    Write80020Xml(FirstProfile(), 5, 3, 11, 7, 45, "");
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Не удалось записать файл " + tooLong});
    EXPECT_EQ(g_xmlMessageNumbers[1], 1002);

    // Terminal 3's message is written successfully, which makes terminal 7's fault worth telling
    // again.
    Write80020Xml(FirstProfile(), 5, 3, 11, 3, 0, "1");
    EXPECT_TRUE(fs::exists(Folder() / "80020_1111111111_20110305_1000.xml"));
    // With the numbers reset, terminal 7's message is again number 1000, so it meets exactly the
    // same name and the same line.
    ResetXmlMessageNumbers();
    Write80020Xml(FirstProfile(), 5, 3, 11, 7, 45, "");
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"Не удалось записать файл " + tooLong});
}
