#pragma once
// The spool's files as the disk gives them: read whole or not at all, appended whole or not at
// all. Nothing here blocks on a FIFO or a device in a file's place, and nothing throws.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct FileRead {
    bool exists = true;  // false: there is no file at the path (nothing to keep)
    std::string error;   // empty when `bytes` is the whole file
    std::string bytes;
};
// The whole regular file at `path`; anything else (a folder, a FIFO, a device, a read error) is
// named in `error` and left as it is.
FileRead ReadWholeFile(const std::filesystem::path& path);

struct FileAppend {
    std::string error;     // empty on success
    std::uint64_t at = 0;  // where the text begins in the file
};
// Appends `text` to the regular file at `path` (made when missing) and flushes it to the disk; a
// failed append is cut off again, so the file never ends in part of what was asked.
FileAppend AppendDurably(const std::filesystem::path& path, std::string_view text);

// Opens the regular file at `path` for writing, made when missing; -1 with errno set otherwise.
int OpenRegularForWriting(const std::filesystem::path& path);

// Why a file operation failed, in the system's words.
std::string ErrorText(int error);
