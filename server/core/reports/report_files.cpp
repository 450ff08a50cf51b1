/*
 * Resolves the program folder, which is the executable's folder unless a test override is set, and
 * the "макеты" folder under it. It turns a name into a usable single path component. Each
 * report-file fault is logged to the screen once per kind and cause, until a file of that kind is
 * written or all faults are reset.
 */
#include "server/core/reports/report_files.h"

#include <mutex>
#include <set>
#include <utility>

#include "platform/program_folder.h"
#include "server/core/logs/screen_log.h"

namespace {

std::mutex g_folderLock;
std::filesystem::path g_programFolderForTests;

std::mutex g_faultLock;
std::set<std::pair<ReportKind, std::string>> g_toldFaults;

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
    // "." and ".." would name the folder itself or its parent, so each becomes "_". A '/' or NUL
    // inside a name, which no file name can hold, is replaced the same way.
    if (name == "." || name == "..") return "_";
    std::string safe(name);
    for (char& c : safe)
        if (c == '/' || c == '\0') c = '_';
    return safe;
}

void ReportFileFault(ReportKind kind, const std::string& cause, const std::string& paneLine) {
    {
        const std::lock_guard lock(g_faultLock);
        if (!g_toldFaults.emplace(kind, cause).second) return;
    }
    StoreScreenMessage(paneLine + " \r\n");
}

void ReportFileWritten(ReportKind kind) {
    const std::lock_guard lock(g_faultLock);
    std::erase_if(g_toldFaults, [kind](const auto& told) { return told.first == kind; });
}

void ResetReportFileFaults() {
    const std::lock_guard lock(g_faultLock);
    g_toldFaults.clear();
}
