/*
 * New-form meter answers are decoded from the frame data. Short answers and impossibly dated
 * records are refused, and without a database the operator is told so. Otherwise the event is
 * logged, the meter is registered, and the readings go to the database writers along with the same
 * registration block. The lookup helpers map identifiers and numbers to slots, falling back to
 * slot 0. A channel answer is always followed by a clock reply from SendTerminalTime.
 * InstallMeterAnswerHandlers binds the four handlers to their commands in the link's dispatch.
 */
#include "server/core/answers/meter_answers.h"

#include <cstdio>

#include "platform/odbc/odbc.h"
#include "server/core/link/frames.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/readings/meter_record.h"
#include "server/core/readings/readings_db.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/reports/xml80020.h"

namespace {

// The event, then the meter type and the meter in one block; the writers follow whatever came of it,
// carrying the registration.
SpooledBlock LogAndRegister(const ReceivedFrame& frame, const TerminalMeterRecord& r, int event) {
    const int i = FindTerminalIndex(frame.terminal);
    // An unknown identifier falls back to slot 0, so the event and the registration then carry
    // slot 0's name.
    const int k = FindMeterByIdentifier(i, r.identifier);
    LogMeterEvent(g_meterIds[i][k], g_meterNames[i][k], g_terminalNumbers[i], g_stationNames[i], event, r.day, r.month,
                  r.year2);
    SpooledBlock registration =
        MeterRegistration(r.identifier, g_stationNames[i], r.rated.typeText, g_meterNames[i][k], r.rated.ratedCurrent,
                          r.rated.ratedVoltage, r.rated.classR, r.rated.classA, r.rated.madeDate, r.rated.serialNumber);
    // The block is registered and then returned, so the writer gets the same registration it was
    // filed under.
    RegisterMeterInBlock(registration);
    return registration;
}

// A record dated with a date no calendar has refuses its answer.
bool RefusedForItsDate(const ReceivedFrame& frame, const TerminalMeterRecord& r) {
    if (r.DatePossible()) return false;
    char date[48];
    // Example: a record of 30.2.24 is refused with the text "30.2.24".
    std::snprintf(date, sizeof date, "%d.%d.%d", r.day, r.month, r.year2);
    RefuseImpossibleDate(frame, date);
    return true;
}

}  // namespace

int FindMeterByIdentifier(int terminal, std::string_view identifier) {
    for (int k = 0; k < kMaxMeters && !g_meterIds[terminal][k].empty(); ++k)
        if (g_meterIds[terminal][k] == identifier) return k;
    // A miss and a match in slot 0 both return 0, so a caller cannot tell them apart.
    return 0;
}

int FindMeterByNumber(int terminal, int meterNumber) {
    for (int k = 0; k < kMaxMeters && g_meterNumbers[terminal][k] != 0; ++k)
        if (g_meterNumbers[terminal][k] == meterNumber) return k;
    return 0;
}

void ReportNoDatabase() { StoreScreenMessage(std::string(kNoDatabaseText)); }

void RefuseImpossibleDate(const ReceivedFrame& frame, std::string_view date) {
    // snprintf cuts the message at 160 bytes. The same text goes to the traffic log, with a
    // newline, and to the screen log.
    char text[160];
    std::snprintf(text, sizeof text, "Терминал №%d: данные с невозможной датой %.*s (команда 0x%x) не сохранены",
                  frame.terminal, static_cast<int>(date.size()), date.data(), frame.cmd);
    LogTrafficText(std::string(text) + "\n");
    AppendScreenLog(text);
}

void TellSkippedRecords(const ReceivedFrame& frame, int meterNumber, int count) {
    if (count <= 0) return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "Терминал №%d, счетчик №%d: пропущено записей с невозможной датой или часом: %d (команда 0x%x)",
                  frame.terminal, meterNumber, count, frame.cmd);
    LogTrafficText(std::string(text) + "\n");
    AppendScreenLog(text);
}

std::string BcdDateText(std::span<const uint8_t> dayMonthYear) {
    char text[48];
    // Each byte prints as two hex digits, so BCD reads as decimal. Example: 0x31 0x12 0x24 gives
    // "31.12.24", and a byte 0x1A shows as "1a".
    std::snprintf(text, sizeof text, "%02x.%02x.%02x", dayMonthYear[0], dayMonthYear[1], dayMonthYear[2]);
    return text;
}

void HandleProfileAnswer(const ReceivedFrame& frame) {
    // A short answer is refused whole: reading missing bytes as zeros would overwrite real readings.
    const auto record = DecodeMeterRecord(frame.data);
    // The record and the profile are decoded from the same data; a missing one stops the answer
    // before any date check.
    const auto profile = DecodeProfileValues(frame.data);
    if (!record || !profile) return;
    if (RefusedForItsDate(frame, *record)) return;
    if (!g_sqlMode) {
        ReportNoDatabase();
        return;
    }
    // Event 3 is logged for a profile answer. The writer gets meter number 0 and the record's
    // identifier.
    const SpooledBlock registration = LogAndRegister(frame, *record, 3);
    WriteProfileToDb(*profile, record->day, record->month, record->year2, frame.terminal, 0, record->identifier,
                     &registration);
    // The 80020 XML is written only after the database write, and only when g_write80020 is set.
    if (g_write80020) Write80020Xml(*profile, record->day, record->month, record->year2, frame.terminal, 0,
                                    record->identifier);
}

void HandleEnergyAnswer(const ReceivedFrame& frame) {
    const auto record = DecodeMeterRecord(frame.data);
    const auto registers = DecodeEnergyRegisters(frame.data);
    if (!record || !registers) return;
    if (RefusedForItsDate(frame, *record)) return;
    if (!g_sqlMode) {
        // Unlike the profile and channel answers, the refusal here goes to the screen log directly
        // rather than through ReportNoDatabase.
        AppendScreenLog(kNoDatabaseText);
        return;
    }
    // Event 2 is logged for an energy answer.
    const SpooledBlock registration = LogAndRegister(frame, *record, 2);
    WriteEnergyToDb(*registers, record->day, record->month, record->year2, frame.terminal, 0, record->identifier,
                    &registration);
}

void HandleInstantAnswer(const ReceivedFrame&) {
    // The traffic log holds it; nothing else is done with instantaneous values.
}

void HandleChannelAnswer(const ReceivedFrame& frame) {
    const auto record = DecodeMeterRecord(frame.data);
    const auto channel = DecodeChannelAnswer(frame.data);
    // Refusals here skip only the storing, so the clock reply below still goes out.
    if (record && channel && !RefusedForItsDate(frame, *record)) {
        if (!g_sqlMode) {
            ReportNoDatabase();
        } else {
            const SpooledBlock registration = LogAndRegister(frame, *record, 3);
            WriteChannelProfileToDb(channel->profile, channel->channel, channel->registerValue, record->day,
                                    record->month, record->year2, frame.terminal, 0, record->identifier,
                                    &registration);
        }
    }
    // The terminal waits for the clock whatever became of the readings.
    SendTerminalTime(frame);
}

void SendTerminalTime(const ReceivedFrame& frame) {
    // Index 0 stands in for an unknown number elsewhere; here it would set another terminal's clock.
    const int j = TerminalWithNumber(frame.terminal);
    // An unknown terminal number returns -1, and then nothing is sent.
    if (j < 0) return;
    const LocalDateTime now = LocalNow();
    // The clock starts with the received frame's tag and goes in a stream frame tagged 1,
    // addressed to the sender's number.
    const auto clock = BuildTerminalClock(frame.tag, now);
    const auto stream = EncodeStreamFrame(1, frame.terminal, SetTerminalClock, clock);
    // When the terminal cannot take the datagram form, a deferred message box tells the operator
    // instead.
    if (!CanSendToTerminal(j, true)) {
        DeferMessageBox(std::string(kNotConnectedText));
        return;
    }
    LogSentFrame("Send to GPRS-modem ", "Send to GPRS-modem ", stream, now);
    SendToTerminal(j, stream, true);
}

void InstallMeterAnswerHandlers() {
    SetFrameHandler(ProfileAnswer, HandleProfileAnswer);
    SetFrameHandler(EnergyAnswer, HandleEnergyAnswer);
    SetFrameHandler(InstantAnswer, HandleInstantAnswer);
    SetFrameHandler(ChannelReport, HandleChannelAnswer);
}
