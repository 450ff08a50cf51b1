#include "server/core/config/com_port_settings.h"

#include "platform/config_text.h"
#include "server/core/config/config_tokens.h"
#include "server/core/runtime/notifier.h"

ComPortSettings g_comPortSettings;

void ResetComPortSettings() { g_comPortSettings = ComPortSettings{}; }

void ParseComPortSettings(std::string_view text) {
    ConfigTokens in(text);
    ComPortSettings& s = g_comPortSettings;
    if (in.SkipTo("Speed")) in.ReadInt(s.baud);
    if (in.SkipTo("Parity")) {
        const auto word = in.Next().value_or("");
        s.parity = word == "чет" ? 2 : word == "нечет" ? 1 : 0;
    }
    if (in.SkipTo("data")) in.ReadInt(s.dataBits);
    if (in.SkipTo("stopbit")) s.stopBits = in.Next().value_or("") == "2" ? 2 : 0;
}

void LoadComPortSettings() {
    auto text = ReadConfigText("ComSetup.txt");
    if (!text) {
        ShowMessageBox("Cannot open file <ComSetup.txt>");
        return;
    }
    ParseComPortSettings(*text);
}
