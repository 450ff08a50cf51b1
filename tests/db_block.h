#pragma once
// Set-up and look-ups of the tests as one block, as the server runs its own: a transaction of its
// own on the server's connection text, tried once more on a fresh connection when the pooled one it
// got had lost its server (the tests restart their PostgreSQL).
#include <functional>
#include <string>

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/logs/screen_log.h"

// False when it ended in a database error, whose text goes to the pane.
inline bool RunDbBlock(const std::function<void(OdbcConnection&)>& work) {
    for (int attempt = 0;; ++attempt) {
        OdbcConnection db;
        try {
            db.Open(g_odbcConnectString);
            db.BeginTransaction();
            work(db);
            db.Commit();
            return true;
        } catch (const OdbcError& e) {
            db.Close();  // rolls the block back
            if (attempt == 0 && e.Unreachable() && !e.Connecting()) continue;
            StoreScreenMessage(std::string(e.what()) + " \r\n");
            return false;
        }
    }
}
