#pragma once
// Automatic polling: it runs only once the link has been idle for g_autoPollDelayMs.
#include <atomic>

// Milliseconds since start-up or since the last relayed chunk, advanced by the window timer.
extern std::atomic<int> g_uptimeMs;
constexpr int g_autoPollDelayMs = 300000;

// One 10 ms tick of the idle counter: past twice the delay it falls back to the delay + 10,
// so it never overflows and polling stays allowed.
void AdvanceIdleCounter();
