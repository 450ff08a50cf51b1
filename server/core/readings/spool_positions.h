#pragma once
// The positions of the spool's files (how much of each is in the database) and the removal of a file
// the drain has emptied. The caller holds gateLock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/core/readings/spool_state.h"

namespace spool {

// The hash of `bytes` that follow bytes whose hash is `from` (kNoBytesHash for none).
std::uint64_t ExtendHash(std::uint64_t from, std::string_view bytes);

// The file's .pos file beside it.
std::filesystem::path PositionPath(const SpoolFile& f);
void ClosePosition(SpoolFile& f);
void CloseAllPositions();
// `why` gets the system's words when the position could not be written.
bool WritePosition(SpoolFile& f, bool sync, std::string* why = nullptr);
// A copy of the position's descriptor when its flush is due, else -1: the drain flushes it with no
// lock held, since a flush may take long on a busy disk.
int PositionToSync(SpoolFile& f);
// The length of the head of `data`, the file's bytes, that its .pos file marks as in the database:
// 0 when there is no position, or one that is not this file's. A position names its file by the
// hash of the bytes it counts; a bare number from an older velmora is taken when it ends a line.
// `foreign` is set for a position there that is not taken.
std::uint64_t ReadPosition(const SpoolFile& f, std::string_view data, bool* foreign);
// A position that was not the file's is named on the pane and in the traffic log.
void TellForeignPosition(const SpoolFile& f);
// A file made anew, or one whose position was not its own: 0 is its position on the disk, or no
// .pos file is there, before its first block counts as kept. False with why when neither.
bool StartPosition(SpoolFile& f, std::string* why = nullptr);
// An emptied file goes before its position does. False when it could not go.
bool RemoveEmptied(SpoolFile& f);
// Positions that could not be written are tried again: at once, or once per kDbRetryInterval.
void WriteUnwrittenPositions();
void RetryUnwrittenPositions();

}  // namespace spool
