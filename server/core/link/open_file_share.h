#pragma once
// The one rule on the link's share of the process's open-file limit: connections held apart while
// every slot is in use may take a quarter of it, up to a bound, and the top of it stays free for the
// window. The acceptor keeps to it, and the pane's count of the files needed is drawn from it.
#include <algorithm>
#include <cstddef>

// However high the limit, no more are held apart: a full set costs little memory (an idle socket
// each), and a flood from fewer source addresses than this keeps no terminal out.
inline constexpr long kHeldApartMost = 16384;

// The connections that limit `limit` lets the set hold: a quarter of it, at most kHeldApartMost.
constexpr long HeldApartShare(long limit) { return std::clamp(limit / 4, 0L, kHeldApartMost); }

// The least limit whose part beside the held set's share holds `others` descriptors: about four
// thirds of them while the quarter is the share, else `others` beside the bound.
constexpr long OpenFileLimitBeside(long others) {
    return std::min((others * 4 - 1) / 3, others + kHeldApartMost);
}

// How many connections may be held apart: `wanted`, but never more than the share of the process's
// limit, so the slots, the relay, the database and the window keep theirs. The limit is read each time.
std::size_t HeldApartLimit(std::size_t wanted);

// The descriptor numbers at the top of the process's limit that connections never take: the window
// and the toolkit open descriptors as they go (a painting thread's wake-up, a box), and fail hard
// without one. A quarter of the limit, at most 32; the first of them is returned. The limit is read
// each time, since it may be raised while velmora runs.
int DescriptorsKeptFree();
