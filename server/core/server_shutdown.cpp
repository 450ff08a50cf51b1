#include "server/core/server_shutdown.h"

#include "server/core/run_flags.h"
#include "server/core/terminal_link.h"
#include "server/core/server_threads.h"
#include "server/core/terminal_socket.h"
#include "server/core/traffic_log.h"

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
