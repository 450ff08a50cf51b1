#pragma once
// Waits of the tools: the window keeps handling its events (received data, timers, menu commands,
// which can therefore run inside a wait) and the thread sleeps while nothing happens.
#include <functional>

// Handles events until done() holds; done() must become true through some event.
void WaitUntil(const std::function<bool()>& done);
// The same, giving up after ms milliseconds; done() at the end.
bool WaitUntil(const std::function<bool()>& done, int ms);
// Handles the events pending now, without sleeping.
void ProcessPendingEvents();
// The tools' one pause: every byte queued on a tool's port goes on the wire first, then at least
// ms milliseconds pass by the steady clock, the window handling events meanwhile.
void PauseMs(int ms);
