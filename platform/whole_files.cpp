#include "platform/whole_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

namespace {

std::mutex g_callsLock;
FileCalls g_calls = SystemFileCalls();

FileCalls Calls() {
    const std::lock_guard lock(g_callsLock);
    return g_calls;
}

int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// 0 when all of `bytes` went out; a write that takes nothing counts as a full disk.
int WriteAll(const FileCalls& calls, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        errno = 0;
        const ssize_t n = calls.write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? ErrnoOr(EIO) : ENOSPC;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

FileCalls SystemFileCalls() {
    return {::write, ::fsync, ::ftruncate, ::truncate, ::close, ::rename};
}

void SetFileCallsForTests(FileCalls calls) {
    const std::lock_guard lock(g_callsLock);
    g_calls = std::move(calls);
}

int CutFile(int fd, off_t length) {
    const FileCalls calls = Calls();
    errno = 0;
    if (calls.ftruncate(fd, length) != 0) return ErrnoOr(EIO);
    // Whoever reads the file now reads it whole; the flush only keeps it so across a power cut, and a
    // disk that refuses it refused the rows' flush just before.
    calls.fsync(fd);
    return 0;
}

AppendOutcome AppendWhole(int fd, const std::string& path, std::string_view bytes) {
    const FileCalls calls = Calls();
    AppendOutcome outcome;
    const off_t before = ::lseek(fd, 0, SEEK_END);
    if (before < 0) {
        outcome.error = ErrnoOr(EIO);
        calls.close(fd);
        return outcome;
    }
    outcome.at = static_cast<std::uint64_t>(before);
    outcome.error = WriteAll(calls, fd, bytes);
    if (outcome.error == 0 && calls.fsync(fd) != 0) outcome.error = ErrnoOr(EIO);
    if (outcome.error != 0) outcome.cutError = CutFile(fd, before);
    errno = 0;
    if (calls.close(fd) != 0 && outcome.error == 0) {
        // The descriptor is gone either way: the rows come off through the name.
        outcome.error = ErrnoOr(EIO);
        errno = 0;
        if (calls.truncate(path.c_str(), before) != 0) outcome.cutError = ErrnoOr(EIO);
    }
    return outcome;
}

namespace {

// Writes `bytes` to the new file `fd` at `fresh`, flushes it and renames it over `path`: 0, else the
// errno. `fresh` is gone afterwards unless `leftOver` is set.
int InstallFresh(int fd, const std::string& fresh, const std::string& path, std::string_view bytes, bool* leftOver,
                 int mode) {
    const FileCalls calls = Calls();
    int error = 0;
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = ErrnoOr(EIO);
    if (error == 0) error = WriteAll(calls, fd, bytes);
    if (error == 0 && calls.fsync(fd) != 0) error = ErrnoOr(EIO);
    errno = 0;
    if (calls.close(fd) != 0 && error == 0) error = ErrnoOr(EIO);
    errno = 0;
    if (error == 0 && calls.rename(fresh.c_str(), path.c_str()) != 0) error = ErrnoOr(EIO);
    if (error != 0 && ::unlink(fresh.c_str()) != 0 && errno != ENOENT && leftOver) *leftOver = true;
    return error;
}

}  // namespace

int ReplaceWhole(const std::string& path, std::string_view bytes, bool* leftOver) {
    if (leftOver) *leftOver = false;
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return ErrnoOr(EIO);
    return InstallFresh(fd, fresh, path, bytes, leftOver, -1);
}

namespace {

// The rest of the open file `fd` into `r`; `fd` stays open.
void ReadRest(int fd, WholeRead& r) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = ErrnoOr(EIO);
            r.bytes.clear();
            break;
        }
        if (n == 0) break;
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// The rest of the open file `fd` into `r`, then closes it.
void ReadToEnd(int fd, WholeRead& r) {
    ReadRest(fd, r);
    ::close(fd);
}

}  // namespace

WholeRead ReadWhole(const std::string& path) {
    WholeRead r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.error = ErrnoOr(EIO);
        return r;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        r.error = ErrnoOr(EIO);
    } else if (S_ISDIR(st.st_mode)) {
        r.error = EISDIR;
    } else {
        ReadToEnd(fd, r);
        return r;
    }
    ::close(fd);
    return r;
}

int OpenRegularFile(const std::string& path, int flags) {
    // Opened without waiting for a peer; anything but a regular file is closed again.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Reads and writes of a regular file wait as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

WholeRead ReadRegularWhole(const std::string& path) {
    WholeRead r;
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0) {
        r.error = ErrnoOr(EIO);
        return r;
    }
    ReadToEnd(fd, r);
    return r;
}

std::string ErrorText(int error) { return std::strerror(error ? error : EIO); }

namespace {

bool CannotMakeBeside(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A new file beside `path` under a name no other save uses, made exclusively: its descriptor and
// name, or -1 with errno set. A file an earlier save left behind is never reused.
int MakeFresh(const std::string& path, std::string* fresh) {
    static std::atomic<unsigned> serial{0};
    for (int tries = 0; tries < 100; ++tries) {
        *fresh = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        const int fd = ::open(fresh->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Saves of files in one folder, by any process that saves this way, one at a time. The folder is
// locked rather than the file: a rename puts another file under the name, and a missing file has
// nothing to lock. A folder that cannot be opened leaves the file itself to lock.
class SaveLock {
public:
    explicit SaveLock(const std::string& path) {
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) fd_ = OpenRegularFile(path, O_RDONLY);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~SaveLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

private:
    int fd_ = -1;
};

// `bytes` over the file of `fd` from its start, flushed, then the file cut to their length.
int Overwrite(const FileCalls& calls, int fd, std::string_view bytes) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return ErrnoOr(EIO);
    if (const int error = WriteAll(calls, fd, bytes); error != 0) return error;
    errno = 0;
    if (calls.fsync(fd) != 0) return ErrnoOr(EIO);
    return CutFile(fd, static_cast<off_t>(bytes.size()));
}

// The file rewritten where it is, for a folder where no file can be made: `creating` is why not,
// and what a file that cannot be written either gives. A write that fails puts the old bytes back;
// `lost` is set when that fails too.
int RewriteInPlace(const std::string& path, std::string_view bytes, int creating, bool* lost) {
    const int fd = OpenRegularFile(path, O_RDWR);
    if (fd < 0) return creating;
    WholeRead old;
    ReadRest(fd, old);
    if (old.error != 0) {
        ::close(fd);
        return old.error;
    }
    const FileCalls calls = Calls();
    const int error = Overwrite(calls, fd, bytes);
    if (error != 0 && Overwrite(calls, fd, old.bytes) != 0 && lost) *lost = true;
    // Flushed already: a close that fails now loses nothing.
    calls.close(fd);
    return error;
}

// The file a save writes: the one a symbolic link points to, so the link stays.
int SaveTarget(const std::string& path, std::string* target) {
    *target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        const auto real = std::filesystem::weakly_canonical(path, ec);
        if (ec) return ec.value();
        *target = real.string();
    }
    return 0;
}

int ReplaceTarget(const std::string& target, std::string_view bytes, bool* lost) {
    struct stat st{};
    const int mode = ::stat(target.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    std::string fresh;
    const int fd = MakeFresh(target, &fresh);
    if (fd < 0) {
        const int error = ErrnoOr(EIO);
        return CannotMakeBeside(error) ? RewriteInPlace(target, bytes, error, lost) : error;
    }
    return InstallFresh(fd, fresh, target, bytes, nullptr, mode);
}

// The save of `path` under the folder's lock, with the bytes `make` gives for the file the save
// writes (none: the file is left alone).
int SaveLocked(const std::string& path, const std::function<std::optional<std::string>(const std::string& target)>& make,
               bool* lost) {
    if (lost) *lost = false;
    std::string target;
    if (const int error = SaveTarget(path, &target); error != 0) return error;
    const SaveLock lock(target);
    const std::optional<std::string> bytes = make(target);
    if (!bytes) return 0;
    return ReplaceTarget(target, *bytes, lost);
}

}  // namespace

int ReplaceKeepingMode(const std::string& path, std::string_view bytes, bool* lost) {
    // The old file is not read: its bytes are only needed, and read, where it is rewritten in place.
    return SaveLocked(path, [&](const std::string&) { return std::optional<std::string>(bytes); }, lost);
}

int UpdateKeepingMode(const std::string& path,
                      const std::function<std::optional<std::string>(const WholeRead& now)>& make, bool* lost) {
    return SaveLocked(path, [&](const std::string& target) { return make(ReadRegularWhole(target)); }, lost);
}

int CheckReplaceable(const std::string& path) {
    std::string target;
    if (const int error = SaveTarget(path, &target); error != 0) return error;
    std::string fresh;
    const int fd = MakeFresh(target, &fresh);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(fresh.c_str());
        return 0;
    }
    const int error = ErrnoOr(EIO);
    if (!CannotMakeBeside(error)) return error;
    const int own = OpenRegularFile(target, O_RDWR);
    if (own < 0) return error;
    ::close(own);
    return 0;
}
