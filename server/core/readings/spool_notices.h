#pragma once
// What the pane is told of the spool's state: the queue while it lasts, why the database cannot take
// blocks, and a block's name for the operator. The caller holds gateLock.
#include <string>

#include "server/core/readings/spool_state.h"

namespace spool {

// The queue's state on the pane: when it changes, and at most every kQueueToldEvery while it lasts.
void TellQueue();
// The reason the database cannot take blocks, once while it stays the same.
void ShowReason(const std::string& error);
// The database took or refused a block: the outage is over, and its lines may be said again.
void DatabaseAnswered();
// Names a block for the operator: its terminal, meter and day.
std::string BlockName(const SpooledBlock& b);

}  // namespace spool
