#pragma once
// Connections kept open between blocks of work, so that a block's open does not log in again.
// The driver manager's own pool (unixODBC 2.3.11) loses two character-set converters on every
// reuse, some ten kilobytes a block, which a server that runs for years cannot afford; this one
// keeps the connection handles themselves. A connection comes back only when it ended cleanly
// (no transaction left open, no call on it failed); one that failed takes every idle one of its
// text along. An SQLite connection keeps the file it opened even when that file is removed or
// replaced at its path, and would go on writing where nobody reads: it comes back only while the
// same file is at that path, and otherwise takes its idle twins along.
#include <sql.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::chrono::seconds kPooledConnectionIdle{120};
inline constexpr std::size_t kMaxPooledConnections = 8;

// The database file a connection opened, as it was found at its path just after the connect.
struct DatabaseFile {
    std::string path;  // empty: not a database of one file (a server, or SQLite in memory)
    dev_t device = 0;
    ino_t inode = 0;
    bool found = false;  // the file was at its path when the connection opened
};

// The file of an open connection: the path the SQLite driver opened (relative ones to the current
// folder, as the driver takes them) and what is at that path now.
DatabaseFile FileOfConnection(SQLHDBC dbc);
// False when a file database's file is no longer at its path (missing counts as changed).
bool StillAtItsPath(const DatabaseFile& file);

// An idle connection of this connection text that is not known to be dead and, for a file
// database, still on its file (then `file` is that file's); SQL_NULL_HDBC when none.
SQLHDBC TakePooledConnection(std::string_view text, DatabaseFile* file = nullptr);
// Keeps `dbc` (connected, autocommit on, no transaction open) for the next open of `text`.
void KeepPooledConnection(std::string_view text, SQLHDBC dbc, DatabaseFile file = {});
// Disconnects every idle connection of this text.
void DropPooledConnections(std::string_view text);
// Idle connections held (for the tests).
std::size_t PooledConnectionCount();

// Shut-down: every idle connection is closed, and every one handed back later is closed instead of
// kept. An SQLite connection first empties its journal into its file, so that the file alone holds
// all that was committed and no journal is left beside it once the last connection has gone.
// Returns the database files (as their connections name them) whose -wal journal still holds pages
// afterwards: the file alone then lacks what was committed there.
std::vector<std::string> ClosePooledConnections();
// Tests: connections are kept again after a shut-down.
void ReopenConnectionPool();
