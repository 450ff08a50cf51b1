#include "server/core/readings/readings_spool.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/readings/db_worker.h"
#include "server/core/readings/spool_files.h"
#include "server/core/runtime/counted_noun.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the queue's state is told again while it lasts.
constexpr auto kQueueToldEvery = std::chrono::seconds(30);
// readings_spool.<n>.txt: n runs up to this.
constexpr int kMaxSpoolFiles = 99;
constexpr int kInMemory = -1;

// A block of the queue and where it is on the disk: its file of the chain and the offset just past
// its line there, or nowhere yet (kInMemory).
struct Entry {
    SpooledBlock block;
    int file = kInMemory;
    std::uint64_t end = 0;
};

// One file of the chain: the spool file, then readings_spool.<n>.txt beside it for the blocks kept
// while an earlier file could not be read. The chain is drained in its order, each file from its
// position on; a file that could not be read is never written, renamed or removed.
struct SpoolFile {
    std::filesystem::path path;
    int number = 0;               // n of readings_spool.<n>.txt; 0 for the spool file itself
    std::string unreadable;       // why it could not be read
    std::uint64_t committed = 0;  // bytes at its head already in the database
    int positionFd = -1;          // its .pos file, holding `committed`
    Clock::time_point positionSynced{};
    bool tornEnd = false;         // ends in part of a line: the next append starts a line first
    bool keptDamaged = false;     // holds damaged lines the .bad file could not take
    bool removalShown = false;
    bool positionUnwritten = false;  // the last write of its .pos file failed
    bool replayShown = false;     // the pane was told that its blocks would be replayed
};

enum class Told { Nothing, Kept, InMemory };

struct Attempt;

// Everything below is under gateLock. Never freed: a drain that hangs in the database may still
// come back while the process exits.
struct Spool {
    std::mutex gateLock;
    std::condition_variable drainWake;
    std::condition_variable turnWake;  // a direct try has ended
    std::filesystem::path path = kSpoolFileName;
    SpoolClock clock;
    SpooledBlockRunner runner = nullptr;
    bool loaded = false;
    std::vector<SpoolFile> files;  // the chain; files[0] is the spool file itself
    std::deque<Entry> blocks;
    std::size_t inMemory = 0;      // entries of `blocks` that are kInMemory: always its last ones
    std::string writeError;        // the last append's failure, shown once
    Clock::time_point nextLook{};  // when unreadable files are looked at again
    bool unreachable = false;
    bool asideHeld = false;        // a refused block waits for the .bad file to take it
    Clock::time_point nextRetry{};
    Clock::time_point nextPositionTry{};
    bool reasonShown = false;
    std::string reason;
    Told told = Told::Nothing;
    Clock::time_point toldAt{};
    std::size_t drained = 0;       // blocks written from the spool since it was last empty
    bool draining = false;         // a drain thread of this generation runs
    bool inFlight = false;         // the drain is writing the first block
    bool directTry = false;        // a block is tried directly, the queue being empty
    bool stopDrain = false;
    std::atomic<bool> closing{false};  // shut-down: no more database work begins or commits
    std::shared_ptr<Attempt> attempt;  // the direct try, to be cut short at shut-down
    std::vector<std::filesystem::path> oldFiles;  // emptied files renamed aside, to remove unlocked
    std::uint64_t generation = 0;  // a reset or a new path leaves an old drain without a say
};

Spool& S() {
    static Spool* spool = new Spool;
    return *spool;
}

Clock::time_point Now() { return S().clock ? S().clock() : Clock::now(); }

std::filesystem::path WithExtension(std::filesystem::path p, const char* extension) {
    return p.replace_extension(extension);
}
std::filesystem::path PositionPath(const SpoolFile& f) { return WithExtension(f.path, ".pos"); }

std::filesystem::path ChainPath(int number) {
    const std::filesystem::path& p = S().path;
    if (number == 0) return p;
    return p.parent_path() / (p.stem().string() + "." + std::to_string(number) + p.extension().string());
}

// A try that lost its link on a connection that had opened may have met a pooled one whose server
// restarted meanwhile; that one took its idle twins along, so one more try gets a fresh connection.
bool WorthAFreshTry(const OdbcError& e) { return e.Unreachable() && !e.Connecting(); }

std::string Hex(std::string_view bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::optional<std::string> Unhex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = hex[i + k];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else return std::nullopt;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// What each kind of block holds; the writers index into these without looking.
struct Shape {
    char kind;
    std::size_t texts, numbers, values;
};
constexpr Shape kShapes[] = {{'M', 8, 0, 2}, {'B', 5, 0, 0}, {'P', 2, 3, 48 * 5},
                             {'E', 2, 3, 8}, {'C', 2, 4, 48 * 2}, {'R', 2, 4, 1}};

// A writer's block may carry its meter's registration: the texts of a MeterBasic block (5) or of a
// Meter block (8, its two classes after the readings).
bool FitsShape(const SpooledBlock& b, const Shape& s) {
    if (b.numbers.size() != s.numbers) return false;
    if (b.texts.size() == s.texts) return b.values.size() == s.values;
    const bool writer = s.texts == 2;
    if (writer && b.texts.size() == 5) return b.values.size() == s.values;
    return writer && b.texts.size() == 8 && b.values.size() == s.values + 2;
}

const Shape* ShapeOf(char kind) {
    for (const Shape& s : kShapes)
        if (s.kind == kind) return &s;
    return nullptr;
}

void ClosePosition(SpoolFile& f) {
    if (f.positionFd >= 0) {
        ::fsync(f.positionFd);
        ::close(f.positionFd);
    }
    f.positionFd = -1;
}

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

// `why` gets the system's words when the position could not be written.
bool WritePosition(SpoolFile& f, bool sync, std::string* why = nullptr) {
    errno = 0;
    if (f.positionFd < 0) f.positionFd = OpenRegularForWriting(PositionPath(f));
    bool written = f.positionFd >= 0;
    if (written) {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(f.committed));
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

// A copy of the position's descriptor when its flush is due, else -1: the drain flushes it with no
// lock held, since a flush may take long on a busy disk.
int PositionToSync(SpoolFile& f) {
    if (f.positionFd < 0 || Clock::now() - f.positionSynced < kPositionSync) return -1;
    f.positionSynced = Clock::now();
    return ::dup(f.positionFd);
}

std::uint64_t ReadPosition(const SpoolFile& f) {
    const FileRead r = ReadWholeFile(PositionPath(f));
    if (!r.error.empty() || r.bytes.empty()) return 0;
    return std::strtoull(r.bytes.c_str(), nullptr, 10);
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
        error = ec.message();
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
    f.tornEnd = false;
    f.removalShown = false;
    // A position that outlived its file must not mark blocks of a new one as written.
    if (f.positionFd >= 0) WritePosition(f, true);
    ClosePosition(f);
    std::filesystem::remove(PositionPath(f), ec);
    PositionSettled(f);
    return true;
}

// Damaged lines go to the .bad file with where they stood and why. True when they are on the disk.
bool MoveAside(const std::string& text) {
    const FileAppend a = AppendDurably(SpoolBadPath(), text);
    if (a.error.empty()) return true;
    StoreScreenMessage("Не удалось записать файл " + SpoolBadPath().string() + ": " + a.error + " \r\n");
    return false;
}

std::string AsideLine(const std::string& where, std::string why, std::string_view line) {
    // A driver's text may span lines: the entry stays one line.
    for (char& c : why)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::string entry = where + "\t" + why + "\t";
    entry.append(line);
    return entry + "\n";
}

// The file written anew with only the blocks still to come: the new file first, then the position
// goes, then the new file takes the old one's place. A failure leaves the old file and its position
// as they were, and no new file behind. True when rewritten.
bool RewriteFile(int index, std::vector<Entry>& entries) {
    SpoolFile& f = S().files[static_cast<std::size_t>(index)];
    std::string text;
    std::vector<std::uint64_t> ends;
    for (const Entry& e : entries) {
        text += EncodeSpooledBlock(e.block) + "\n";
        ends.push_back(text.size());
    }
    std::error_code ec;
    const std::filesystem::path temporary = f.path.string() + ".new";
    std::filesystem::remove(temporary, ec);
    const FileAppend a = AppendDurably(temporary, text);
    std::string error = a.error;
    if (error.empty()) {
        ClosePosition(f);
        std::filesystem::remove(PositionPath(f), ec);
        if (!ec) std::filesystem::rename(temporary, f.path, ec);
        if (ec) {
            error = ec.message();
            WritePosition(f, true);
        }
    }
    if (!error.empty()) {
        std::filesystem::remove(temporary, ec);
        StoreScreenMessage("Не удалось переписать файл " + f.path.string() + ": " + error + " \r\n");
        return false;
    }
    f.committed = 0;
    f.tornEnd = false;
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].end = ends[i];
    return true;
}

bool Blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Reads one file of the chain whole and returns its blocks from its position on. A file that
// cannot be read is named on the pane and left as it is. Damaged lines go to the .bad file and the
// file is written anew without them; when the .bad file cannot take them the file stays as it is.
std::vector<Entry> LoadFile(int index) {
    Spool& s = S();
    SpoolFile& f = s.files[static_cast<std::size_t>(index)];
    std::vector<Entry> entries;
    const FileRead r = ReadWholeFile(f.path);
    if (!r.exists) {
        f.unreadable.clear();
        std::error_code ec;
        std::filesystem::remove(PositionPath(f), ec);
        return entries;
    }
    if (!r.error.empty()) {
        if (f.unreadable != r.error)
            StoreScreenMessage("Файл " + f.path.string() + " не удалось прочитать: " + r.error +
                               "; он оставлен как есть \r\n");
        f.unreadable = r.error;
        return entries;
    }
    if (!f.unreadable.empty()) StoreScreenMessage("Файл " + f.path.string() + " прочитан \r\n");
    f.unreadable.clear();
    const std::string& data = r.bytes;
    std::uint64_t position = ReadPosition(f);
    // A position that does not end a line is not trusted: replaying all is harmless, skipping is not.
    if (position > data.size() || (position > 0 && data[position - 1] != '\n')) position = 0;
    const std::string where = f.number == 0 ? std::string() : f.path.filename().string() + ":";
    std::size_t lineNumber = 0;
    std::size_t bad = 0;
    std::string aside;
    for (std::size_t at = 0; at < data.size();) {
        ++lineNumber;
        const std::size_t end = data.find('\n', at);
        const bool torn = end == std::string::npos;
        const std::string_view line(data.data() + at, (torn ? data.size() : end) - at);
        const std::size_t next = torn ? data.size() : end + 1;
        if (!Blank(line)) {
            std::string why;
            std::optional<SpooledBlock> block;
            if (torn) why = "строка оборвана";
            else block = DecodeSpooledBlock(line, &why);
            // Lines before the position are written; a damaged one there was not moved aside yet.
            if (!block) {
                aside += AsideLine(where + std::to_string(lineNumber), why, line);
                ++bad;
            } else if (at >= position) {
                entries.push_back({std::move(*block), index, next});
            }
        }
        at = next;
    }
    f.committed = position;
    f.tornEnd = !data.empty() && data.back() != '\n';
    f.keptDamaged = false;
    if (bad == 0) return entries;
    const std::string count = "Файл " + f.path.string() + ": строк, которые не удалось прочитать: " + std::to_string(bad);
    if (!MoveAside(aside)) {
        f.keptDamaged = true;
        StoreScreenMessage(count + ", они оставлены в нем \r\n");
        return entries;
    }
    StoreScreenMessage(count + ", они перенесены в " + SpoolBadPath().string() + " \r\n");
    RewriteFile(index, entries);
    return entries;
}

// The index of the file new blocks go to: the chain's last, or one made after it when that one
// could not be read. kInMemory when there is none.
int TailFile() {
    Spool& s = S();
    if (s.files.back().unreadable.empty()) return static_cast<int>(s.files.size()) - 1;
    for (int n = s.files.back().number + 1; n <= kMaxSpoolFiles; ++n) {
        // Anything there, or what cannot be looked at, is not ours to write into.
        std::error_code ec;
        const auto there = std::filesystem::symlink_status(ChainPath(n), ec);
        if (there.type() != std::filesystem::file_type::not_found) continue;
        SpoolFile f;
        f.path = ChainPath(n);
        f.number = n;
        StoreScreenMessage("Блоки данных сохраняются в файл " + f.path.string() + ", пока не прочитан файл " +
                           s.files.back().path.string() + " \r\n");
        s.files.push_back(std::move(f));
        return static_cast<int>(s.files.size()) - 1;
    }
    return kInMemory;
}

// Every block held only in memory appended to the tail file, in order, flushed. True when none is
// left only in memory.
bool FlushMemoryBlocks() {
    Spool& s = S();
    if (s.inMemory == 0) return true;
    const int tail = TailFile();
    std::string error = "нет файла, в который можно записать";
    if (tail != kInMemory) {
        SpoolFile& f = s.files[static_cast<std::size_t>(tail)];
        std::string text = f.tornEnd ? "\n" : "";
        std::vector<std::uint64_t> ends;
        for (auto e = s.blocks.end() - static_cast<std::ptrdiff_t>(s.inMemory); e != s.blocks.end(); ++e) {
            text += EncodeSpooledBlock(e->block) + "\n";
            ends.push_back(text.size());
        }
        const FileAppend a = AppendDurably(f.path, text);
        error = a.error;
        if (error.empty()) {
            f.tornEnd = false;
            auto e = s.blocks.end() - static_cast<std::ptrdiff_t>(s.inMemory);
            for (const std::uint64_t end : ends) {
                e->file = tail;
                e->end = a.at + end;
                ++e;
            }
            s.inMemory = 0;
            s.writeError.clear();
            return true;
        }
        error = f.path.string() + ": " + error;
    }
    if (s.writeError != error) StoreScreenMessage("Не удалось записать файл " + error + " \r\n");
    s.writeError = error;
    return false;
}

// Every file of the chain that was read is emptied: the queue holds no block.
void EmptySpool() {
    Spool& s = S();
    std::vector<SpoolFile> left;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        SpoolFile& f = s.files[i];
        if (!f.unreadable.empty() || !RemoveEmptied(f) || i == 0) left.push_back(std::move(f));
    }
    s.files = std::move(left);
}

// Files of the chain that could not be read are looked at again now and then while nothing is on its
// way to the database; the blocks of one that can be read now go before those of the files after it.
void LookAgainAtUnreadable() {
    Spool& s = S();
    if (s.inFlight || s.directTry || Now() < s.nextLook) return;
    s.nextLook = Now() + kDbRetryInterval;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        if (s.files[i].unreadable.empty()) continue;
        std::vector<Entry> entries = LoadFile(static_cast<int>(i));
        auto before = s.blocks.begin();
        while (before != s.blocks.end() && before->file != kInMemory && before->file < static_cast<int>(i)) ++before;
        s.blocks.insert(before, std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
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

// With the queue empty the drain still looks now and then at a file that could not be read and a
// position that could not be written.
bool Watching() {
    for (const SpoolFile& f : S().files)
        if (!f.unreadable.empty() || f.positionUnwritten) return true;
    return false;
}

void LoadSpool() {
    Spool& s = S();
    if (s.loaded) return;
    s.loaded = true;
    s.files.clear();
    s.blocks.clear();
    s.inMemory = 0;
    for (int n = 0; n <= kMaxSpoolFiles; ++n) {
        std::error_code ec;
        if (n > 0 && !std::filesystem::exists(std::filesystem::symlink_status(ChainPath(n), ec))) continue;
        SpoolFile f;
        f.path = ChainPath(n);
        f.number = n;
        s.files.push_back(std::move(f));
    }
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        std::vector<Entry> entries = LoadFile(static_cast<int>(i));
        s.blocks.insert(s.blocks.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    s.nextLook = Now() + kDbRetryInterval;
    if (!s.blocks.empty()) return;
    EmptySpool();
    for (const auto& old : s.oldFiles) {
        std::error_code ec;
        std::filesystem::remove(old, ec);
    }
    s.oldFiles.clear();
}

// The queue's state on the pane: when it changes, and at most every kQueueToldEvery while it
// lasts. Blocks that only queue behind a running drain while the database works are no outage.
void TellQueue() {
    Spool& s = S();
    const Told state = s.inMemory > 0 ? Told::InMemory : s.unreachable ? Told::Kept : Told::Nothing;
    if (state == Told::Nothing || (state == s.told && Now() - s.toldAt < kQueueToldEvery)) {
        if (state == Told::Nothing) s.told = state;
        return;
    }
    s.told = state;
    s.toldAt = Now();
    if (state == Told::InMemory)
        StoreScreenMessage("Данные в памяти, не записаны в файл: " +
                           CountedNoun(s.inMemory, "блок", "блока", "блоков") + " \r\n");
    else
        StoreScreenMessage("Данные сохранены до восстановления связи с базой данных, в очереди блоков: " +
                           std::to_string(s.blocks.size()) + " \r\n");
}

// The reason the database cannot take blocks, once while it stays the same.
void ShowReason(const std::string& error) {
    Spool& s = S();
    if (s.reasonShown && s.reason == error) return;
    s.reasonShown = true;
    s.reason = error;
    StoreScreenMessage("База данных недоступна: " + error + " \r\n");
}

void DatabaseAnswered() {
    Spool& s = S();
    s.unreachable = false;
    s.reasonShown = false;
    if (s.told == Told::Kept) s.told = Told::Nothing;
}

void WaitBeforeRetry() {
    S().unreachable = true;
    S().nextRetry = Now() + kDbRetryInterval;
}

// A refused block the .bad file could not take stays at the head of the queue and is tried again
// later; the database works, so nothing is said of an outage.
void HoldForBadFile() {
    S().asideHeld = true;
    S().nextRetry = Now() + kDbRetryInterval;
}

void RetryLater(const std::string& error) {
    WaitBeforeRetry();
    ShowReason(error);
}

// Joins the queue, behind whatever is held only in memory; on the disk before it counts as kept.
// One no file can take is still kept while the server runs. True when on the disk.
bool Keep(const SpooledBlock& block) {
    Spool& s = S();
    s.blocks.push_back({block});
    ++s.inMemory;
    const bool onDisk = FlushMemoryBlocks();
    TellQueue();
    return onDisk;
}

enum class Outcome { Stored, Refused, Kept, Broken };

struct TryResult {
    Outcome outcome = Outcome::Kept;
    bool worthAFreshTry = false;
    std::string error;
};

void RollBackQuietly(OdbcConnection& db) {
    try {
        if (db.InTransaction()) db.Rollback();
    } catch (const OdbcError&) {
    }
}

// One block in its own transaction on `db`, opened when it is not. `abandoned` is asked just before
// the commit. A failure closes the connection.
template <typename Abandoned>
TryResult RunBlock(OdbcConnection& db, const std::string& connection, const SpooledBlock& block,
                   SpooledBlockRunner run, Abandoned abandoned) {
    TryResult r;
    try {
        // A connection kept from the block before may have lost its file meanwhile: the pool then
        // drops it and its twins on the open.
        if (db.IsOpen() && !db.OnItsFile()) db.Close();
        if (!db.IsOpen()) db.Open(connection);
        db.BeginTransaction();
        run(db, block);
        if (abandoned()) throw OdbcError("abandoned", "HYT00");
        db.Commit();
        r.outcome = Outcome::Stored;
        return r;
    } catch (const OdbcError& e) {
        r.error = e.what();
        r.outcome = RefusedForItsData(e) ? Outcome::Refused : Outcome::Kept;
        r.worthAFreshTry = WorthAFreshTry(e);
    } catch (const std::exception& e) {
        // A block the writers cannot take: not the database's fault, and no retry would help.
        r.error = e.what();
        r.outcome = Outcome::Broken;
    }
    RollBackQuietly(db);
    // A connection that failed is not pooled, nor are its idle twins: one that met a storage fault
    // may keep it (SQLite opens a file it cannot write read-only, for good).
    db.Close();
    return r;
}

// One try at the database on a thread of its own, so that a database that hangs costs the caller
// the connection bounds and no more. A try given up on rolls back whatever it still finishes; one
// that committed at the very moment it was given up on is written from the spool later all the
// same, which the writers take as a repeat of the same values.
struct Attempt {
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    Clock::time_point connectedAt{};
    bool done = false;
    std::atomic<bool> finished{false};  // done, for a caller that looks without the lock
    bool abandoned = false;
    bool closing = false;  // shut-down: the caller stops waiting
    TryResult result;  // complete once done
};

std::atomic<int> g_triesStillRunning{0};
// Tries given up on that may still hold a thread; beyond this no new try is started.
constexpr int kMaxTriesStillRunning = 4;

void RunAttempt(const std::shared_ptr<Attempt>& a, const std::string& connection, const SpooledBlock& block,
                SpooledBlockRunner run) {
    OdbcConnection db;
    TryResult result;
    try {
        db.Open(connection);
        {
            // No wake-up for this: the caller looks at it only when the login bound has passed.
            std::lock_guard lock(a->lock);
            a->connected = true;
            a->connectedAt = Clock::now();
        }
        result = RunBlock(db, connection, block, run, [&] {
            std::lock_guard lock(a->lock);
            return a->abandoned;
        });
    } catch (const OdbcError& e) {
        result.error = e.what();
        result.worthAFreshTry = WorthAFreshTry(e);
    }
    db.Close();
    bool wasAbandoned;
    {
        std::lock_guard lock(a->lock);
        a->result = std::move(result);
        a->done = true;
        wasAbandoned = a->abandoned;
    }
    a->finished.store(true, std::memory_order_release);
    if (wasAbandoned) --g_triesStillRunning;
    a->changed.notify_all();
}

TryResult TryDatabase(const std::shared_ptr<Attempt>& a, const SpooledBlock& block, SpooledBlockRunner run) {
    if (g_triesStillRunning.load() >= kMaxTriesStillRunning) {
        TryResult r;
        r.error = "База данных не отвечает";
        return r;
    }
    PostToDbWorker([a, connection = g_odbcConnectString, block, run] { RunAttempt(a, connection, block, run); });
    const OdbcTimeouts bounds = GetOdbcTimeouts();
    const auto started = Clock::now();
    LookBeforeSleeping([&] { return a->finished.load(std::memory_order_acquire); });
    std::unique_lock lock(a->lock);
    // The login bound, then the statement bound from the moment the connection was made: one
    // wake-up for a block that ends in time, which is what a block mostly costs beyond its statements.
    const auto over = [&] { return a->done || a->closing; };
    a->changed.wait_until(lock, started + bounds.login, over);
    if (!over() && a->connected) a->changed.wait_until(lock, a->connectedAt + bounds.statement, over);
    if (a->done) return a->result;
    a->abandoned = true;
    ++g_triesStillRunning;
    RetireDbWorker();
    TryResult r;
    r.error = a->closing     ? std::string("velmora закрывается")
              : a->connected ? "База данных не ответила за " + std::to_string(bounds.statement.count()) + " с"
                           : "Нет соединения с базой данных за " + std::to_string(bounds.login.count()) + " с";
    return r;
}

std::string BlockName(const SpooledBlock& b);

// A block the database or the writers cannot take for what it holds goes to the .bad file with its
// reason, named once on the pane. False when the .bad file cannot take it.
bool SetAside(const SpooledBlock& block, const std::string& why) {
    if (!MoveAside(AsideLine("-", why, EncodeSpooledBlock(block)))) return false;
    S().asideHeld = false;
    StoreScreenMessage("Блок данных не записан (" + why + "): " + BlockName(block) + "; он перенесен в " +
                       SpoolBadPath().string() + " \r\n");
    return true;
}

// Writes the spool's blocks in order, each in its own transaction, with no lock held while the
// database works: the link never waits for it. Each step first writes out what is held only in
// memory. Ends when the spool is empty, is stopped, or its generation has passed.
void DrainSpool(std::uint64_t generation) {
    Spool& s = S();
    OdbcConnection db;
    std::unique_lock lock(s.gateLock);
    auto current = [&] { return generation == s.generation && !s.stopDrain; };
    while (current() && (!s.blocks.empty() || Watching())) {
        if (s.blocks.empty()) {
            LookAgainAtUnreadable();
            RetryUnwrittenPositions();
            if (!s.blocks.empty()) continue;
            lock.unlock();
            db.Close();
            lock.lock();
            s.drainWake.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        if ((s.unreachable || s.asideHeld) && Now() < s.nextRetry) {
            lock.unlock();
            db.Close();
            lock.lock();
            // The retry is on the spool's clock, which the tests move: looked at now and then.
            s.drainWake.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        if (s.inMemory > 0 && FlushMemoryBlocks()) TellQueue();
        LookAgainAtUnreadable();
        const SpooledBlock block = s.blocks.front().block;
        const std::string connection = g_odbcConnectString;
        const SpooledBlockRunner run = s.runner;
        const int front = s.blocks.front().file;
        const int positionFd = front == kInMemory ? -1 : PositionToSync(s.files[static_cast<std::size_t>(front)]);
        s.inFlight = true;
        lock.unlock();
        if (positionFd >= 0) {
            ::fsync(positionFd);
            ::close(positionFd);
        }
        // At shut-down the block is rolled back rather than committed: it keeps its place in the file.
        const auto closing = [&s] { return s.closing.load(); };
        TryResult r = RunBlock(db, connection, block, run, closing);
        if (r.outcome == Outcome::Kept && r.worthAFreshTry && !closing())
            r = RunBlock(db, connection, block, run, closing);
        lock.lock();
        s.inFlight = false;
        s.drainWake.notify_all();
        if (generation != s.generation) break;
        if (r.outcome == Outcome::Kept) {
            if (!s.closing) RetryLater(r.error);
            continue;
        }
        DatabaseAnswered();
        if (r.outcome != Outcome::Stored && !SetAside(block, r.error)) {
            HoldForBadFile();
            continue;
        }
        // The first block may have gone from memory to a file meanwhile: looked at again.
        const Entry& done = s.blocks.front();
        const int file = done.file;
        if (file == kInMemory) --s.inMemory;
        else s.files[static_cast<std::size_t>(file)].committed = done.end;
        s.blocks.pop_front();
        // Only blocks whose rows went in count as written.
        if (r.outcome == Outcome::Stored) ++s.drained;
        if (!s.blocks.empty()) {
            if (file != kInMemory) WritePosition(s.files[static_cast<std::size_t>(file)], false);
            continue;
        }
        EmptySpool();
        s.nextPositionTry = Now() + kDbRetryInterval;
        StoreScreenMessage("Связь с базой данных восстановлена: записано блоков из очереди: " +
                           std::to_string(s.drained) + " \r\n");
        s.drained = 0;
    }
    std::vector<std::filesystem::path> old;
    if (generation == s.generation) {
        for (SpoolFile& f : s.files)
            if (f.positionFd >= 0) WritePosition(f, true);
        s.draining = false;
        s.drainWake.notify_all();
        old.swap(s.oldFiles);
    }
    lock.unlock();
    db.Close();
    for (const auto& path : old) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

// Starts the drain, or wakes the one that waits. The caller holds gateLock.
void WakeDrain() {
    Spool& s = S();
    if (!s.runner || (s.blocks.empty() && !Watching()) || s.stopDrain) return;
    if (s.draining) {
        s.drainWake.notify_all();
        return;
    }
    s.draining = true;
    std::thread(DrainSpool, s.generation).detach();
}

bool KeepAndWake(const SpooledBlock& block) {
    const bool kept = Keep(block);
    WakeDrain();
    return kept;
}

void CloseAllPositions() {
    for (SpoolFile& f : S().files) ClosePosition(f);
}

// Leaves the drain of this generation behind: a new one starts on the next wake.
void ForgetDrain() {
    Spool& s = S();
    ++s.generation;
    s.draining = false;
    s.inFlight = false;
    s.stopDrain = false;
    s.closing = false;
    s.drainWake.notify_all();
    CloseAllPositions();
}

// Names a block for the operator: its terminal, meter and day.
std::string BlockName(const SpooledBlock& b) {
    const std::string station = b.texts.size() > 1 ? b.texts[1] : std::string();
    std::string terminal = "?";
    for (int t = 0; t < g_terminalCount; ++t)
        if (g_stationNames[static_cast<std::size_t>(t)] == station) {
            terminal = std::to_string(g_terminalNumbers[static_cast<std::size_t>(t)]);
            break;
        }
    std::string day = "-";
    if (b.numbers.size() >= 3)
        day = std::to_string(b.numbers[0]) + "." + std::to_string(b.numbers[1]) + "." + std::to_string(b.numbers[2]);
    return "терминал " + terminal + ", счетчик " + (b.texts.empty() ? std::string() : b.texts[0]) + ", день " + day;
}

}  // namespace

bool RefusedForItsData(const OdbcError& e) {
    if (dynamic_cast<const BlockContentError*>(&e)) return true;
    const std::string& state = e.SqlState();
    if (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0) return true;
    // The SQLite driver gives every error the state HY000; its own result code tells a constraint
    // (19) or a type mismatch (20) from a storage fault.
    const std::string_view text = e.what();
    return text.rfind("[SQLite]", 0) == 0 && (e.NativeError() == 19 || e.NativeError() == 20);
}

std::string EncodeSpooledBlock(const SpooledBlock& b) {
    std::ostringstream out;
    out << static_cast<char>(b.kind) << ' ' << b.texts.size();
    for (const std::string& t : b.texts) out << ' ' << (t.empty() ? "-" : Hex(t));
    out << ' ' << b.numbers.size();
    for (const int n : b.numbers) out << ' ' << n;
    out << ' ' << b.values.size();
    char bits[16];
    for (const float v : b.values) {
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        std::snprintf(bits, sizeof bits, "%08x", u);
        out << ' ' << bits;
    }
    return out.str();
}

std::optional<SpooledBlock> DecodeSpooledBlock(std::string_view line, std::string* why) {
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    std::istringstream in{std::string(line)};
    std::string kindWord;
    std::size_t count = 0;
    SpooledBlock b;
    if (!(in >> kindWord)) return fail("пустая строка");
    const Shape* shape = kindWord.size() == 1 ? ShapeOf(kindWord[0]) : nullptr;
    if (!shape) return fail("неизвестный вид блока");
    b.kind = static_cast<SpooledBlock::Kind>(kindWord[0]);
    if (!(in >> count) || count > 16) return fail("неверное число текстов");
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        if (!(in >> word)) return fail("текст оборван");
        if (word == "-") {
            b.texts.emplace_back();
            continue;
        }
        auto text = Unhex(word);
        if (!text) return fail("неверный текст");
        b.texts.push_back(std::move(*text));
    }
    if (!(in >> count) || count > 16) return fail("неверное число чисел");
    for (std::size_t i = 0; i < count; ++i) {
        int n = 0;
        if (!(in >> n)) return fail("неверное число");
        b.numbers.push_back(n);
    }
    if (!(in >> count) || count > 48 * 5 + 2) return fail("неверное число значений");
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        if (!(in >> word) || word.size() != 8) return fail("неверное значение");
        auto bytes = Unhex(word);
        if (!bytes) return fail("неверное значение");
        std::uint32_t u = 0;
        for (const unsigned char c : *bytes) u = u << 8 | c;
        float v;
        std::memcpy(&v, &u, sizeof v);
        b.values.push_back(v);
    }
    std::string rest;
    if (in >> rest) return fail("лишнее в конце строки");
    if (!FitsShape(b, *shape)) return fail("состав не соответствует виду блока");
    return b;
}

bool RunOrKeep(const SpooledBlock& block, SpooledBlockRunner run) {
    Spool& s = S();
    std::unique_lock gate(s.gateLock);
    s.runner = run;
    LoadSpool();
    // One block at a time tries the database, with no lock held; the next waits for its outcome,
    // so that blocks keep their order.
    s.turnWake.wait(gate, [&] { return !s.directTry; });
    LookAgainAtUnreadable();
    if (s.closing || !s.blocks.empty() || (s.unreachable && Now() < s.nextRetry)) return KeepAndWake(block);
    s.directTry = true;
    TryResult r;
    for (int tries = 0; tries < 2 && !s.closing; ++tries) {
        auto a = std::make_shared<Attempt>();
        s.attempt = a;
        gate.unlock();
        r = TryDatabase(a, block, run);
        gate.lock();
        s.attempt.reset();
        if (r.outcome != Outcome::Kept || !r.worthAFreshTry) break;
    }
    s.directTry = false;
    s.turnWake.notify_all();
    switch (r.outcome) {
        case Outcome::Stored: DatabaseAnswered(); return true;
        case Outcome::Refused:
        case Outcome::Broken:
            DatabaseAnswered();
            if (SetAside(block, r.error)) return false;
            // Kept rather than lost: the drain tries it, and the .bad file, again.
            HoldForBadFile();
            return KeepAndWake(block);
        case Outcome::Kept: break;
    }
    if (!s.closing) RetryLater(r.error);
    return KeepAndWake(block);
}

void StartReadingsSpool(SpooledBlockRunner run) {
    Spool& s = S();
    std::lock_guard gate(s.gateLock);
    s.runner = run;
    LoadSpool();
    WakeDrain();
}

void InterruptReadingsSpool() {
    Spool& s = S();
    std::lock_guard gate(s.gateLock);
    s.closing = true;
    s.stopDrain = true;
    s.drainWake.notify_all();
    if (const auto a = s.attempt) {
        std::lock_guard lock(a->lock);
        a->closing = true;
        a->changed.notify_all();
    }
}

std::size_t StopReadingsSpool(std::chrono::milliseconds bound) {
    InterruptReadingsSpool();
    Spool& s = S();
    std::unique_lock gate(s.gateLock);
    // A drain in the database is not waited for: it rolls its block back, which keeps its place.
    s.drainWake.wait_for(gate, bound, [&] { return !s.draining || s.inFlight; });
    if (s.loaded) {
        FlushMemoryBlocks();
        WriteUnwrittenPositions();
    }
    std::string text;
    std::size_t unwritten = 0;
    for (const SpoolFile& f : s.files)
        if (f.positionUnwritten) {
            ++unwritten;
            text += "Не записан файл " + PositionPath(f).string() + ": при запуске блоки файла " + f.path.string() +
                    " будут записаны в базу данных снова\n";
        }
    CloseAllPositions();
    if (s.inMemory > 0) {
        text += "Блоков данных, не записанных ни в базу данных, ни в файл: " + std::to_string(s.inMemory) + "\n";
        for (auto e = s.blocks.end() - static_cast<std::ptrdiff_t>(s.inMemory); e != s.blocks.end(); ++e)
            text += "Блок данных потерян: " + BlockName(e->block) + "\n";
    }
    if (text.empty()) return 0;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    LogTrafficText(text);
    return s.inMemory + unwritten;
}

bool DatabaseWorkStillRunning() {
    {
        std::lock_guard gate(S().gateLock);
        if (S().draining) return true;
    }
    return g_triesStillRunning.load() > 0;
}

std::size_t SpooledBlockCount() {
    std::lock_guard gate(S().gateLock);
    LoadSpool();
    return S().blocks.size();
}

std::size_t BlocksOnlyInMemory() {
    std::lock_guard gate(S().gateLock);
    return S().inMemory;
}

std::filesystem::path SpoolBadPath() { return WithExtension(S().path, ".bad"); }

void SetSpoolPath(std::filesystem::path path) {
    Spool& s = S();
    std::lock_guard gate(s.gateLock);
    ForgetDrain();
    s.path = std::move(path);
    s.loaded = false;
    s.files.clear();
    s.blocks.clear();
    s.inMemory = 0;
}

void SetSpoolClock(SpoolClock clock) {
    std::lock_guard gate(S().gateLock);
    S().clock = std::move(clock);
}

void ResetReadingsSpool() {
    Spool& s = S();
    std::lock_guard gate(s.gateLock);
    ForgetDrain();
    s.path = kSpoolFileName;
    s.clock = {};
    s.runner = nullptr;
    s.loaded = false;
    s.files.clear();
    s.blocks.clear();
    s.inMemory = 0;
    s.writeError.clear();
    s.nextLook = {};
    s.unreachable = false;
    s.asideHeld = false;
    s.nextRetry = {};
    s.nextPositionTry = {};
    s.reasonShown = false;
    s.reason.clear();
    s.told = Told::Nothing;
    s.toldAt = {};
    s.drained = 0;
    s.directTry = false;
    s.attempt.reset();
    s.oldFiles.clear();
}
