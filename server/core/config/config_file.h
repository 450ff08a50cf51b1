#pragma once
// Reading one of the server's configuration files from the working folder.
#include <optional>
#include <string>
#include <string_view>

// The file's text, as ReadConfigText gives it. A file that cannot be opened is told in a box,
// "Cannot open file <name>", and gives no text.
std::optional<std::string> ReadConfigFile(const char* name);
// Hands the file's text to parse; a file that cannot be opened leaves the settings as they were.
void LoadConfigFile(const char* name, void (*parse)(std::string_view text));
