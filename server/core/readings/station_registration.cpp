/*
 * Opens the configured ODBC connection once as a test. If that fails, it shows the error, asks the
 * operator through `prompt` unless a stop was requested meanwhile, and shows the chosen text as
 * ConnectionTextForDisplay renders it. It then reopens with g_odbcConnectString and registers each
 * configured station name in turn; the first OdbcError ends the loop and is shown in a message box
 * and on the pane.
 */
#include "server/core/readings/station_registration.h"

#include "platform/odbc/odbc.h"
#include "server/core/runtime/notifier.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/readings/readings_db.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"

void RegisterStationsAtStartUp(const DataSourcePrompt& prompt) {
    OdbcConnection db;
    try {
        db.Open(g_odbcConnectString);
    } catch (const OdbcError& e) {
        StoreScreenMessage(std::string(e.what()) + " \r\n");
        // With no prompt, or when it is cancelled, the chosen text is empty.
        const std::string chosen = prompt ? prompt().value_or("") : "";
        // A stop signal closed the prompt: nothing more is shown or registered.
        if (g_stopRequested) return;
        const std::string shown = ConnectionTextForDisplay(chosen);
        ShowMessageBox(shown);
        StoreScreenMessage(shown + "\r\n");
    }
    db.Close();
    try {
        db.Open(g_odbcConnectString);
        for (int t = 0; t < g_terminalCount; ++t) RegisterStation(db, g_stationNames[t]);
    } catch (const OdbcError& e) {
        ShowMessageBox(e.what());
        StoreScreenMessage(std::string(e.what()) + " \r\n");
    }
    db.Close();
}
