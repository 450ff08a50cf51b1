#pragma once
// The open files velmora needs: one for each connection slot, a fixed number beside them, and room
// for the connections held apart while every slot is in use.
// Start-up raises the process's soft limit to its hard limit, and the pane says when even that
// falls short, with the number needed.
#include <functional>
#include <string>

#include "server/core/link/open_file_share.h"

// Descriptors beside the slots' connections: the standard streams, the window's display and
// toolkit, the traffic log, the terminal and relay ports with the relay client and the COM port,
// the database connections (an SQLite connection holds its file and its log), the statement, 80020
// and spool files while they are written, and the report mail.
inline constexpr long kOpenFilesBesideSlots = 100;
// While every slot is in use the link holds newcomers apart on its share of the limit, so the slots
// and the rest must fit beside it.
constexpr long OpenFilesNeeded(int slots) { return OpenFileLimitBeside(slots + kOpenFilesBesideSlots); }

// The pane's line when `limit` is below what `slots` slots need; empty when it is not.
std::string OpenFileShortageText(long limit, int slots);

// Raises the soft limit of open files to the hard limit; returns the soft limit in force then.
long RaiseOpenFileLimit();
// Start-up: raises the limit, and tells the pane when it is still short of what `slots` need.
void SecureOpenFiles(int slots);
// Tests stand in for the raise with a limit of their own; an empty function restores it.
void SetOpenFileLimitSource(std::function<long()> source);
