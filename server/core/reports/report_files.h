#pragma once
// Where the report files go and how names from the configuration are made safe for file names.
#include <filesystem>
#include <string>
#include <string_view>

// The folder of the running program (where its executable lies).
std::filesystem::path ProgramFolder();
// The 80020 folder: "макеты" beside the program.
std::filesystem::path Xml80020Folder();
// Tests put the program's folder elsewhere; an empty path restores the real one.
void SetProgramFolderForTests(std::filesystem::path folder);

// A name from the configuration used inside a file name cannot leave its folder:
// "/" and NUL become "_", and a whole name of "." or ".." becomes "_".
std::string SafeFileNamePart(std::string_view name);

// A report that cannot be written is told on the pane once per cause (what failed, where, why), not
// once per answer: a folder that is gone would otherwise repeat the line with every reading. A report
// of the same kind written meanwhile ends the cause, so the fault is told again if it comes back.
enum class ReportKind { Xml80020, Statement };
void ReportFileFault(ReportKind kind, const std::string& cause, const std::string& paneLine);
void ReportFileWritten(ReportKind kind);
void ResetReportFileFaults();
