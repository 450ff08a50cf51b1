/*
 * Checks, without any port, the bytes of the VKD configurator's commands and how the terminal's
 * answers are cut into lines. WriteSequence turns LinkSettings into the commands of a write or
 * into a Refusal whose message the operator sees. InputFilterBlock, FreeTextCommand and
 * QueryCommand build single commands. A LineSplitter is fed raw bytes in pieces and keeps state
 * between feeds. Expected bytes are compared as hex text, so a mismatch shows byte by byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"
#include "tools/vkdconf/vkd_commands.h"

using namespace vkd;

namespace {

// Copies the characters only; the tests append the zero terminator themselves.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Unwraps a Checked result. A refusal is recorded as a test failure and a default T is returned,
// so the test goes on to its next checks.
template <class T>
T Ok(const Checked<T>& c) {
    if (const auto* r = std::get_if<Refusal>(&c)) ADD_FAILURE() << "refused: " << r->message;
    const auto* v = std::get_if<T>(&c);
    return v ? *v : T{};
}

// Gives an empty string when the settings were accepted, so comparing with an expected message
// also fails on acceptance.
std::string RefusalText(const Checked<std::vector<Bytes>>& c) {
    const auto* r = std::get_if<Refusal>(&c);
    return r ? r->message : "";
}

}  // namespace

TEST(VkdCommands, DefaultWriteSequenceInOrder) {
    LinkSettings s;
    s.serverAddress = "10.1.2.3";
    s.apn = "apn";
    // phones[1] is empty, which is why cmds[7] is "$>1" with nothing after the index. The four
    // phones occupy commands 6 to 9.
    s.phones = {"+79001112233", "", "3", "4"};
    const auto cmds = Ok(WriteSequence(s));
    // Twelve commands in a fixed order; the checks below pick some of them by index.
    ASSERT_EQ(cmds.size(), 12u);
    EXPECT_EQ(HexOf(cmds[0]), HexOf(B(std::string("$810.1.2.3") + '\0')));
    EXPECT_EQ(HexOf(cmds[1]), "C5 24 37 7A 71 6A 00");
    EXPECT_EQ(HexOf(cmds[2]), HexOf(B(std::string("$2696") + '\0')));
    EXPECT_EQ(HexOf(cmds[3]), HexOf(B(std::string("$6zqj") + '\0')));
    EXPECT_EQ(HexOf(cmds[4]), HexOf(B(std::string("$5apn") + '\0')));
    EXPECT_EQ(HexOf(cmds[5]), HexOf(B(std::string("$965500") + '\0')));
    EXPECT_EQ(HexOf(cmds[6]), HexOf(B(std::string("$>0+79001112233") + '\0')));
    EXPECT_EQ(HexOf(cmds[7]), "24 3E 31 00");  // an empty field: the command without argument
    EXPECT_EQ(HexOf(cmds[10]), "24 40 FF FF C8 80 C8 80 C8 80 C8 80 00");
    EXPECT_EQ(HexOf(cmds[11]), "24 42 FF 2D 81 00");
}

TEST(VkdCommands, InputFilterFlagsAndTimes) {
    struct Row {
        const char* name;
        std::array<bool, 4> inv;
        const char* time;
        const char* expected;
    } rows[] = {
        {"none inverted", {false, false, false, false}, "2000", "FF FF C8 80 C8 80 C8 80 C8 80"},
        {"all inverted", {true, true, true, true}, "2000", "F0 FF C8 80 C8 80 C8 80 C8 80"},
        {"DIN1 inverted", {true, false, false, false}, "2000", "FE FF C8 80 C8 80 C8 80 C8 80"},
        {"0 ms", {false, false, false, false}, "0", "FF FF 01 80 01 80 01 80 01 80"},
        {"2560 ms", {false, false, false, false}, "2560", "FF FF 01 81 01 81 01 81 01 81"},
        {"9 ms cut to 0", {false, false, false, false}, "9", "FF FF 01 80 01 80 01 80 01 80"},
        {"largest", {false, false, false, false}, "327679", "FF FF FF FF FF FF FF FF FF FF"},
    };
    for (const Row& r : rows) {
        std::array<DigitalInput, 4> in;
        // All four inputs share the row's time but take their own inversion flag.
        for (int i = 0; i < 4; ++i) in[i] = {r.time, r.inv[i]};
        EXPECT_EQ(HexOf(Ok(InputFilterBlock(in))), r.expected) << r.name;
    }
}

TEST(VkdCommands, BadFieldsRefusedBeforeAnythingIsSent) {
    struct Row {
        const char* name;
        void (*change)(LinkSettings&);
        const char* message;
    } rows[] = {
        {"DIN not a number", [](LinkSettings& s) { s.inputs[2].filterMs = "2x"; }, "'2x' is not a valid integer value"},
        {"DIN empty", [](LinkSettings& s) { s.inputs[0].filterMs = ""; }, "'' is not a valid integer value"},
        {"DIN negative", [](LinkSettings& s) { s.inputs[3].filterMs = "-10"; }, "DIN №4: время фильтра от 0 до 327679 mc"},
        {"DIN too long", [](LinkSettings& s) { s.inputs[1].filterMs = "327680"; }, "DIN №2: время фильтра от 0 до 327679 mc"},
        {"dollar in APN", [](LinkSettings& s) { s.apn = "a$1"; }, "Недопустимый символ в поле \"APN\""},
        {"CR in ID", [](LinkSettings& s) { s.id = "69\r6"; }, "Недопустимый символ в поле \"ID\""},
        {"NUL in password", [](LinkSettings& s) { s.password = std::string("a\0b", 3); }, "Недопустимый символ в поле \"PASSWORD\""},
        {"over 255 bytes", [](LinkSettings& s) { s.serverAddress = std::string(253, 'a'); }, "Команда \"$8\" длиннее 255 байт"},
    };
    // Each row changes one field of otherwise default settings, and the whole message, Cyrillic
    // included, must match exactly.
    for (const Row& r : rows) {
        LinkSettings s;
        r.change(s);
        EXPECT_EQ(RefusalText(WriteSequence(s)), r.message) << r.name;
    }
    // 252 is the longest address that fits: one more byte gives the "longer than 255 bytes"
    // refusal of the last row.
    LinkSettings longest;
    longest.serverAddress = std::string(252, 'a');  // "$8" + 252 + 0 = 255 bytes
    EXPECT_EQ(Ok(WriteSequence(longest))[0].size(), 255u);
}

TEST(VkdCommands, CyrillicGoesOutInWindows1251) {
    LinkSettings s;
    s.apn = "Ая";
    // Index 4 is the APN command, as in the default sequence above.
    EXPECT_EQ(HexOf(Ok(WriteSequence(s))[4]), "24 35 C0 FF 00");
}

TEST(VkdCommands, FreeTextAndMenuCommands) {
    EXPECT_EQ(HexOf(Ok(FreeTextCommand("OK"))), "24 45 4F 4B 0D 0A 00");
    EXPECT_EQ(HexOf(QueryCommand(':')), "24 3A 00");
    EXPECT_EQ(HexOf(QueryCommand(0x12)), "24 12 00");
    // A "$" inside free text is refused, as it is in the APN field.
    EXPECT_TRUE(std::holds_alternative<Refusal>(FreeTextCommand("a$b")));
}

// A line is emitted only when the next "$" arrives. Its leading "$" shows as a space.
TEST(VkdLineSplitter, LinesStartAtDollarAndBreakAfter201) {
    LineSplitter split;
    const std::string ok = "$OK$";
    auto lines = split.Feed(reinterpret_cast<const uint8_t*>(ok.data()), 3);
    EXPECT_TRUE(lines.empty());  // listed only when the next "$" arrives
    lines = split.Feed(reinterpret_cast<const uint8_t*>(ok.data()) + 3, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " OK");

    LineSplitter longRun;
    const std::string text(300, 'x');
    // With no "$" at all, 300 bytes give one line of 201 bytes. The other 99 are not listed by
    // this feed.
    lines = longRun.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 201u);

    LineSplitter lone;
    const std::string dollars = "$$$";
    // A "$" followed directly by another "$" yields nothing.
    EXPECT_TRUE(lone.Feed(reinterpret_cast<const uint8_t*>(dollars.data()), 3).empty());  // lone blanks
    const uint8_t withZero[] = {'$', 'A', 0, '$'};
    // The same splitter carries on after the lone "$" marks. The zero byte stays inside the line.
    lines = lone.Feed(withZero, 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(" A\0", 3));
}
