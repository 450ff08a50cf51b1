/*
 * Queues log-pane messages from any thread under g_screenLogLock, and TakeScreenLog drains them
 * oldest first. Each stored message is capped at kMaxScreenMessageChars and the queue at
 * kMaxPendingScreenMessages. The meter and terminal event writers build a time, terminal and
 * substation header, add the event text and queue the line through AppendScreenLog.
 */
#include "server/core/logs/screen_log.h"

#include <cstdio>

#include "platform/text_codec.h"
#include "server/core/runtime/local_clock.h"

std::mutex g_screenLogLock;
std::deque<std::string> g_screenLog;
bool g_screenLogChanged = false;

void StoreScreenMessageLocked(std::string message) {
    // A 2500-character message is cut to 1997 characters, and "\r\n" is added back, giving 1999.
    // The cut may have dropped the original line end, which is why it is appended again.
    if (Utf8Length(message) > kMaxScreenMessageChars) {
        Utf8Truncate(message, kMaxScreenMessageChars - 2);
        message += "\r\n";
    }
    // When 10000 messages are already waiting, the oldest is dropped so the new one still fits.
    if (g_screenLog.size() >= kMaxPendingScreenMessages) g_screenLog.pop_front();
    g_screenLog.push_back(std::move(message));
    g_screenLogChanged = true;
}

void StoreScreenMessage(std::string message) {
    std::lock_guard lock(g_screenLogLock);
    StoreScreenMessageLocked(std::move(message));
}

void AppendScreenLog(std::string_view text) {
    std::string message(text);
    message += "\r\n";
    StoreScreenMessage(std::move(message));
}

namespace {

// The time, the terminal and its substation that every event line begins with.
std::string Header(int terminalNumber, std::string_view stationName) {
    const LocalDateTime now = LocalNow();
    char buf[96];
    // The fields are not zero-padded, so 09:05:03 prints as 9:5:3.
    std::snprintf(buf, sizeof buf, "%d:%d:%d Терминал №%d; Подстанция ", now.hour, now.minute, now.second,
                  terminalNumber);
    return std::string(buf).append(stationName);
}

}  // namespace

void LogMeterEvent(std::string_view meterId, std::string_view meterName, int terminalNumber,
                   std::string_view stationName, int event, int day, int month, int year) {
    static const char* const kEvents[] = {
        "Отправлен запрос на получение показаний счетчика на %d.%d.%d ",
        "Отправлен запрос на получение профилей счетчика на %d.%d.%d ",
        "Получены показания счетчика на %d.%d.%d ",
        "Получены профили мощности счетчика на %d.%d.%d ",
    };
    std::string line = Header(terminalNumber, stationName);
    line.append("; Счетчик ").append(meterId).append(", канал ").append(meterName).append(": ");
    // An event outside 0..3 still logs the header, meter id and channel, with no event text.
    if (event >= 0 && event < 4) {
        char buf[160];
        std::snprintf(buf, sizeof buf, kEvents[event], day, month, year);
        line += buf;
    }
    AppendScreenLog(line);
}

void LogTerminalEvent(int terminalNumber, std::string_view stationName, int event, std::string_view text) {
    std::string line = Header(terminalNumber, stationName);
    line.append(": ");
    switch (event) {
    case 0: line += "Подключился "; break;
    case 1: line += "Отключился "; break;
    // Event 2, and any other unlisted event, logs the header alone.
    case 3: line.append("Настройки RS485: ").append(text); break;
    default: break;
    }
    AppendScreenLog(line);
}

std::vector<std::string> TakeScreenLog() {
    std::lock_guard lock(g_screenLogLock);
    std::vector<std::string> out(std::make_move_iterator(g_screenLog.begin()),
                                 std::make_move_iterator(g_screenLog.end()));
    // The moved-from strings are still in the deque, so it is cleared explicitly.
    g_screenLog.clear();
    g_screenLogChanged = false;
    return out;
}

// The drained messages are discarded.
void ResetScreenLog() { TakeScreenLog(); }
