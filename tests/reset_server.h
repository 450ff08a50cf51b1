#pragma once
// Every module of the server back in its start state, so one test's run never leaks into the next.
#include "server/core/com_port_settings.h"
#include "server/core/mail_settings.h"
#include "server/core/run_flags.h"
#include "server/core/screen_log.h"
#include "server/core/server_settings.h"
#include "server/core/server_threads.h"
#include "server/core/status_frames.h"
#include "server/core/terminal_link.h"
#include "server/core/terminal_table.h"
#include "server/core/udp_addresses.h"

inline void ResetServerModules() {
    ResetTerminalTable();
    ResetServerSettings();
    ResetMailSettings();
    ResetUdpAddresses();
    ResetComPortSettings();
    ResetScreenLog();
    ResetRs485Text();
    ResetRunFlags();
    ResetServerThreads();
    ClearTerminalStates();
}
