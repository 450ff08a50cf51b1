#pragma once
// Automatic polling: once the link has been idle for g_autoPollDelayMs, a walk over every online
// terminal's meters asks for whatever the database lacks: today's energy, yesterday's profile and,
// for СЭТ-4ТМ.03 meters, yesterday's energy in the old form.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "server/core/runtime/calendar.h"

// Milliseconds since start-up or since the last relayed chunk, advanced by the window timer.
extern std::atomic<int> g_uptimeMs;
constexpr int g_autoPollDelayMs = 300000;

constexpr std::chrono::milliseconds kPollCyclePause{60000};
constexpr std::chrono::milliseconds kPollRequestWait{120000};

// One 10 ms tick of the idle counter: past twice the delay it falls back to the delay + 10,
// so it never overflows and polling stays allowed.
void AdvanceIdleCounter();

// Every pause of the poller goes through this; the default pauses for real and ends at once when
// the server stops. Tests put a clock of their own here.
using PollSleep = std::function<void(std::chrono::milliseconds)>;
void SetPollSleep(PollSleep sleep);

// The day before, across month, year and leap-year ends.
LocalDateTime PreviousDay(const LocalDateTime& day);

// The key an old-form answer for this configured meter number is stored under: the decimal text
// of the number's low byte, the one byte the old-form request carries.
std::string OldFormMeterKey(int meterNumber);

// One walk over the terminals with today's date read once at its start.
void RunPollWalk();
// The thread body: a minute's pause, the idle test, a walk; until g_autoPollRunning is cleared.
void AutoPollThread();
// Starts it as a server thread (database mode only).
void StartAutoPoll();
