// The cost of handling a meter answer beside the cost of its bare statements, in the same run, on
// an SQLite file and on a local PostgreSQL that this program starts and removes itself.
//   handled: the answer decoded and handled as the receive thread does it (event, registration
//            block, writer block), each block opening its connection (from the pool) and running in
//            a transaction on the database thread
//   bare:    the same statements on one connection opened once, in the same transactions
// The ratio handled / bare is what a block costs beyond its statements.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/answers/meter_answers.h"
#include "server/core/readings/meter_record.h"
#include "server/core/readings/readings_db.h"
#include "server/core/readings/readings_spool.h"
#include "bench/bench_databases.h"
#include "tests/apply_schema.h"

namespace {

constexpr int kRounds = 100;
const char* const kMeter = "0108071234";

void PutFloat(std::vector<uint8_t>& b, std::size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// The data of a 0x14 or 0x16 answer for the meter and a day.
std::vector<uint8_t> AnswerData(bool profile, int day, int month) {
    std::vector<uint8_t> d(profile ? kProfileAnswerBytes : kEnergyAnswerBytes, 0);
    d[0] = 0x11;
    std::memcpy(d.data() + 2, kMeter, std::strlen(kMeter));
    d[22] = static_cast<uint8_t>(day);
    d[23] = static_cast<uint8_t>(month);
    d[24] = 24;
    d[35] = 1;
    std::memcpy(d.data() + 37, "0108071234", 10);
    d[79] = 12;
    for (std::size_t at = 80; at + 4 <= d.size(); at += 4) PutFloat(d, at, 1.5f + static_cast<float>(at % 97));
    return d;
}

double MedianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double TimeMs(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The statements of one answer on an open connection: the registration, then the writer, each in
// its own transaction as the blocks have them.
void Bare(OdbcConnection& db, const std::vector<uint8_t>& data, bool profile) {
    const auto r = DecodeMeterRecord(data);
    db.BeginTransaction();
    RegisterMeterType(db, r->rated.typeText);
    RegisterMeter(db, r->identifier, g_stationNames[0], r->rated.typeText, g_meterNames[0][0], r->rated.ratedCurrent,
                  r->rated.ratedVoltage, r->rated.classR, r->rated.classA, r->rated.madeDate, r->rated.serialNumber);
    db.Commit();
    SpooledBlock b;
    b.kind = profile ? SpooledBlock::Kind::Profile : SpooledBlock::Kind::Energy;
    b.texts = {r->identifier, g_stationNames[0]};
    b.numbers = {r->year2 + 2000, r->month, r->day};
    if (profile) {
        const DayProfile values = *DecodeProfileValues(data);
        for (const auto& rec : values.records) b.values.insert(b.values.end(), rec.begin(), rec.end());
    } else {
        const auto regs = *DecodeEnergyRegisters(data);
        b.values.assign(regs.begin(), regs.end());
    }
    db.BeginTransaction();
    RunSpooledBlock(db, b);
    db.Commit();
}

void Handle(const std::vector<uint8_t>& data, bool profile) {
    const ReceivedFrame frame{static_cast<uint16_t>(data.size() + 4), 1, 5,
                              static_cast<uint8_t>(profile ? 0x14 : 0x16), data, 0, 1};
    if (profile)
        HandleProfileAnswer(frame);
    else
        HandleEnergyAnswer(frame);
}

void Run(const char* name, const std::string& connection, bool applySchema) {
    g_odbcConnectString = connection;
    {
        OdbcConnection db;
        db.Open(connection);
        if (applySchema) ApplySchemaFile(db, VELMORA_DB_DIR "/schema-sqlite.sql");
        RegisterStation(db, g_stationNames[0]);
    }
    OdbcConnection bare;
    bare.Open(connection);
    {
        std::vector<double> opens;
        for (int i = 0; i < kRounds; ++i)
            opens.push_back(TimeMs([&] {
                OdbcConnection c;
                c.Open(connection);
                c.BeginTransaction();
                c.Commit();
            }));
        std::printf("%-10s a connection opened, one empty transaction, closed: %.2f ms\n", name, MedianMs(opens));
        std::vector<double> empty;
        SpooledBlock none;
        none.kind = SpooledBlock::Kind::MeterBasic;
        for (int i = 0; i < kRounds; ++i)
            empty.push_back(TimeMs([&] { RunOrKeep(none, [](OdbcConnection&, const SpooledBlock&) {}); }));
        std::printf("%-10s an empty block (its thread, connection and transaction): %.2f ms\n", name, MedianMs(empty));
    }
    for (const bool profile : {false, true}) {
        std::vector<double> handled, direct;
        // New days and repeats alike; each round times both on its own day so neither finds the
        // other's rows, alternating which goes first.
        for (int i = 0; i < kRounds; ++i) {
            const int month = 1 + i % 12;
            const int dayA = 1 + (i / 12) * 2, dayB = dayA + 1;
            const auto a = AnswerData(profile, dayA, month), b = AnswerData(profile, dayB, month);
            if (i % 2) {
                handled.push_back(TimeMs([&] { Handle(a, profile); }));
                direct.push_back(TimeMs([&] { Bare(bare, b, profile); }));
            } else {
                direct.push_back(TimeMs([&] { Bare(bare, b, profile); }));
                handled.push_back(TimeMs([&] { Handle(a, profile); }));
            }
        }
        const auto pane = TakeScreenLog();
        bool errors = false;
        for (const auto& line : pane)
            if (line.find("Получены") == std::string::npos) {
                if (!errors) std::printf("%-10s pane: %s\n", name, line.c_str());
                errors = true;
            }
        const double h = MedianMs(handled), d = MedianMs(direct);
        std::printf("%-10s %-7s answer: handled %7.2f ms, bare statements %7.2f ms, ratio %.2f%s\n", name,
                    profile ? "profile" : "energy", h, d, h / d, errors ? "  (database errors!)" : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // `bench_db sqlite` or `bench_db postgresql` runs one database only (for profiling).
    const std::string only = argc > 1 ? argv[1] : "";
    ParseTerminalTable("h h terminal 5 # ПС Северная # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
                       "meter # Ввод 1 # type СЕТ4ТМ-03 id 0108071234 mcode 1 kn 1 kt 1");
    g_sqlMode = true;
    // Only the database work is measured: no 80020 file and no mail after a profile.
    g_write80020 = false;
    SetSpoolPath("/tmp/velmora-bench-spool-" + std::to_string(getpid()));
    return RunOnBothDatabases(only, "bench", [&](const char* name, const std::string& connection, bool applySchema) {
        Run(name, connection, applySchema);
    });
}
