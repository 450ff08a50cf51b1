#pragma once
// The spool's state, shared by its files (not part of the spool's interface): one record under one
// lock, with the rules that tie its fields together.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/core/readings/readings_spool.h"

namespace spool {

using Clock = std::chrono::steady_clock;

// readings_spool.<n>.txt: n runs up to this.
inline constexpr int kMaxSpoolFiles = 99;
inline constexpr int kInMemory = -1;
// The hash a file's position names for no bytes: where the hash of its bytes starts (FNV-1a, 64 bits).
inline constexpr std::uint64_t kNoBytesHash = 14695981039346656037ull;

struct Attempt;

// A block of the queue and where it is on the disk: its file of the chain, the offset just past its
// line there and the hash of the file's bytes up to that offset, or nowhere yet (kInMemory). A block
// kept because its direct try was given up on carries that try, which may still end in the database:
// the drain waits for it, and takes a commit that landed as the block's own writing.
struct Entry {
    SpooledBlock block;
    int file = kInMemory;
    std::uint64_t end = 0;
    std::uint64_t endHash = 0;
    std::shared_ptr<Attempt> givenUp = nullptr;
};

// One file of the chain: the spool file, then readings_spool.<n>.txt beside it for the blocks kept
// while an earlier file could not be read. The chain is drained in its order, each file from its
// position on; a file that could not be read is never written, renamed or removed.
struct SpoolFile {
    std::filesystem::path path;
    int number = 0;               // n of readings_spool.<n>.txt; 0 for the spool file itself
    std::string unreadable;       // why it could not be read
    std::uint64_t committed = 0;  // bytes at its head already in the database
    std::uint64_t committedHash = kNoBytesHash;  // the hash of those bytes, which its .pos file names
    std::uint64_t length = 0;     // what it holds as far as known: its length and the hash of it all
    std::uint64_t lengthHash = kNoBytesHash;
    bool positionDue = false;     // made anew: its position must be on the disk before its first block
    int positionFd = -1;          // its .pos file, holding `committed`
    Clock::time_point positionSynced{};
    bool tornEnd = false;         // ends in part of a line: the next append starts a line first
    bool keptDamaged = false;     // holds damaged lines the .bad file could not take
    bool removalShown = false;
    bool positionUnwritten = false;  // the last write of its .pos file failed
    bool replayShown = false;     // the pane was told that its blocks would be replayed
};

enum class Told { Nothing, Kept, InMemory };

// The rules of the lock:
// - Every field is read and written under gateLock, but for `closing` (read by a try about to
//   commit) and what an Attempt holds under its own lock.
// - The lock is held for the files (appends, reads, positions): the order on the disk is the order
//   of `blocks`. It is never held while the database works: a direct try (`directTry`) and the
//   drain's block (`inFlight`) run with it released, and meanwhile the files are not read again.
// - `blocks` is the queue in order, all files of the chain first (in the order of `files`), then
//   the `inMemory` entries no file holds yet; these are always its last ones.
// - A direct try happens only with `blocks` empty; one at a time, the next caller waiting on
//   turnWake. While blocks wait, only the drain writes, and only the first of them.
// - A drain belongs to the `generation` it was started in: a reset or a new path begins another
//   one, and an old drain that takes the lock again changes nothing.
// Never freed: a drain that hangs in the database may still come back while the process exits.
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

inline Spool& S() {
    static Spool* spool = new Spool;
    return *spool;
}

// The spool's clock: the tests' one when set.
inline Clock::time_point Now() { return S().clock ? S().clock() : Clock::now(); }

}  // namespace spool
