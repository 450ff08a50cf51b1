#include "server/core/answers/old_form_answers.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/core/config/program_settings.h"
#include "server/core/link/frames.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/answers/meter_answers.h"
#include "server/core/readings/old_form_records.h"
#include "server/core/readings/readings_db.h"
#include "server/core/reports/statement_files.h"
#include "server/core/reports/xml80020.h"
#include "server/core/runtime/local_clock.h"

namespace {

// Where an old-form answer belongs. Old-form meters are keyed by their number within a substation,
// so an answer is stored only under its own terminal and its own number: an unconfigured terminal
// stores nothing (index 0's substation may hold another meter of that number), and a number the
// terminal lacks gets no other meter's name.
struct OldMeter {
    int terminal = 0;   // index, 0 standing in for an unconfigured number
    int slot = 0;       // slot 0 standing in for an unconfigured meter
    bool terminalConfigured = false;
    bool meterConfigured = false;
    int number = 0;
    std::string Key() const { return std::to_string(number); }
    // The writers key by a non-zero number; number 0 is passed as its own text.
    std::string Identifier() const { return number == 0 ? "0" : ""; }
    const std::string& Station() const { return g_stationNames[terminal]; }
    std::string PointOfAccounting() const { return meterConfigured ? g_meterNames[terminal][slot] : std::string(); }
};

OldMeter Locate(const ReceivedFrame& frame, int meterNumber) {
    OldMeter m;
    m.number = meterNumber;
    const int t = TerminalWithNumber(frame.terminal);
    m.terminal = t < 0 ? 0 : t;
    m.terminalConfigured = t >= 0;
    m.slot = FindMeterByNumber(m.terminal, meterNumber);
    m.meterConfigured = m.slot < MeterListLength(m.terminal) && g_meterNumbers[m.terminal][m.slot] == meterNumber;
    return m;
}

void LogEvent(const OldMeter& m, int event, int day, int month, int year2) {
    LogMeterEvent(g_meterIds[m.terminal][m.slot], g_meterNames[m.terminal][m.slot], g_terminalNumbers[m.terminal],
                  g_stationNames[m.terminal], event, day, month, year2);
}

int64_t CurrentRatioProduct(const OldAnswerHeader& h) { return RatioProduct(h, g_kt.load(), g_kn.load()); }

// What registers an old-form profile's meter.
SpooledBlock Registration(const OldMeter& m) {
    return MeterBasicRegistration(m.Key(), m.Station(), kOldProfileMeterType, m.PointOfAccounting(),
                                  g_meterSerialTexts[m.terminal][m.slot]);
}

void StoreProfile(const ReceivedFrame& frame, const OldMeter& m, const DayProfile& profile, int day, int month,
                  int year2) {
    const SpooledBlock registration = Registration(m);
    WriteProfileToDb(profile, day, month, year2, frame.terminal, m.number, m.Identifier(), &registration);
    if (g_write80020) Write80020Xml(profile, day, month, year2, frame.terminal, m.number, m.Identifier());
}

std::string HeaderDateText(const ReceivedFrame& frame) { return BcdDateText(frame.data.subspan(4, 3)); }

// A profile is filed under record 0's hour and date, whatever the header says; one the terminal could
// not read, under the header's.
bool RefusedForItsDate(const ReceivedFrame& frame, const OldDayProfile& answer) {
    const bool unread = answer.header.profileUnread;
    if (unread ? answer.header.datePossible : answer.datePossible) return false;
    if (unread) {
        RefuseImpossibleDate(frame, HeaderDateText(frame));
    } else {
        char hour[16];
        std::snprintf(hour, sizeof hour, " %02x:00", frame.data[kOldHeaderBytes]);
        RefuseImpossibleDate(frame, BcdDateText(frame.data.subspan(kOldHeaderBytes + 1, 3)) + hour);
    }
    return true;
}

}  // namespace

void HandleOldProfileAnswer(const ReceivedFrame& frame) {
    const auto header = DecodeOldAnswerHeader(frame.data);
    if (!header || header->status == 0) return;
    const auto answer = DecodeOldProfile(frame.data, ProfileFactor(CurrentRatioProduct(*header), header->constant));
    if (!answer || RefusedForItsDate(frame, *answer)) return;
    if (!header->profileUnread) TellSkippedRecords(frame, header->meterNumber, answer->skipped);
    const OldMeter m = Locate(frame, header->meterNumber);
    const bool store = m.terminalConfigured;
    if (g_sqlMode) {
        LogEvent(m, 3, answer->day, answer->month, answer->year2);
        if (store) RegisterMeterInBlock(Registration(m));
    }
    if (header->profileUnread) {
        char text[256];
        std::snprintf(text, sizeof text, kProfileUnreadText, frame.terminal, m.number, header->day, header->month,
                      header->year2);
        StoreScreenMessage(text);
        // A day of empty half hours: the writer keeps whatever valid readings the day already has.
        if (g_sqlMode && store) StoreProfile(frame, m, DayProfile{}, header->day, header->month, header->year2);
        return;
    }
    if (!store) return;
    if (g_sqlMode)
        StoreProfile(frame, m, answer->profile, answer->day, answer->month, answer->year2);
    else
        WriteDailyStatement(answer->profile, answer->day, answer->month, answer->year2, frame.terminal, m.number);
}

void HandleMonthEnergyAnswer(const ReceivedFrame& frame) {
    // The body as it came: the stream frame without its length field.
    const auto bytes = EncodeStreamFrame(frame.tag, frame.terminal, frame.cmd, frame.data);
    LogSentFrame(kMonthEnergyReceipt, std::string(kMonthEnergyReceipt) + " ", std::span(bytes).subspan(2));
    const auto header = DecodeOldAnswerHeader(frame.data);
    if (!header || header->status == 0) return;
    const auto table = DecodeMonthEnergy(frame.data, EnergyFactor(CurrentRatioProduct(*header), header->constant));
    if (!table) return;
    if (!header->datePossible) {
        RefuseImpossibleDate(frame, HeaderDateText(frame));
        return;
    }
    TellSkippedRecords(frame, header->meterNumber, table->skipped);
    // An unconfigured terminal would write over the file of index 0's meter of that number.
    if (!Locate(frame, header->meterNumber).terminalConfigured) return;
    WriteMonthlyStatement(*table, header->day, header->month, header->year2, frame.terminal, header->meterNumber);
}

void HandleOldEnergyAnswer(const ReceivedFrame& frame) {
    const auto header = DecodeOldAnswerHeader(frame.data);
    // A short answer is refused whole: nothing is read beyond the received data.
    if (!header || header->status == 0 || frame.data.size() < kOldEnergyBytes) return;
    if (!header->datePossible) {
        RefuseImpossibleDate(frame, HeaderDateText(frame));
        return;
    }
    const auto answer = DecodeOldEnergy(frame.data, EnergyFactor(CurrentRatioProduct(*header), header->constant));
    if (!answer) return;
    if (!g_sqlMode) {
        ReportNoDatabase();
        return;
    }
    const OldMeter m = Locate(frame, header->meterNumber);
    LogEvent(m, 2, header->day, header->month, header->year2);
    if (!m.terminalConfigured) return;
    const MeterRatedData& r = answer->rated;
    const SpooledBlock registration = MeterRegistration(m.Key(), m.Station(), r.typeText, m.PointOfAccounting(),
                                                        r.ratedCurrent, r.ratedVoltage, r.classR, r.classA, r.madeDate,
                                                        r.serialNumber);
    RegisterMeterInBlock(registration);
    WriteEnergyToDb(answer->registers, header->day, header->month, header->year2, frame.terminal, m.number,
                    m.Identifier(), &registration);
}

void InstallOldFormAnswerHandlers() {
    SetFrameHandler(OldProfileAnswer, HandleOldProfileAnswer);
    SetFrameHandler(MonthEnergy, HandleMonthEnergyAnswer);
    SetFrameHandler(OldYesterdayAnswer, HandleOldEnergyAnswer);
    SetFrameHandler(OldTodayAnswer, HandleOldEnergyAnswer);
}
