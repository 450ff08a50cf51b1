/*
 * Wraps raw POSIX calls for the spool's files and reports failures as text, never by throwing.
 * OpenRegular is the single way in: it opens without blocking, refuses anything but a regular
 * file, and then restores blocking mode. ReadWholeFile builds on it and returns either all of a
 * file's bytes or an error with no bytes. AppendDurably also builds on it: it writes the whole
 * text, flushes it to disk, and on any failure cuts the file back to its old length.
 */
#include "server/core/readings/spool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// An errno of 0 is mapped to EIO, so a failure that set no errno still gets a non-empty message.
std::string ErrorText(int error) { return std::strerror(error ? error : EIO); }

namespace {

// A single write may take only part of the bytes, so this loops; EINTR is retried, and a zero-byte
// write counts as failure so the loop cannot spin.
bool WriteWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A FIFO or device opened without O_NONBLOCK may wait for a peer for ever: opened so, then
// anything but a regular file is closed unread.
int OpenRegular(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat itself failed, `st` is still zeroed, so S_ISDIR is false and the result is
        // EINVAL, which replaces fstat's own errno.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Reads and writes of a regular file wait as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string NotRegular(int error) {
    if (error == EINVAL) return "не обычный файл";
    return ErrorText(error);
}

}  // namespace

int OpenRegularForWriting(const std::filesystem::path& path) { return OpenRegular(path, O_WRONLY | O_CREAT); }

FileRead ReadWholeFile(const std::filesystem::path& path) {
    FileRead r;
    const int fd = OpenRegular(path, O_RDONLY);
    if (fd < 0) {
        // Only ENOENT means there is no file: `exists` is false and `error` is empty; any other
        // open failure keeps `exists` true and names the cause.
        r.exists = errno != ENOENT;
        if (r.exists) r.error = NotRegular(errno);
        return r;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = ErrorText(errno);
            // On a read error the partial bytes are dropped, so a non-empty `error` always comes
            // with empty `bytes`.
            r.bytes.clear();
            break;
        }
        if (n == 0) break;
        r.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

FileAppend AppendDurably(const std::filesystem::path& path, std::string_view text) {
    FileAppend r;
    const int fd = OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) {
        r.error = NotRegular(errno);
        return r;
    }
    // With O_APPEND the text lands at the current end, so this offset is both `at` and the length
    // to cut back to; for a 120-byte file, `at` is 120, and a failed fsync truncates the file to
    // 120 again.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    // Cleared first because WriteWhole can fail on a zero-byte write that sets no errno; ErrorText
    // then reports EIO.
    errno = 0;
    if (before < 0 || !WriteWhole(fd, text) || ::fsync(fd) != 0) {
        r.error = ErrorText(errno);
        if (before >= 0 && ::ftruncate(fd, before) == 0) ::fsync(fd);
    }
    // `at` is 0 when lseek failed.
    r.at = before < 0 ? 0 : static_cast<std::uint64_t>(before);
    ::close(fd);
    return r;
}
