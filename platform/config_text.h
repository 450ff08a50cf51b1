#pragma once
#include <optional>
#include <string>

// The whole text of a configuration file as UTF-8: a file that is valid UTF-8 (written on Linux)
// is taken as it stands but for a leading byte-order mark, any other is Windows-1251. No value
// when the file cannot be opened or read (a folder, no permission, an I/O error), or is no regular
// file: a FIFO or a device there is never waited on.
std::optional<std::string> ReadConfigText(const std::string& path);

// The same decision for text already in memory.
std::string ConfigBytesToUtf8(std::string bytes);
