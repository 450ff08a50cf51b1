#include "platform/directory_exists.h"

#include <sys/stat.h>

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool DirectoryExists(const std::string& path) {
    if (path.empty()) return false;
    if (IsDirectory(path)) return true;
    // Paths written for Windows end in a backslash, which Linux takes as part of the name; drop
    // trailing separators and ask again.
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    return trimmed.size() != path.size() && IsDirectory(trimmed);
}
