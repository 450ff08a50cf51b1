#include "server/core/link/held_apart.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "server/core/config/terminal_table.h"
#include "server/core/link/frames.h"

namespace {

using Clock = std::chrono::steady_clock;

// A ping or inputs frame: the length word 5 and its five bytes. Nothing past it is read here, so
// whatever follows waits in the socket for the slot's receive thread.
constexpr std::size_t kAnnounceBytes = 7;
constexpr uint16_t kAnnounceLength = 5;
constexpr int kEventsPerWait = 256;

}  // namespace

bool AnnouncesTerminal(std::span<const uint8_t> body) {
    if (body.size() != kAnnounceLength || (body[3] != Ping && body[3] != Inputs)) return false;
    return TerminalWithNumber(static_cast<uint16_t>(body[1] | body[2] << 8)) >= 0;
}

struct HeldApartConnections::Held {
    std::shared_ptr<Connection> connection;
    Clock::time_point until;
    std::array<uint8_t, kAnnounceBytes> bytes{};
    std::size_t have = 0;
    // It said something else: no longer read, closed at its deadline all the same, so that a
    // stranger cannot come back sooner by saying something wrong.
    bool refused = false;
    // Its own place, kept across the move to the announced list.
    std::list<Held>::iterator self;
};

HeldApartConnections::HeldApartConnections(std::size_t limit, std::chrono::milliseconds announceBound)
    : limit_(std::max<std::size_t>(limit, 1)), announceBound_(announceBound), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

HeldApartConnections::~HeldApartConnections() {
    held_.clear();
    announced_.clear();
    if (epoll_ >= 0) close(epoll_);
}

void HeldApartConnections::Hold(std::shared_ptr<Connection> connection) {
    // Without an epoll set nothing can be held: the connection is closed as the full set would close it.
    if (epoll_ < 0) return;
    if (Size() >= limit_) Close(held_.empty() ? announced_ : held_, held_.empty() ? announced_.begin() : held_.begin());
    Held& h = held_.emplace_back();
    h.connection = std::move(connection);
    h.until = Clock::now() + announceBound_;
    h.self = std::prev(held_.end());
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = &h;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, h.connection->fd, &e) != 0) held_.pop_back();
}

void HeldApartConnections::WatchListener(int listener, bool on) {
    if (epoll_ < 0 || (listener == listener_ && on == listenerWatched_)) return;
    if (listener_ >= 0 && listener != listener_) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
        listener_ = -1;
        listenerWatched_ = false;
    }
    epoll_event e{};
    e.events = on ? static_cast<uint32_t>(EPOLLIN) : 0;
    e.data.ptr = nullptr;
    const int op = listener_ < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epoll_, op, listener, &e) == 0) {
        listener_ = listener;
        listenerWatched_ = on;
    }
}

bool HeldApartConnections::Wait(int listener, bool watchListener, std::chrono::milliseconds bound) {
    const int timeout = static_cast<int>(std::max<int64_t>(bound.count(), 0));
    if (epoll_ < 0) {
        pollfd p{listener, static_cast<short>(watchListener ? POLLIN : 0), 0};
        return poll(&p, 1, timeout) == 1 && (p.revents & POLLIN);
    }
    WatchListener(listener, watchListener);
    std::array<epoll_event, kEventsPerWait> events{};
    const int n = epoll_wait(epoll_, events.data(), kEventsPerWait, timeout);
    bool listenerReady = false;
    for (int k = 0; k < n; ++k) {
        if (events[k].data.ptr == nullptr) {
            listenerReady = listenerReady || (events[k].events & EPOLLIN);
            continue;
        }
        Held& h = *static_cast<Held*>(events[k].data.ptr);
        if (events[k].events & (EPOLLERR | EPOLLHUP)) {
            Close(held_, h.self);  // gone: it costs nothing more
            continue;
        }
        if (!h.refused) Read(h);
    }
    return listenerReady;
}

void HeldApartConnections::Read(Held& h) {
    for (;;) {
        const std::size_t want = h.have < 2 ? 2 : kAnnounceBytes;
        const ssize_t n = recv(h.connection->fd, h.bytes.data() + h.have, want - h.have, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            Close(held_, h.self);
            return;
        }
        h.have += static_cast<std::size_t>(n);
        if (h.have == 2 && (h.bytes[0] | h.bytes[1] << 8) != kAnnounceLength) {
            Refuse(h);
            return;
        }
        if (h.have < kAnnounceBytes) continue;
        if (!AnnouncesTerminal(std::span(h.bytes).subspan(2))) {
            Refuse(h);
            return;
        }
        epoll_ctl(epoll_, EPOLL_CTL_DEL, h.connection->fd, nullptr);
        h.connection->early.assign(h.bytes.begin(), h.bytes.end());
        // No other newcomer may take its slot before the tie is made.
        h.connection->announcing = true;
        announced_.splice(announced_.end(), held_, h.self);
        return;
    }
}

void HeldApartConnections::Refuse(Held& h) {
    h.refused = true;
    epoll_event e{};
    e.events = 0;  // errors and hang-ups are still told, so a refused peer that resets goes at once
    e.data.ptr = &h;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, h.connection->fd, &e);
}

void HeldApartConnections::Close(std::list<Held>& from, std::list<Held>::iterator at) {
    if (&from == &held_) epoll_ctl(epoll_, EPOLL_CTL_DEL, at->connection->fd, nullptr);
    from.erase(at);  // the last holder: its descriptor is closed
}

std::chrono::milliseconds HeldApartConnections::CloseExpired() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().until <= now) Close(held_, held_.begin());
    if (held_.empty()) return std::chrono::milliseconds::max();
    return std::chrono::ceil<std::chrono::milliseconds>(held_.front().until - now);
}

bool HeldApartConnections::HandOutAnnounced(const std::function<bool(const std::shared_ptr<Connection>&)>& place) {
    while (!announced_.empty()) {
        if (!place(announced_.front().connection)) return true;
        announced_.pop_front();
    }
    return false;
}
