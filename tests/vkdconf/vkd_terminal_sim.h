#pragma once
// A VKD terminal on the far end of a pseudo-terminal cable: it takes the configurator's text
// commands (each ended by a zero byte) and can answer each with a text line of its own.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"

class VkdTerminalSim {
public:
    explicit VkdTerminalSim(const PtyPair& pty) : pty_(pty), thread_([this] { Run(); }) {}
    ~VkdTerminalSim() {
        stop_ = true;
        thread_.join();
    }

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

private:
    void Run() {
        while (!stop_) {
            pollfd p{pty_.Master(), POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            uint8_t buf[512];
            const ssize_t r = read(pty_.Master(), buf, sizeof buf);
            if (r <= 0) continue;
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                for (ssize_t i = 0; i < r; ++i) {
                    bytes_.push_back(buf[i]);
                    if (buf[i] == 0 && !answer_.empty()) reply += "$" + answer_;
                }
            }
            if (!reply.empty()) pty_.Write(std::vector<uint8_t>(reply.begin(), reply.end()));
        }
    }

    const PtyPair& pty_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::string answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
