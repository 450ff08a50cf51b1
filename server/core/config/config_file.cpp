#include "server/core/config/config_file.h"

#include <string>

#include "platform/config_text.h"
#include "server/core/runtime/notifier.h"

void LoadConfigFile(const char* name, void (*parse)(std::string_view text)) {
    const auto text = ReadConfigText(name);
    if (!text) {
        ShowMessageBox(std::string("Cannot open file <") + name + ">");
        return;
    }
    parse(*text);
}
