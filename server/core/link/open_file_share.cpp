#include "server/core/link/open_file_share.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

std::size_t HeldApartLimit(std::size_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
    return std::min<std::size_t>(wanted, files.rlim_cur / 4);
}

int DescriptorsKeptFree() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return INT_MAX;
    const auto limit = static_cast<long long>(std::min<rlim_t>(files.rlim_cur, INT_MAX));
    return static_cast<int>(limit - std::min<long long>(32, limit / 4));
}
