#include "server/core/readings/readings_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/logs/screen_log.h"
#include "server/core/readings/db_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// A block of the spool and the bytes of its line in the file (0: it could not be written there).
struct Entry {
    SpooledBlock block;
    std::size_t bytes = 0;
};

// Everything below is under gateLock. Never freed: a drain that hangs in the database may still
// come back while the process exits.
struct Spool {
    std::mutex gateLock;  // a direct block holds it for its try, so blocks keep their order
    std::condition_variable drainWake;
    std::filesystem::path path = kSpoolFileName;
    SpoolClock clock;
    SpooledBlockRunner runner = nullptr;
    bool loaded = false;
    std::deque<Entry> blocks;
    std::uint64_t committed = 0;  // bytes at the head of the file already in the database
    int positionFd = -1;          // the .pos file holding `committed`
    bool positionBroken = false;  // the file holds lines the spool does not: no position is kept
    Clock::time_point positionSynced{};
    bool unreachable = false;
    Clock::time_point nextRetry{};
    bool reasonShown = false;
    std::string reason;
    std::size_t drained = 0;      // blocks written from the spool since it was last empty
    bool draining = false;        // a drain thread of this generation runs
    bool stopDrain = false;
    std::uint64_t generation = 0;  // a reset or a new path leaves an old drain without a say
};

Spool& S() {
    static Spool* spool = new Spool;
    return *spool;
}

Clock::time_point Now() { return S().clock ? S().clock() : Clock::now(); }

std::filesystem::path WithExtension(const char* extension) {
    std::filesystem::path p = S().path;
    return p.replace_extension(extension);
}
std::filesystem::path PositionPath() { return WithExtension(".pos"); }
std::filesystem::path OldSpoolPath() { return S().path.string() + ".old"; }

void RemoveOldSpool(const std::filesystem::path& old) {
    std::error_code ec;
    std::filesystem::remove(old, ec);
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

bool WriteWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends `text` and flushes it to the disk; a failed append is cut off again, so the file never
// ends in part of a line. Empty on success, else why.
std::string AppendDurably(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    const off_t before = ::lseek(fd, 0, SEEK_END);
    std::string error;
    if (!WriteWhole(fd, text) || ::fsync(fd) != 0) {
        error = std::strerror(errno ? errno : EIO);
        if (before >= 0 && ::ftruncate(fd, before) == 0) ::fsync(fd);
    }
    ::close(fd);
    return error;
}

void ClosePosition() {
    if (S().positionFd >= 0) {
        ::fsync(S().positionFd);
        ::close(S().positionFd);
    }
    S().positionFd = -1;
}

// The committed length, on the disk at least every kPositionSync and when the drain stops; a block
// committed just before a power cut may be written once more, which the writers take as a repeat.
constexpr auto kPositionSync = std::chrono::milliseconds(200);

void WritePosition(bool sync) {
    Spool& s = S();
    if (s.positionBroken) return;
    if (s.positionFd < 0)
        s.positionFd = ::open(PositionPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (s.positionFd < 0) return;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(s.committed));
    if (::pwrite(s.positionFd, text, static_cast<std::size_t>(n), 0) != n) return;
    if (sync) ::fsync(s.positionFd);
}

// A copy of the position's descriptor when its flush is due, else -1: the drain flushes it with no
// lock held, since a flush may take long on a busy disk.
int PositionToSync() {
    Spool& s = S();
    if (s.positionFd < 0 || Clock::now() - s.positionSynced < kPositionSync) return -1;
    s.positionSynced = Clock::now();
    return ::dup(s.positionFd);
}

// The spool written whole: the file first, then the position goes, then the new file replaces the
// old. A crash in between replays blocks already written, never skips one.
void RewriteSpoolFile() {
    Spool& s = S();
    std::error_code ec;
    ClosePosition();
    s.committed = 0;
    if (s.blocks.empty()) {
        // Renamed only: removing a file of many megabytes takes long, which the caller does later
        // with no lock held (RemoveOldSpool).
        std::filesystem::rename(s.path, OldSpoolPath(), ec);
        std::filesystem::remove(PositionPath(), ec);
        s.positionBroken = false;
        return;
    }
    std::string text;
    std::vector<std::size_t> bytes;
    for (const Entry& e : s.blocks) {
        const std::string line = EncodeSpooledBlock(e.block) + "\n";
        bytes.push_back(line.size());
        text += line;
    }
    const std::filesystem::path temporary = s.path.string() + ".new";
    std::filesystem::remove(temporary, ec);
    const bool written = AppendDurably(temporary, text).empty();
    std::filesystem::remove(PositionPath(), ec);
    if (written) std::filesystem::rename(temporary, s.path, ec);
    // Left with the old file, the next start replays it from its beginning.
    s.positionBroken = !written || ec;
    if (s.positionBroken) return;
    for (std::size_t i = 0; i < bytes.size(); ++i) s.blocks[i].bytes = bytes[i];
}

// One unreadable line, its number in the file ("-" for a block that never was in it) and why.
void MoveAside(const std::string& lineNumber, const std::string& why, std::string_view line) {
    std::string entry = lineNumber + "\t" + why + "\t";
    entry.append(line);
    entry += "\n";
    const std::string error = AppendDurably(SpoolBadPath(), entry);
    if (!error.empty())
        StoreScreenMessage("Не удалось записать файл " + SpoolBadPath().string() + ": " + error + " \r\n");
}

std::uint64_t ReadPosition() {
    std::ifstream in(PositionPath(), std::ios::binary);
    std::uint64_t position = 0;
    if (!(in >> position)) return 0;
    return position;
}

void LoadSpool() {
    Spool& s = S();
    if (s.loaded) return;
    s.loaded = true;
    std::string data;
    {
        std::ifstream in(s.path, std::ios::binary);
        if (!in) {
            std::error_code ec;
            std::filesystem::remove(PositionPath(), ec);
            return;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::uint64_t position = ReadPosition();
    // A position that does not end a line is not trusted: replaying all is harmless, skipping is not.
    if (position > data.size() || (position > 0 && data[position - 1] != '\n')) position = 0;
    std::size_t lineNumber = 0;
    std::size_t bad = 0;
    for (std::size_t at = 0; at < data.size();) {
        ++lineNumber;
        const std::size_t end = data.find('\n', at);
        const bool torn = end == std::string::npos;
        const std::string_view line(data.data() + at, (torn ? data.size() : end) - at);
        const std::size_t next = torn ? data.size() : end + 1;
        if (at >= position) {
            std::string why;
            std::optional<SpooledBlock> block;
            if (torn) why = "строка оборвана";
            else block = DecodeSpooledBlock(line, &why);
            if (block) {
                s.blocks.push_back({std::move(*block), next - at});
            } else {
                MoveAside(std::to_string(lineNumber), why, line);
                ++bad;
            }
        }
        at = next;
    }
    s.committed = position;
    if (bad == 0 && !s.blocks.empty()) return;
    RewriteSpoolFile();
    RemoveOldSpool(OldSpoolPath());
    if (bad > 0)
        StoreScreenMessage("Файл " + s.path.string() + ": строк, которые не удалось прочитать: " + std::to_string(bad) +
                       ", они перенесены в " + SpoolBadPath().string() + " \r\n");
}

void ShowKept() {
    StoreScreenMessage("Данные сохранены до восстановления связи с базой данных, в очереди блоков: " +
                       std::to_string(S().blocks.size()) + " \r\n");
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
    S().unreachable = false;
    S().reasonShown = false;
}

void RetryLater(const std::string& error) {
    S().unreachable = true;
    S().nextRetry = Now() + kDbRetryInterval;
    ShowReason(error);
}

// Appended to the file and flushed before the block counts as kept. One the file cannot take is
// still kept while the server runs.
bool Keep(const SpooledBlock& block) {
    Spool& s = S();
    const std::string line = EncodeSpooledBlock(block) + "\n";
    const std::string error = AppendDurably(s.path, line);
    s.blocks.push_back({block, error.empty() ? line.size() : 0});
    if (error.empty()) return true;
    StoreScreenMessage("Не удалось записать файл " + s.path.string() + ": " + error + " \r\n");
    return false;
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

TryResult TryDatabase(const SpooledBlock& block, SpooledBlockRunner run) {
    if (g_triesStillRunning.load() >= kMaxTriesStillRunning) {
        TryResult r;
        r.error = "База данных не отвечает";
        return r;
    }
    auto a = std::make_shared<Attempt>();
    PostToDbWorker([a, connection = g_odbcConnectString, block, run] { RunAttempt(a, connection, block, run); });
    const OdbcTimeouts bounds = GetOdbcTimeouts();
    const auto started = Clock::now();
    LookBeforeSleeping([&] { return a->finished.load(std::memory_order_acquire); });
    std::unique_lock lock(a->lock);
    // The login bound, then the statement bound from the moment the connection was made: one
    // wake-up for a block that ends in time, which is what a block mostly costs beyond its statements.
    bool finished = a->changed.wait_until(lock, started + bounds.login, [&] { return a->done; });
    if (!finished && a->connected)
        finished = a->changed.wait_until(lock, a->connectedAt + bounds.statement, [&] { return a->done; });
    if (finished) return a->result;
    a->abandoned = true;
    ++g_triesStillRunning;
    RetireDbWorker();
    TryResult r;
    r.error = a->connected ? "База данных не ответила за " + std::to_string(bounds.statement.count()) + " с"
                           : "Нет соединения с базой данных за " + std::to_string(bounds.login.count()) + " с";
    return r;
}

void ShowBroken(const std::string& lineNumber, const SpooledBlock& block, const std::string& why) {
    MoveAside(lineNumber, why, EncodeSpooledBlock(block));
    StoreScreenMessage("Блок данных не записан (" + why + "), он перенесен в " + SpoolBadPath().string() + " \r\n");
}

// Writes the spool's blocks in order, each in its own transaction, with no lock held while the
// database works: the link never waits for it. Ends when the spool is empty, is stopped, or its
// generation has passed.
void DrainSpool(std::uint64_t generation) {
    Spool& s = S();
    OdbcConnection db;
    std::unique_lock lock(s.gateLock);
    auto current = [&] { return generation == s.generation && !s.stopDrain; };
    while (current() && !s.blocks.empty()) {
        if (s.unreachable && Now() < s.nextRetry) {
            lock.unlock();
            db.Close();
            lock.lock();
            // The retry is on the spool's clock, which the tests move: looked at now and then.
            s.drainWake.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        const SpooledBlock block = s.blocks.front().block;
        const std::string connection = g_odbcConnectString;
        const SpooledBlockRunner run = s.runner;
        const int positionFd = PositionToSync();
        lock.unlock();
        if (positionFd >= 0) {
            ::fsync(positionFd);
            ::close(positionFd);
        }
        const auto never = [] { return false; };
        TryResult r = RunBlock(db, connection, block, run, never);
        if (r.outcome == Outcome::Kept && r.worthAFreshTry) r = RunBlock(db, connection, block, run, never);
        lock.lock();
        if (generation != s.generation) break;
        if (r.outcome == Outcome::Kept) {
            RetryLater(r.error);
            continue;
        }
        DatabaseAnswered();
        if (r.outcome == Outcome::Refused) StoreScreenMessage(r.error + " \r\n");
        if (r.outcome == Outcome::Broken) ShowBroken("-", block, r.error);
        s.committed += s.blocks.front().bytes;
        s.blocks.pop_front();
        // Only blocks whose rows went in count as written.
        if (r.outcome == Outcome::Stored) ++s.drained;
        if (!s.blocks.empty()) {
            WritePosition(false);
            continue;
        }
        RewriteSpoolFile();
        StoreScreenMessage("Связь с базой данных восстановлена: записано блоков из очереди: " +
                           std::to_string(s.drained) + " \r\n");
        s.drained = 0;
    }
    const std::filesystem::path old = OldSpoolPath();
    if (generation == s.generation) {
        if (s.positionFd >= 0) WritePosition(true);
        s.draining = false;
        s.drainWake.notify_all();
    }
    lock.unlock();
    db.Close();
    RemoveOldSpool(old);
}

// Starts the drain, or wakes the one that waits. The caller holds gateLock.
void WakeDrain() {
    Spool& s = S();
    if (!s.runner || s.blocks.empty() || s.stopDrain) return;
    if (s.draining) {
        s.drainWake.notify_all();
        return;
    }
    s.draining = true;
    std::thread(DrainSpool, s.generation).detach();
}

// Leaves the drain of this generation behind: a new one starts on the next wake.
void ForgetDrain() {
    Spool& s = S();
    ++s.generation;
    s.draining = false;
    s.stopDrain = false;
    s.drainWake.notify_all();
    ClosePosition();
}

}  // namespace

bool RefusedForItsData(const OdbcError& e) {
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
    std::lock_guard gate(s.gateLock);
    s.runner = run;
    LoadSpool();
    if (!s.blocks.empty() || (s.unreachable && Now() < s.nextRetry)) {
        const bool kept = Keep(block);
        ShowKept();
        WakeDrain();
        return kept;
    }
    TryResult r = TryDatabase(block, run);
    if (r.outcome == Outcome::Kept && r.worthAFreshTry) r = TryDatabase(block, run);
    switch (r.outcome) {
        case Outcome::Stored: DatabaseAnswered(); return true;
        case Outcome::Refused:
            DatabaseAnswered();
            StoreScreenMessage(r.error + " \r\n");
            return false;
        case Outcome::Broken: ShowBroken("-", block, r.error); return false;
        case Outcome::Kept: break;
    }
    RetryLater(r.error);
    const bool kept = Keep(block);
    ShowKept();
    WakeDrain();
    return kept;
}

void StartReadingsSpool(SpooledBlockRunner run) {
    Spool& s = S();
    std::lock_guard gate(s.gateLock);
    s.runner = run;
    LoadSpool();
    WakeDrain();
}

void StopReadingsSpool(std::chrono::milliseconds bound) {
    Spool& s = S();
    std::unique_lock gate(s.gateLock);
    s.stopDrain = true;
    s.drainWake.notify_all();
    s.drainWake.wait_for(gate, bound, [&] { return !s.draining; });
    ClosePosition();
}

std::size_t SpooledBlockCount() {
    std::lock_guard gate(S().gateLock);
    LoadSpool();
    return S().blocks.size();
}

std::filesystem::path SpoolBadPath() { return WithExtension(".bad"); }

void SetSpoolPath(std::filesystem::path path) {
    Spool& s = S();
    std::lock_guard gate(s.gateLock);
    ForgetDrain();
    s.path = std::move(path);
    s.loaded = false;
    s.blocks.clear();
    s.committed = 0;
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
    s.blocks.clear();
    s.committed = 0;
    s.unreachable = false;
    s.nextRetry = {};
    s.reasonShown = false;
    s.reason.clear();
    s.drained = 0;
}
