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
#include <mutex>
#include <sstream>

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/logs/screen_log.h"
#include "server/core/readings/db_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_gateLock;  // held for a whole block: blocks and replays keep their order
std::filesystem::path g_spoolPath = kSpoolFileName;
SpoolClock g_clock;
bool g_loaded = false;
std::deque<SpooledBlock> g_spool;
bool g_unreachable = false;
Clock::time_point g_nextRetry{};

Clock::time_point Now() { return g_clock ? g_clock() : Clock::now(); }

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

// The file as the spool in memory: written whole beside it, then renamed over it.
void RewriteSpoolFile() {
    std::error_code ec;
    if (g_spool.empty()) {
        std::filesystem::remove(g_spoolPath, ec);
        return;
    }
    const std::filesystem::path temporary = g_spoolPath.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const SpooledBlock& b : g_spool) out << EncodeSpooledBlock(b) << '\n';
    }
    std::filesystem::rename(temporary, g_spoolPath, ec);
}

void LoadSpool() {
    if (g_loaded) return;
    g_loaded = true;
    std::ifstream in(g_spoolPath, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (auto block = DecodeSpooledBlock(line)) g_spool.push_back(std::move(*block));
}

// Appended and flushed to the disk before the block counts as kept.
void Keep(const SpooledBlock& block) {
    g_spool.push_back(block);
    const std::string line = EncodeSpooledBlock(block) + "\n";
    const int fd = ::open(g_spoolPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        StoreScreenMessage("Не удалось записать файл " + g_spoolPath.string() + ": " + std::strerror(errno) + " \r\n");
        return;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

struct TryResult {
    std::size_t replayed = 0;
    std::vector<std::string> refusedReplays;  // errors of spooled blocks dropped for their data
    bool blockDone = false;
    bool unreachable = false;
    bool worthAFreshTry = false;
    std::string error;  // the failure that ended the try
};

// One try at the database on a thread of its own, so that a database that hangs costs the caller
// the connection bounds and no more. A try given up on rolls back whatever it still finishes; one
// that committed at the very moment it was given up on is replayed later all the same, which the
// writers take as a repeat of the same values.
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

void RunAttempt(const std::shared_ptr<Attempt>& a, std::string connection, std::vector<SpooledBlock> replay,
                std::optional<SpooledBlock> block, SpooledBlockRunner run) {
    OdbcConnection db;
    auto abandoned = [&] {
        std::lock_guard lock(a->lock);
        return a->abandoned;
    };
    // One block in its own transaction; false when it was refused for its data.
    auto one = [&](const SpooledBlock& b, std::string& refused) {
        try {
            db.BeginTransaction();
            run(db, b);
            if (abandoned()) throw OdbcError("abandoned", "HYT00");
            db.Commit();
            return true;
        } catch (const OdbcError& e) {
            if (e.Unreachable()) throw;
            if (db.InTransaction()) db.Rollback();
            refused = e.what();
            return false;
        }
    };
    try {
        db.Open(connection);
        {
            // No wake-up for this: the caller looks at it only when the login bound has passed.
            std::lock_guard lock(a->lock);
            a->connected = true;
            a->connectedAt = Clock::now();
        }
        for (const SpooledBlock& b : replay) {
            std::string refused;
            const bool stored = one(b, refused);
            std::lock_guard lock(a->lock);
            ++a->result.replayed;
            if (!stored) a->result.refusedReplays.push_back(refused);
        }
        if (block) {
            std::string refused;
            const bool stored = one(*block, refused);
            std::lock_guard lock(a->lock);
            a->result.blockDone = stored;
            a->result.error = refused;
        }
    } catch (const OdbcError& e) {
        std::lock_guard lock(a->lock);
        a->result.error = e.what();
        a->result.unreachable = true;
        a->result.worthAFreshTry = WorthAFreshTry(e);
    }
    db.Close();
    bool wasAbandoned;
    {
        std::lock_guard lock(a->lock);
        a->done = true;
        wasAbandoned = a->abandoned;
    }
    a->finished.store(true, std::memory_order_release);
    if (wasAbandoned) --g_triesStillRunning;
    a->changed.notify_all();
}

TryResult TryDatabase(const std::vector<SpooledBlock>& replay, const std::optional<SpooledBlock>& block,
                      SpooledBlockRunner run) {
    if (g_triesStillRunning.load() >= kMaxTriesStillRunning) {
        TryResult r;
        r.unreachable = true;
        r.error = "База данных не отвечает";
        return r;
    }
    auto a = std::make_shared<Attempt>();
    PostToDbWorker([a, connection = g_odbcConnectString, replay, block, run] {
        RunAttempt(a, connection, replay, block, run);
    });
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
    // Whatever it replayed before it stopped answering may be replayed again: a repeat is harmless.
    TryResult r;
    r.unreachable = true;
    r.error = a->connected ? "База данных не ответила за " + std::to_string(bounds.statement.count()) + " с"
                           : "Нет соединения с базой данных за " + std::to_string(bounds.login.count()) + " с";
    return r;
}

void ShowKept() {
    StoreScreenMessage("База данных недоступна: данные сохранены до восстановления связи, в очереди блоков: " +
                       std::to_string(g_spool.size()) + " \r\n");
}

}  // namespace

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

std::optional<SpooledBlock> DecodeSpooledBlock(std::string_view line) {
    std::istringstream in{std::string(line)};
    char kind = 0;
    std::size_t count = 0;
    SpooledBlock b;
    if (!(in >> kind)) return std::nullopt;
    switch (kind) {
        case 'M': case 'B': case 'P': case 'E': case 'C': case 'R': break;
        default: return std::nullopt;
    }
    b.kind = static_cast<SpooledBlock::Kind>(kind);
    if (!(in >> count) || count > 16) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        if (!(in >> word)) return std::nullopt;
        if (word == "-") {
            b.texts.emplace_back();
            continue;
        }
        auto text = Unhex(word);
        if (!text) return std::nullopt;
        b.texts.push_back(std::move(*text));
    }
    if (!(in >> count) || count > 16) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        int n = 0;
        if (!(in >> n)) return std::nullopt;
        b.numbers.push_back(n);
    }
    if (!(in >> count) || count > 48 * 5) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        if (!(in >> word) || word.size() != 8) return std::nullopt;
        auto bytes = Unhex(word);
        if (!bytes) return std::nullopt;
        std::uint32_t u = 0;
        for (const unsigned char c : *bytes) u = u << 8 | c;
        float v;
        std::memcpy(&v, &u, sizeof v);
        b.values.push_back(v);
    }
    std::string rest;
    if (in >> rest) return std::nullopt;
    return b;
}

bool RunOrKeep(const SpooledBlock& block, SpooledBlockRunner run) {
    std::lock_guard gate(g_gateLock);
    LoadSpool();
    if (g_unreachable && Now() < g_nextRetry) {
        Keep(block);
        ShowKept();
        return true;
    }
    const std::vector<SpooledBlock> replay(g_spool.begin(), g_spool.end());
    TryResult r = TryDatabase(replay, block, run);
    if (r.worthAFreshTry && r.replayed == 0) r = TryDatabase(replay, block, run);
    for (const std::string& refused : r.refusedReplays) StoreScreenMessage(refused + " \r\n");
    if (r.replayed > 0) {
        g_spool.erase(g_spool.begin(), g_spool.begin() + static_cast<std::ptrdiff_t>(r.replayed));
        RewriteSpoolFile();
        StoreScreenMessage("Связь с базой данных восстановлена: записано блоков из очереди: " +
                           std::to_string(r.replayed) + " \r\n");
    }
    if (r.unreachable) {
        g_unreachable = true;
        g_nextRetry = Now() + kDbRetryInterval;
        StoreScreenMessage(r.error + " \r\n");
        Keep(block);
        ShowKept();
        return true;
    }
    g_unreachable = false;
    if (!r.blockDone) StoreScreenMessage(r.error + " \r\n");
    return r.blockDone;
}

std::size_t SpooledBlockCount() {
    std::lock_guard gate(g_gateLock);
    LoadSpool();
    return g_spool.size();
}

void SetSpoolPath(std::filesystem::path path) {
    std::lock_guard gate(g_gateLock);
    g_spoolPath = std::move(path);
    g_loaded = false;
    g_spool.clear();
}

void SetSpoolClock(SpoolClock clock) {
    std::lock_guard gate(g_gateLock);
    g_clock = std::move(clock);
}

void ResetReadingsSpool() {
    std::lock_guard gate(g_gateLock);
    g_spoolPath = kSpoolFileName;
    g_clock = {};
    g_loaded = false;
    g_spool.clear();
    g_unreachable = false;
    g_nextRetry = {};
}
