/*
 * Returns the local time from the installed source when one is set, otherwise from the system
 * clock through localtime_r; the source is read and replaced under one mutex.
 */
#include "server/core/runtime/local_clock.h"

#include <ctime>
#include <mutex>

namespace {
std::mutex g_sourceLock;
std::function<LocalDateTime()> g_source;
}  // namespace

LocalDateTime LocalNow() {
    {
        std::lock_guard lock(g_sourceLock);
        // The source runs with the lock held, so a replacement waits until it returns.
        if (g_source) return g_source();
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void SetLocalNowSource(std::function<LocalDateTime()> source) {
    std::lock_guard lock(g_sourceLock);
    g_source = std::move(source);
}
