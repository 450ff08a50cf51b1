/*
 * Keeps a list of the server's threads so shutdown can wait for them within a bound, and gives
 * them a pause that a stop cuts short. Each thread marks its own entry done under the list lock
 * and wakes the joiner. JoinServerThreads joins and removes the ended entries and detaches the
 * rest. The stop flag stays set after WakeServerThreads until ResetServerThreads clears it.
 */
#include "server/core/runtime/server_threads.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace {

struct Worker {
    std::thread thread;
    bool done = false;
    bool detached = false;
};

std::mutex g_threadsLock;
std::condition_variable g_threadEnded;
// The entries are kept in a list because running threads hold references to them, and a list keeps
// each entry in place while others are added or erased.
std::list<Worker> g_workers;

}  // namespace

void StartServerThread(std::function<void()> body) {
    std::lock_guard lock(g_threadsLock);
    Worker& w = g_workers.emplace_back();
    // The lock is held while the thread starts, so a body that ends at once still waits to mark
    // its entry until w.thread is set.
    w.thread = std::thread([&w, body = std::move(body)] {
        body();
        std::lock_guard endLock(g_threadsLock);
        w.done = true;
        g_threadEnded.notify_all();
    });
}

int JoinServerThreads(std::chrono::milliseconds bound) {
    std::unique_lock lock(g_threadsLock);
    g_threadEnded.wait_for(lock, bound, [] {
        for (const Worker& w : g_workers)
            if (!w.done && !w.detached) return false;
        return true;
    });
    int stuck = 0;
    for (auto it = g_workers.begin(); it != g_workers.end();) {
        if (it->done) {
            if (!it->detached) it->thread.join();
            it = g_workers.erase(it);
            continue;
        }
        // A detached thread still writes its own entry when it ends, so the entry stays.
        if (!it->detached) it->thread.detach();
        it->detached = true;
        // Each entry not yet done counts as stuck, including one detached by an earlier call.
        ++stuck;
        ++it;
    }
    return stuck;
}

int RunningServerThreads() {
    std::lock_guard lock(g_threadsLock);
    int n = 0;
    for (const Worker& w : g_workers)
        if (!w.done) ++n;
    return n;
}

namespace {
std::mutex g_pauseLock;
std::condition_variable g_pauseWake;
bool g_stopping = false;
}  // namespace

void PauseUnlessStopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(g_pauseLock);
    // Returns early only once g_stopping is set; a pause begun after that returns at once.
    g_pauseWake.wait_for(lock, duration, [] { return g_stopping; });
}

void WakeServerThreads() {
    {
        std::lock_guard lock(g_pauseLock);
        g_stopping = true;
    }
    g_pauseWake.notify_all();
}

void ResetServerThreads() {
    std::lock_guard lock(g_pauseLock);
    g_stopping = false;
}

bool ServerStopping() {
    std::lock_guard lock(g_pauseLock);
    return g_stopping;
}

void InjectablePause::Set(Sleep sleep) {
    std::lock_guard lock(lock_);
    sleep_ = std::move(sleep);
}

void InjectablePause::operator()(std::chrono::milliseconds duration) {
    Sleep sleep;
    {
        std::lock_guard lock(lock_);
        sleep = sleep_;
    }
    if (sleep)
        sleep(duration);
    else
        PauseUnlessStopping(duration);
}
