// Timing of the two writer blocks, connection included, on an SQLite file and on a local
// PostgreSQL that this program starts and removes itself.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "tests/apply_schema.h"
#include "server/core/readings/readings_db.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"

namespace {

double MedianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Run(const char* name, const std::string& connection, bool applySchema) {
    g_odbcConnectString = connection;
    OdbcConnection db;
    db.Open(connection);
    if (applySchema) ApplySchemaFile(db, VELMORA_DB_DIR "/schema-sqlite.sql");
    RegisterStation(db, g_stationNames[0]);
    RegisterMeterType(db, "СЭТ-4ТМ.03");
    RegisterMeter(db, "0108071234", g_stationNames[0], "СЭТ-4ТМ.03", "Ввод", "5", "57", 0.5f, 1, "1.1.12", "1");
    db.Close();

    DayProfile profile;
    for (auto& r : profile.records) r = {1.5f, 0.5f, 0.25f, 0.125f, 1.0f};
    std::vector<double> profileMs, energyMs;
    for (int i = 0; i < 40; ++i) {
        const int day = 1 + i % 28, month = 1 + i / 28;  // new days and repeats alike
        auto t0 = std::chrono::steady_clock::now();
        WriteProfileToDb(profile, day, month, 24, 5, 0, "0108071234");
        auto t1 = std::chrono::steady_clock::now();
        WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8}, day, month, 24, 5, 0, "0108071234");
        auto t2 = std::chrono::steady_clock::now();
        profileMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        energyMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const auto errors = TakeScreenLog();
    std::printf("%-10s profile block (48 half hours): median %.2f ms; energy block: median %.2f ms%s\n", name,
                MedianMs(profileMs), MedianMs(energyMs), errors.empty() ? "" : "  (database errors!)");
}

}  // namespace

int main() {
    ParseTerminalTable("h h terminal 5 # ПС Северная # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    const std::string file = "/tmp/velmora-bench-" + std::to_string(getpid()) + ".db";
    Run("SQLite", "Driver=SQLite3;Database=" + file + ";", true);
    std::remove(file.c_str());

    const std::string dir = "/tmp/velmora-bench-pg-" + std::to_string(getpid());
    const std::string script = VELMORA_PG_CLUSTER_SCRIPT;
    if (std::system((script + " start " + dir + " >/dev/null").c_str()) != 0) {
        std::printf("PostgreSQL: the test cluster did not start\n");
        return 1;
    }
    std::ifstream in(dir + "/odbc.txt");
    std::string text;
    std::getline(in, text);
    Run("PostgreSQL", text, false);
    return std::system((script + " stop " + dir).c_str()) == 0 ? 0 : 1;
}
