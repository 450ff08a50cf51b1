#pragma once
// The close request's work outside the window: stop every thread, then close what they used.
#include <chrono>

// Returns the number of threads that did not end within `joinBound`.
int ShutDownServer(std::chrono::milliseconds joinBound = std::chrono::seconds(10));

// The process's exit status after the shut-down: not 0 when readings could be written nowhere.
int ShutDownExitStatus();

// The tray's "Выход" leaves at once, with no shut-down: readings held only in memory are appended to the
// spool once more, and those that cannot be are named; ShutDownExitStatus then tells of them. The
// database connections are closed and every message not mailed is named, as at shut-down.
void KeepReadingsBeforeLeaving();
