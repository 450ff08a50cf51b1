/*
 * Each MeterRequestKind maps to a command byte and one of three frame layouts. A clock correction
 * carries a meter byte and a time. A new-form request names the meter by type and identifier. An
 * old-form request carries the meter number's byte and a winter flag. The senders check that the
 * terminal is configured and reachable, log the frame in both logs, send it, and turn the result
 * into message-box text.
 */
#include "server/core/answers/meter_requests.h"

#include "server/core/config/terminal_table.h"
#include "server/core/link/frames.h"
#include "server/core/link/terminal_link.h"
#include "server/core/logs/screen_log.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/answers/auto_poll.h"

namespace {

constexpr std::string_view kSendTag = "Send to GPRS-modem ";
constexpr std::string_view kClockPaneTag = "корректировка времени ";

uint8_t Command(MeterRequestKind kind) {
    switch (kind) {
    case MeterRequestKind::OldProfile: return OldProfileRequest;
    case MeterRequestKind::Profile: return ProfileRequest;
    case MeterRequestKind::OldYesterday: return OldYesterdayRequest;
    case MeterRequestKind::OldToday: return OldTodayRequest;
    case MeterRequestKind::TodayEnergy: return EnergyRequest;
    case MeterRequestKind::MeterClock: return MeterClockRequest;
    }
    // A value outside the enumerators yields command 0.
    return 0;
}

// Guards every index into the terminal tables, including the -1 meaning no terminal.
bool Configured(int t) { return t >= 0 && t < g_terminalCount; }

}  // namespace

bool NamesMeterByIdentifier(MeterRequestKind kind) {
    return kind == MeterRequestKind::Profile || kind == MeterRequestKind::TodayEnergy;
}

bool HasDatagramForm(MeterRequestKind kind) { return NamesMeterByIdentifier(kind); }

// Example: OldYesterday pressed on 1.3.2024 carries 29.2.2024, while the two profiles take the
// operator's calendar date.
LocalDateTime RequestDate(MeterRequestKind kind, const LocalDateTime& calendar, const LocalDateTime& now) {
    switch (kind) {
    case MeterRequestKind::OldProfile:
    case MeterRequestKind::Profile: return calendar;
    case MeterRequestKind::OldYesterday: return PreviousDay(now);
    default: return now;
    }
}

int FindMeterSlotByIdentifier(int t, std::string_view identifier) {
    if (!Configured(t)) return -1;
    for (int s = 0; s < kMaxMeters && !g_meterIds[t][s].empty(); ++s)
        if (g_meterIds[t][s] == identifier) return s;
    // Returns -1 on a miss, unlike FindMeterByIdentifier's fallback to slot 0.
    return -1;
}

std::vector<uint8_t> MeterRequestFrame(MeterRequestKind kind, int t, int meter, const LocalDateTime& date) {
    const auto number = static_cast<uint16_t>(g_terminalNumbers[t]);
    const uint8_t cmd = Command(kind);
    if (kind == MeterRequestKind::MeterClock)
        return EncodeStreamFrame(1, number, cmd, BuildMeterClockCorrection(static_cast<uint8_t>(meter), date));
    if (NamesMeterByIdentifier(kind)) {
        const auto data = BuildMeterRequest(cmd, static_cast<uint8_t>(g_meterTypes[t][meter]), g_meterIds[t][meter],
                                            date.day, date.month, date.year);
        return EncodeStreamFrame(1, number, cmd, data);
    }
    // The cast keeps only the low byte: meter 300 is sent as 44.
    const auto data =
        BuildOldMeterRequest(cmd, static_cast<uint8_t>(meter), date.day, date.month, date.year,
                             WinterFlag(date.day, date.month, date.year));
    return EncodeStreamFrame(1, number, cmd, data);
}

std::string SendMeterRequest(MeterRequestKind kind, int t, int meter, const LocalDateTime& date) {
    const bool datagram = HasDatagramForm(kind);
    // Only the two new-form kinds test and send in datagram form; the rest use the stream link.
    if (!Configured(t) || !CanSendToTerminal(t, datagram)) return std::string(kNotConnectedText);
    const auto frame = MeterRequestFrame(kind, t, meter, date);
    // Clock corrections get their own pane tag; the traffic log tag stays the same.
    LogSentFrame(kSendTag, kind == MeterRequestKind::MeterClock ? kClockPaneTag : kSendTag, frame);
    // A failed request shows nothing: the link has taken the terminal offline.
    return SendReport(SendToTerminal(t, frame, datagram), "");
}

std::string SendAllMetersRequest(MeterRequestKind kind, int t, const LocalDateTime& date) {
    if (!Configured(t)) return std::string(kNotConnectedText);
    for (int s = 0; s < MeterListLength(t); ++s) {
        if (!CanSendToTerminal(t, false)) return std::string(kNotConnectedText);
        // Each meter is addressed by the low byte of its configured number, always over the stream
        // link.
        const auto frame = MeterRequestFrame(kind, t, g_meterNumbers[t][s] & 0xFF, date);
        LogSentFrame(kSendTag, kSendTag, frame);
        // A failure unties the terminal, which the next meter finds; the tie lost just before the
        // send is told at once.
        if (SendToTerminal(t, frame, false) == SendResult::NoConnection) return std::string(kNotConnectedText);
    }
    // An empty string means no message box is shown.
    return {};
}

void SendInstantRequest() {
    if (g_terminalCount == 0 || !CanSendToTerminal(0, false)) return;
    // The request and the logged event both carry the fixed day, month and year 1, 2, 3, for slot
    // 0 of terminal 0.
    const auto data = BuildMeterRequest(InstantRequest, static_cast<uint8_t>(g_meterTypes[0][0]), g_meterIds[0][0], 1, 2, 3);
    // The request has always carried terminal number 0.
    const auto frame = EncodeStreamFrame(1, 0, InstantRequest, data);
    LogMeterEvent(g_meterIds[0][0], g_meterNames[0][0], g_terminalNumbers[0], g_stationNames[0], 0, 1, 2, 3);
    SendToTerminal(0, frame, false);
}
