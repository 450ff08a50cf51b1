#pragma once
// Terminal link state shared with the window: which terminals are online and how long a UDP
// terminal has been silent.
#include <array>
#include <atomic>

#include "server/core/terminal_table.h"

extern std::array<std::atomic<bool>, kMaxTerminals> g_terminalOnline;
// Ticks of the 10 ms window timer since the terminal last announced itself (UDP mode).
extern std::array<std::atomic<int>, kMaxTerminals> g_udpSilence;
// 120 s of 10 ms ticks.
constexpr int g_udpSilenceLimit = 12000;

// The UDP offline rule, run on every window timer tick in UDP mode.
void AgeUdpTerminals();
// Start-up: every terminal offline and its silence count cleared.
void ClearTerminalStates();

// The index of the terminal chosen in the window's list; the relay sends to it.
extern std::atomic<int> g_selectedTerminal;
