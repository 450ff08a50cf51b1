#pragma once
// Every module of the server back in its start state, so one test's run never leaks into the next.
#include "server/core/config/com_port_settings.h"
#include "server/core/config/mail_settings.h"
#include "server/core/config/program_settings.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/readings/status_frames.h"
#include "server/core/link/terminal_link.h"
#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/reports/report_mail.h"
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
    ResetReportMail();
    ResetTransparentChannel();
}
