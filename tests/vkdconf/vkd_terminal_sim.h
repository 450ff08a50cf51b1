#pragma once
// A VKD terminal on the far end of a pseudo-terminal cable: it takes the configurator's text
// commands (each ended by a zero byte) and can answer each with a text line of its own.
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "pty_peer_thread.h"

class VkdTerminalSim {
public:
    using Clock = std::chrono::steady_clock;

    explicit VkdTerminalSim(const PtyPair& pty)
        : pty_(pty), peer_(pty.Master(), [this](std::span<const uint8_t> bytes) { Take(bytes); }) {}

    // Each command taken is answered with "$" + answer.
    void AnswerWith(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<uint8_t> Bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    // The commands taken so far, each with its zero byte.
    std::vector<std::vector<uint8_t>> Commands() const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> cur;
        for (const uint8_t b : bytes_) {
            cur.push_back(b);
            if (b == 0) out.push_back(std::move(cur)), cur.clear();
        }
        return out;
    }
    std::size_t CommandCount() const { return Commands().size(); }
    // For each command taken, when its first and its last byte arrived.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> CommandTimes() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<Clock::time_point, Clock::time_point>> out;
        bool inCommand = false;
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            if (!inCommand) out.push_back({times_[i], times_[i]}), inCommand = true;
            out.back().second = times_[i];
            if (bytes_[i] == 0) inCommand = false;
        }
        if (inCommand) out.pop_back();
        return out;
    }

private:
    void Take(std::span<const uint8_t> bytes) {
        std::string reply;
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            for (const uint8_t b : bytes) {
                bytes_.push_back(b);
                times_.push_back(now);
                if (b == 0 && !answer_.empty()) reply += "$" + answer_;
            }
        }
        if (!reply.empty()) pty_.Write(std::vector<uint8_t>(reply.begin(), reply.end()));
    }

    const PtyPair& pty_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::vector<Clock::time_point> times_;  // when each byte arrived
    std::string answer_;
    PtyPeerThread peer_;
};
