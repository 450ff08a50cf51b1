#pragma once
// The far end of a pseudo-terminal cable on a thread of its own: each run of bytes the tool sends is
// handed to take() on that thread until the object is destroyed, and tick(), when given, runs
// after every arrival and at least every 10 ms, for a peer that acts on time. Declare it as its owner's last
// member, so the thread stops before anything take() uses goes away.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

class PtyPeerThread {
public:
    using Take = std::function<void(std::span<const std::uint8_t> bytes)>;
    using Tick = std::function<void()>;

    PtyPeerThread(int masterFd, Take take, Tick tick = {})
        : fd_(masterFd), take_(std::move(take)), tick_(std::move(tick)), thread_([this] { Run(); }) {}
    ~PtyPeerThread() {
        stop_ = true;
        thread_.join();
    }
    PtyPeerThread(const PtyPeerThread&) = delete;
    PtyPeerThread& operator=(const PtyPeerThread&) = delete;

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                std::uint8_t buf[4096];
                const ssize_t r = read(fd_, buf, sizeof buf);
                if (r > 0) take_(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(r)));
            }
            if (tick_) tick_();
        }
    }

    int fd_;
    Take take_;
    Tick tick_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
