/*
 * Sets and reads a serial port's speed through the kernel's termios2 ioctls, each retried while a
 * signal interrupts it. SetArbitrarySpeed saves the settings, writes the rate to both directions
 * and reads them back, restoring the saved settings when the driver refuses or holds a rate more
 * than 2% off.
 */
#include "server/core/relay/serial_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool Get(int fd, termios2& t) {
    int r;
    do {
        r = ioctl(fd, TCGETS2, &t);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool Set(int fd, const termios2& t) {
    int r;
    do {
        r = ioctl(fd, TCSETS2, &t);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// The driver's rate is close enough to the wanted one for a UART on the other end (2%).
bool Near(speed_t got, int wanted) {
    // Within 2% means difference times 50 is at most the wanted rate: for 115200, a held 117000
    // gives 1800*50 = 90000 and passes, 118000 gives 140000 and fails.
    return std::llabs(static_cast<long long>(got) - wanted) * 50 <= static_cast<long long>(wanted);
}

}  // namespace

bool SetArbitrarySpeed(int fd, int baud) {
    if (baud <= 0) return false;
    termios2 before{};
    if (!Get(fd, before)) return false;
    termios2 t = before;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = t.c_ispeed = static_cast<speed_t>(baud);
    termios2 now{};
    if (Set(fd, t) && Get(fd, now) && Near(now.c_ospeed, baud) && Near(now.c_ispeed, baud)) return true;
    Set(fd, before);
    return false;
}

std::optional<int> LineSpeed(int fd) {
    termios2 t{};
    if (!Get(fd, t)) return std::nullopt;
    return static_cast<int>(t.c_ospeed);
}
