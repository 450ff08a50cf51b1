/*
 * Fills g_comPortSettings from ComSetup.txt by searching for each key in turn; settings the text
 * does not give keep their defaults.
 */
#include "server/core/config/com_port_settings.h"

#include "server/core/config/config_file.h"
#include "server/core/config/config_tokens.h"

ComPortSettings g_comPortSettings;

void ResetComPortSettings() { g_comPortSettings = ComPortSettings{}; }

void ParseComPortSettings(std::string_view text) {
    ConfigTokens in(text);
    ComPortSettings& s = g_comPortSettings;
    // Keys are searched forward from the current point, so a key written before an earlier one is
    // not found.
    if (in.SkipTo("Speed")) in.ReadInt(s.baud);
    if (in.SkipTo("Parity")) {
        const auto word = in.Next().value_or("");
        // A missing or unknown parity word gives 0 (none).
        s.parity = word == "чет" ? 2 : word == "нечет" ? 1 : 0;
    }
    if (in.SkipTo("data")) in.ReadInt(s.dataBits);
    // Any stop-bit word other than "2" means one stop bit (0).
    if (in.SkipTo("stopbit")) s.stopBits = in.Next().value_or("") == "2" ? 2 : 0;
}

void LoadComPortSettings() { LoadConfigFile("ComSetup.txt", ParseComPortSettings); }
