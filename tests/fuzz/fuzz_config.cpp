// The configuration readers over arbitrary bytes: no read or write past a table or text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/config_text.h"
#include "platform/text_codec.h"
#include "server/core/config/com_port_settings.h"
#include "server/core/config/mail_settings.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"

// Feeds one fuzzer input to every configuration parser in turn, then traps when the terminal table
// or connection text exceeds its fixed bounds, so an overflow surfaces as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One UTF-8 text is decoded once and read by every parser below.
    const std::string text = ConfigBytesToUtf8(std::string(reinterpret_cast<const char*>(data), size));
    // Each Reset precedes its Parse, so every run starts from the same state.
    ResetTerminalTable();
    ParseTerminalTable(text);
    if (g_terminalCount > kMaxTerminals) __builtin_trap();
    // All kMaxTerminals slots are checked, not only the counted ones.
    for (int t = 0; t < kMaxTerminals; ++t) {
        if (Utf8Length(g_stationNames[t]) > kMaxNameChars) __builtin_trap();
        if (MeterListLength(t) > kMaxMeters) __builtin_trap();
        for (int s = 0; s < kMaxMeters; ++s)
            if (Utf8Length(g_meterNames[t][s]) > kMaxNameChars) __builtin_trap();
    }
    ResetServerSettings();
    ParseServerSettings(text);
    if (Utf8Length(g_odbcConnectString) > kMaxConnectStringChars) __builtin_trap();
    ResetMailSettings();
    ParseMailSettings(text);
    ResetComPortSettings();
    ParseComPortSettings(text);
    ResetUdpAddresses();
    ParseUdpAddresses(text);
    // Runs last, after both the terminal table and the UDP addresses are read.
    BuildTerminalPeers();
    return 0;
}
