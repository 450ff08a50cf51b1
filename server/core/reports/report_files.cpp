#include "server/core/reports/report_files.h"

#include <mutex>

#include "platform/program_folder.h"

namespace {

std::mutex g_folderLock;
std::filesystem::path g_programFolderForTests;

}  // namespace

std::filesystem::path ProgramFolder() {
    {
        const std::lock_guard lock(g_folderLock);
        if (!g_programFolderForTests.empty()) return g_programFolderForTests;
    }
    return ExecutableFolder();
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
