/*
 * Runs posted jobs on one detached thread reached through g_worker. PostToDbWorker starts the
 * thread when no worker is current and fills its single job slot. RetireDbWorker marks the worker
 * retired and drops the global pointer; the thread holds its own shared_ptr, so the struct lives
 * until its loop returns.
 */
#include "server/core/readings/db_worker.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

struct DbWorker {
    std::mutex lock;
    std::condition_variable wake;
    std::function<void()> job;
    bool retired = false;
    std::atomic<bool> posted{false};  // a job or the retirement waits: looked at without the lock
};

std::mutex g_lock;
std::shared_ptr<DbWorker> g_worker;  // under g_lock

void WorkerLoop(std::shared_ptr<DbWorker> w) {
    for (;;) {
        LookBeforeSleeping([&] { return w->posted.load(std::memory_order_acquire); });
        std::unique_lock lock(w->lock);
        // After a retirement, a pending job still runs first; the next wait then finds no job and
        // the thread ends.
        w->wake.wait(lock, [&] { return w->job || w->retired; });
        if (!w->job) return;
        auto job = std::move(w->job);
        w->job = nullptr;
        // A retired worker keeps posted true, so its next look returns at once instead of yielding
        // for the whole interval.
        w->posted.store(w->retired, std::memory_order_relaxed);
        lock.unlock();
        job();
    }
}

}  // namespace

void PostToDbWorker(std::function<void()> job) {
    std::lock_guard guard(g_lock);
    if (!g_worker) {
        g_worker = std::make_shared<DbWorker>();
        std::thread(WorkerLoop, g_worker).detach();
    }
    {
        std::lock_guard lock(g_worker->lock);
        g_worker->job = std::move(job);
        g_worker->posted.store(true, std::memory_order_release);
    }
    g_worker->wake.notify_one();
}

void RetireDbWorker() {
    std::lock_guard guard(g_lock);
    if (!g_worker) return;
    {
        std::lock_guard lock(g_worker->lock);
        g_worker->retired = true;
        g_worker->posted.store(true, std::memory_order_release);
    }
    g_worker->wake.notify_one();
    g_worker.reset();
}
