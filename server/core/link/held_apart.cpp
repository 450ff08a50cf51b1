#include "server/core/link/held_apart.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/core/config/terminal_table.h"
#include "server/core/link/frames.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nothing past the announcing frame is read here, so whatever follows waits in the socket for the
// slot's receive thread.
constexpr std::size_t kAnnounceBytes = 7;
constexpr uint16_t kAnnounceLength = 5;
constexpr int kEventsPerWait = 256;

}  // namespace

bool AnnouncesTerminal(std::span<const uint8_t> body) {
    if (body.size() != kAnnounceLength || (body[3] != Ping && body[3] != Inputs)) return false;
    return TerminalWithNumber(static_cast<uint16_t>(body[1] | body[2] << 8)) >= 0;
}

HeldApartConnections::HeldApartConnections(std::size_t limit, std::chrono::milliseconds untiedBound)
    : limit_(std::max<std::size_t>(limit, 1)), untiedBound_(untiedBound), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

HeldApartConnections::~HeldApartConnections() {
    held_.clear();
    claims_.clear();
    if (epoll_ >= 0) close(epoll_);
}

void HeldApartConnections::Unrank(const Source& s) {
    ranks_.erase({-static_cast<long>(s.held.size()), s.held.front()->order, s.held.front()->address});
}

void HeldApartConnections::Rerank(const Source& s) {
    ranks_.insert({-static_cast<long>(s.held.size()), s.held.front()->order, s.held.front()->address});
}

void HeldApartConnections::Hold(std::shared_ptr<Connection> connection, uint32_t address) {
    // Without an epoll set nothing can be held: the connection is closed as the full set would close it.
    if (epoll_ < 0) return;
    if (Size() >= limit_) MakeRoom();
    Held& h = held_.emplace_back();
    h.connection = std::move(connection);
    h.until = h.connection->accepted + untiedBound_;
    h.order = ++taken_;
    h.address = address;
    h.self = std::prev(held_.end());
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.ptr = &h;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, h.connection->fd, &e) != 0) {
        held_.pop_back();
        return;
    }
    Source& s = sources_[address];
    if (!s.held.empty()) Unrank(s);
    h.inSource = s.held.insert(s.held.end(), &h);
    Rerank(s);
}

// The oldest of the source that holds the most; a lone connection goes only when every source
// holds one. Announced ones go last, the longest waiting first.
void HeldApartConnections::MakeRoom() {
    if (!ranks_.empty()) {
        Drop(*sources_.at(std::get<2>(*ranks_.begin())).held.front());
        return;
    }
    if (!claims_.empty()) claims_.pop_front();
}

void HeldApartConnections::Drop(Held& h) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, h.connection->fd, nullptr);
    const auto source = sources_.find(h.address);
    Unrank(source->second);
    source->second.held.erase(h.inSource);
    if (source->second.held.empty())
        sources_.erase(source);
    else
        Rerank(source->second);
    held_.erase(h.self);  // the last holder: its descriptor is closed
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
            Drop(h);  // gone: it costs nothing more
            continue;
        }
        Read(h);
    }
    return listenerReady;
}

void HeldApartConnections::Read(Held& h) {
    for (;;) {
        const std::size_t want = h.have < 2 ? 2 : kAnnounceBytes;
        const ssize_t n = recv(h.connection->fd, h.bytes.data() + h.have, want - h.have, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Closed by the peer, or anything but a configured terminal's ping or inputs frame: closed at once.
        if (n <= 0) {
            Drop(h);
            return;
        }
        h.have += static_cast<std::size_t>(n);
        if (h.have == 2 && (h.bytes[0] | h.bytes[1] << 8) != kAnnounceLength) {
            Drop(h);
            return;
        }
        if (h.have < kAnnounceBytes) continue;
        const auto body = std::span(h.bytes).subspan(2);
        if (!AnnouncesTerminal(body)) {
            Drop(h);
            return;
        }
        Announce(h, static_cast<uint16_t>(body[1] | body[2] << 8));
        return;
    }
}

void HeldApartConnections::Announce(Held& h, uint16_t number) {
    std::shared_ptr<Connection> connection = h.connection;
    connection->early.assign(h.bytes.begin(), h.bytes.end());
    // No other newcomer may take its slot before the tie is made.
    connection->announcing = true;
    Drop(h);
    // The newer claim keeps the number's turn; the older one is closed, as its tie would be.
    const auto same = std::find_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.number == number; });
    if (same != claims_.end())
        same->connection = std::move(connection);
    else
        claims_.push_back({number, std::move(connection)});
}

std::chrono::milliseconds HeldApartConnections::CloseExpired() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().until <= now) Drop(held_.front());
    if (held_.empty()) return std::chrono::milliseconds::max();
    return std::chrono::ceil<std::chrono::milliseconds>(held_.front().until - now);
}

bool HeldApartConnections::HandOutAnnounced(const std::function<bool(const std::shared_ptr<Connection>&)>& place) {
    while (!claims_.empty()) {
        if (!place(claims_.front().connection)) return true;
        claims_.pop_front();
    }
    return false;
}
