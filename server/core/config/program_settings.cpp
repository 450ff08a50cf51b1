/*
 * Holds the run's transformer ratios and RS232 channel flag as atomics, reset to their start-up
 * values.
 */
#include "server/core/config/program_settings.h"

std::atomic<int32_t> g_kt{1};
std::atomic<int32_t> g_kn{1};
std::atomic<int> g_rs232Channel{0};

void ResetProgramSettings() {
    g_kt = 1;
    g_kn = 1;
    g_rs232Channel = 0;
}
