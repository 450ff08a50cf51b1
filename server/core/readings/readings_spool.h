#pragma once
// No reading is lost to a database that is away or refuses to write. A registration or writer block
// that fails for any reason but what it holds (a data or constraint error, SQLSTATE classes 22 and
// 23, or one of the content errors below: a row it hangs on that is missing and cannot be made, a
// statement that must add or change a row and touches none) is kept, in order, in a spool file in
// the server's folder, one whole line per block, on the disk before the block counts as kept. While
// the spool holds blocks, later blocks join its end; a thread of its own writes them to the database
// in order, each in its own transaction, and keeps the file's committed length beside it, named by
// the hash of the bytes it counts, so no block is written twice, none of another file is skipped, and
// no terminal waits for the drain. After a failure the
// database is tried again at most once per kDbRetryInterval. A line of the file that cannot be read
// is moved to the .bad file beside it with its line number and why; the file is written anew
// without it only once the .bad file holds it.
//
// A spool file that is there but cannot be read is left as it is; blocks kept meanwhile go to
// readings_spool.<n>.txt beside it. The files are drained in the order of n, the spool file first,
// each from its own position; one that can be read again (looked at once per kDbRetryInterval, also
// while no block arrives, and at every start) is drained before the files after it. Blocks no file
// can take wait in memory and are written out, in order, ahead of newer ones at the next append or
// drain step. A position that cannot be written (a full disk) is tried again once per
// kDbRetryInterval and at shut-down.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/core/readings/block_layout.h"

// One line of the spool file; floats keep their exact bits.
std::string EncodeSpooledBlock(const SpooledBlock& block);
// nullopt for a line that is not a whole block of its kind; `why` then says what is wrong.
std::optional<SpooledBlock> DecodeSpooledBlock(std::string_view line, std::string* why = nullptr);

inline constexpr const char* kSpoolFileName = "readings_spool.txt";
inline constexpr std::chrono::seconds kDbRetryInterval{30};
// A block tried straight from a terminal's frame holds the link lock, and with it every terminal:
// its connection (taken from the pool or logged in anew) and its statements get this long together.
// Past it the block is rolled back and kept, and the outage begins. The drain, outside the link,
// waits out the connection bounds of GetOdbcTimeouts().
inline constexpr std::chrono::seconds kDirectTryBound{2};

// Runs the block's statements on an open connection inside its transaction (readings_db).
using SpooledBlockRunner = void (*)(OdbcConnection&, const SpooledBlock&);

// The database works but cannot take the block for what it holds: a row the block hangs on is
// missing and cannot be made, or a statement that must add or change a row touches none.
class BlockContentError : public OdbcError {
public:
    explicit BlockContentError(const std::string& text) : OdbcError(text, "HY000") {}
};

// The database refused the block's own data or content (a block that would fail the same way every
// time): a data or constraint error, or a BlockContentError.
bool RefusedForItsData(const OdbcError& e);

// Runs `block` in a transaction of its own, or keeps it in the spool: at once while the spool holds
// blocks, else when the try fails for any reason but its data. A block the database refuses for what
// it holds is set aside in the .bad file with its reason, and the pane names its terminal, meter and
// day once; the blocks after it go on. True when the block is stored or kept on the disk.
bool RunOrKeep(const SpooledBlock& block, SpooledBlockRunner run);

// At start-up: reads the spool file and starts writing what it holds with `run`.
void StartReadingsSpool(SpooledBlockRunner run);
// At the start of shut-down: a direct try gives up at once and its block is kept; the drain stops,
// rolling back the block it is writing. No database work begins after this.
void InterruptReadingsSpool();
// At shut-down, after the link threads: waits at most `bound` for the drain unless it is in the
// database, writes out what is held only in memory, tries once more the positions that could not be
// written, and returns how many blocks could not be written anywhere plus how many positions stay
// unwritten (their files would be replayed at the next start); each is named on the console and in
// the traffic log.
std::size_t StopReadingsSpool(std::chrono::milliseconds bound);
// A drain or an abandoned try may still be inside the database driver.
bool DatabaseWorkStillRunning();

// Blocks waiting in the spool (loaded from the file on first use).
std::size_t SpooledBlockCount();
// Blocks of the spool that no file holds yet.
std::size_t BlocksOnlyInMemory();

// The file the unreadable lines go to: the spool's name with the extension .bad.
std::filesystem::path SpoolBadPath();

// Seams for the tests: the spool file (default kSpoolFileName in the current folder) and the clock
// of the retry interval.
void SetSpoolPath(std::filesystem::path path);
using SpoolClock = std::function<std::chrono::steady_clock::time_point()>;
void SetSpoolClock(SpoolClock clock);
// Forgets the spool in memory and the database state and stops the drain; the file stays.
void ResetReadingsSpool();
