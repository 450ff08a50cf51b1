// Config.ini, the number conversion, the log list and the waits of the tools.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "platform/text_codec.h"
#include "tests/test_support.h"
#include "tools/common/config_ini.h"
#include "tools/common/event_wait.h"
#include "tools/common/log_list.h"
#include "tools/common/str_to_int.h"
#include "tools/common/tool_dialogs.h"

// Exercises the tools' shared helpers one by one: IniFile reading and writing Config.ini,
// StrToInt, the log list's clear and save actions, and the event-loop waits. Each ConfigIni test
// writes exact bytes into a ScratchDir, calls IniFile, then compares the file byte for byte, so
// line endings, byte-order marks and untouched lines all count. Unreadable files (folders, FIFOs,
// UTF-16, UTF-32, NUL bytes) must read as defaults and refuse every write. Dialogs are replaced
// through SetToolDialogHooks, so no box opens; LogListTest resets them in TearDown. The waits are
// measured in CPU time, and timers must still fire while they run.
TEST(ConfigIni, ReadsKeysWithoutRegardToCaseAndDefaultsWhatIsMissing) {
    ScratchDir dir;
    const IniFile missing(dir.File("none.ini"));
    // A missing file reads as the given default, here "0", for any key.
    EXPECT_EQ(missing.ReadString("Link", "COM", "0"), "0");

    const std::string ini = dir.File("Config.ini");
    // A COM=9 in [Other] comes before [link], so a match outside its own section would show up as
    // 9. The key " com " and its value are padded with spaces, the Host value is quoted, and the
    // last line is in CP1251.
    dir.Write("Config.ini", "; comment\r\n[Other]\r\nCOM=9\r\n[link]\r\n  com = 3 \r\nHost=\"10.0.0.7\"\r\n" +
                                Utf8ToCp1251("Имя=Подстанция\r\n"));
    const IniFile f(ini);
    struct Row { const char* section; const char* key; const char* expected; };
    // Sections and keys match whatever their case, surrounding spaces are trimmed and quotes
    // dropped. The CP1251 key and value read back as UTF-8. A key or section that is absent gives
    // the default.
    const Row rows[] = {
        {"Link", "COM", "3"},          {"LINK", "com", "3"},     {"Link", "HOST", "10.0.0.7"},
        {"Link", "Имя", "Подстанция"}, {"Link", "COMVIRT", "0"}, {"Phone", "PH00", "0"},
        {"Other", "COM", "9"},
    };
    for (const Row& r : rows) EXPECT_EQ(f.ReadString(r.section, r.key, "0"), r.expected) << r.section << "/" << r.key;
}

TEST(ConfigIni, WritingComKeepsEveryOtherLine) {
    ScratchDir dir;
    const std::string ini = dir.File("Config.ini");
    const std::string rest = Utf8ToCp1251("[PHONE]\r\nPH00=Котельная\r\n");
    dir.Write("Config.ini", "[Link]\nCom=3\nHOST=192.168.1.10\n" + rest);
    // The key keeps its place and takes the spelling passed in ("Com" becomes "COM"). The bare LF
    // endings and the CP1251 bytes after it stay as they were.
    ASSERT_TRUE(IniFile(ini).WriteString("Link", "COM", "0"));
    EXPECT_EQ(ReadFileBytes(ini), "[Link]\nCOM=0\nHOST=192.168.1.10\n" + rest);

    // A missing key joins its section, a missing section and a missing file are created.
    dir.Write("Config.ini", "[Link]\r\nHOST=1.2.3.4\r\n\r\n[PHONE]\r\nPH00=1\r\n");
    ASSERT_TRUE(IniFile(ini).WriteString("Link", "COM", "5"));
    // The new key goes after the last key of [Link], before the blank line that separates it from
    // [PHONE].
    EXPECT_EQ(ReadFileBytes(ini), "[Link]\r\nHOST=1.2.3.4\r\nCOM=5\r\n\r\n[PHONE]\r\nPH00=1\r\n");
    dir.Write("Config.ini", "[PHONE]\r\nPH00=1");
    ASSERT_TRUE(IniFile(ini).WriteString("Link", "COM", "2"));
    // The file had no final newline, so a CRLF is added before the new section is appended.
    EXPECT_EQ(ReadFileBytes(ini), "[PHONE]\r\nPH00=1\r\n[Link]\r\nCOM=2\r\n");
    const std::string fresh = dir.File("fresh.ini");
    ASSERT_TRUE(IniFile(fresh).WriteString("Link", "COM", "0"));
    EXPECT_EQ(ReadFileBytes(fresh), "[Link]\r\nCOM=0\r\n");
    EXPECT_EQ(IniFile(fresh).ReadString("Link", "COM", "x"), "0");
    // A file whose folder does not exist cannot be written, and WriteString returns false.
    EXPECT_FALSE(IniFile(dir.File("no/such/dir.ini")).WriteString("Link", "COM", "0"));
    // A byte-order mark before the first section: the section is still found and the mark kept.
    dir.Write("Config.ini", "\xEF\xBB\xBF[Link]\r\nCOM=4\r\n");
    ASSERT_TRUE(IniFile(ini).WriteString("Link", "COM", "0"));
    // The UTF-8 mark stays in front of the rewritten section.
    EXPECT_EQ(ReadFileBytes(ini), "\xEF\xBB\xBF[Link]\r\nCOM=0\r\n");
}

// A file that is there but cannot be taken reads as all defaults and is never written: the keys in it
// that nobody could see would be lost.
TEST(ConfigIni, AFileThatCannotBeReadIsNeverWritten) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.File("folder.ini"));
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("[Link]\r\nCOM=3\r\n")) utf16 += std::string{c, '\0'};
    const std::string utf16be = "\xFE\xFF" + std::string("\0[\0L", 4);
    const std::string utf32 = std::string("\xFF\xFE\0\0[\0\0\0", 8);
    const std::string zeros = "[Link]\r\nCOM=3\r\n" + std::string(16, '\0');
    struct Row { const char* name; std::string bytes; const char* problem; };
    const Row rows[] = {
        {"folder.ini", "", "Is a directory"},
        {"utf16.ini", utf16, "файл в кодировке UTF-16"},
        {"utf16be.ini", utf16be, "файл в кодировке UTF-16"},
        {"utf32.ini", utf32, "файл в кодировке UTF-32"},
        {"zeros.ini", zeros, "файл не в 8-битной кодировке и не в UTF-8 (в нём нулевые байты)"},
        {"fifo.ini", "", "это не обычный файл"},  // never waited on
    };
    // The FIFO is made before the loop. Like the folder, its row has empty bytes, so the loop
    // never writes it.
    ASSERT_EQ(mkfifo(dir.File("fifo.ini").c_str(), 0666), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.bytes.empty()) dir.Write(r.name, r.bytes);
        const IniFile ini(dir.File(r.name));
        EXPECT_TRUE(ini.Unreadable());
        EXPECT_EQ(ini.Problem(), r.problem);
        EXPECT_EQ(ini.ReadString("Link", "COM", "0"), "0");
        std::string error;
        // The refusal reason reaches the caller through the error pointer, with the same text as
        // Problem().
        EXPECT_FALSE(ini.WriteString("Link", "COM", "5", &error));
        EXPECT_EQ(error, r.problem);
        // Only rows with content are checked byte for byte; the folder and the FIFO are checked
        // after the loop.
        if (!r.bytes.empty()) {
            EXPECT_EQ(ReadFileBytes(dir.File(r.name)), r.bytes);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("folder.ini")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.File("fifo.ini")));
    // Read at the start but gone bad before the save: the save is refused all the same.
    dir.Write("late.ini", "[Link]\r\nCOM=1\r\n");
    const IniFile late(dir.File("late.ini"));
    // The file is replaced after the IniFile was built, so the refusal below shows that the file
    // is checked again at save time.
    dir.Write("late.ini", utf16);
    std::string error;
    EXPECT_FALSE(late.WriteString("Link", "COM", "0", &error));
    EXPECT_EQ(error, "файл в кодировке UTF-16");
    EXPECT_EQ(ReadFileBytes(dir.File("late.ini")), utf16);
}

// The save replaces the file whole, as it was in all but the key: its mode, and a link stays a link.
TEST(ConfigIni, ASaveKeepsTheModeAndTheLink) {
    ScratchDir dir;
    const std::string ini = dir.File("Config.ini");
    dir.Write("Config.ini", "[Link]\r\nCOM=3\r\n");
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
    // Mode 0640 set before the save must still be there after it.
    ASSERT_TRUE(IniFile(ini).WriteString("Link", "COM", "0"));
    EXPECT_EQ(ReadFileBytes(ini), "[Link]\r\nCOM=0\r\n");
    EXPECT_EQ(std::filesystem::status(ini).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    std::filesystem::create_directory(dir.File("shared"));
    dir.Write("shared/Config.ini", "[Link]\r\nCOM=3\r\n");
    const std::string link = dir.File("linked.ini");
    std::filesystem::create_symlink("shared/Config.ini", link);
    // Writing through the symlink changes its target and leaves the link in place.
    ASSERT_TRUE(IniFile(link).WriteString("Link", "COM", "7"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(dir.File("shared/Config.ini")), "[Link]\r\nCOM=7\r\n");
    // Nothing left beside either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("shared")), {}), 1);
    // The root holds Config.ini, shared and linked.ini, and shared holds only its Config.ini, so
    // no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(ConfigIni, LivesBesideTheProgram) {
    const std::string dir = ProgramDir();
    ASSERT_FALSE(dir.empty());
    // The folder ends with '/', so ConfigIniPath is the folder plus "Config.ini".
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(dir + "tools_common_tests"));
    EXPECT_EQ(ConfigIniPath(), dir + "Config.ini");
}

TEST(StrToInt, ConvertsAsTheWindowFrameworkDoes) {
    struct Row { const char* text; std::optional<int> value; };
    // "$1F" is hex 31 and "0x10" is 16. Leading spaces are accepted but trailing ones are not.
    // 2147483648 is one past INT_MAX and gives nullopt, as do a bare sign or a bare '$'.
    const Row rows[] = {
        {"0", 0}, {"33", 33}, {"00000033", 33}, {"  7", 7}, {"-12", -12}, {"+5", 5}, {"$1F", 31},
        {"0x10", 16}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"", std::nullopt}, {" ", std::nullopt}, {"7 ", std::nullopt}, {"12a", std::nullopt},
        {"2147483648", std::nullopt}, {"1.5", std::nullopt}, {"-", std::nullopt}, {"$", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(StrToInt(std::string_view(r.text)), r.value) << '"' << r.text << '"';
    EXPECT_EQ(NotValidIntegerText("12a"), "'12a' is not a valid integer value");
}

class LogListTest : public ::testing::Test {
protected:
    void TearDown() override { SetToolDialogHooks({}); }
    ScratchDir dir;
    QStringList messages;
};

TEST_F(LogListTest, ClearAndSaveAsInWindows1251WithCrLf) {
    LogList log;
    QPushButton* clear = MakeClearButton(&log, nullptr);
    // The clear button has no parent and is deleted at the end; the action's parent is the log.
    QAction* save = MakeSaveAsAction(&log, &log);
    EXPECT_EQ(clear->text(), "Очистить");
    EXPECT_EQ(save->text(), "Сохранить как...");

    const std::string path = dir.File("log.txt");
    int asked = 0;
    QString answer;
    // The hook's empty answer stands for a cancelled dialog, and every trigger counts as one
    // question.
    SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                        .saveFileName = [&] { ++asked; return answer; }});
    // Cancelled: nothing written. Empty list: an empty file.
    save->trigger();
    EXPECT_FALSE(std::filesystem::exists(path));
    answer = QString::fromStdString(path);
    save->trigger();
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(std::filesystem::exists(path));
    // An empty list saved to a chosen path still creates the file, with zero bytes.
    EXPECT_EQ(ReadFileBytes(path), "");

    log.Add("Нет ответа");
    log.AddUtf8("crc error");
    save->trigger();
    // Each entry is saved in CP1251 and ends in CRLF, whether it came through Add or AddUtf8.
    EXPECT_EQ(ReadFileBytes(path), Utf8ToCp1251("Нет ответа") + "\r\ncrc error\r\n");

    clear->click();
    EXPECT_EQ(log.count(), 0);

    answer = QString::fromStdString(dir.File("missing/log.txt"));
    save->trigger();
    ASSERT_EQ(messages.size(), 1);
    // A failed save is reported once through the message hook, with the path in quotes.
    EXPECT_TRUE(messages[0].startsWith("Cannot create file \"" + answer + "\".")) << messages[0].toStdString();
    delete clear;
}

TEST(EventWait, AWaitSleepsRatherThanSpins) {
    // The process's user plus system CPU time, in milliseconds.
    auto cpuMs = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    };
    bool done = false;
    bool timerRan = false;
    // The 300 ms timer ends the wait. The 10 ms timer proves that events are handled while
    // waiting.
    QTimer::singleShot(300, [&] { done = true; });
    QTimer::singleShot(10, [&] { timerRan = true; });
    const double before = cpuMs();
    WaitUntil([&] { return done; });
    const double used = cpuMs() - before;
    EXPECT_TRUE(timerRan);
    // A 300 ms wait that stays under 100 ms of CPU was sleeping, not polling in a busy loop.
    EXPECT_LT(used, 100.0) << "a 300 ms wait used " << used << " ms of CPU";

    bool inside = false;
    QTimer::singleShot(5, [&] { inside = true; });
    // PauseMs also handles events: the 5 ms timer fires within the 30 ms pause.
    PauseMs(30);
    EXPECT_TRUE(inside);
}
