/*
 * Keeps one process-wide LinkTimings behind a mutex, so a reader always copies a whole set; a
 * reset also restores the default connection send bound.
 */
#include "server/core/link/link_timings.h"

#include <mutex>

#include "server/core/link/connection_slots.h"

namespace {

std::mutex g_timingsLock;
LinkTimings g_linkTimings;

}  // namespace

void SetLinkTimings(const LinkTimings& timings) {
    std::lock_guard lock(g_timingsLock);
    g_linkTimings = timings;
}

LinkTimings CurrentLinkTimings() {
    std::lock_guard lock(g_timingsLock);
    return g_linkTimings;
}

void ResetLinkTimings() {
    SetLinkTimings(LinkTimings{});
    SetConnectionSendBound(kDefaultSendBound);
}
