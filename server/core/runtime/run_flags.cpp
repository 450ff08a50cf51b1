/*
 * Holds the threads' run flags; ClearRunFlags stops them and ResetRunFlags sets them as at start.
 */
#include "server/core/runtime/run_flags.h"

std::atomic<bool> g_acceptRunning{true};
std::atomic<bool> g_serverRunning{true};
std::atomic<bool> g_relayRunning{true};
std::atomic<bool> g_autoPollRunning{true};
// The relay client's flag starts cleared, unlike the others, and a reset clears it again.
std::atomic<bool> g_relayClientRunning{false};
std::atomic<bool> g_stopRequested{false};

// Leaves g_stopRequested as it is; only ResetRunFlags clears it.
void ClearRunFlags() {
    g_acceptRunning = false;
    g_serverRunning = false;
    g_relayRunning = false;
    g_autoPollRunning = false;
    g_relayClientRunning = false;
}

void ResetRunFlags() {
    g_stopRequested = false;
    g_acceptRunning = true;
    g_serverRunning = true;
    g_relayRunning = true;
    g_autoPollRunning = true;
    g_relayClientRunning = false;
}
