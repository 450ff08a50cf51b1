#pragma once
// What a terminal reports on itself: its RS485 settings (6) and the result of a meter clock
// correction (0x0D).
#include <cstdint>
#include <string>

#include "server/core/link/terminal_link.h"

// The last RS485 report as text; read and written whole under its own lock.
std::string Rs485Text();
void ResetRs485Text();

// The four sensor inputs of the input frame, bits 0 to 3.
struct InputMask {
    uint8_t bits;
    bool Input(int n) const { return (bits >> (n - 1)) & 1; }
};

std::string Rs485ReportText(uint8_t baudCode, uint8_t frameFormat);
// The pane text of a clock-correction result; empty for a code above 9.
std::string ClockCorrectionText(int terminalNumber, int meterNumber, int code);

void HandleRs485Report(const ReceivedFrame& frame);
void HandleClockCorrectionResult(const ReceivedFrame& frame);
void InstallStatusFrameHandlers();
