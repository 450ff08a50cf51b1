#include "server/core/lifecycle/server_shutdown.h"

#include <atomic>

#include "server/core/runtime/run_flags.h"
#include "server/core/link/terminal_link.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/reports/report_mail_queue.h"
#include "server/core/relay/transparent_channel.h"

namespace {

std::atomic<bool> g_readingsLost{false};

}  // namespace

int ShutDownServer(std::chrono::milliseconds joinBound) {
    const auto deadline = std::chrono::steady_clock::now() + joinBound;
    ClearRunFlags();
    HoldReportMail();
    // A thread waiting for a database that hangs gives up first and keeps its block, so no thread
    // below waits on the database.
    InterruptReadingsSpool();
    // Wake every blocked call and pause before waiting for the threads, and close nothing
    // they might still use until they have ended.
    WakeServerThreads();
    ShutdownListenSockets();
    ShutdownLinkConnections();
    ShutdownRelay();
    const int stuck = JoinServerThreads(joinBound);
    // Before the traffic log closes: blocks that could be written nowhere are named there.
    if (StopReadingsSpool(joinBound) > 0) g_readingsLost = true;
    // Messages still handed over by the threads above are named with the rest.
    StopReportMail(deadline);
    ClearRunFlags();
    CloseLinkConnections();
    CloseRelay();
    CloseTrafficLog();
    CloseListenSockets();
    return stuck;
}

int ShutDownExitStatus() { return g_readingsLost ? 1 : 0; }

void KeepReadingsBeforeLeaving() {
    if (StopReadingsSpool(std::chrono::seconds(1)) > 0) g_readingsLost = true;
}
