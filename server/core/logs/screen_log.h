#pragma once
// The pending log-pane messages: every thread writes here, the window's 10 ms timer moves them
// into the pane. Messages wait in a queue so that none written between two ticks is lost.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One message with its "\r\n" holds at most this many characters.
constexpr std::size_t kMaxScreenMessageChars = 1999;
// Bound of the queue should the window stop taking messages; the oldest go first.
constexpr std::size_t kMaxPendingScreenMessages = 10000;

extern std::mutex g_screenLogLock;
extern std::deque<std::string> g_screenLog;
extern bool g_screenLogChanged;

// Queues a message that already ends in "\r\n"; a longer one is cut and keeps its line end.
// The caller holds g_screenLogLock.
void StoreScreenMessageLocked(std::string message);
// The same, taking the lock.
void StoreScreenMessage(std::string message);

// text + "\r\n".
void AppendScreenLog(std::string_view text);

// Events of a meter: 0 energy request sent, 1 profile request sent, 2 readings received, 3 profiles received.
void LogMeterEvent(std::string_view meterId, std::string_view meterName, int terminalNumber,
                   std::string_view stationName, int event, int day, int month, int year);
// Events of a terminal: 0 connected, 1 disconnected, 3 RS485 settings (text).
void LogTerminalEvent(int terminalNumber, std::string_view stationName, int event, std::string_view text);

// Everything pending, oldest first; empties the queue.
std::vector<std::string> TakeScreenLog();
void ResetScreenLog();
