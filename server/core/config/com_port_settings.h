#pragma once
// The local COM port of the transparent channel, from ComSetup.txt.
#include <string_view>

struct ComPortSettings {
    int baud = 9600;
    int dataBits = 8;
    int parity = 0;    // 0 none, 1 odd, 2 even
    int stopBits = 0;  // 0 one stop bit, 2 two
};

// What ComSetup.txt does not give stays at 9600 baud, 8 data bits, no parity, one stop bit.
extern ComPortSettings g_comPortSettings;

void ResetComPortSettings();
// Reads ComSetup.txt of the current directory; a file that cannot be opened is reported.
void LoadComPortSettings();
void ParseComPortSettings(std::string_view text);
