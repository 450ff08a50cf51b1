#include "platform/whole_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// `mode` < 0: the new file's mode is the default one.
int Replace(const std::string& path, std::string_view bytes, bool* leftOver, int mode) {
    const FileCalls calls = Calls();
    if (leftOver) *leftOver = false;
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return ErrnoOr(EIO);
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
    return Replace(path, bytes, leftOver, -1);
}

int ReplaceKeepingMode(const std::string& path, std::string_view bytes) {
    std::string target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        const auto real = std::filesystem::weakly_canonical(path, ec);
        if (ec) return ec.value();
        target = real.string();
    }
    struct stat st{};
    const int mode = ::stat(target.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    return Replace(target, bytes, nullptr, mode);
}

namespace {

// The rest of the open file `fd` into `r`, then closes it.
void ReadToEnd(int fd, WholeRead& r) {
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
