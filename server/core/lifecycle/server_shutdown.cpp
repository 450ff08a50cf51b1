#include "server/core/lifecycle/server_shutdown.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/odbc/connection_pool.h"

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

// A block being rolled back at shut-down ends within moments, and its connection can then be closed
// with the rest; one inside a database that hangs is not waited for beyond this.
constexpr auto kDatabaseWorkGrace = std::chrono::milliseconds(200);

// A journal the closes could not empty holds readings the database file alone lacks: whoever copies
// or replaces the file must know it, so it is named on the console and in the traffic log.
void CloseDatabaseConnections(std::chrono::steady_clock::time_point deadline) {
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + kDatabaseWorkGrace);
    while (DatabaseWorkStillRunning() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const std::string& file : ClosePooledConnections()) {
        const std::string text = file + "-wal still holds readings: keep it with " + file + "\n";
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        LogTrafficText(text);
    }
}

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
    CloseDatabaseConnections(deadline);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (StopReadingsSpool(std::chrono::seconds(1)) > 0) g_readingsLost = true;
    CloseDatabaseConnections(deadline);
    // No mail is waited for: the one under way is cut short, and every message not mailed is named.
    StopReportMail(std::chrono::steady_clock::now());
}
