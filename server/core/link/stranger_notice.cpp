/*
 * Keeps one StrangerNotice behind a mutex: receive threads count strangers and the timer asks for
 * a due line, and either call may post that line to the screen log.
 */
#include "server/core/link/stranger_notice.h"

#include "server/core/link/terminal_link.h"
#include "server/core/logs/screen_log.h"

namespace {

std::mutex g_noticeLock;
StrangerNotice g_notice;

void Tell(const std::optional<std::string>& line) {
    if (line) StoreScreenMessage(*line);
}

}  // namespace

std::optional<std::string> StrangerNotice::Count(const std::string& peer, Clock::time_point now) {
    ++counted_;
    lastPeer_ = peer;
    return Due(now);
}

std::optional<std::string> StrangerNotice::Due(Clock::time_point now) {
    // No line when nothing was counted or the last line is younger than the interval; the first
    // count ever tells at once, since lastTold_ starts empty.
    if (counted_ == 0 || (lastTold_ && now - *lastTold_ < interval_)) return std::nullopt;
    return Line(now);
}

std::optional<std::string> StrangerNotice::Line(Clock::time_point now) {
    std::string line(kStrangerDataText);
    if (!lastPeer_.empty()) line += " " + lastPeer_;
    line += ", соединений с прошлого сообщения: " + std::to_string(counted_) + " \r\n";
    // Counting starts over from zero, and the next interval runs from now.
    counted_ = 0;
    lastTold_ = now;
    return line;
}

void CountIgnoredStranger(const std::string& peer) {
    std::lock_guard lock(g_noticeLock);
    Tell(g_notice.Count(peer, StrangerNotice::Clock::now()));
}

void TellIgnoredStrangers() {
    std::lock_guard lock(g_noticeLock);
    Tell(g_notice.Due(StrangerNotice::Clock::now()));
}

void ResetStrangerNotice(std::chrono::milliseconds interval) {
    std::lock_guard lock(g_noticeLock);
    g_notice = StrangerNotice(interval);
}
