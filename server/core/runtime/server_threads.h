#pragma once
// The server's worker threads. They are started once; the close request wakes them and joins
// them with a bound, so no thread outlives the sockets and files it uses.
#include <chrono>
#include <functional>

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
