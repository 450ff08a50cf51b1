#pragma once
// Reading one of the server's configuration files from the working folder.
#include <string_view>

// Hands the file's text, as ReadConfigText gives it, to parse. A file that cannot be opened is
// told in a box, "Cannot open file <name>", and leaves the settings as they were.
void LoadConfigFile(const char* name, void (*parse)(std::string_view text));
