#include "server/core/link/connection_slots.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

std::array<ConnectionSlot, kMaxSlots> g_slotSockets;

namespace {
std::atomic<uint64_t> g_nextConnectionId{1};
std::atomic<int64_t> g_sendBoundMs{kDefaultSendBound.count()};
}  // namespace

void SetConnectionSendBound(std::chrono::milliseconds bound) { g_sendBoundMs = bound.count(); }

Connection::Connection(uint64_t connectionId, int socketFd) : id(connectionId), fd(socketFd) {
    const int64_t ms = g_sendBoundMs.load();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

uint64_t NextConnectionId() { return g_nextConnectionId++; }

Connection::~Connection() { close(fd); }

bool Connection::SendAll(std::span<const uint8_t> bytes) {
    std::lock_guard lock(sendLock_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::Shutdown() { shutdown(fd, SHUT_RDWR); }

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
        if (!connection_ || connection_->id != id) return false;
        taken = std::move(connection_);
    }
    // The receive thread may be blocked on it: wake it, and let the last holder close it.
    taken->Shutdown();
    changed_.notify_all();
    return true;
}

void ConnectionSlot::Clear() {
    std::shared_ptr<Connection> taken;
    {
        std::lock_guard lock(lock_);
        taken = std::move(connection_);
    }
    if (taken) taken->Shutdown();
    changed_.notify_all();
}

void ConnectionSlot::ShutdownConnection() {
    if (auto c = Current()) c->Shutdown();
}

bool ConnectionSlot::WaitEmpty(const std::atomic<bool>& running, std::chrono::milliseconds bound) {
    std::unique_lock lock(lock_);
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
