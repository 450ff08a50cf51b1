/*
 * Reads the process's open-file limit on each call and applies the shared rules to it.
 */
#include "server/core/link/open_file_share.h"

#include <sys/resource.h>

#include <climits>

std::size_t HeldApartLimit(std::size_t wanted) {
    rlimit files{};
    const bool unbounded = getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY;
    // A failed read or an infinite limit counts as LONG_MAX, leaving kHeldApartMost or `wanted` as
    // the bound.
    const long limit = unbounded ? LONG_MAX : static_cast<long>(std::min<rlim_t>(files.rlim_cur, LONG_MAX));
    return std::min(wanted, static_cast<std::size_t>(HeldApartShare(limit)));
}

int DescriptorsKeptFree() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return INT_MAX;
    const auto limit = static_cast<long long>(std::min<rlim_t>(files.rlim_cur, INT_MAX));
    // A limit of 1024 keeps 32 free and returns 992; a limit of 64 keeps 16 and returns 48.
    return static_cast<int>(limit - std::min<long long>(32, limit / 4));
}
