/*
 * Keeps the idle counter that gates automatic polling, bounded against overflow.
 */
#include "server/core/auto_poll.h"

std::atomic<int> g_uptimeMs{0};

void AdvanceIdleCounter() {
    if (g_uptimeMs.load() > 2 * g_autoPollDelayMs)
        g_uptimeMs = g_autoPollDelayMs + 10;
    else
        g_uptimeMs += 10;
}
