// The spool's entry points: a block run or kept, the start, the shut-down that names what could not
// be kept, and the tests' seams. The state and its lock's rules are in spool_state.h.
#include "server/core/readings/readings_spool.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "server/core/logs/traffic_log.h"
#include "server/core/readings/spool_chain.h"
#include "server/core/readings/spool_drain.h"
#include "server/core/readings/spool_notices.h"
#include "server/core/readings/spool_positions.h"
#include "server/core/readings/spool_state.h"

using namespace spool;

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
    // Both tries together, their connections included.
    const auto deadline = Clock::now() + kDirectTryBound;
    TryResult r;
    std::shared_ptr<Attempt> a;
    for (int tries = 0; tries < 2 && !s.closing; ++tries) {
        a = std::make_shared<Attempt>();
        s.attempt = a;
        gate.unlock();
        r = TryDatabase(a, block, run, deadline);
        gate.lock();
        s.attempt.reset();
        if (r.outcome != Outcome::Kept || !r.worthAFreshTry || Clock::now() >= deadline) break;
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
    // A try given up on may still end in the database; the drain waits for it.
    return KeepAndWake(block, a && a->abandoned ? a : nullptr);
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
    return TriesStillRunning() > 0;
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
