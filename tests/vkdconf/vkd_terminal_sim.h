#pragma once
// A VKD terminal on the far end of a pseudo-terminal cable: it takes the configurator's text
// commands (each ended by a zero byte) and can answer each with a text line of its own.
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "pty_peer_thread.h"

class VkdTerminalSim {
public:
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

private:
    void Take(std::span<const uint8_t> bytes) {
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            for (const uint8_t b : bytes) {
                bytes_.push_back(b);
                if (b == 0 && !answer_.empty()) reply += "$" + answer_;
            }
        }
        if (!reply.empty()) pty_.Write(std::vector<uint8_t>(reply.begin(), reply.end()));
    }

    const PtyPair& pty_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::string answer_;
    PtyPeerThread peer_;
};
