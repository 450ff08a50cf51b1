#pragma once
// The thread the database work of the blocks runs on, so that a database that hangs costs the
// caller a bounded wait. It is kept between blocks: starting a thread for each block costs more
// than most blocks. One job at a time; the caller waits for it, or gives it up and retires the
// worker, which then ends after that job while the next job gets a new worker.
#include <chrono>
#include <functional>
#include <thread>

void PostToDbWorker(std::function<void()> job);
void RetireDbWorker();

// A thread put to sleep and woken again costs more than a short block on a virtual machine, whose
// processor is halted and must be woken by another. The blocks of one answer follow each other
// within microseconds, so each side of a hand-off looks for a while before it sleeps.
inline constexpr std::chrono::microseconds kLookBeforeSleeping{500};

template <typename Ready>
void LookBeforeSleeping(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}
