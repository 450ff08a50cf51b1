#pragma once
// The operator's meter requests of the "команды" menu: the frame each sends, its record in both
// logs and the send, without a window. The sender functions give back the text of the message
// box the operator is to see, empty when none is shown.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/link/terminal_commands.h"
#include "server/core/runtime/calendar.h"

// The requests by what they ask; the meter is named by its number unless the request names it by
// its identifier.
enum class MeterRequestKind {
    OldProfile,    // 0x08, the calendar's date
    Profile,       // 0x13 by identifier, the calendar's date
    OldYesterday,  // 0x0E, yesterday
    OldToday,      // 0x10, today
    TodayEnergy,   // 0x15 by identifier, today
    MeterClock,    // 0x0C, the time of the press
};

inline constexpr std::string_view kMeterIdNotFoundText = "Счетчик с таким идентификатором не найден";

bool NamesMeterByIdentifier(MeterRequestKind kind);
// Only the new-form requests have a datagram form.
bool HasDatagramForm(MeterRequestKind kind);

// The date a request carries: the calendar's for the profiles, yesterday of `now` for 0x0E, else
// `now` itself (with its time, which the clock correction uses).
LocalDateTime RequestDate(MeterRequestKind kind, const LocalDateTime& calendar, const LocalDateTime& now);

// The slot of terminal t whose identifier equals `identifier` exactly, from slot 0 up to the
// first empty identifier; -1 when none does.
int FindMeterSlotByIdentifier(int t, std::string_view identifier);

// The stream frame of a request to terminal t: `meter` is the meter's number, or its slot for
// the requests by identifier.
std::vector<uint8_t> MeterRequestFrame(MeterRequestKind kind, int t, int meter, const LocalDateTime& date);

// One request: the tie test, both logs, the send. t of -1 stands for "no terminal".
std::string SendMeterRequest(MeterRequestKind kind, int t, int meter, const LocalDateTime& date);
// OldProfile or OldToday for every meter of terminal t, one after another; stops with
// "клиент не подключен" at the first meter that finds the terminal untied.
std::string SendAllMetersRequest(MeterRequestKind kind, int t, const LocalDateTime& date);

// The instantaneous values of the first meter of the first terminal, when that terminal is tied;
// otherwise nothing at all.
void SendInstantRequest();
