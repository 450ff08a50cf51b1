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

// Runs `block` with `run` in the try `a`, waiting for it no longer than the connection bounds. The
// caller holds no lock.
TryResult TryDatabase(const std::shared_ptr<Attempt>& a, const SpooledBlock& block, SpooledBlockRunner run);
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

// Joins the queue and wakes the drain; true when the block is on the disk.
bool KeepAndWake(const SpooledBlock& block);
// Starts the drain, or wakes the one that waits.
void WakeDrain();
// Leaves the drain of this generation behind: a new one starts on the next wake.
void ForgetDrain();

}  // namespace spool
