// The operator's requests without a window: the frame of every request, the date each carries,
// the RS485 lists, the terminal of a list entry, the meter of an identifier and the terminal list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reset_server.h"
#include "server/core/link/terminal_commands.h"
#include "server/core/answers/meter_requests.h"
#include "test_support.h"

namespace {

// Builds one terminal's record for ParseTerminalTable: its number, a name "ПС n", a meter count
// written as given, fixed sender and area fields, then the meter records, so the caller must pass
// a count that matches the meters.
std::string Entry(int number, const std::string& meters, int count) {
    return "terminal " + std::to_string(number) + " # ПС " + std::to_string(number) + " # " + std::to_string(count) +
           " SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 " + meters;
}
std::string Meter(const std::string& type, const std::string& id) {
    // Every meter is named "M" plus its id, with mcode, kn and kt all set to 1, so only the type
    // and the id differ.
    return "meter # M" + id + " # type " + type + " id " + id + " mcode 1 kn 1 kt 1 ";
}

class OperatorRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerModules();
        // SendReports shows that this mode changes what a failed send reports, so the fixture
        // fixes it off.
        g_udpMode = false;
        // Terminal 5 (meters 45 and 7 of СЭТ-4ТМ.03, 0099 of ЦЭ6850), terminal 300 without meters, terminal 5 again.
        ParseTerminalTable("h h " +
                           Entry(5, Meter("СЕТ4ТМ-03", "45") + Meter("СЕТ4ТМ-03", "7") + Meter("ЦЭ6850", "0099"), 3) +
                           Entry(300, "", 0) + Entry(5, Meter("МЕРКУРИЙ", "1"), 1));
    }
    void TearDown() override { ResetServerModules(); }
};

struct FrameCase {
    const char* name;
    MeterRequestKind kind;
    int terminal;
    int meter;
    LocalDateTime date;
    const char* bytes;
};

class RequestFrameTest : public OperatorRequests, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RequestFrameTest, Bytes) {
    const FrameCase& c = GetParam();
    // HexOf prints upper-case pairs, so a failed case shows both frames as readable dumps.
    EXPECT_EQ(HexOf(MeterRequestFrame(c.kind, c.terminal, c.meter, c.date)), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFrameTest,
    ::testing::Values(
        FrameCase{"OldProfileMeter3On5March2026", MeterRequestKind::OldProfile, 0, 3, {2026, 3, 5, 0, 0, 0},
                  "0B 00 01 05 00 08 03 05 03 26 01 1E 11"},
        FrameCase{"OldProfileInSummer", MeterRequestKind::OldProfile, 0, 7, {2026, 7, 1, 0, 0, 0},
                  "0B 00 01 05 00 08 07 01 07 26 00 1E 11"},
        FrameCase{"OldYesterdayOf31December", MeterRequestKind::OldYesterday, 1, 2, {2026, 12, 31, 0, 0, 0},
                  "0B 00 01 2C 01 0E 02 31 12 26 01 1E 11"},
        FrameCase{"OldTodayMeter255", MeterRequestKind::OldToday, 0, 255, {2024, 10, 26, 9, 0, 0},
                  "0B 00 01 05 00 10 FF 26 10 24 00 1E 11"},
        FrameCase{"MeterClockAtSecond59", MeterRequestKind::MeterClock, 0, 2, {2024, 3, 5, 23, 59, 59},
                  "09 00 01 05 00 0C 02 01 60 59 23"},
        FrameCase{"ProfileOfSlot2TakesItsTypeAndSettings", MeterRequestKind::Profile, 0, 2, {2026, 3, 5, 0, 0, 0},
                  "21 00 01 05 00 13 11 01 30 30 39 39 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 03 1A 01 1E "
                  "2F 24"},
        FrameCase{"TodayEnergyOfSlot0", MeterRequestKind::TodayEnergy, 0, 0, {2026, 6, 1, 10, 0, 0},
                  "21 00 01 05 00 15 11 00 34 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 06 1A 00 1E "
                  "2F 36"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OperatorRequests, EachRequestCarriesItsDate) {
    const LocalDateTime calendar{2026, 3, 5, 0, 0, 0};
    const LocalDateTime newYear{2027, 1, 1, 0, 0, 5};
    const auto day = [](const LocalDateTime& d) { return std::vector<int>{d.year, d.month, d.day}; };
    EXPECT_EQ(day(RequestDate(MeterRequestKind::OldProfile, calendar, newYear)), (std::vector<int>{2026, 3, 5}));
    EXPECT_EQ(day(RequestDate(MeterRequestKind::Profile, calendar, newYear)), (std::vector<int>{2026, 3, 5}));
    // OldYesterday takes the day before the second date: 1 January 2027 gives 31 December 2026,
    // and 1 March 2024, a leap year, gives 29 February.
    EXPECT_EQ(day(RequestDate(MeterRequestKind::OldYesterday, calendar, newYear)), (std::vector<int>{2026, 12, 31}));
    EXPECT_EQ(day(RequestDate(MeterRequestKind::OldYesterday, calendar, {2024, 3, 1, 0, 0, 0})),
              (std::vector<int>{2024, 2, 29}));
    EXPECT_EQ(day(RequestDate(MeterRequestKind::OldToday, calendar, newYear)), (std::vector<int>{2027, 1, 1}));
    EXPECT_EQ(day(RequestDate(MeterRequestKind::TodayEnergy, calendar, newYear)), (std::vector<int>{2027, 1, 1}));
    // MeterClock keeps the second date down to its seconds, so the 5 seconds of newYear come
    // through.
    EXPECT_EQ(RequestDate(MeterRequestKind::MeterClock, calendar, newYear).second, 5);
}

TEST_F(OperatorRequests, ListEntryStandsForTheFirstTerminalWithItsNumber) {
    // There is one entry per table record, so a duplicated number is listed twice.
    EXPECT_EQ(TerminalListEntries(), (std::vector<std::string>{"Устройство №5", "Устройство №300", "Устройство №5"}));
    EXPECT_EQ(TerminalOfListEntry(0), 0);
    EXPECT_EQ(TerminalOfListEntry(1), 1);
    // The second terminal 5 maps to index 0, the first record with that number, and any index
    // outside the list gives -1.
    EXPECT_EQ(TerminalOfListEntry(2), 0);
    EXPECT_EQ(TerminalOfListEntry(3), -1);
    EXPECT_EQ(TerminalOfListEntry(-1), -1);
}

TEST_F(OperatorRequests, IdentifierMatchesExactlyOrNotAtAll) {
    EXPECT_EQ(FindMeterSlotByIdentifier(0, "45"), 0);
    EXPECT_EQ(FindMeterSlotByIdentifier(0, "0099"), 2);
    // The match is on the whole text: "99" does not find "0099", and neither does a trailing blank
    // or an empty identifier.
    EXPECT_EQ(FindMeterSlotByIdentifier(0, "99"), -1);
    EXPECT_EQ(FindMeterSlotByIdentifier(0, "45 "), -1);
    EXPECT_EQ(FindMeterSlotByIdentifier(0, ""), -1);
    EXPECT_EQ(FindMeterSlotByIdentifier(1, "45"), -1);
    // Lookup goes by table index, so index 2, the second terminal 5, finds its own meter "1" and
    // not the meters of index 0.
    EXPECT_EQ(FindMeterSlotByIdentifier(2, "1"), 0);
}

struct UartCase {
    int speed, parity, dataBits, stopBits;
    std::optional<UartSettings> settings;
};

TEST(Rs485Lists, SettingsOfTheChosenEntries) {
    const UartCase cases[] = {
        {kDefaultSpeedEntry, kDefaultParityEntry, kDefaultDataBitsEntry, kDefaultStopBitsEntry, UartSettings{0x2F, 0x36}},
        {7, 1, 2, 1, UartSettings{0x07, 0x2C}},  // 57600, чет, 7 бит, 2 бит
        {0, 0, 0, 0, UartSettings{0xBF, 0x00}},  // 2400, нет, 5 бит, 1 бит
        {5, 2, 1, 1, UartSettings{0x0F, 0x3A}},  // 28800, нечет, 6 бит, 2 бит
        {8, 0, 0, 0, std::nullopt},
        {0, 3, 0, 0, std::nullopt},
        {0, 0, -1, 0, std::nullopt},
        {0, 0, 0, 2, std::nullopt},
    };
    for (const UartCase& c : cases)
        EXPECT_EQ(UartSettingsFromLists(c.speed, c.parity, c.dataBits, c.stopBits), c.settings)
            << c.speed << " " << c.parity << " " << c.dataBits << " " << c.stopBits;
    EXPECT_EQ(kSpeedEntries[kDefaultSpeedEntry], "9600");
    EXPECT_EQ(kParityEntries[kDefaultParityEntry], "нечет");
    EXPECT_EQ(kDataBitsEntries[kDefaultDataBitsEntry], "8 бит");
    EXPECT_EQ(kStopBitsEntries[kDefaultStopBitsEntry], "1 бит");
}

TEST_F(OperatorRequests, TerminalStatesOnePerLine) {
    // The online flags are indexed by table record, so only terminal 300 reads connected and both
    // terminal 5 records read not connected.
    g_terminalOnline[1] = true;
    EXPECT_EQ(TerminalStatesText(), " ПС 5 Терминал № 5 не подключен\r\n ПС 300 Терминал № 300 подключен\r\n"
                                    " ПС 5 Терминал № 5 не подключен\r\n");
}

TEST_F(OperatorRequests, NothingGoesToATerminalThatIsNotThere) {
    // It catches message boxes, so the test can check that no request raised one.
    RecordingNotifier boxes;
    EXPECT_EQ(SendMeterRequest(MeterRequestKind::OldToday, -1, 2, {2026, 3, 5, 0, 0, 0}), kNotConnectedText);
    // Index 0 is a real record but is not online, so it gets the same answer as the missing index
    // -1.
    EXPECT_EQ(SendMeterRequest(MeterRequestKind::OldToday, 0, 2, {2026, 3, 5, 0, 0, 0}), kNotConnectedText);
    EXPECT_EQ(SendAllMetersRequest(MeterRequestKind::OldToday, 0, {2026, 3, 5, 0, 0, 0}), kNotConnectedText);
    EXPECT_EQ(AskRs485Settings(-1), kNotConnectedText);
    EXPECT_EQ(SetRs485Settings(0, {0x2F, 0x36}), kNotConnectedText);
    EXPECT_EQ(CorrectTerminalClock(-1), kNotConnectedText);
    // A terminal without meters asks nothing and says nothing.
    EXPECT_EQ(SendAllMetersRequest(MeterRequestKind::OldToday, 1, {2026, 3, 5, 0, 0, 0}), "");
    // With no terminal connected, the instant request must leave neither a screen line nor a box.
    SendInstantRequest();
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_TRUE(boxes.boxes.empty());
}

}  // namespace

namespace {

// A tie that goes between the test and the send still reads "клиент не подключен".
TEST(SendReports, WhatTheOperatorIsTold) {
    ResetServerModules();
    g_udpMode = false;
    EXPECT_EQ(SendReport(SendResult::Sent, kBusyText), kRequestSentText);
    // No connection always reads as not connected, whatever text is given for a failure.
    EXPECT_EQ(SendReport(SendResult::NoConnection, kBusyText), kNotConnectedText);
    EXPECT_EQ(SendReport(SendResult::Failed, kBusyText), kBusyText);
    EXPECT_EQ(SendReport(SendResult::Failed, kUnreachableText), kUnreachableText);
    EXPECT_EQ(SendReport(SendResult::Failed, ""), "");
    g_udpMode = true;
    EXPECT_EQ(SendReport(SendResult::NoConnection, kBusyText), kNotConnectedText);
    // In UDP mode a failed send reports nothing, while over the other mode it passes the given
    // text through, including an empty one.
    EXPECT_EQ(SendReport(SendResult::Failed, kBusyText), "");
    // The reset puts g_udpMode back, so a later test does not run in UDP mode.
    ResetServerModules();
}

}  // namespace
