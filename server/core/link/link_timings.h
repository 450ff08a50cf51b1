#pragma once
// The link's bounds of time and number, one set for the acceptor and the receive threads alike;
// tests shorten them.
#include <chrono>
#include <cstddef>

#include "server/core/link/open_file_share.h"

// How long a TCP connection may stay open without a terminal tying itself to it, how long one is
// kept at least before an announced newcomer takes its place, and the keepalive of tied
// connections, which finds a terminal whose path died without a word. While every slot is in use,
// newcomers are held apart (at most `heldApartLimit`, and never more than the open-file limit's
// share) until they announce a configured terminal, under the same `untiedBound`.
struct LinkTimings {
    std::chrono::milliseconds untiedBound{180000};
    int keepaliveIdleSeconds = 300;
    int keepaliveIntervalSeconds = 30;
    int keepaliveProbes = 4;
    std::chrono::milliseconds untiedGrace{1000};
    std::size_t heldApartLimit = kHeldApartMost;
};
// Taken by connections accepted or tied from then on; tests shorten them.
void SetLinkTimings(const LinkTimings& timings);
LinkTimings CurrentLinkTimings();
void ResetLinkTimings();
