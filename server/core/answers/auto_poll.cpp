/*
 * Automatic polling runs as a loop. AutoPollThread pauses through the injectable g_pollSleep,
 * tests Idle (g_uptimeMs above g_autoPollDelayMs), then runs RunPollWalk. The walk reads the date
 * once and visits each non-pulse meter of each online terminal. For each meter PollMeter opens its
 * own ODBC connection and runs three steps in order, checking g_autoPollRunning between them. Each
 * step first asks the database whether the reading is already stored and sends a request only when
 * it is not. The answers themselves are stored by the frame handlers while the step waits.
 */
#include "server/core/answers/auto_poll.h"

#include <mutex>
#include <string>

#include "platform/odbc/odbc.h"
#include "server/core/link/frames.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/readings/readings_db.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/link/terminal_link.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"

// Idle compares this against g_autoPollDelayMs: 300000 ms, which is 30000 ticks of 10 ms from
// AdvanceIdleCounter.
std::atomic<int> g_uptimeMs{0};

namespace {

InjectablePause g_pollSleep;

void Sleep(std::chrono::milliseconds duration) { g_pollSleep(duration); }

// Strictly greater, so at exactly the delay the link still counts as busy. Each step retests it,
// so traffic during a walk stops further requests.
bool Idle() { return g_uptimeMs.load() > g_autoPollDelayMs; }

int DaysInMonth(int month, int year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
    // Index (month - 1) % 12 picks the month's length; the leap rule makes 2000 leap and 1900 not.
    // Example: month 2 of 2024 gives 29.
    return month == 2 && leap ? 29 : kDays[(month - 1) % 12];
}

// A copy of one slot's configuration for the steps. number16 is the terminal's number, the address
// of the stream frame, not the meter's number.
struct PolledMeter {
    int terminal;
    int slot;
    uint16_t number16;
    std::string station;
    std::string id;
    std::string name;
    uint8_t type;
};

// A new-form request naming the meter by type and identifier, tagged 1 and addressed to the
// terminal.
std::vector<uint8_t> RequestFrame(const PolledMeter& m, uint8_t cmd, const LocalDateTime& day) {
    const auto data = BuildMeterRequest(cmd, m.type, m.id, day.day, day.month, day.year);
    return EncodeStreamFrame(1, m.number16, cmd, data);
}

void LogRequest(const PolledMeter& m, int event, const LocalDateTime& day) {
    // Event 0 marks an energy request and 1 a profile request, as the callers pass them.
    LogMeterEvent(m.id, m.name, g_terminalNumbers[m.terminal], m.station, event, day.day, day.month, day.year);
}

// Step A: today's energy, then the meter clock correction whenever it is missing.
void PollTodayEnergy(OdbcConnection& db, const PolledMeter& m, const LocalDateTime& today) {
    // A stored reading returns before anything is sent, so the clock correction below also goes
    // out only while today's energy is missing, whether or not the link is idle.
    if (FindMeasurement(db, kEnergyMeasurement, DayText(today.year, today.month, today.day), m.id, m.station)) return;
    if (Idle()) {
        const auto frame = RequestFrame(m, EnergyRequest, today);
        // The request uses the datagram form; it is logged and sent only when the terminal can
        // take it, but the wait follows either way.
        if (CanSendToTerminal(m.terminal, true)) {
            LogRequest(m, 0, today);
            SendToTerminal(m.terminal, frame, true);
        }
        // Two minutes for the answer to arrive and be stored before the next step looks in the
        // database.
        Sleep(kPollRequestWait);
    }
    // A second of 59 goes out as 0x60: terminals have always had it so.
    const auto correction = BuildMeterClockCorrection(0, LocalNow());
    // The correction goes only over the stream link, to a tied terminal, and carries meter byte 0.
    if (!g_udpMode && TerminalTied(m.terminal))
        SendToTerminal(m.terminal, EncodeStreamFrame(1, m.number16, MeterClockRequest, correction), false);
}

// Step B: yesterday's profile.
void PollYesterdayProfile(OdbcConnection& db, const PolledMeter& m, const LocalDateTime& yesterday) {
    if (FindMeasurement(db, kProfileMeasurement, DayText(yesterday.year, yesterday.month, yesterday.day), m.id,
                        m.station) ||
        !Idle())
        return;
    const auto frame = RequestFrame(m, ProfileRequest, yesterday);
    if (CanSendToTerminal(m.terminal, true)) {
        LogRequest(m, 1, yesterday);
        SendToTerminal(m.terminal, frame, true);
    }
    Sleep(kPollRequestWait);
}

// Step C: yesterday's energy of a СЭТ-4ТМ.03 in the old form, looked up under the key its answer
// is stored under: the request carries only the low byte of the meter's number, and the answer
// names the meter by that byte.
void PollYesterdayOldEnergy(OdbcConnection& db, const PolledMeter& m, const LocalDateTime& yesterday) {
    // Only meters of type kMeterSet4tm03 are asked.
    if (!Idle() || m.type != kMeterSet4tm03) return;
    // The number comes from the configuration table. Example: 300 is requested as byte 44 and
    // looked up under key "44".
    const int number = g_meterNumbers[m.terminal][m.slot];
    if (FindMeasurement(db, kEnergyMeasurement, DayText(yesterday.year, yesterday.month, yesterday.day),
                        OldFormMeterKey(number), m.station))
        return;
    const auto data = BuildOldMeterRequest(OldYesterdayRequest, static_cast<uint8_t>(number), yesterday.day,
                                           yesterday.month, yesterday.year,
                                           WinterFlag(yesterday.day, yesterday.month, yesterday.year));
    if (!g_udpMode && TerminalTied(m.terminal)) {
        LogRequest(m, 0, yesterday);
        SendToTerminal(m.terminal, EncodeStreamFrame(1, m.number16, OldYesterdayRequest, data), false);
    }
    // The wait happens even when the terminal was not tied and nothing went out.
    Sleep(kPollRequestWait);
}

void PollMeter(const PolledMeter& m, const LocalDateTime& today, const LocalDateTime& yesterday) {
    // A fresh connection for each meter. A database error ends only this meter's steps: it goes to
    // the screen, and the walk moves on.
    OdbcConnection db;
    try {
        db.Open(g_odbcConnectString);
        PollTodayEnergy(db, m, today);
        // A stop request between steps ends the meter without sending more.
        if (!g_autoPollRunning) return;
        PollYesterdayProfile(db, m, yesterday);
        if (!g_autoPollRunning) return;
        PollYesterdayOldEnergy(db, m, yesterday);
    } catch (const OdbcError& e) {
        StoreScreenMessage(std::string(e.what()) + " \r\n");
    }
}

}  // namespace

void AdvanceIdleCounter() {
    // With the delay at 300000, a count above 600000 drops to 300010. That value is still above
    // the delay, so Idle stays true.
    if (g_uptimeMs.load() > 2 * g_autoPollDelayMs)
        g_uptimeMs = g_autoPollDelayMs + 10;
    else
        g_uptimeMs += 10;
}

void SetPollSleep(PollSleep sleep) { g_pollSleep.Set(std::move(sleep)); }

// Example: 300 gives "44" (300 & 0xFF); 44 also gives "44".
std::string OldFormMeterKey(int meterNumber) { return std::to_string(meterNumber & 0xFF); }

// The time fields are copied from d unchanged. Examples: 1.3.2023 gives 28.2.2023, 1.3.2024 gives
// 29.2.2024, and 1.1.2024 gives 31.12.2023.
LocalDateTime PreviousDay(const LocalDateTime& d) {
    LocalDateTime y = d;
    if (d.day > 1) {
        y.day = d.day - 1;
    } else if (d.month > 1) {
        y.month = d.month - 1;
        y.day = DaysInMonth(y.month, y.year);
    } else {
        y.year = d.year - 1;
        y.month = 12;
        y.day = 31;
    }
    return y;
}

void RunPollWalk() {
    // Read once, so a walk that runs past midnight keeps one today and one yesterday for every
    // meter.
    const LocalDateTime today = LocalNow();
    const LocalDateTime yesterday = PreviousDay(today);
    for (int t = 0; t < g_terminalCount; ++t) {
        if (!g_terminalOnline[t]) continue;
        for (int s = 0; s < MeterListLength(t); ++s) {
            // The close request ends a walk between meters rather than letting it run on.
            if (!g_autoPollRunning) return;
            // Pulse meters are never polled.
            if (g_meterTypes[t][s] == kMeterPulse) continue;
            const PolledMeter m{t,
                                s,
                                static_cast<uint16_t>(g_terminalNumbers[t]),
                                g_stationNames[t],
                                g_meterIds[t][s],
                                g_meterNames[t][s],
                                static_cast<uint8_t>(g_meterTypes[t][s])};
            PollMeter(m, today, yesterday);
        }
    }
}

void AutoPollThread() {
    while (g_autoPollRunning) {
        // The pause comes first, so the first walk starts no sooner than one cycle after the
        // thread starts. The stop is tested again right after it.
        Sleep(kPollCyclePause);
        if (!g_autoPollRunning) break;
        if (!Idle()) continue;
        RunPollWalk();
    }
}

void StartAutoPoll() { StartServerThread(AutoPollThread); }
