#pragma once
// Files read and written whole: a read never throws and says why it failed, an append lands whole or
// is cut back to the length before it, and a file that replaces an older one is written beside it,
// flushed and renamed over it, so a complete file is never replaced by a partial one. A file opened
// as a regular one never waits on a FIFO or a device in its place.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How an append ended: `error` is 0 when every byte is on the disk, else why not; `cutError` is 0
// when the file is back at its length before the append (or nothing was written), else why it is not.
// `at` is where the bytes begin in the file.
struct AppendOutcome {
    int error = 0;
    int cutError = 0;
    std::uint64_t at = 0;
};

// Writes `bytes` at the end of `fd` (the open file `path`), flushes them to the disk and closes `fd`.
// A short write, a failed flush or a failed close cuts the file back to its length before.
AppendOutcome AppendWhole(int fd, const std::string& path, std::string_view bytes);

// The file of `fd` cut to `length`, then flushed: 0, else the errno of the failed cut.
int CutFile(int fd, off_t length);

// `path` holds `bytes` afterwards, or is as it was: the bytes go to "<path>.new", which is flushed
// and renamed over `path`. 0, else the errno of the failure; `leftOver` is set when "<path>.new" could
// not be removed after a failure.
int ReplaceWhole(const std::string& path, std::string_view bytes, bool* leftOver = nullptr);

// The whole content of a file: `error` is 0 with the bytes, ENOENT when there is no such file, else
// why it cannot be read (EISDIR for a folder, EACCES, EIO, ...).
struct WholeRead {
    int error = 0;
    std::string bytes;
};
WholeRead ReadWhole(const std::string& path);

// Opens the file at `path` with `flags` (made with mode 0600 under O_CREAT) only when it is a regular
// file, never waiting for a peer of a FIFO or a device in its place: -1 with errno set otherwise
// (EISDIR for a folder, EINVAL for anything else that is not a regular file).
int OpenRegularFile(const std::string& path, int flags);

// As ReadWhole, of a regular file only: anything else is left unread with the error OpenRegularFile
// gives.
WholeRead ReadRegularWhole(const std::string& path);

// Why a file operation failed, in the system's words (0 reads as EIO).
std::string ErrorText(int error);

// A file replaced as ReplaceWhole does, keeping what the old one was (settings, a saved log): its
// mode, and, when `path` is a symbolic link, the link (the file it points to is replaced). The new
// file has a name no other save uses and is made exclusively, so saves at once never share one. In a
// folder where no file can be made (EACCES, EPERM, EROFS) a file that can be written is rewritten in
// place: the new bytes, flushed, then the file cut to their length; a write that fails puts the old
// bytes back; `lost` (when given) is set when putting them back failed too, so the file is neither.
// 0, else the errno.
int ReplaceKeepingMode(const std::string& path, std::string_view bytes, bool* lost = nullptr);

// As ReplaceKeepingMode, with the bytes made by `make` from the file as it is now (read as
// ReadRegularWhole reads it). The read, `make` and the replacement run under a lock on the folder
// that every save of these two takes, in any process, so no save comes between them. `make` gives no
// value to leave the file alone (0 is returned).
int UpdateKeepingMode(const std::string& path,
                      const std::function<std::optional<std::string>(const WholeRead& now)>& make,
                      bool* lost = nullptr);

// 0 when ReplaceKeepingMode can write `path` now, one way or the other; else the errno of making a
// file beside it. Nothing is left behind.
int CheckReplaceable(const std::string& path);

// The system calls these writers make; tests put calls that fail in their place.
struct FileCalls {
    std::function<ssize_t(int, const void*, size_t)> write;
    std::function<int(int)> fsync;
    std::function<int(int, off_t)> ftruncate;
    std::function<int(const char*, off_t)> truncate;
    std::function<int(int)> close;
    std::function<int(const char*, const char*)> rename;
};
// The real calls.
FileCalls SystemFileCalls();
void SetFileCallsForTests(FileCalls calls);
