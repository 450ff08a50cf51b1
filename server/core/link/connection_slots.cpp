/*
 * Each slot holds at most one connection and at most one handed-over newcomer, both under the
 * slot's mutex. Every change notifies the slot's condition variable, so the accept and receive
 * threads waiting on it test their state again. A newcomer gets in in two steps: HandOver parks it
 * and shuts down the connection it displaces, then the slot's accept thread picks it up with
 * WaitHanded and moves it in with FillHanded. Connections are shared, so emptying a slot only
 * shuts the socket down; the descriptor is closed when the last holder drops it.
 */
#include "server/core/link/connection_slots.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"

std::array<ConnectionSlot, kMaxSlots> g_slotSockets;

namespace {
// Ids start at 1, so 0 is left to mean "no connection" in HandOver.
std::atomic<uint64_t> g_nextConnectionId{1};
std::atomic<int64_t> g_sendBoundMs{kDefaultSendBound.count()};
}  // namespace

int LinkSlotCount() {
    // For example, 30 terminals over TCP use 60 slots, while 150 would ask for 300 and get the 200
    // there are.
    const int n = g_udpMode ? g_terminalCount : 2 * g_terminalCount;
    return n < kMaxSlots ? n : kMaxSlots;
}

void SetConnectionSendBound(std::chrono::milliseconds bound) { g_sendBoundMs = bound.count(); }

Connection::Connection(uint64_t connectionId, int socketFd)
    : id(connectionId), fd(socketFd), sendBound_(g_sendBoundMs.load()) {}

uint64_t NextConnectionId() { return g_nextConnectionId++; }

Connection::~Connection() { close(fd); }

bool Connection::SendAll(std::span<const uint8_t> bytes) { return SendAll(bytes, sendBound_); }

bool Connection::SendAll(std::span<const uint8_t> bytes, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole frame: a socket time-out would start afresh with every partial
    // write, so a peer that takes a few bytes now and then could hold the sender for good.
    const auto deadline = Clock::now() + bound;
    // Waiting for another sender counts against the same deadline: with a 10 s bound and 8 s spent
    // waiting, 2 s remain for this frame's bytes.
    std::unique_lock lock(sendLock_, deadline);
    if (!lock.owns_lock()) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT stops a full socket buffer from blocking past the deadline, and
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

void Connection::Shutdown() { shutdown(fd, SHUT_RDWR); }

ssize_t Connection::Receive(uint8_t* buffer, std::size_t size) {
    // Early bytes come before any recv and are never mixed with it in one call: 10 early bytes
    // read with size 4 come out as 4, 4 and 2.
    if (earlyTaken_ < early.size()) {
        const std::size_t n = std::min(size, early.size() - earlyTaken_);
        std::memcpy(buffer, early.data() + earlyTaken_, n);
        earlyTaken_ += n;
        return static_cast<ssize_t>(n);
    }
    return recv(fd, buffer, size, 0);
}

std::shared_ptr<Connection> ConnectionSlot::Current() const {
    std::lock_guard lock(lock_);
    return connection_;
}

void ConnectionSlot::Fill(std::shared_ptr<Connection> connection) {
    {
        std::lock_guard lock(lock_);
        connection_ = std::move(connection);
    }
    changed_.notify_all();
}

bool ConnectionSlot::EmptyIf(uint64_t id) {
    std::shared_ptr<Connection> taken;
    {
        std::lock_guard lock(lock_);
        // A thread still holding an older connection's id finds a different connection here and
        // leaves it alone.
        if (!connection_ || connection_->id != id) return false;
        taken = std::move(connection_);
    }
    // The receive thread may be blocked on it: wake it, and let the last holder close it.
    taken->Shutdown();
    changed_.notify_all();
    return true;
}

void ConnectionSlot::Clear() {
    std::shared_ptr<Connection> taken, handed;
    {
        std::lock_guard lock(lock_);
        taken = std::move(connection_);
        // The parked newcomer is dropped as well, so the accept thread has nothing to fill; both
        // references are let go only after the lock is released.
        handed = std::move(handed_);
    }
    if (taken) taken->Shutdown();
    changed_.notify_all();
}

bool ConnectionSlot::HandOver(uint64_t current, const std::shared_ptr<Connection>& next) {
    std::shared_ptr<Connection> taken;
    {
        std::lock_guard lock(lock_);
        if (handed_) return false;
        // With current 0 only an empty slot qualifies; otherwise the slot must still hold exactly
        // that connection.
        if (current == 0 ? connection_ != nullptr : !connection_ || connection_->id != current) return false;
        taken = std::move(connection_);
        handed_ = next;
    }
    if (taken) taken->Shutdown();
    changed_.notify_all();
    return true;
}

std::shared_ptr<Connection> ConnectionSlot::WaitHanded(const std::atomic<bool>& running,
                                                       std::chrono::milliseconds bound) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, bound, [&] { return handed_ || !running; });
    return running ? handed_ : nullptr;
}

void ConnectionSlot::FillHanded() {
    {
        std::lock_guard lock(lock_);
        connection_ = std::move(handed_);
    }
    changed_.notify_all();
}

void ConnectionSlot::ShutdownConnection() {
    if (auto c = Current()) c->Shutdown();
}

bool ConnectionSlot::WaitEmpty(const std::atomic<bool>& running, std::chrono::milliseconds bound) {
    std::unique_lock lock(lock_);
    // This is true only when the slot is really empty; a stop or a time-out with the connection
    // still there gives false.
    return changed_.wait_for(lock, bound, [&] { return !connection_ || !running; }) && !connection_;
}

bool ConnectionSlot::WaitFilled(const std::atomic<bool>& running, std::chrono::milliseconds bound) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, bound, [&] { return connection_ || !running; }) && connection_;
}

void ConnectionSlot::Wake() {
    { std::lock_guard lock(lock_); }
    changed_.notify_all();
}
