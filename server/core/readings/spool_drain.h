#pragma once
// The database's side of the spool: a bounded try of one block, the drain of the queue, and what is
// done with a block the database cannot take. The caller holds gateLock unless said otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "server/core/readings/spool_state.h"

namespace spool {

enum class Outcome { Stored, Refused, Kept, Broken };

struct TryResult {
    Outcome outcome = Outcome::Kept;
    bool worthAFreshTry = false;
    std::string error;
};

// One try at the database on a thread of its own, so that a database that hangs costs the caller
// kDirectTryBound and no more. A try given up on rolls back whatever it still finishes, unless its
// commit had already begun: its block, kept, carries it (Entry::givenUp), and the drain writes the
// block only once the try has ended, and not again when its commit landed.
struct Attempt {
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    bool done = false;
    std::atomic<bool> finished{false};  // done, for a caller that looks without the lock
    bool abandoned = false;
    Clock::time_point abandonedAt{};
    bool closing = false;  // shut-down: the caller stops waiting
    TryResult result;  // complete once done
};

// Runs `block` with `run` in the try `a`, waiting for it no longer than until `deadline`, which
// bounds the try's login and statements too. The caller holds no lock.
TryResult TryDatabase(const std::shared_ptr<Attempt>& a, const SpooledBlock& block, SpooledBlockRunner run,
                      Clock::time_point deadline);
// Tries given up on that may still be inside the database driver.
int TriesStillRunning();

// A block the database or the writers cannot take for what it holds goes to the .bad file with its
// reason, named once on the pane. False when the .bad file cannot take it.
bool SetAside(const SpooledBlock& block, const std::string& why);
// A refused block the .bad file could not take stays at the head of the queue and is tried again
// later; the database works, so nothing is said of an outage.
void HoldForBadFile();
// The database is tried again after kDbRetryInterval; the pane is told why.
void RetryLater(const std::string& error);

// Joins the queue and wakes the drain; true when the block is on the disk. `givenUp`: the try
// given up on that may still end in the database.
bool KeepAndWake(const SpooledBlock& block, std::shared_ptr<Attempt> givenUp = nullptr);
// Starts the drain, or wakes the one that waits.
void WakeDrain();
// Leaves the drain of this generation behind: a new one starts on the next wake.
void ForgetDrain();

}  // namespace spool
