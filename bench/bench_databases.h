#pragma once
// The database benchmarks' two databases: an SQLite file, then a local PostgreSQL that the program
// starts and removes itself. `only` ("sqlite" or "postgresql") picks one; `run` gets a name, the
// connection text, and whether the schema must still be applied.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

inline int RunOnBothDatabases(const std::string& only, const std::string& tag,
                              const std::function<void(const char*, const std::string&, bool)>& run) {
    if (only != "postgresql") {
        const std::string file = "/tmp/velmora-" + tag + "-" + std::to_string(getpid()) + ".db";
        run("SQLite", "Driver=SQLite3;Database=" + file + ";JournalMode=WAL;SyncPragma=NORMAL;", true);
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
    }
    if (only == "sqlite") return 0;
    const std::string dir = "/tmp/velmora-" + tag + "-pg-" + std::to_string(getpid());
    const std::string script = VELMORA_PG_CLUSTER_SCRIPT;
    if (std::system((script + " start " + dir + " >/dev/null").c_str()) != 0) {
        std::printf("PostgreSQL: the test cluster did not start\n");
        return 1;
    }
    std::ifstream in(dir + "/odbc.txt");
    std::string text;
    std::getline(in, text);
    run("PostgreSQL", text, false);
    return std::system((script + " stop " + dir).c_str()) == 0 ? 0 : 1;
}
