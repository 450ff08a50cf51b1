/*
 * Checks the screen log, the log pane and the traffic log by the exact text each one produces. The
 * Logs fixture empties the screen log and pins the local clock to 14:05:07 on 9 March 2024, so
 * every timestamp in the expected strings is fixed. Traffic-log tests run inside a ScratchDir, so
 * log.txt is created in a fresh folder and read back whole. The fixture's teardown closes the
 * traffic log, so each test starts with it closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text_codec.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/logs/log_pane.h"
#include "server/core/logs/screen_log.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/runtime/counted_noun.h"
#include "test_support.h"

namespace {

class Logs : public ::testing::Test {
protected:
    void SetUp() override {
        ResetScreenLog();
        // The pinned time shows up as "14:5:7" on screen lines and "2024:3:9:14:5:7" in log.txt,
        // with no leading zeros in any field.
        SetLocalNowSource([] { return LocalDateTime{2024, 3, 9, 14, 5, 7}; });
    }
    void TearDown() override {
        // Closing here also covers a test that fails before its own CloseTrafficLog, so the next
        // test does not find the log already open.
        CloseTrafficLog();
        SetLocalNowSource({});
    }
};

}  // namespace

TEST(PaneTexts, ACountTakesTheNounFormOfItsNumber) {
    const struct {
        unsigned long long n;
        const char* text;
    } rows[] = {{0, "0 блоков"},   {1, "1 блок"},     {2, "2 блока"},    {4, "4 блока"},  {5, "5 блоков"},
                {11, "11 блоков"}, {12, "12 блоков"}, {14, "14 блоков"}, {21, "21 блок"}, {22, "22 блока"},
                {25, "25 блоков"}, {101, "101 блок"}, {111, "111 блоков"}, {1002, "1002 блока"}};
    // The rows follow the ending of the number: a last digit 1 takes the first form, except when
    // the last two digits are 11, and 2 to 4 take the second form, except 12 to 14. For example,
    // 111 ends in 11 and gives "блоков", while 1002 ends in 2 (not 12) and gives "блока".
    for (const auto& r : rows) EXPECT_EQ(CountedNoun(r.n, "блок", "блока", "блоков"), r.text) << r.n;
}

TEST_F(Logs, EveryMessageBetweenTwoTicksArrivesInOrder) {
    AppendScreenLog("first");
    AppendScreenLog("second");
    // StoreScreenMessage takes a text that already has its CR LF, while AppendScreenLog adds one;
    // both feed the same queue in call order.
    StoreScreenMessage("third\r\n");
    EXPECT_EQ(TakeScreenLog(), (std::vector<std::string>{"first\r\n", "second\r\n", "third\r\n"}));
    // A take empties the queue and clears g_screenLogChanged, so a second take with nothing new in
    // between returns nothing.
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_FALSE(g_screenLogChanged);
}

TEST_F(Logs, LongMessagesAreCutAndKeepTheirLineEnd) {
    AppendScreenLog(std::string(1997, 'a'));  // 1999 with its line end: whole
    AppendScreenLog(std::string(1998, 'b'));
    std::string cyrillic;
    for (int i = 0; i < 3000; ++i) cyrillic += "Ж";
    AppendScreenLog(cyrillic);  // cut by characters, not bytes
    const auto got = TakeScreenLog();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(1997, 'a') + "\r\n");
    // 1998 b's plus CR LF make 2000 characters, one over a 1999-character whole line, so one b is
    // dropped and the line end stays.
    EXPECT_EQ(got[1], std::string(1997, 'b') + "\r\n");
    EXPECT_EQ(Utf8Length(got[2]), kMaxScreenMessageChars);
    // Each Ж is two bytes in UTF-8, so the last four bytes are one whole Ж and CR LF, which shows
    // the cut did not split a character.
    EXPECT_EQ(got[2].substr(got[2].size() - 4), "Ж\r\n");
}

TEST_F(Logs, MeterAndTerminalEventTexts) {
    // Kind 0 is the readings request and kind 3 is the received power profiles; day, month and
    // year come last and print as 9.3.2024. The names are passed with a leading space and the
    // format adds its own, hence the double blanks in the expected text.
    LogMeterEvent("0108071234", " Ввод 1", 5, " ПС Северная", 0, 9, 3, 2024);
    LogMeterEvent("7", " Ф2", 300, " ПС", 3, 8, 3, 2024);
    // Terminal event 0 reads "Подключился", 1 reads "Отключился", and 3 appends the given settings
    // text in place of the trailing blank the other lines carry.
    LogTerminalEvent(5, " ПС Северная", 0, "");
    LogTerminalEvent(5, " ПС Северная", 1, "");
    LogTerminalEvent(5, " ПС Северная", 3, "9600 8 нечет 1");
    const auto got = TakeScreenLog();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0],
              "14:5:7 Терминал №5; Подстанция  ПС Северная; Счетчик 0108071234, канал  Ввод 1: "
              "Отправлен запрос на получение показаний счетчика на 9.3.2024 \r\n");
    EXPECT_EQ(got[1],
              "14:5:7 Терминал №300; Подстанция  ПС; Счетчик 7, канал  Ф2: "
              "Получены профили мощности счетчика на 8.3.2024 \r\n");
    EXPECT_EQ(got[2], "14:5:7 Терминал №5; Подстанция  ПС Северная: Подключился \r\n");
    EXPECT_EQ(got[3], "14:5:7 Терминал №5; Подстанция  ПС Северная: Отключился \r\n");
    EXPECT_EQ(got[4], "14:5:7 Терминал №5; Подстанция  ПС Северная: Настройки RS485: 9600 8 нечет 1\r\n");
}

TEST_F(Logs, PaneDropsExactlyTheOldestLinePerAddition) {
    LogPane pane;
    const std::string line(98, 'x');  // 100 characters with CR LF
    // Append returns what it dropped; 1000 lines of 100 characters fill exactly 100000 with
    // nothing removed.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(pane.Append(line + "\r\n"), "");
    EXPECT_EQ(pane.Chars(), 100000u);
    EXPECT_EQ(pane.Append("Первая\r\n"), line + "\r\n");
    // Chars counts characters, not bytes: "Первая" is 12 bytes but adds 8 with its CR LF, giving
    // 99908 after one 100-character line goes.
    EXPECT_EQ(pane.Chars(), 100000u - 100 + 8);
    // Still over the bound after one removal: only one line goes per addition.
    pane.Append(std::string(500, 'y') + "\r\n");
    EXPECT_GT(pane.Chars(), kMaxPaneChars);
    // Only one old line went: 99908 + 502 - 100 = 100310 leaves a line of x's at the start.
    EXPECT_EQ(pane.Text().substr(0, 100), line + "\r\n");
    pane.Clear();
    EXPECT_EQ(pane.Text(), "");
    EXPECT_EQ(pane.Chars(), 0u);
}

// Long messages after short lines: one line per addition would let the pane grow for as long as
// short lines are left at its start. It never holds more than one message beyond its cap.
TEST_F(Logs, PaneNeverOutgrowsItsCapByMoreThanAMessage) {
    LogPane pane;
    const std::string shortLine = std::string(8, 's') + "\r\n";
    while (pane.Chars() < kMaxPaneChars) pane.Append(shortLine);
    // Each long line is exactly one full screen message, 1999 characters with its CR LF.
    const std::string longLine = std::string(kMaxScreenMessageChars - 2, 'L') + "\r\n";
    std::size_t most = 0;
    for (int i = 0; i < 500; ++i) {
        pane.Append(longLine);
        most = std::max(most, pane.Chars());
    }
    EXPECT_LE(most, kMaxPaneChars + kMaxScreenMessageChars);
    EXPECT_GT(most, kMaxPaneChars);
    // What is left starts with a whole line.
    const std::string first = pane.Text().substr(0, pane.Text().find("\r\n") + 2);
    EXPECT_TRUE(first == shortLine || first == longLine) << first.substr(0, 20);
    // The character count kept by the pane must stay equal to the UTF-8 length of its text after
    // all the drops.
    EXPECT_EQ(pane.Chars(), Utf8Length(pane.Text()));
}

TEST_F(Logs, TrafficLogRecordsAndTexts) {
    ScratchDir dir;
    const uint8_t frame[] = {0x05, 0x00, 0x2A, 0x05, 0x00, 0x01, 0xFF};
    // Before OpenTrafficLog the record must be discarded, since the file checked below starts with
    // the next record.
    LogTrafficRecord("lost ", frame);  // closed: dropped without harm
    OpenTrafficLog();
    LogTrafficRecord("Recv from GPRS-modem ", frame);
    LogTrafficText("conect\n");
    // With an explicit date the line takes that date, and with no bytes it has no trailing blank;
    // its Cyrillic text goes to disk in Windows-1251.
    LogTrafficRecord("Принят массив данных энергии", {}, LocalDateTime{2025, 12, 31, 0, 0, 9});
    // The first label and the two bytes go to log.txt, and the second label with the same bytes
    // goes to the screen log.
    LogSentFrame("Send to GPRS-modem ", "Sent ", std::span(frame, 2));
    CloseTrafficLog();
    LogTrafficText("after close\n");
    // Bytes print as lower-case hex without leading zeros, each followed by a blank, and a "\n" in
    // plain text becomes CR LF on disk.
    EXPECT_EQ(ReadFileBytes("log.txt"),
              "2024:3:9:14:5:7 Recv from GPRS-modem 5 0 2a 5 0 1 ff \r\n"
              "conect\r\n" +
                  Utf8ToCp1251("2025:12:31:0:0:9 Принят массив данных энергии") +
                  "\r\n"
                  "2024:3:9:14:5:7 Send to GPRS-modem 5 0 \r\n");
    EXPECT_EQ(TakeScreenLog(), (std::vector<std::string>{"2024:3:9:14:5:7 Sent 5 0 \r\n"}));
}

TEST_F(Logs, EveryTrafficLineIsOnDiskWhileTheLogIsOpen) {
    ScratchDir dir;
    OpenTrafficLog();
    const uint8_t frame[] = {0x05, 0x00, 0x2A, 0x05, 0x00, 0x01, 0xFF};
    LogTrafficRecord("Recv from GPRS-modem ", frame);
    // The file is read while the log is still open, so each line has to reach the disk as soon as
    // it is logged.
    EXPECT_EQ(ReadFileBytes("log.txt"), "2024:3:9:14:5:7 Recv from GPRS-modem 5 0 2a 5 0 1 ff \r\n");
    LogTrafficText("conect\n");
    EXPECT_EQ(ReadFileBytes("log.txt"), "2024:3:9:14:5:7 Recv from GPRS-modem 5 0 2a 5 0 1 ff \r\nconect\r\n");
    EXPECT_TRUE(TrafficLogOpen());
}

TEST_F(Logs, TrafficLogStartsAnewPastAMillionBytes) {
    ScratchDir dir;
    OpenTrafficLog();
    const std::string chunk(998, 'z');
    // 998 z's plus CR LF make 1000 bytes, and 1000 of them make exactly the million.
    for (int i = 0; i < 1000; ++i) LogTrafficText(chunk + "\n");  // 1000000 bytes with CR LF
    // Nothing waits in a buffer: the size on disk is what was written, and the rotation sees it.
    EXPECT_EQ(std::filesystem::file_size("log.txt"), 1000000u);
    RotateTrafficLog();
    EXPECT_EQ(std::filesystem::file_size("log.txt"), 1000000u);  // not above the bound yet
    LogTrafficText("z\n");
    RotateTrafficLog();
    // "z" with CR LF brings the file to 1000003 bytes, past the bound, so rotation leaves log.txt
    // empty and later lines start from there.
    EXPECT_EQ(std::filesystem::file_size("log.txt"), 0u);
    LogTrafficText("disconect\n");
    EXPECT_EQ(ReadFileBytes("log.txt"), "disconect\r\n");
    CloseTrafficLog();
    EXPECT_EQ(ReadFileBytes("log.txt"), "disconect\r\n");
}

TEST_F(Logs, TrafficLinesStayWholeUnderConcurrentWriters) {
    ScratchDir dir;
    OpenTrafficLog();
    std::vector<std::thread> writers;
    const std::vector<uint8_t> bytes(64, 0xAB);
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            // Four writers times 500 records give 2000 lines of identical text, so any
            // interleaving inside a line shows up as a mismatch.
            for (int i = 0; i < 500; ++i) LogTrafficRecord("Recv from GPRS-modem ", bytes);
        });
    for (auto& t : writers) t.join();
    CloseTrafficLog();
    std::istringstream in(ReadFileBytes("log.txt"));
    std::string line;
    int lines = 0;
    // getline splits on "\n" and keeps the "\r", so each line on disk is FormatTrafficRecord's
    // text plus CR LF.
    const std::string expected = FormatTrafficRecord({2024, 3, 9, 14, 5, 7}, "Recv from GPRS-modem ", bytes) + "\r";
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_EQ(line, expected);
    }
    EXPECT_EQ(lines, 2000);
}
