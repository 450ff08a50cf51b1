#pragma once
// The connection slots of the TCP link. A connection carries an id that is never reused, so a
// slot is emptied only by a thread that still finds the very connection it worked with there;
// Linux hands out a closed descriptor again at once, so descriptors cannot serve for that.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// How long one send may take in all. Frames are sent under the link lock, so a peer that stops
// reading, or takes a few bytes now and then, must not hold every terminal's frames.
inline constexpr std::chrono::milliseconds kDefaultSendBound{10000};
void SetConnectionSendBound(std::chrono::milliseconds bound);  // taken by connections made later

struct Connection {
    Connection(uint64_t connectionId, int socketFd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The whole buffer or false: frames from different threads never interleave, and the send
    // fails once `bound` has passed since the call, whatever part of it went out and however
    // long another sender's frame took. The first form takes the connection's send bound.
    bool SendAll(std::span<const uint8_t> bytes);
    bool SendAll(std::span<const uint8_t> bytes, std::chrono::milliseconds bound);
    // Wakes a blocked receive; the descriptor itself is closed when the last user lets go.
    void Shutdown();
    // A blocking receive that hands out the bytes read before the slot took the connection first.
    ssize_t Receive(uint8_t* buffer, std::size_t size);

    const uint64_t id;
    const int fd;
    const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    // A terminal has announced itself on it; only such connections may stay open for good.
    std::atomic<bool> tied{false};
    // A configured terminal's ping or inputs frame has been read on it and waits for the link lock:
    // the tie is as good as made, and no newcomer may take the slot meanwhile.
    std::atomic<bool> announcing{false};
    // What was read while the connection was held apart; set before a slot takes it, then read
    // only by the slot's receive thread.
    std::vector<uint8_t> early;

private:
    std::size_t earlyTaken_ = 0;
    const std::chrono::milliseconds sendBound_;
    std::timed_mutex sendLock_;
};

class ConnectionSlot {
public:
    std::shared_ptr<Connection> Current() const;
    void Fill(std::shared_ptr<Connection> connection);
    // Empties the slot when it still holds connection `id`; the test and the emptying are one step.
    bool EmptyIf(uint64_t id);
    // Empties it whatever it holds, a connection handed over included (shut-down).
    void Clear();
    // Hands `next` to the slot's accept thread: when the slot is free (`current` 0), or in place of
    // connection `current`, which is closed. The slot takes nothing else until the accept thread
    // has taken it, so the accept queue cannot get ahead of it.
    bool HandOver(uint64_t current, const std::shared_ptr<Connection>& next);
    // The accept thread's side: the connection handed over (nothing when the server stops or the
    // wait times out), and then its move into the slot.
    std::shared_ptr<Connection> WaitHanded(const std::atomic<bool>& running, std::chrono::milliseconds bound);
    void FillHanded();
    void ShutdownConnection();

    // Waits until the slot is empty (accept thread) or filled (receive thread), the server stops
    // or the wait times out; true when the state was reached.
    bool WaitEmpty(const std::atomic<bool>& running, std::chrono::milliseconds bound);
    bool WaitFilled(const std::atomic<bool>& running, std::chrono::milliseconds bound);
    void Wake();

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Connection> handed_;
};

constexpr int kMaxSlots = 200;
extern std::array<ConnectionSlot, kMaxSlots> g_slotSockets;
// The slots in use: two per terminal over TCP, one per terminal over UDP.
int LinkSlotCount();

uint64_t NextConnectionId();
