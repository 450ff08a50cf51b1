// Transit port text, the meter table (import, pages, list lines), monitoring lines and the UDP
// answer: pure tables.
#include <gtest/gtest.h>

#include "platform/text_codec.h"
#include "tools/kv19conf/link_settings.h"
#include "tools/kv19conf/meter_table.h"
#include "tools/kv19conf/monitor.h"
#include "tools/kv19conf/udp_check.h"

TEST(TransitPort, TextToWord) {
    struct Row { const char* text; std::optional<std::uint16_t> word; };
    // The low byte is the baud code and the high byte is the format. In the format, bits 5-4 hold
    // the parity (Odd 11, Even 10, Disable 00), bit 3 means two stop bits, and bits 2-1 hold data
    // bits minus 5, with 9 coded like 8. So 0x36 is 0x30 plus 0x06. A sixth field is required but
    // may be empty, and parity is matched without regard to case.
    const Row rows[] = {
        {"RS485,9600,Odd,1,8,71,0,0,120000", 0x362F},
        {"RS485,115200,Even,2,7,x", 0x2C2F},
        {"RS485,2400,Disable,1,5,", 0x00BF},
        {"RS485,57600,odd,1,6,", 0x0207},
        {"RS485,19200,Odd,2,9,", 0x3E17},
        {"RS485,9600,Odd,1,8", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(TransitWordFromText(r.text), r.word) << r.text;
}

TEST(TransitPort, BytesToText) {
    struct Row { std::uint8_t baud, format; const char* text; };
    // Baud code 255 gives an empty baud field, and format 0xFF reads as Odd, 2 stop bits and 8
    // data bits. Every text ends with the same ,71,0,0,120000 tail.
    const Row rows[] = {
        {47, 0x36, "RS485,9600,Odd,1,8,71,0,0,120000"},
        {47, 0x16, "RS485,96001,8,71,0,0,120000"},  // bits 5-4 = 01: no parity field
        {255, 255, "RS485,,Odd,2,8,71,0,0,120000"},
        {191, 0x00, "RS485,2400,Disable,1,5,71,0,0,120000"},
        {7, 0x2C, "RS485,57600,Even,2,7,71,0,0,120000"},
        {23, 0x02, "RS485,19200,Disable,1,6,71,0,0,120000"},
    };
    for (const Row& r : rows) EXPECT_EQ(TransitTextFromBytes(r.baud, r.format), r.text) << int(r.baud) << "/" << int(r.format);
}

class MeterTableTest : public ::testing::Test {
protected:
    // The prepared table is global, so each test starts and ends with it empty.
    void SetUp() override { ResetMeterTable(); }
    void TearDown() override { ResetMeterTable(); }
};

TEST_F(MeterTableTest, ImportOfTheTwoExampleLines) {
    // Spaces are dropped from names and a trailing semicolon is accepted. Pulse entries (kind 0,
    // type 3) get their own config bytes, while the others get 0xFF.
    const ImportResult r = ImportMeterTable("1,Feeder 1,1,1,1,1,0;\r\n2,Pulse,1,1,1,0,3\r\n");
    EXPECT_FALSE(r.stopped);
    const MeterConfigRecord& a = g_preparedMeters[1];
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(a.name, "Feeder1");
    EXPECT_EQ(a.Adr, 33);
    EXPECT_EQ(a.config1, 0xFF);
    EXPECT_EQ(a.config2, 0xFF);
    const MeterConfigRecord& b = g_preparedMeters[2];
    EXPECT_EQ(b.config1, 20);
    EXPECT_EQ(b.config2, 0x02);
    EXPECT_EQ(b.Adr, 95);
    EXPECT_EQ(MeterListLine(a, 1, false), "Line: 1 | Counter:Feeder1  | Ki=1  | Ku=1  | K=1  |  А+  |   | СЭТ  | Adr=33");
    EXPECT_EQ(MeterCfgLine(a, 1), "1,Feeder1,1,1,1,1,0;");
}

TEST_F(MeterTableTest, ImportCases) {
    struct Row {
        const char* name;
        const char* text;
        const char* message;        // "" when the import runs to its end
        std::vector<int> present;   // positions filled afterwards
    };
    const Row rows[] = {
        {"pulse above 10", "11,P,1,1,1,0,3", "Ошибка \\ индекс не для импульсного", {11}},
        {"duplicate and out-of-range numbers", "5,A,1,1,1,1,0\n5,B,2,2,2,2,2\n0,Z,1,1,1,1,0\n255,Z,1,1,1,1,0\n300,Z,1,1,1,1,0\n", "", {5}},
        {"comments and blank lines", "; header\n\n   \n7,X,1,1,1,1,0 ; tail\n", "", {7}},
        {"no comma", "12\n", "Ошибка в данных файла", {}},
        {"missing field", "3,Name,1,1\n4,Y,1,1,1,1,0\n", "Ошибка в данных файла", {3}},
        {"not a number", "3,Name,x,1,1,1,0\n", "'x' is not a valid integer value", {3}},
        {"Ki above 65535", "3,Name,70000,1,1,1,0\n", "'70000' is not a valid integer value", {3}},
        {"negative kind", "3,Name,1,1,1,-1,0\n", "'-1' is not a valid integer value", {3}},
        {"type above 255", "3,Name,1,1,1,1,256\n", "'256' is not a valid integer value", {3}},
        {"type with a comma", "3,Name,1,1,1,1,0,5\n", "'0,5' is not a valid integer value", {3}},
        {"number not whole", "a,Name,1,1,1,1,0\n", "'a' is not a valid integer value", {}},
    };
    // An import stops exactly when it reports a message. Positions filled by earlier lines stay
    // filled.
    for (const Row& r : rows) {
        const ImportResult res = ImportMeterTable(r.text);
        EXPECT_EQ(res.stopped, *r.message != 0) << r.name;
        EXPECT_EQ(res.message, r.message) << r.name;
        std::vector<int> present;
        for (int i = 1; i <= kTablePositions; ++i)
            if (g_preparedMeters[i].number != kAbsent) present.push_back(i);
        EXPECT_EQ(present, r.present) << r.name;
    }
    ImportMeterTable("5,A,1,1,1,1,0\n5,B,2,2,2,2,2\n");
    // With a duplicate number, the first line wins.
    EXPECT_EQ(g_preparedMeters[5].name, "A");
    ImportMeterTable("11,P,1,1,1,0,3");
    EXPECT_EQ(g_preparedMeters[11].config1, 0xFF);
    EXPECT_EQ(g_preparedMeters[11].config2, 0xFF);
    ImportMeterTable("3,Name,1,1\n");
    // The name is stored before the missing fields stop the import.
    EXPECT_EQ(g_preparedMeters[3].name, "Name");  // stored on the spot
}

TEST_F(MeterTableTest, PulseInputs) {
    std::string text;
    for (int n = 1; n <= 10; ++n) text += std::to_string(n) + ",P,1,1,1,0,3\n";
    ASSERT_FALSE(ImportMeterTable(text).stopped);
    // Inputs 1 to 8 give config1 20 and one config2 bit each, except input 5, which gives 0x11.
    // Inputs 9 and 10 give other config1 values with config2 0x80.
    const int c1[] = {20, 20, 20, 20, 20, 20, 20, 20, 17, 10};
    const int c2[] = {0x01, 0x02, 0x04, 0x08, 0x11, 0x20, 0x40, 0x80, 0x80, 0x80};
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(g_preparedMeters[n].config1, c1[n - 1]) << n;
        EXPECT_EQ(g_preparedMeters[n].config2, c2[n - 1]) << n;
    }
}

TEST_F(MeterTableTest, PageBytesAndBack) {
    // The second name has 21 characters and is cut to 20.
    ASSERT_FALSE(ImportMeterTable("1,Фидер я,1000,2,300,3,5\n17,Name20CharactersLong+,1,1,1,0,1\n").stopped);
    const MeterConfigPage page = EncodePage(1);
    const std::vector<std::uint8_t> rec(page.begin(), page.begin() + kRecordSize);
    const std::string name = Utf8ToCp1251("Фидеря");
    std::vector<std::uint8_t> expected{1};
    for (int i = 0; i < kNameSize; ++i) {
        const auto b = i < static_cast<int>(name.size()) ? static_cast<std::uint8_t>(name[i]) : 0;
        expected.push_back(static_cast<std::uint8_t>(b == 0xFF ? 0 : b));  // я is 0xFF: sent as 0
    }
    // After the number and the zero-padded name come Ki 1000 as E8 03, Ku 2, K 300 as 2C 01, kind
    // 3, type 5, Adr 33 as two bytes, and FF FF.
    expected.insert(expected.end(), {0xE8, 0x03, 0x02, 0x00, 0x2C, 0x01, 3, 5, 33, 0, 0xFF, 0xFF});
    EXPECT_EQ(rec, expected);
    // Position 1 is the only record on page 1, so the rest of that page stays 0xFF.
    for (int i = kRecordSize; i < static_cast<int>(page.size()); ++i) ASSERT_EQ(page[i], 0xFF) << i;

    const MeterConfigRecord back = DecodeRecord(std::span<const std::uint8_t, kRecordSize>(page.data(), kRecordSize));
    // Decoding skips the zero byte that я was sent as, so the name loses its last letter.
    EXPECT_EQ(back.name, "Фидер");  // the zero byte is skipped
    EXPECT_EQ(MeterListLine(back, 1, true), "Line: 1 | Counter:Фидер  | Ki=1000  | Ku=2  | K=300  |  R+  |   | ЦЭ6850М  | Adr=33");

    const MeterConfigPage page2 = EncodePage(2);
    // Position 17 is the first record on page 2.
    const MeterConfigRecord r17 = DecodeRecord(std::span<const std::uint8_t, kRecordSize>(page2.data(), kRecordSize));
    EXPECT_EQ(r17.name, "Name20CharactersLong");
    // The last flag changes only the labels: kind 0 shows as NO or No, and type 1 as ЦЭ or ЦЭ6850.
    EXPECT_EQ(MeterListLine(r17, 17, true), "Line: 17 | Counter:Name20CharactersLong  | Ki=1  | Ku=1  | K=1  |  NO  |   | ЦЭ  | Adr=1025");
    EXPECT_EQ(MeterListLine(r17, 17, false), "Line: 17 | Counter:Name20CharactersLong  | Ki=1  | Ku=1  | K=1  |  No  |   | ЦЭ6850  | Adr=1025");
}

TEST(Monitoring, Lines) {
    struct Row { const char* name; std::string bytes; std::vector<std::string> lines; };
    // $V1$ yields an empty line and then V1. A line ends only at CR LF and keeps it, and a
    // collected line is cut off at 121 characters.
    const Row rows[] = {
        {"$V1$", "$V1$", {"", "V1"}},
        {"CR LF", "OK\r\nnext", {"OK\r\n"}},
        {"bare LF", "a\nb\n", {}},
        {"130 characters", std::string(130, 'x'), {std::string(121, 'x')}},
    };
    for (const Row& r : rows) {
        MonitorCollector m;
        std::vector<std::string> lines;
        for (char c : r.bytes)
            if (auto l = m.Take(static_cast<std::uint8_t>(c))) lines.push_back(*l);
        EXPECT_EQ(lines, r.lines) << r.name;
    }
    // The 9 characters after a 121-character line keep collecting.
    MonitorCollector m;
    for (int i = 0; i < 130; ++i) m.Take('x');
    std::optional<std::string> rest;
    for (char c : std::string("\r\n")) rest = m.Take(static_cast<std::uint8_t>(c));
    EXPECT_EQ(rest, std::string(9, 'x') + "\r\n");
}

TEST(UdpCheck, AnswerLines) {
    using B = std::vector<std::uint8_t>;
    // The probe is 16 16 00, and an answer must start with those same three bytes.
    EXPECT_EQ(TerminalUdpProbe(), (B{0x16, 0x16, 0x00}));
    EXPECT_EQ(UdpAnswerLine(B{0x16, 0x16, 0x00}), "Терминал № <> исправен при работе по каналу UDP");
    B full{0x16, 0x16, 0x00};
    for (char c : std::string("000000000000033XYZ")) full.push_back(static_cast<std::uint8_t>(c));
    // Only the first 15 characters after the head become the terminal number.
    EXPECT_EQ(UdpAnswerLine(full), "Терминал № <000000000000033> исправен при работе по каналу UDP");
    EXPECT_EQ(UdpAnswerLine(B{0x16, 0x16}), std::nullopt);
    EXPECT_EQ(UdpAnswerLine(B{0x16, 0x16, 0x01, '1'}), std::nullopt);
    // A 501-byte answer is rejected whatever its content.
    B big(501, 0);
    big[0] = big[1] = 0x16;
    EXPECT_EQ(UdpAnswerLine(big), std::nullopt);
}
