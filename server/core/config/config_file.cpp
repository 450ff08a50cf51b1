/*
 * Reads a named configuration file, shows a message box for one that cannot be opened, and hands
 * the text to a parser only when it was read.
 */
#include "server/core/config/config_file.h"

#include "platform/config_text.h"
#include "server/core/runtime/notifier.h"

std::optional<std::string> ReadConfigFile(const char* name) {
    auto text = ReadConfigText(name);
    if (!text) ShowMessageBox(std::string("Cannot open file <") + name + ">");
    return text;
}

void LoadConfigFile(const char* name, void (*parse)(std::string_view text)) {
    if (const auto text = ReadConfigFile(name)) parse(*text);
}
