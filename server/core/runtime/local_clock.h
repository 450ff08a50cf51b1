#pragma once
// The server's one reading of the local time, replaceable so tests run at a chosen moment.
#include <functional>

#include "server/core/runtime/calendar.h"

LocalDateTime LocalNow();
// nullptr-like empty function restores the real clock.
void SetLocalNowSource(std::function<LocalDateTime()> source);
