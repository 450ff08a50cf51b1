/*
 * Keeps one process-wide FILE handle under g_logLock. Each writer formats its line outside the
 * lock, then takes the lock and passes the text to WriteLocked, which does nothing while the file
 * is closed. Rotation and close swap the handle under the same lock, so no write reaches a handle
 * being replaced.
 */
#include "server/core/logs/traffic_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/text_codec.h"
#include "server/core/runtime/local_clock.h"
#include "server/core/logs/screen_log.h"

namespace {

std::mutex g_logLock;
std::FILE* g_logFile = nullptr;

// Windows-1251 with CR LF, as the file has always been. Each line reaches the file at once, so
// `tail -f` follows the link and a crash loses nothing already logged.
void WriteLocked(std::string_view utf8) {
    if (!g_logFile) return;
    std::string out;
    out.reserve(utf8.size() + 8);
    for (char c : utf8) {
        // CR goes before each LF, so "a\nb" is stored as "a\r\nb". The conversion to Windows-1251
        // runs afterwards, on the whole line.
        if (c == '\n') out += '\r';
        out += c;
    }
    out = Utf8ToCp1251(out);
    std::fwrite(out.data(), 1, out.size(), g_logFile);
    std::fflush(g_logFile);
}

}  // namespace

void OpenTrafficLog() {
    std::lock_guard lock(g_logLock);
    if (!g_logFile) g_logFile = std::fopen(kTrafficLogName, "ab");
}

void CloseTrafficLog() {
    std::lock_guard lock(g_logLock);
    if (g_logFile) std::fclose(g_logFile);
    g_logFile = nullptr;
}

bool TrafficLogOpen() {
    std::lock_guard lock(g_logLock);
    return g_logFile != nullptr;
}

std::string FormatTrafficRecord(const LocalDateTime& t, std::string_view tag, std::span<const uint8_t> bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%d:%d:%d:%d:%d ", t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::string line = buf;
    line += tag;
    // Each byte adds at most three characters, as in "ff ". There is no zero padding, so 0x0A and
    // 0x05 print as "a 5 ".
    line.reserve(line.size() + bytes.size() * 3);
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%x ", b);
        line += buf;
    }
    return line;
}

void LogTrafficRecord(std::string_view tag, std::span<const uint8_t> bytes, std::optional<LocalDateTime> time) {
    const std::string line = FormatTrafficRecord(time ? *time : LocalNow(), tag, bytes) + "\n";
    std::lock_guard lock(g_logLock);
    WriteLocked(line);
}

void LogTrafficText(std::string_view text) {
    std::lock_guard lock(g_logLock);
    WriteLocked(text);
}

void RotateTrafficLog() {
    std::lock_guard lock(g_logLock);
    if (!g_logFile) return;
    struct stat st {};
    // A failed fstat keeps the file as it is. A file of exactly 1000000 bytes is not rotated.
    if (fstat(fileno(g_logFile), &st) != 0 || st.st_size <= kMaxTrafficLogBytes) return;
    std::fclose(g_logFile);
    std::remove(kTrafficLogName);
    // If the reopen fails, the handle stays null and later writes are dropped until OpenTrafficLog
    // succeeds.
    g_logFile = std::fopen(kTrafficLogName, "ab");
}

void LogSentFrame(std::string_view trafficTag, std::string_view paneTag, std::span<const uint8_t> bytes,
                  std::optional<LocalDateTime> time) {
    std::lock_guard screenLock(g_screenLogLock);
    // The clock is read once, so both lines share one stamp. The screen lock is taken first and
    // held while LogTrafficRecord takes the log lock inside it.
    const LocalDateTime now = time ? *time : LocalNow();
    LogTrafficRecord(trafficTag, bytes, now);
    StoreScreenMessageLocked(FormatTrafficRecord(now, paneTag, bytes) + "\r\n");
}
