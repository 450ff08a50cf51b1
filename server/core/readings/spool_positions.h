#pragma once
// The positions of the spool's files (how much of each is in the database) and the removal of a file
// the drain has emptied. The caller holds gateLock.
#include <cstdint>
#include <filesystem>
#include <string>

#include "server/core/readings/spool_state.h"

namespace spool {

// The file's .pos file beside it.
std::filesystem::path PositionPath(const SpoolFile& f);
void ClosePosition(SpoolFile& f);
void CloseAllPositions();
// `why` gets the system's words when the position could not be written.
bool WritePosition(SpoolFile& f, bool sync, std::string* why = nullptr);
// A copy of the position's descriptor when its flush is due, else -1: the drain flushes it with no
// lock held, since a flush may take long on a busy disk.
int PositionToSync(SpoolFile& f);
std::uint64_t ReadPosition(const SpoolFile& f);
// An emptied file goes before its position does. False when it could not go.
bool RemoveEmptied(SpoolFile& f);
// Positions that could not be written are tried again: at once, or once per kDbRetryInterval.
void WriteUnwrittenPositions();
void RetryUnwrittenPositions();

}  // namespace spool
