/*
 * Holds each terminal's online flag and UDP silence count as atomics, aged on every window tick.
 */
#include "server/core/terminal_link.h"

#include "server/core/screen_log.h"

std::array<std::atomic<bool>, kMaxTerminals> g_terminalOnline{};
std::array<std::atomic<int>, kMaxTerminals> g_udpSilence{};

void AgeUdpTerminals() {
    for (int i = 0; i < g_terminalCount; ++i) {
        // Past the limit the count restarts, and exchange logs the offline event only once per
        // going offline.
        if (g_udpSilence[i].fetch_add(1) + 1 <= g_udpSilenceLimit) continue;
        g_udpSilence[i] = 0;
        if (g_terminalOnline[i].exchange(false)) LogTerminalEvent(g_terminalNumbers[i], g_stationNames[i], 1, "");
    }
}

void ClearTerminalStates() {
    for (int i = 0; i < kMaxTerminals; ++i) {
        g_terminalOnline[i] = false;
        g_udpSilence[i] = 0;
    }
}

std::atomic<int> g_selectedTerminal{0};
