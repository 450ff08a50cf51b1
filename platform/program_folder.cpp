/*
 * The running program's folder from /proc/self/exe, else the current folder.
 */
#include "platform/program_folder.h"

std::filesystem::path ExecutableFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}
