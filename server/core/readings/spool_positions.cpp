// The positions of the spool's files, each in its .pos file beside it, and the removal of a file the
// drain has emptied, so that a restart writes no block twice and skips none.
#include "server/core/readings/spool_positions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "platform/whole_files.h"
#include "server/core/logs/screen_log.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/readings/spool_chain.h"

namespace spool {

namespace {

// The committed length, on the disk at least every kPositionSync and when the drain stops; a block
// committed just before a power cut may be written once more, which the writers take as a repeat.
constexpr auto kPositionSync = std::chrono::milliseconds(200);

// The file's blocks are marked written again after a position that could not be written.
void PositionSettled(SpoolFile& f) {
    f.positionUnwritten = false;
    if (!f.replayShown) return;
    f.replayShown = false;
    StoreScreenMessage("Записанные блоки файла " + f.path.string() +
                       " отмечены: при запуске они не будут записаны снова \r\n");
}

// What a .pos file holds: the length it counts, then the hash of those bytes; an older velmora wrote
// the length alone, and reads the length of this form as well.
struct StoredPosition {
    bool present = false;   // something is there
    bool readable = false;  // of either form
    bool named = false;     // it names the bytes it counts
    std::uint64_t length = 0;
    std::uint64_t hash = 0;
};

StoredPosition ReadStored(const SpoolFile& f) {
    StoredPosition p;
    const WholeRead r = ReadRegularWhole(PositionPath(f).string());
    if (r.error != 0 || r.bytes.empty()) return p;
    p.present = true;
    const std::string_view text(r.bytes);
    const std::string_view line = text.substr(0, text.find('\n'));
    const char* end = line.data() + line.size();
    const auto length = std::from_chars(line.data(), end, p.length);
    if (length.ec != std::errc() || length.ptr == line.data()) return p;
    const std::string_view rest(length.ptr, static_cast<std::size_t>(end - length.ptr));
    if (rest.empty()) {
        p.readable = true;
        return p;
    }
    if (rest.size() != 17 || rest[0] != ' ') return p;
    const auto hash = std::from_chars(rest.data() + 1, end, p.hash, 16);
    p.readable = p.named = hash.ec == std::errc() && hash.ptr == end;
    return p;
}

}  // namespace

std::uint64_t ExtendHash(std::uint64_t from, std::string_view bytes) {
    for (const char c : bytes) from = (from ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return from;
}

std::filesystem::path PositionPath(const SpoolFile& f) { return WithExtension(f.path, ".pos"); }

void ClosePosition(SpoolFile& f) {
    if (f.positionFd >= 0) {
        ::fsync(f.positionFd);
        ::close(f.positionFd);
    }
    f.positionFd = -1;
}

void CloseAllPositions() {
    for (SpoolFile& f : S().files) ClosePosition(f);
}

bool WritePosition(SpoolFile& f, bool sync, std::string* why) {
    errno = 0;
    if (f.positionFd < 0) f.positionFd = OpenRegularFile(PositionPath(f).string(), O_WRONLY | O_CREAT);
    bool written = f.positionFd >= 0;
    if (written) {
        char text[48];
        const int n = std::snprintf(text, sizeof text, "%020llu %016llx\n", static_cast<unsigned long long>(f.committed),
                                    static_cast<unsigned long long>(f.committedHash));
        written = ::pwrite(f.positionFd, text, static_cast<std::size_t>(n), 0) == n &&
                  (!sync || ::fsync(f.positionFd) == 0);
    }
    if (written) {
        PositionSettled(f);
        return true;
    }
    if (why) *why = ErrorText(errno != 0 ? errno : EIO);
    f.positionUnwritten = true;
    return false;
}

int PositionToSync(SpoolFile& f) {
    if (f.positionFd < 0 || Clock::now() - f.positionSynced < kPositionSync) return -1;
    f.positionSynced = Clock::now();
    return ::dup(f.positionFd);
}

std::uint64_t ReadPosition(const SpoolFile& f, std::string_view data, bool* foreign) {
    const StoredPosition p = ReadStored(f);
    // One that does not end a line is not trusted either: replaying all is harmless, skipping is not.
    bool taken = p.readable && p.length <= data.size() && (p.length == 0 || data[p.length - 1] == '\n');
    if (taken && p.named) taken = ExtendHash(kNoBytesHash, data.substr(0, p.length)) == p.hash;
    *foreign = p.present && !taken;
    return taken ? p.length : 0;
}

void TellForeignPosition(const SpoolFile& f) {
    const std::string text = "Файл " + PositionPath(f).string() + " не относится к файлу " + f.path.string() +
                             ": его блоки записываются в базу данных с начала";
    StoreScreenMessage(text + " \r\n");
    LogTrafficText(text + "\n");
}

bool StartPosition(SpoolFile& f, std::string* why) {
    f.committed = 0;
    f.committedHash = kNoBytesHash;
    if (WritePosition(f, true, why)) return true;
    // No position at all does as well: the file is then read from its start.
    ClosePosition(f);
    std::error_code ec;
    std::filesystem::remove(PositionPath(f), ec);
    if (std::filesystem::symlink_status(PositionPath(f), ec).type() != std::filesystem::file_type::not_found)
        return false;
    f.positionUnwritten = false;
    return true;
}

// An emptied file goes before its position does, so a restart replays nothing: renamed aside (its
// removal, long for a file of many megabytes, is left to a moment with no lock held) or cut to
// nothing. One that can be neither keeps a position that marks all of it written. False then.
bool RemoveEmptied(SpoolFile& f) {
    Spool& s = S();
    if (f.keptDamaged) {
        std::string why;
        if (!WritePosition(f, true, &why) && !f.replayShown) {
            f.replayShown = true;
            StoreScreenMessage("Не удалось записать файл " + PositionPath(f).string() + ": " + why +
                               "; пока это не удастся, при запуске блоки файла " + f.path.string() +
                               " будут записаны снова \r\n");
        }
        return false;
    }
    std::error_code ec;
    const std::filesystem::path old = f.path.string() + ".old";
    std::filesystem::rename(f.path, old, ec);
    std::string error;
    if (!ec) {
        s.oldFiles.push_back(old);
    } else if (ec != std::errc::no_such_file_or_directory && ::truncate(f.path.c_str(), 0) != 0 && errno != ENOENT) {
        // The cut was the last thing tried: its error is the one that counts.
        error = ErrorText(errno);
    }
    if (!error.empty()) {
        std::string why;
        const bool replayWasShown = f.replayShown;
        if (WritePosition(f, true, &why)) {
            if (!f.removalShown && !replayWasShown)
                StoreScreenMessage("Не удалось удалить файл " + f.path.string() + ": " + error +
                                   "; записанные блоки отмечены в файле " + PositionPath(f).string() + " \r\n");
            f.removalShown = true;
        } else if (!f.replayShown) {
            // Said until the position is written: the pane must not call these blocks marked.
            f.replayShown = true;
            StoreScreenMessage("Не удалось удалить файл " + f.path.string() + ": " + error + ", ни записать файл " +
                               PositionPath(f).string() + ": " + why +
                               "; пока это не удастся, при запуске его блоки будут записаны снова \r\n");
        }
        return false;
    }
    f.committed = 0;
    f.committedHash = kNoBytesHash;
    f.length = 0;
    f.lengthHash = kNoBytesHash;
    f.tornEnd = false;
    f.removalShown = false;
    // A position that outlived its file must not mark blocks of a new one as written: the next file
    // made at the path gets its own before its first block.
    if (f.positionFd >= 0) WritePosition(f, true);
    ClosePosition(f);
    std::filesystem::remove(PositionPath(f), ec);
    f.positionDue = true;
    PositionSettled(f);
    return true;
}

// Positions that could not be written are tried again: with the queue empty the emptied files are
// removed again (or cut), else their positions written.
void WriteUnwrittenPositions() {
    Spool& s = S();
    bool any = false;
    for (const SpoolFile& f : s.files) any = any || f.positionUnwritten;
    if (!any) return;
    if (s.blocks.empty()) {
        EmptySpool();
        return;
    }
    for (SpoolFile& f : s.files)
        if (f.positionUnwritten) WritePosition(f, true);
}

// Once per kDbRetryInterval while something waits.
void RetryUnwrittenPositions() {
    Spool& s = S();
    if (s.inFlight || Now() < s.nextPositionTry) return;
    s.nextPositionTry = Now() + kDbRetryInterval;
    WriteUnwrittenPositions();
}

}  // namespace spool
