#pragma once
// The run flags of the server's threads: each loops while its flag is set; the close request
// clears them all.
#include <atomic>

extern std::atomic<bool> g_acceptRunning;
extern std::atomic<bool> g_serverRunning;
extern std::atomic<bool> g_relayRunning;
extern std::atomic<bool> g_autoPollRunning;
extern std::atomic<bool> g_relayClientRunning;
// A stop signal came while start-up was still under way: start-up goes no further.
extern std::atomic<bool> g_stopRequested;

void ClearRunFlags();
void ResetRunFlags();
