#pragma once
// Waits of the tools: the window keeps handling its events (received data, timers, menu commands,
// which can therefore run inside a wait) and the thread sleeps while nothing happens.
#include <functional>

// Handles events until done() holds; done() must become true through some event.
void WaitUntil(const std::function<bool()>& done);
// Handles the events pending now, without sleeping.
void ProcessPendingEvents();
// A pause of ms milliseconds that keeps handling events.
void PauseMs(int ms);
