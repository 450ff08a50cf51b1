#pragma once
#include <filesystem>

// The folder the running program's file lies in; the current folder when the system cannot say.
std::filesystem::path ExecutableFolder();
