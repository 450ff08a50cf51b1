#pragma once
// The chain of spool files: reading them into the queue, appending what is held in memory, emptying
// them, and the .bad file beside them. The caller holds gateLock.
#include <filesystem>
#include <string>

#include "server/core/readings/spool_state.h"

namespace spool {

std::filesystem::path WithExtension(std::filesystem::path p, const char* extension);

// Reads the chain into the queue on first use (the files are named on the pane as they are read).
void LoadSpool();
// Every block held only in memory appended to the tail file, in order, flushed. True when none is
// left only in memory.
bool FlushMemoryBlocks();
// Every file of the chain that was read is emptied: the queue holds no block.
void EmptySpool();
// Files of the chain that could not be read are looked at again, once per kDbRetryInterval.
void LookAgainAtUnreadable();
// A file that could not be read or a position that could not be written waits to be looked at again.
bool Watching();
// Damaged lines or refused blocks go to the .bad file. True when they are on the disk.
bool MoveAside(const std::string& text);

}  // namespace spool
