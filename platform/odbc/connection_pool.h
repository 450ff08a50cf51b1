#pragma once
// Connections kept open between blocks of work, so that a block's open does not log in again.
// The driver manager's own pool (unixODBC 2.3.11) loses two character-set converters on every
// reuse, some ten kilobytes a block, which a server that runs for years cannot afford; this one
// keeps the connection handles themselves. A connection comes back only when it ended cleanly
// (no transaction left open, no call on it failed); one that failed takes every idle one of its
// text along.
#include <sql.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::chrono::seconds kPooledConnectionIdle{120};
inline constexpr std::size_t kMaxPooledConnections = 8;

// An idle connection of this connection text that is not known to be dead; SQL_NULL_HDBC when none.
SQLHDBC TakePooledConnection(std::string_view text);
// Keeps `dbc` (connected, autocommit on, no transaction open) for the next open of `text`.
void KeepPooledConnection(std::string_view text, SQLHDBC dbc);
// Disconnects every idle connection of this text.
void DropPooledConnections(std::string_view text);
// Idle connections held (for the tests).
std::size_t PooledConnectionCount();
