#pragma once
#include <string>

// True when the UTF-8 path names an existing directory; a trailing '/' or '\\' is accepted.
bool DirectoryExists(const std::string& path);
