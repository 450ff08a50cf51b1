/*
 * Start-up raises the soft open-file limit to the hard one, compares the limit in force with what
 * OpenFilesNeeded gives for the slot count, and appends a line to the screen log only when it
 * falls short. A source set through SetOpenFileLimitSource replaces the raise, so tests can feed
 * in any limit.
 */
#include "server/core/lifecycle/open_files.h"

#include <sys/resource.h>

#include <climits>

#include "server/core/logs/screen_log.h"

namespace {

// Set by tests before start-up; read on the UI thread only.
std::function<long()> g_limitSource;

}  // namespace

std::string OpenFileShortageText(long limit, int slots) {
    const long needed = OpenFilesNeeded(slots);
    if (limit >= needed) return {};
    return "Мало открытых файлов: предел " + std::to_string(limit) + ", а для " + std::to_string(slots) +
           " соединений терминалов нужно " + std::to_string(needed) + "; поднимите предел (ulimit -n, LimitNOFILE)";
}

long RaiseOpenFileLimit() {
    rlimit limit{};
    // A failed query counts as LONG_MAX, which no need reaches, so nothing is logged.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return LONG_MAX;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        // When the raise is refused, the unchanged soft limit is the one reported.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > LONG_MAX ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

void SecureOpenFiles(int slots) {
    const std::string text = OpenFileShortageText(g_limitSource ? g_limitSource() : RaiseOpenFileLimit(), slots);
    if (!text.empty()) AppendScreenLog(text);
}

void SetOpenFileLimitSource(std::function<long()> source) { g_limitSource = std::move(source); }
