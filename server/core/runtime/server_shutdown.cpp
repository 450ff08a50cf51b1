#include "server/core/runtime/server_shutdown.h"

#include "server/core/runtime/run_flags.h"
#include "server/core/link/terminal_link.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/traffic_log.h"

int ShutDownServer(std::chrono::milliseconds joinBound) {
    ClearRunFlags();
    // Wake every blocked call and pause before waiting for the threads, and close nothing
    // they might still use until they have ended.
    WakeServerThreads();
    ShutdownListenSockets();
    ShutdownLinkConnections();
    const int stuck = JoinServerThreads(joinBound);
    ClearRunFlags();
    CloseLinkConnections();
    CloseTrafficLog();
    CloseListenSockets();
    return stuck;
}
