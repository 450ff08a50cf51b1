#pragma once
// The pane's word on connections that send data before any terminal has tied them: at most one
// line every 10 s, with the number of such connections since the line before, so that a flood of
// strangers never pushes the terminals' own events off the pane.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

inline constexpr std::chrono::milliseconds kStrangerNoticeInterval{10000};

class StrangerNotice {
public:
    using Clock = std::chrono::steady_clock;
    explicit StrangerNotice(std::chrono::milliseconds interval = kStrangerNoticeInterval) : interval_(interval) {}

    // One more connection whose data was ignored, `peer` its address and port (may be empty). The
    // line to show, when one is due.
    std::optional<std::string> Count(const std::string& peer, Clock::time_point now);
    // The line for the connections counted since the last one, once the interval has passed.
    std::optional<std::string> Due(Clock::time_point now);

private:
    std::optional<std::string> Line(Clock::time_point now);

    std::chrono::milliseconds interval_;
    long counted_ = 0;
    std::string lastPeer_;
    std::optional<Clock::time_point> lastTold_;
};

// The server's one notice, fed by the receive threads and told by the window's timer.
void CountIgnoredStranger(const std::string& peer);
void TellIgnoredStrangers();
// Tests shorten the interval; the default comes back with ResetStrangerNotice.
void ResetStrangerNotice(std::chrono::milliseconds interval = kStrangerNoticeInterval);
