#include "server/core/link/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "server/core/config/server_settings.h"
#include "server/core/link/connection_slots.h"
#include "server/core/link/held_apart.h"
#include "server/core/link/link_timings.h"
#include "server/core/link/open_file_share.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/runtime/notifier.h"
#include "server/core/runtime/run_flags.h"

using namespace std::chrono_literals;

namespace {

// How long the listener rests after an accept it could not keep.
constexpr auto kListenerRest = 100ms;
// How often the acceptor looks at the run flag when nothing happens, how soon it tries again to
// place an announced connection that found no slot, and how many connections it takes in a row.
constexpr std::chrono::milliseconds kAcceptorLook{1000};
constexpr std::chrono::milliseconds kAnnouncedRetry{20};
constexpr int kAcceptsPerTurn = 64;

// A free slot takes the connection as it comes.
bool PlaceInFreeSlot(const std::shared_ptr<Connection>& conn) {
    for (int k = 0; k < LinkSlotCount(); ++k)
        if (g_slotSockets[k].HandOver(0, conn)) return true;
    return false;
}

// An announced connection takes a free slot, or else the slot of the untied connection held
// longest. Each connection keeps its slot at least the grace: a terminal taken into a free slot
// over a slow path gets its first ping in before it could lose the slot. A tied connection is
// never closed for this.
bool PlaceAnnounced(const std::shared_ptr<Connection>& conn) {
    if (PlaceInFreeSlot(conn)) return true;
    const auto oldest = std::chrono::steady_clock::now() - CurrentLinkTimings().untiedGrace;
    int slot = -1;
    std::shared_ptr<Connection> longest;
    for (int k = 0; k < LinkSlotCount(); ++k) {
        auto held = g_slotSockets[k].Current();
        if (!held || held->tied || held->announcing || held->accepted > oldest) continue;
        if (!longest || held->accepted < longest->accepted) {
            slot = k;
            longest = std::move(held);
        }
    }
    return longest && g_slotSockets[slot].HandOver(longest->id, conn);
}

}  // namespace

// Fills its slot with each connection handed to it and watches the slot until that connection is
// gone, by whichever thread closed it.
void AcceptThread(int slot) {
    while (g_acceptRunning) {
        auto conn = g_slotSockets[slot].WaitHanded(g_acceptRunning, std::chrono::hours(24));
        if (!conn) continue;
        // Written before the receive thread can see the connection, so it precedes its frames.
        LogTrafficText("conect\n");
        g_slotSockets[slot].FillHanded();
        // One that no terminal has tied to itself in time is closed here, whatever it sent: else a
        // few silent or garbage-sending peers would hold every slot and lock all terminals out.
        const auto poll = g_acceptPollMs > 0 ? std::chrono::milliseconds(g_acceptPollMs) : std::chrono::hours(24);
        const auto untiedUntil = std::chrono::steady_clock::now() + CurrentLinkTimings().untiedBound;
        bool emptied = false;
        while (g_acceptRunning && !emptied) {
            auto wait = poll;
            if (!conn->tied) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(untiedUntil - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    g_slotSockets[slot].EmptyIf(conn->id);
                    wait = 0ms;
                } else {
                    wait = std::min(wait, left);
                }
            }
            emptied = g_slotSockets[slot].WaitEmpty(g_acceptRunning, wait);
        }
        if (emptied) LogTrafficText("disconect\n");
    }
}

// The one thread that takes connections off the accept queue. While a slot is free it hands each
// to a free slot, as it comes; when every slot is in use, it holds them apart, so that a terminal
// never waits behind strangers in the queue, and an announced one takes a slot at once.
void AcceptorThread() {
    const LinkTimings timings = CurrentLinkTimings();
    HeldApartConnections held(HeldApartLimit(timings.heldApartLimit), timings.untiedBound);
    auto listenerPausedUntil = std::chrono::steady_clock::time_point{};
    while (g_acceptRunning) {
        const int listener = g_terminalSocket.load();
        if (listener < 0) break;
        auto wait = std::min<std::chrono::milliseconds>(held.CloseExpired(), kAcceptorLook);
        if (held.HandOutAnnounced(PlaceAnnounced)) wait = std::min(wait, kAnnouncedRetry);
        const auto now = std::chrono::steady_clock::now();
        const bool watch = now >= listenerPausedUntil;
        if (!watch) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(listenerPausedUntil - now));
        if (!held.Wait(listener, watch, wait) || !g_acceptRunning) continue;
        for (int n = 0; n < kAcceptsPerTurn; ++n) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || !g_acceptRunning) break;
                const AcceptFailure failure = ClassifyAcceptFailure(errno);
                if (failure == AcceptFailure::TryAgain) continue;
                if (failure == AcceptFailure::Pause) {
                    // The held connections are still served meanwhile.
                    listenerPausedUntil = std::chrono::steady_clock::now() + kListenerRest;
                    break;
                }
                // Only a listening socket that is gone ends the accepting.
                ShowMessageBox("Cannot accept socket");
                return;
            }
            if (peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
                close(fd);
                continue;
            }
            // A descriptor is always the lowest free one, so every number below `fd` is in use: the
            // connection would take one of those kept free. It is closed (a terminal calls again) and the
            // listener rests a moment.
            if (fd >= DescriptorsKeptFree()) {
                close(fd);
                listenerPausedUntil = std::chrono::steady_clock::now() + kListenerRest;
                break;
            }
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto conn = std::make_shared<Connection>(NextConnectionId(), fd);
            // A slot that comes free goes to an announced terminal before any newcomer.
            if (held.AnnouncedWaiting()) held.HandOutAnnounced(PlaceAnnounced);
            if (held.AnnouncedWaiting() || !PlaceInFreeSlot(conn)) held.Hold(std::move(conn), peer.sin_addr.s_addr);
        }
    }
}
