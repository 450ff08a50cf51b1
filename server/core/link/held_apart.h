#pragma once
// Connections taken off the accept queue while every slot is in use, held apart on one thread until
// each announces itself: its first frame a ping or inputs frame naming a configured terminal. So
// strangers that reconnect as soon as they are closed wait here, never ahead of a terminal in the
// accept queue, and a connection that says nothing costs no slot.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>

#include "server/core/link/connection_slots.h"

// A frame body (tag, terminal, cmd, data) that will tie a configured terminal once it is dispatched.
bool AnnouncesTerminal(std::span<const uint8_t> body);

class HeldApartConnections {
public:
    // At most `limit` held. A held connection stays until it announces a terminal, says anything
    // else (closed at once), or has been open `untiedBound` since it was accepted, as an untied
    // connection in a slot; no shorter deadline, since a terminal's first ping may come late over a
    // slow path. Room is made from the source address that holds the most, its oldest first, so a
    // flood from a few addresses never closes a terminal calling from its own. An announced one
    // waits for a slot with no bound of time, at most one per terminal number: a newer claim on a
    // number closes the older, and the numbers are served in turn.
    HeldApartConnections(std::size_t limit, std::chrono::milliseconds untiedBound);
    ~HeldApartConnections();
    HeldApartConnections(const HeldApartConnections&) = delete;
    HeldApartConnections& operator=(const HeldApartConnections&) = delete;

    // `address` is the peer's IPv4 address, as accept gave it.
    void Hold(std::shared_ptr<Connection> connection, uint32_t address);
    // Waits up to `bound` and reads what the held connections sent; `listener` is watched too while
    // `watchListener` is set. True when the listener has a connection waiting.
    bool Wait(int listener, bool watchListener, std::chrono::milliseconds bound);
    // Closes those whose time is up; returns how long until the next one's.
    std::chrono::milliseconds CloseExpired();
    // Offers each announced connection in turn to `place` until it finds no room; the frame it
    // announced itself with is in the connection's `early` bytes. True when one still waits.
    bool HandOutAnnounced(const std::function<bool(const std::shared_ptr<Connection>&)>& place);
    bool AnnouncedWaiting() const { return !claims_.empty(); }
    std::size_t Size() const { return held_.size() + claims_.size(); }

private:
    struct Held {
        std::shared_ptr<Connection> connection;
        std::chrono::steady_clock::time_point until;
        uint64_t order = 0;
        uint32_t address = 0;
        // A ping or inputs frame: the length word 5 and its five bytes.
        std::array<uint8_t, 7> bytes{};
        std::size_t have = 0;
        std::list<Held>::iterator self;
        std::list<Held*>::iterator inSource;
    };
    struct Source {
        std::list<Held*> held;  // oldest first
    };
    struct Claim {
        uint16_t number;
        std::shared_ptr<Connection> connection;
    };
    // The source to take from first: the most held, and of those the one whose oldest came first.
    using Rank = std::tuple<long, uint64_t, uint32_t>;

    void Read(Held& h);
    void Announce(Held& h, uint16_t number);
    // Takes it out of the set; its connection is closed unless someone else holds it.
    void Drop(Held& h);
    void MakeRoom();
    void Unrank(const Source& s);
    void Rerank(const Source& s);
    void WatchListener(int listener, bool on);

    const std::size_t limit_;
    const std::chrono::milliseconds untiedBound_;
    int epoll_;
    int listener_ = -1;
    bool listenerWatched_ = false;
    uint64_t taken_ = 0;
    // In the order taken: the front is the oldest, and its deadline comes first.
    std::list<Held> held_;
    std::unordered_map<uint32_t, Source> sources_;
    std::set<Rank> ranks_;
    // One per terminal number, in the order the numbers first came; served from the front.
    std::list<Claim> claims_;
};
