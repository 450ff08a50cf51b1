#include "server/core/reports/report_files.h"

#include <mutex>

namespace {

std::mutex g_folderLock;
std::filesystem::path g_programFolderForTests;

}  // namespace

std::filesystem::path ProgramFolder() {
    {
        const std::lock_guard lock(g_folderLock);
        if (!g_programFolderForTests.empty()) return g_programFolderForTests;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::filesystem::path Xml80020Folder() { return ProgramFolder() / "макеты"; }

void SetProgramFolderForTests(std::filesystem::path folder) {
    const std::lock_guard lock(g_folderLock);
    g_programFolderForTests = std::move(folder);
}

std::string SafeFileNamePart(std::string_view name) {
    if (name == "." || name == "..") return "_";
    std::string safe(name);
    for (char& c : safe)
        if (c == '/' || c == '\0') c = '_';
    return safe;
}
