/* Loaded before the C library into a program under test: each fsync first waits SLOW_FSYNC_MS
   milliseconds, as a slow disk makes it wait, so saves that run at once overlap. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char* ms = getenv("SLOW_FSYNC_MS");
    const long wait = ms ? atol(ms) : 0;
    const struct timespec pause = {wait / 1000, (wait % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    return real(fd);
}
