#pragma once
// Connections taken off the accept queue while every slot is in use, held apart on one thread until
// each announces itself: its first frame a ping or inputs frame naming a configured terminal. So
// strangers that reconnect as soon as they are closed wait here, never ahead of a terminal in the
// accept queue, and a connection that says nothing costs no slot.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>

#include "server/core/link/connection_slots.h"

// A frame body (tag, terminal, cmd, data) that will tie a configured terminal once it is dispatched.
bool AnnouncesTerminal(std::span<const uint8_t> body);

class HeldApartConnections {
public:
    // At most `limit` held, the oldest closed first to make room; one that has not announced
    // itself within `announceBound` of being taken is closed, whatever it sent meanwhile. An
    // announced one waits for a slot with no bound of time: tied connections never fill every slot
    // (a terminal ties one connection, and there are two slots a terminal), so one comes free as
    // soon as an untied connection has kept its slot the grace.
    HeldApartConnections(std::size_t limit, std::chrono::milliseconds announceBound);
    ~HeldApartConnections();
    HeldApartConnections(const HeldApartConnections&) = delete;
    HeldApartConnections& operator=(const HeldApartConnections&) = delete;

    void Hold(std::shared_ptr<Connection> connection);
    // Waits up to `bound` and reads what the held connections sent; `listener` is watched too while
    // `watchListener` is set. True when the listener has a connection waiting.
    bool Wait(int listener, bool watchListener, std::chrono::milliseconds bound);
    // Closes those whose time is up; returns how long until the next one's.
    std::chrono::milliseconds CloseExpired();
    // Offers each announced connection, oldest first, to `place` until it finds no room; the frame
    // it announced itself with is in the connection's `early` bytes. True when one still waits.
    bool HandOutAnnounced(const std::function<bool(const std::shared_ptr<Connection>&)>& place);
    std::size_t Size() const { return held_.size() + announced_.size(); }

private:
    struct Held;
    void Read(Held& h);
    void Refuse(Held& h);
    void Close(std::list<Held>& from, std::list<Held>::iterator at);
    void WatchListener(int listener, bool on);

    const std::size_t limit_;
    const std::chrono::milliseconds announceBound_;
    int epoll_;
    int listener_ = -1;
    bool listenerWatched_ = false;
    // In the order taken: the front is the oldest, and its deadline comes first.
    std::list<Held> held_;
    std::list<Held> announced_;
};
