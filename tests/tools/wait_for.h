#pragma once
// A bounded wait of the tools' tests: the window and its simulated peers keep running meanwhile.
#include <functional>

#include "tools/common/event_wait.h"

// Pauses in 5 ms steps, handling events, until done() holds or ms have passed; done() at the end.
inline bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    for (int i = 0; i < ms / 5 && !done(); ++i) PauseMs(5);
    return done();
}
