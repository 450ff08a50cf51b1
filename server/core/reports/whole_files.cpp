#include "server/core/reports/whole_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

int ReplaceWhole(const std::string& path, std::string_view bytes, bool* leftOver) {
    const FileCalls calls = Calls();
    if (leftOver) *leftOver = false;
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return ErrnoOr(EIO);
    int error = WriteAll(calls, fd, bytes);
    if (error == 0 && calls.fsync(fd) != 0) error = ErrnoOr(EIO);
    errno = 0;
    if (calls.close(fd) != 0 && error == 0) error = ErrnoOr(EIO);
    errno = 0;
    if (error == 0 && calls.rename(fresh.c_str(), path.c_str()) != 0) error = ErrnoOr(EIO);
    if (error != 0 && ::unlink(fresh.c_str()) != 0 && errno != ENOENT && leftOver) *leftOver = true;
    return error;
}
