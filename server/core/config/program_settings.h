#pragma once
// Settings the operator changes for the run in the program settings dialog; never saved, so every
// start begins with 1, 1 and 0. Read by worker threads at each answer or relayed chunk.
#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> g_kt;          // global current-transformer ratio
extern std::atomic<int32_t> g_kn;          // global voltage-transformer ratio
extern std::atomic<int> g_rs232Channel;    // nonzero: transparent data to the terminal's RS232 side

void ResetProgramSettings();
