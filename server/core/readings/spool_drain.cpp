// The database's side of the spool: one block tried within its bound, the drain that
// writes the queue in order with no lock held while the database works, and the blocks set aside.
#include "server/core/readings/spool_drain.h"

#include <unistd.h>

#include <thread>

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/logs/screen_log.h"
#include "server/core/readings/db_worker.h"
#include "server/core/readings/spool_chain.h"
#include "server/core/readings/spool_line.h"
#include "server/core/readings/spool_notices.h"
#include "server/core/readings/spool_positions.h"

namespace spool {

namespace {

// A try that lost its link on a connection that had opened may have met a pooled one whose server
// restarted meanwhile; that one took its idle twins along, so one more try gets a fresh connection.
bool WorthAFreshTry(const OdbcError& e) { return e.Unreachable() && !e.Connecting(); }

void WaitBeforeRetry() {
    S().unreachable = true;
    S().nextRetry = Now() + kDbRetryInterval;
}

// Joins the queue, behind whatever is held only in memory; on the disk before it counts as kept.
// One no file can take is still kept while the server runs. True when on the disk.
bool Keep(const SpooledBlock& block, std::shared_ptr<Attempt> givenUp) {
    Spool& s = S();
    s.blocks.push_back({block, kInMemory, 0, 0, std::move(givenUp)});
    ++s.inMemory;
    const bool onDisk = FlushMemoryBlocks();
    TellQueue();
    return onDisk;
}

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

// A try given up on is still inside the driver. Its block waits for it, since both writing at once
// could each add the rows the other has not committed yet; but no longer than the drain's own bounds
// from the moment it was given up on.
bool StillEnding(const Attempt& a) {
    if (a.finished.load(std::memory_order_acquire)) return false;
    const OdbcTimeouts bounds = GetOdbcTimeouts();
    return Clock::now() < a.abandonedAt + bounds.login + bounds.statement;
}

std::atomic<int> g_triesStillRunning{0};
// Tries given up on that may still hold a thread; beyond this no new try is started.
constexpr int kMaxTriesStillRunning = 4;

void RunAttempt(const std::shared_ptr<Attempt>& a, const std::string& connection, const SpooledBlock& block,
                SpooledBlockRunner run, Clock::time_point deadline) {
    OdbcConnection db;
    db.SetDeadline(deadline);
    TryResult result;
    try {
        db.Open(connection);
        {
            // No wake-up for this: the caller looks at it only once the bound has passed.
            std::lock_guard lock(a->lock);
            a->connected = true;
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
        const std::shared_ptr<Attempt> givenUp = s.blocks.front().givenUp;
        if (givenUp && StillEnding(*givenUp)) {
            lock.unlock();
            db.Close();
            lock.lock();
            s.drainWake.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        // A try given up on whose commit landed wrote the block: written again, it would count twice.
        const bool landed = givenUp && givenUp->finished.load(std::memory_order_acquire) &&
                            givenUp->result.outcome == Outcome::Stored;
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
        TryResult r;
        if (landed)
            r.outcome = Outcome::Stored;
        else
            r = RunBlock(db, connection, block, run, closing);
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
        else {
            s.files[static_cast<std::size_t>(file)].committed = done.end;
            s.files[static_cast<std::size_t>(file)].committedHash = done.endHash;
        }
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

}  // namespace

TryResult TryDatabase(const std::shared_ptr<Attempt>& a, const SpooledBlock& block, SpooledBlockRunner run,
                      Clock::time_point deadline) {
    if (g_triesStillRunning.load() >= kMaxTriesStillRunning) {
        TryResult r;
        r.error = "База данных не отвечает";
        return r;
    }
    PostToDbWorker([a, connection = g_odbcConnectString, block, run, deadline] {
        RunAttempt(a, connection, block, run, deadline);
    });
    LookBeforeSleeping([&] { return a->finished.load(std::memory_order_acquire); });
    std::unique_lock lock(a->lock);
    // One wake-up for a block that ends in time, which is what a block mostly costs beyond its statements.
    const auto over = [&] { return a->done || a->closing; };
    a->changed.wait_until(lock, deadline, over);
    if (a->done) return a->result;
    a->abandoned = true;
    a->abandonedAt = Clock::now();
    ++g_triesStillRunning;
    RetireDbWorker();
    const std::string bound = std::to_string(kDirectTryBound.count()) + " с";
    TryResult r;
    r.error = a->closing     ? std::string("velmora закрывается")
              : a->connected ? "База данных не ответила за " + bound
                           : "Нет соединения с базой данных за " + bound;
    return r;
}

int TriesStillRunning() { return g_triesStillRunning.load(); }

bool SetAside(const SpooledBlock& block, const std::string& why) {
    if (!MoveAside(AsideLine("-", why, EncodeSpooledBlock(block)))) return false;
    S().asideHeld = false;
    StoreScreenMessage("Блок данных не записан (" + why + "): " + BlockName(block) + "; он перенесен в " +
                       SpoolBadPath().string() + " \r\n");
    return true;
}

void HoldForBadFile() {
    S().asideHeld = true;
    S().nextRetry = Now() + kDbRetryInterval;
}

void RetryLater(const std::string& error) {
    WaitBeforeRetry();
    ShowReason(error);
}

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

bool KeepAndWake(const SpooledBlock& block, std::shared_ptr<Attempt> givenUp) {
    const bool kept = Keep(block, std::move(givenUp));
    WakeDrain();
    return kept;
}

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

}  // namespace spool

bool RefusedForItsData(const OdbcError& e) {
    if (dynamic_cast<const BlockContentError*>(&e)) return true;
    const std::string& state = e.SqlState();
    if (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0) return true;
    // The SQLite driver gives every error the state HY000; its own result code tells a constraint
    // (19) or a type mismatch (20) from a storage fault.
    const std::string_view text = e.what();
    return text.rfind("[SQLite]", 0) == 0 && (e.NativeError() == 19 || e.NativeError() == 20);
}
