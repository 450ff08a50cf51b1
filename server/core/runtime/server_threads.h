#pragma once
// The server's worker threads. They are started once; the close request wakes them and joins
// them with a bound, so no thread outlives the sockets and files it uses.
#include <chrono>
#include <functional>
#include <mutex>

// Starts a thread that the close request will join.
void StartServerThread(std::function<void()> body);
// Waits up to `bound` for every thread to end and joins them; returns how many did not end in
// time (those are detached and must not be relied on).
int JoinServerThreads(std::chrono::milliseconds bound);
int RunningServerThreads();

// A pause of the server's threads that the close request cuts short.
void PauseUnlessStopping(std::chrono::milliseconds duration);
// Ends every such pause, now and later, until ResetServerThreads.
void WakeServerThreads();
void ResetServerThreads();
bool ServerStopping();

// A thread's fixed pauses, which tests replace to run whole walks in milliseconds; unset, a pause is
// PauseUnlessStopping.
class InjectablePause {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    void Set(Sleep sleep);
    void operator()(std::chrono::milliseconds duration);

private:
    std::mutex lock_;
    Sleep sleep_;
};
