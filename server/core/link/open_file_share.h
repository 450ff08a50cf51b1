#pragma once
// The one rule on the link's share of the process's open-file limit: connections held apart while
// every slot is in use may take a quarter of it, and the top of it stays free for the window. The
// acceptor keeps to it, and the pane's count of the files needed is drawn from it.
#include <cstddef>

// The least limit whose other three quarters hold `others` descriptors: four thirds, rounded up.
constexpr long OpenFileLimitBeside(long others) { return (others * 4 + 2) / 3; }

// How many connections may be held apart: `wanted`, but never more than a quarter of the limit, so
// the slots, the relay, the database and the window keep theirs. The limit is read each time.
std::size_t HeldApartLimit(std::size_t wanted);

// The descriptor numbers at the top of the process's limit that connections never take: the window
// and the toolkit open descriptors as they go (a painting thread's wake-up, a box), and fail hard
// without one. A quarter of the limit, at most 32; the first of them is returned. The limit is read
// each time, since it may be raised while velmora runs.
int DescriptorsKeptFree();
