// Timing of one old-form day profile (answer 9) handled end to end in process on SQLite: decoding,
// the database work and the 80020 file, beside the same database work alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "server/core/config/mail_settings.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/link/frames.h"
#include "server/core/link/terminal_link.h"
#include "server/core/logs/screen_log.h"
#include "server/core/answers/old_form_answers.h"
#include "server/core/readings/old_form_records.h"
#include "server/core/readings/readings_db.h"
#include "server/core/reports/report_files.h"
#include "server/core/reports/xml80020.h"
#include "tests/apply_schema.h"
#include "tests/db_block.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in round order; it needs at
// least one value and takes the upper middle for even sizes (56 values give index 28).
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Packs a value from 0 to 99 as two decimal digits, tens in the high nibble: 24 gives 0x24 and 7
// gives 0x07.
uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// Tag, terminal 5, command 9 and the 590 data bytes of meter 23: hours 00 to 23 of the day.
std::vector<uint8_t> ProfileBody(int day, int month) {
    // These four header bytes are what every caller strips with subspan(4) before decoding, so the
    // data bytes begin right after them.
    std::vector<uint8_t> b = {1, 5, 0, 9};
    std::vector<uint8_t> d(590, 0);
    d[1] = 23;
    d[3] = 1;
    d[4] = Bcd(day);
    d[5] = Bcd(month);
    d[6] = Bcd(24);
    d[9] = 4;
    d[11] = 10;
    d[13] = 2;
    // Each hour fills a 24-byte record from offset 14, so hour 23 starts at 566 and ends exactly
    // at 590. Bytes 0 to 3 of a record hold BCD hour, day, month and 24, and bytes 8 to 23 hold
    // eight two-byte values whose low byte is h + c and whose high byte is zero.
    for (int h = 0; h < 24; ++h) {
        const std::size_t at = 14 + 24 * static_cast<std::size_t>(h);
        d[at] = Bcd(h);
        d[at + 1] = Bcd(day);
        d[at + 2] = Bcd(month);
        d[at + 3] = Bcd(24);
        for (std::size_t c = 0; c < 8; ++c) d[at + 8 + 2 * c] = static_cast<uint8_t>(h + c);
    }
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

}  // namespace

int main() {
    // The process id in the folder name keeps simultaneous runs apart; the folder is removed at
    // the end.
    const std::filesystem::path dir = "/tmp/velmora-bench-oldform-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    SetProgramFolderForTests(dir);
    ParseTerminalTable(
        "h h terminal 5 # ПС Северная # 1 SenderName # s # SenderInn 7810123456 AreaName # a # AreaInn 2 "
        "meter # Ввод 1 # type СЕТ4ТМ-03 id 23 mcode 781012345601101 kn 100 kt 40");
    // With mail off, the whole-answer timing covers only decoding, the database and the 80020
    // file.
    g_sqlMode = true;
    g_write80020 = true;
    g_sentEmail = false;
    g_odbcConnectString = CreateSqliteDatabase(dir / "bench.db");
    {
        // The scoped connection registers the station once and is closed before any round is
        // timed.
        OdbcConnection db;
        db.Open(g_odbcConnectString);
        RegisterStation(db, g_stationNames[0]);
    }
    InstallOldFormAnswerHandlers();

    // i % 28 gives days 1 to 28 in rounds 0 to 27 and the same days again in rounds 28 to 55.
    constexpr int kRounds = 56;  // 28 new days, then the same days again
    std::vector<double> whole, dbOnly, decodeOnly, xmlOnly;
    for (int i = 0; i < kRounds; ++i) {
        const int day = 1 + i % 28;
        // The database block alone, on days of its own months.
        const auto body = ProfileBody(day, 1);
        // Decoding runs before t0, so dbOnly times only the registration and the profile write.
        const auto decoded = DecodeOldProfile(std::span(body).subspan(4), 0.002f);
        auto t0 = Clock::now();
        RunDbBlock([](OdbcConnection& db) {
            RegisterMeterType(db, kOldProfileMeterType);
            RegisterMeterBasic(db, "23", g_stationNames[0], kOldProfileMeterType, g_meterNames[0][0], "10");
        });
        WriteProfileToDb(decoded->profile, day, 1, 24, 5, 23, "");
        auto t1 = Clock::now();
        dbOnly.push_back(Ms(t1 - t0));

        // The whole answer: decoding, event, registration, profile writer, 80020 file.
        const auto frame = ProfileBody(day, 2);
        // 594 is the 4 header bytes plus the 590 data bytes.
        const ReceivedFrame received{594, 1, 5, OldProfileAnswer, std::span(frame).subspan(4), -1, 0};
        t0 = Clock::now();
        {
            // Taking g_linkLock falls inside the timed span.
            const std::lock_guard lock(g_linkLock);
            HandleOldProfileAnswer(received);
        }
        t1 = Clock::now();
        whole.push_back(Ms(t1 - t0));

        t0 = Clock::now();
        const auto again = DecodeOldProfile(std::span(frame).subspan(4), 0.002f);
        t1 = Clock::now();
        decodeOnly.push_back(Ms(t1 - t0));
        t0 = Clock::now();
        Write80020Xml(again->profile, day, 3, 24, 5, 23, "");
        t1 = Clock::now();
        xmlOnly.push_back(Ms(t1 - t0));
        // Draining the screen log every round keeps it from growing across rounds; the lines
        // themselves are discarded.
        TakeScreenLog();
    }
    const double w = Median(whole), d = Median(dbOnly);
    // Pairs of neighbouring rounds share the disk's mood, so their difference is the steadier figure.
    std::vector<double> added;
    // whole[i] and dbOnly[i] come from the same round, so each difference pairs close
    // measurements.
    for (std::size_t i = 0; i < whole.size(); ++i) added.push_back(whole[i] - dbOnly[i]);
    std::printf("old-form profile, SQLite, median of %d answers (28 new days, 28 repeats)\n", kRounds);
    std::printf("  database block alone (registration + 48 half hours): %8.3f ms\n", d);
    std::printf("  whole answer (decode + database + 80020 file):       %8.3f ms  (%+.1f%%)\n", w,
                100.0 * (w - d) / d);
    std::printf("  added per answer, median of the pairs:               %8.3f ms  (%.1f%%)\n", Median(added),
                100.0 * Median(added) / d);
    std::printf("  decoding alone:                                      %8.4f ms\n", Median(decodeOnly));
    std::printf("  80020 file alone:                                    %8.3f ms\n", Median(xmlOnly));
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
