#pragma once
// The server's modules in the test process: every one back in its start state, so one test's run
// never leaks into the next, and the terminal socket on a port of the test's own.
#include <cstdint>

#include "platform/odbc/connection_pool.h"
#include "server/core/config/com_port_settings.h"
#include "server/core/config/mail_settings.h"
#include "server/core/config/program_settings.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/answers/status_frames.h"
#include "server/core/link/stranger_notice.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/reports/report_files.h"
#include "server/core/reports/report_mail.h"
#include "server/core/reports/report_mail_queue.h"
#include "server/core/reports/xml80020.h"
#include "server/core/relay/transparent_channel.h"

inline void ResetServerModules() {
    ResetTerminalTable();
    ResetServerSettings();
    ResetMailSettings();
    ResetProgramSettings();
    ResetUdpAddresses();
    ResetComPortSettings();
    ResetScreenLog();
    ResetRs485Text();
    ResetReadingsSpool();
    ResetRunFlags();
    ResetServerThreads();
    ClearTerminalStates();
    ResetXmlMessageNumbers();
    ResetLinkTimings();
    ResetReportMailQueue();
    ResetStrangerNotice();
    ResetReportMail();
    ResetReportFileFaults();
    ResetTransparentChannel();
    ReopenConnectionPool();
}

// Opens the terminal socket on a free port; the port it got, 0 when it did not open.
inline uint16_t OpenTerminalSocketOnAnyPort() {
    g_terminalPort = 0;
    OpenTerminalSocket();
    return static_cast<uint16_t>(BoundPort(g_terminalSocket.load()));
}
