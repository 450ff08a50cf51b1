// The readings database operations on both databases.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "db_test_support.h"
#include "platform/odbc/connection_pool.h"
#include "server/core/readings/readings_db.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/readings/station_registration.h"
#include "server/core/config/terminal_table.h"
#include "../db_block.h"
#include "../spool_blocks.h"
#include "../test_support.h"
#include "tests/support/velmora_process.h"

namespace {

DayProfile ProfileWithStatus(float status) {
    DayProfile p;
    for (int i = 0; i < 48; ++i) p.records[i] = {1.5f + static_cast<float>(i), 0.25f, 2.0f, 0.5f, status};
    return p;
}

ChannelDayProfile ChannelProfile(float base, float status) {
    ChannelDayProfile p;
    for (int i = 0; i < 48; ++i) p.records[i] = {base + static_cast<float>(i), status};
    return p;
}

class ReadingsDb : public DbBackendTest {
protected:
    void SetUp() override {
        DbBackendTest::SetUp();
        if (IsSkipped()) return;
        ResetTerminalTable();
        ResetScreenLog();
        ResetReadingsSpool();
        spool_ = std::filesystem::temp_directory_path() / ("velmora-spool-" + Unique("t").substr(2));
        SetSpoolPath(spool_);
        station_ = Unique("ПС Северная");
        // Terminal 5 is this test's substation (a station name holds at most 49 characters).
        ParseTerminalTable("h h terminal 5 # " + station_ +
                           " # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
        station_ = g_stationNames[0];
        g_odbcConnectString = text_;
        RegisterStation(db_, station_);
        type_ = Unique("СЭТ-4ТМ.03");
    }
    void TearDown() override {
        ResetServerSettings();
        ResetReadingsSpool();
        std::filesystem::remove(spool_);
        DbBackendTest::TearDown();
    }

    // The spool's clock stands still until the test moves it on.
    void HoldSpoolClock() {
        SetSpoolClock([this] {
            std::lock_guard lock(clockLock_);
            return now_;
        });
    }
    void AdvanceSpoolClock(std::chrono::steady_clock::duration by = kDbRetryInterval) {
        std::lock_guard lock(clockLock_);
        now_ += by;
    }

    void AddMeter(const std::string& key) {
        ASSERT_TRUE(RunDbBlock([&](OdbcConnection& db) {
            RegisterMeterType(db, type_);
            RegisterMeter(db, key, station_, type_, "Ввод 1", "5(7.5)", "3x57.7/100", 0.5f, 1.0f, "1.1.12", "0108071234");
        }));
    }

    std::int64_t Count(const std::string& sql, const OdbcParams& params) {
        return db_.QueryScalarInt(sql, params).value_or(-1);
    }
    // Rows of one table joined to the meter's measurements of a type and day.
    std::int64_t Rows(const std::string& table, const std::string& key, std::string_view type, const std::string& day) {
        return Count("SELECT COUNT(*) FROM " + table +
                         " WHERE MeasurementID IN (SELECT m.ID FROM Measurement m JOIN Counter c ON c.ID = m.CounterID "
                         "JOIN ElecStation s ON s.ID = c.ElecStationID WHERE c.NetAddress = ? AND s.Name = ? AND "
                         "m.Type = ? AND m.Date = ?)",
                     {key, station_, type, day});
    }
    std::int64_t Measurements(const std::string& key, std::string_view type, const std::string& day) {
        return Count("SELECT COUNT(*) FROM Measurement m JOIN Counter c ON c.ID = m.CounterID JOIN ElecStation s ON "
                     "s.ID = c.ElecStationID WHERE c.NetAddress = ? AND s.Name = ? AND m.Type = ? AND m.Date = ?",
                     {key, station_, type, day});
    }
    OdbcRow ProfileRow(const std::string& key, const std::string& halfHour) {
        auto rows = db_.QueryRows(
            "SELECT p.Note, p.ValueAp, p.ValueAm, p.ValueRp, p.ValueRm FROM Profile p JOIN Measurement m ON m.ID = "
            "p.MeasurementID JOIN Counter c ON c.ID = m.CounterID JOIN ElecStation s ON s.ID = c.ElecStationID "
            "WHERE c.NetAddress = ? AND s.Name = ? AND p.Date = ?",
            {key, station_, halfHour});
        return rows.size() == 1 ? rows[0] : OdbcRow{};
    }
    OdbcRow EnergyRow(const std::string& key, const std::string& day) {
        auto rows = db_.QueryRows(
            "SELECT e.Note, e.ValueAp, e.ValueAm, e.ValueRp, e.ValueRm, e.ValueR1, e.ValueR2, e.ValueR3, e.ValueR4 "
            "FROM Energy e JOIN Measurement m ON m.ID = e.MeasurementID JOIN Counter c ON c.ID = m.CounterID JOIN "
            "ElecStation s ON s.ID = c.ElecStationID WHERE c.NetAddress = ? AND s.Name = ? AND m.Date = ?",
            {key, station_, day});
        return rows.size() == 1 ? rows[0] : OdbcRow{};
    }
    // Columns of the meter's Counter rows in this test's substation.
    std::vector<OdbcRow> Counters(const std::string& columns, const std::string& key) {
        return db_.QueryRows("SELECT " + columns +
                                 " FROM Counter c JOIN ElecStation s ON s.ID = c.ElecStationID WHERE c.NetAddress = ? "
                                 "AND s.Name = ?",
                             {key, station_});
    }
    static double Num(const OdbcRow& row, std::size_t i) { return row.size() > i && row[i] ? std::atof(row[i]->c_str()) : -1; }
    static std::string Text(const OdbcRow& row, std::size_t i) { return row.size() > i && row[i] ? *row[i] : "<none>"; }

    std::string station_;
    std::string type_;
    std::filesystem::path spool_;
    std::mutex clockLock_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

}  // namespace

TEST(ReadingsTexts, DayHalfHourKeyAndStation) {
    EXPECT_EQ(DayText(2011, 3, 5), "2011.3.5");
    EXPECT_EQ(HalfHourText(2011, 3, 5, 0, 30), "2011.3.5 0:30:00.000");
    EXPECT_EQ(HalfHourText(2024, 12, 31, 23, 30), "2024.12.31 23:30:00.000");
    EXPECT_EQ(MeterKey(23, ""), "23");
    EXPECT_EQ(MeterKey(0, "0108071234"), "0108071234");
    ResetTerminalTable();
    ParseTerminalTable("h h terminal 7 # A # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
                       "terminal 9 # B # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    EXPECT_EQ(StationOfTerminal(9), " B");
    EXPECT_EQ(StationOfTerminal(12345), " A");  // an unknown terminal stands under the first one
    // Frames carry 16-bit numbers: a terminal configured as 65545 is the one whose frames say 9.
    ResetTerminalTable();
    ParseTerminalTable("h h terminal 7 # A # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
                       "terminal 65545 # C # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    EXPECT_EQ(StationOfTerminal(9), " C");
}

TEST_P(ReadingsDb, ProfileTwiceLeaves48RowsAndOneMeasurement) {
    AddMeter("0108071234");
    DayProfile p = ProfileWithStatus(1.0f);
    p.records[1][4] = 0.0f;  // the 0:30 half hour is missing
    WriteProfileToDb(p, 5, 3, 11, 5, 0, "0108071234");
    p.records[0][0] = 99.0f;
    WriteProfileToDb(p, 5, 3, 11, 5, 0, "0108071234");
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_EQ(Measurements("0108071234", kProfileMeasurement, "2011.3.5"), 1);
    EXPECT_EQ(Rows("Profile", "0108071234", kProfileMeasurement, "2011.3.5"), 48);
    const OdbcRow first = ProfileRow("0108071234", "2011.3.5 0:0:00.000");
    EXPECT_EQ(Text(first, 0), "");
    EXPECT_DOUBLE_EQ(Num(first, 1), 99.0);
    EXPECT_DOUBLE_EQ(Num(first, 2), 0.25);
    const OdbcRow missing = ProfileRow("0108071234", "2011.3.5 0:30:00.000");
    EXPECT_EQ(Text(missing, 0), kMissingProfileNote);
    EXPECT_DOUBLE_EQ(Num(missing, 1), 0.0);
    EXPECT_DOUBLE_EQ(Num(missing, 3), 0.0);
    EXPECT_DOUBLE_EQ(Num(ProfileRow("0108071234", "2011.3.5 23:30:00.000"), 1), 48.5);
    EXPECT_TRUE(RunDbBlock([&](OdbcConnection& db) {
        EXPECT_TRUE(FindMeasurement(db, kProfileMeasurement, "2011.3.5", "0108071234", station_));
        EXPECT_FALSE(FindMeasurement(db, kEnergyMeasurement, "2011.3.5", "0108071234", station_));
        EXPECT_FALSE(FindMeasurement(db, kProfileMeasurement, "2011.03.05", "0108071234", station_));
    }));
}

TEST_P(ReadingsDb, OldFormMeterIsKeyedByItsNumber) {
    ASSERT_TRUE(RunDbBlock([&](OdbcConnection& db) {
        RegisterMeterType(db, type_);
        RegisterMeterBasic(db, "23", station_, type_, " Ввод 2", "10");
        RegisterMeterBasic(db, "23", station_, type_, "other", "11");  // never updates
    }));
    WriteProfileToDb(ProfileWithStatus(1.0f), 9, 3, 24, 5, 23, "");
    WriteProfileToDb(ProfileWithStatus(1.0f), 9, 3, 24, 5, 23, "");
    EXPECT_EQ(Rows("Profile", "23", kProfileMeasurement, "2024.3.9"), 48);
    EXPECT_EQ(Measurements("23", kProfileMeasurement, "2024.3.9"), 1);
    const auto counters = Counters("c.PointAccounting", "23");
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(Text(counters[0], 0), " Ввод 2");
}

// Two writers that register the same type at once both find none and both add it; so may two
// writers of the same meter. Neither twin may multiply the meter, its day or its rows.
TEST_P(ReadingsDb, TwinTypeAndMeterRowsNeverDoubleADay) {
    for (int i = 0; i < 2; ++i) db_.Execute("INSERT INTO CounterType (Name) VALUES (?)", {type_});
    ASSERT_TRUE(RunDbBlock([&](OdbcConnection& db) {
        RegisterMeterBasic(db, "23", station_, type_, " Ввод 2", "10");
        RegisterMeter(db, "24", station_, type_, "Ввод 1", "5(7.5)", "3x57.7/100", 0.5f, 1.0f, "1.1.12", "S");
    }));
    EXPECT_EQ(Counters("c.ID", "23").size(), 1u);
    EXPECT_EQ(Counters("c.ID", "24").size(), 1u);
    // A meter left twice by an earlier writer still gets one day and one row per half hour.
    db_.Execute("INSERT INTO Counter (NetAddress, OriginalID, TypeID, ElecStationID) SELECT NetAddress, 0, TypeID, "
                "ElecStationID FROM Counter WHERE ID = ?",
                {Text(Counters("c.ID", "24")[0], 0)});
    for (int twice = 0; twice < 2; ++twice) {
        WriteProfileToDb(ProfileWithStatus(1.0f), 9, 3, 24, 5, 23, "");
        WriteProfileToDb(ProfileWithStatus(1.0f), 9, 3, 24, 5, 24, "");
        WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8}, 9, 3, 24, 5, 24, "");
    }
    EXPECT_TRUE(TakeScreenLog().empty());
    for (const char* key : {"23", "24"}) {
        EXPECT_EQ(Measurements(key, kProfileMeasurement, "2024.3.9"), 1) << key;
        EXPECT_EQ(Rows("Profile", key, kProfileMeasurement, "2024.3.9"), 48) << key;
    }
    EXPECT_EQ(Measurements("24", kEnergyMeasurement, "2024.3.9"), 1);
    EXPECT_EQ(Rows("Energy", "24", kEnergyMeasurement, "2024.3.9"), 1);
}

TEST_P(ReadingsDb, EnergyRowIsWrittenThenUpdated) {
    AddMeter("77");
    WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8.5f}, 9, 3, 24, 5, 0, "77");
    WriteEnergyToDb({10, 2, 3, 4, 5, 6, 7, 8.5f}, 9, 3, 24, 5, 0, "77");
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_EQ(Rows("Energy", "77", kEnergyMeasurement, "2024.3.9"), 1);
    const OdbcRow row = EnergyRow("77", "2024.3.9");
    EXPECT_DOUBLE_EQ(Num(row, 1), 10.0);
    EXPECT_DOUBLE_EQ(Num(row, 8), 8.5);
}

TEST_P(ReadingsDb, ChannelProfiles) {
    AddMeter("41");
    // Channel 5 (R2) first: 48 rows of zeros, its register in ValueR2.
    WriteChannelProfileToDb(ChannelProfile(100, 0), 5, 55.5f, 9, 3, 24, 5, 0, "41");
    EXPECT_EQ(Rows("Profile", "41", kProfileMeasurement, "2024.3.9"), 48);
    OdbcRow r = ProfileRow("41", "2024.3.9 1:0:00.000");
    EXPECT_DOUBLE_EQ(Num(r, 1) + Num(r, 2) + Num(r, 3) + Num(r, 4), 0.0);
    EXPECT_DOUBLE_EQ(Num(EnergyRow("41", "2024.3.9"), 6), 55.5);
    // Channel 0 then channel 2: A+ kept, R+ added, the note is the second call's.
    WriteChannelProfileToDb(ChannelProfile(10, 255), 0, 1.0f, 9, 3, 24, 5, 0, "41");
    EXPECT_EQ(Text(ProfileRow("41", "2024.3.9 0:30:00.000"), 0), kDoubtfulValueNote);
    WriteChannelProfileToDb(ChannelProfile(20, 254), 2, 3.0f, 9, 3, 24, 5, 0, "41");
    r = ProfileRow("41", "2024.3.9 0:30:00.000");
    EXPECT_EQ(Text(r, 0), "");
    EXPECT_DOUBLE_EQ(Num(r, 1), 11.0);
    EXPECT_DOUBLE_EQ(Num(r, 3), 21.0);
    // Channel 5 again leaves the existing rows alone.
    WriteChannelProfileToDb(ChannelProfile(500, 255), 5, 66.0f, 9, 3, 24, 5, 0, "41");
    EXPECT_DOUBLE_EQ(Num(ProfileRow("41", "2024.3.9 0:30:00.000"), 1), 11.0);
    const OdbcRow e = EnergyRow("41", "2024.3.9");
    EXPECT_DOUBLE_EQ(Num(e, 1), 1.0);
    EXPECT_DOUBLE_EQ(Num(e, 3), 3.0);
    EXPECT_DOUBLE_EQ(Num(e, 6), 66.0);
    EXPECT_EQ(Rows("Profile", "41", kProfileMeasurement, "2024.3.9"), 48);
    EXPECT_TRUE(TakeScreenLog().empty());
}

// Readings of a meter the database does not hold, written without its registration (as a spool of
// an earlier run holds them): nothing is stored, and the blocks are kept with the reason on the pane
// rather than counted as written.
// Blocks that carry no registration, of a meter the database lacks: the database works, so they are
// no outage; each is set aside in the .bad file with its reason, named once on the pane, and never
// retried.
TEST_P(ReadingsDb, ReadingsOfAMeterTheDatabaseLacksAreSetAsideNotLost) {
    std::filesystem::remove(SpoolBadPath());
    WriteProfileToDb(ProfileWithStatus(1.0f), 9, 3, 24, 5, 0, "nobody");
    WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8}, 9, 3, 24, 5, 0, "nobody");
    EXPECT_EQ(SpooledBlockCount(), 0u);
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 2u) << ::testing::PrintToString(pane);
    for (const auto& line : pane) {
        EXPECT_EQ(line.rfind("Блок данных не записан (Показания не записаны: в базе данных нет счетчика", 0), 0u) << line;
        EXPECT_NE(line.find("): терминал 5, счетчик nobody, день 2024.3.9; он перенесен в " + SpoolBadPath().string() +
                            " \r\n"),
                  std::string::npos)
            << line;
    }
    const std::string bad = ReadFileBytes(SpoolBadPath());
    EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 2) << bad;
    EXPECT_EQ(bad.rfind("-\tПоказания не записаны: в базе данных нет счетчика", 0), 0u) << bad;
    EXPECT_TRUE(Counters("c.ID", "nobody").empty());
    EXPECT_EQ(Measurements("nobody", kProfileMeasurement, "2024.3.9"), 0);
    EXPECT_EQ(Measurements("nobody", kEnergyMeasurement, "2024.3.9"), 0);
    std::filesystem::remove(SpoolBadPath());
}

// A database that lacks the substation (it was away when velmora started) or the meter (made anew,
// or the registration block was lost): the writer adds them from the registration it carries, as
// the start-up and the meter's answer add them, and the readings go in.
TEST_P(ReadingsDb, WritersAddTheSubstationAndMeterTheDatabaseLacks) {
    const std::string registered = station_;
    const std::string added = Unique("ПС Новая");
    ResetTerminalTable();
    ParseTerminalTable("h h terminal 5 # " + registered.substr(1) +
                       " # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 terminal 6 # " + added +
                       " # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    ASSERT_EQ(g_stationNames[0], registered);
    const std::string newStation = g_stationNames[1];
    // The rows as the registration makes them, for comparison.
    AddMeter("ref");
    const std::string columns = "c.PointAccounting, c.RatedCurrent, c.RatedVoltage, c.AccuracyClassR, "
                                "c.AccuracyClassA, c.MadeDate, c.SerialNumber, c.OriginalID, t.Name";
    auto counter = [&](const std::string& key, const std::string& station) {
        return db_.QueryRows("SELECT " + columns +
                                 " FROM Counter c JOIN ElecStation s ON s.ID = c.ElecStationID JOIN CounterType t ON "
                                 "t.ID = c.TypeID WHERE c.NetAddress = ? AND s.Name = ?",
                             {key, station});
    };
    const auto reference = counter("ref", registered);
    ASSERT_EQ(reference.size(), 1u);
    const SpooledBlock basic = MeterBasicRegistration("", "", type_, "Ввод 1", "0108071234");
    struct Case {
        const char* name;
        int terminal;
        bool full;  // rated data, as a new-form answer registers it
    };
    const Case cases[] = {{"energy, substation missing", 6, true},
                          {"profile of an old-form meter, substation missing", 6, false},
                          {"channel report, meter missing", 5, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "added" + std::to_string(++n);
        const std::string station = c.terminal == 5 ? registered : newStation;
        const SpooledBlock registration =
            c.full ? MeterRegistration(key, station, type_, "Ввод 1", "5(7.5)", "3x57.7/100", 0.5f, 1.0f, "1.1.12",
                                       "0108071234")
                   : MeterBasicRegistration(key, station, basic.texts[2], basic.texts[3], basic.texts[4]);
        if (n == 1) WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8}, 9, 3, 24, c.terminal, 0, key, &registration);
        if (n == 2) WriteProfileToDb(ProfileWithStatus(1.0f), 9, 3, 24, c.terminal, 0, key, &registration);
        if (n == 3)
            WriteChannelProfileToDb(ChannelProfile(1, 0), 2, 7.5f, 9, 3, 24, c.terminal, 0, key, &registration);
        EXPECT_TRUE(TakeScreenLog().empty());
        EXPECT_EQ(SpooledBlockCount(), 0u);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM ElecStation WHERE Name = ?", {station}), 1);
        const auto made = counter(key, station);
        ASSERT_EQ(made.size(), 1u);
        if (c.full) {
            EXPECT_EQ(made[0], reference[0]);
        } else {
            EXPECT_EQ(Text(made[0], 0), "Ввод 1");
            EXPECT_EQ(made[0][1], std::nullopt);  // no rated data, as the old-form registration leaves it
            EXPECT_EQ(Text(made[0], 6), "0108071234");
            EXPECT_EQ(Text(made[0], 8), type_);
        }
        station_ = station;  // the readings' look-ups
        if (n == 1) {
            EXPECT_DOUBLE_EQ(Num(EnergyRow(key, "2024.3.9"), 8), 8.0);
        } else {
            EXPECT_EQ(Rows("Profile", key, kProfileMeasurement, "2024.3.9"), 48);
        }
        if (n == 3) {
            EXPECT_DOUBLE_EQ(Num(EnergyRow(key, "2024.3.9"), 3), 7.5);
        }
        station_ = registered;
    }
}

// The drain's count names only blocks whose rows went in. Behind a registration line that was
// damaged: a block written, a block refused for its data, and a block that carries its meter's
// registration and so adds the meter the damaged line would have.
TEST_P(ReadingsDb, TheDrainCountsOnlyTheBlocksWhoseRowsWentIn) {
    AddMeter("d1");
    const std::string refuse = "refuse_777_" + std::to_string(getpid());
    if (GetParam() == Backend::SQLite) {
        db_.Execute("CREATE TRIGGER " + refuse +
                    " BEFORE INSERT ON Energy WHEN NEW.ValueAp = -777 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    } else {
        db_.Execute("CREATE OR REPLACE FUNCTION " + refuse +
                    "() RETURNS trigger AS $$ BEGIN IF NEW.ValueAp = -777 THEN RAISE EXCEPTION 'refused' USING "
                    "ERRCODE = 'check_violation'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        db_.Execute("CREATE TRIGGER " + refuse + " BEFORE INSERT ON Energy FOR EACH ROW EXECUTE FUNCTION " + refuse +
                    "()");
    }
    const SpooledBlock lost = MeterRegistration("d2", station_, type_, "Ввод 2", "5(7.5)", "3x57.7/100", 0.5f, 1.0f,
                                                "1.1.12", "S2");
    std::string damaged = EncodeSpooledBlock(lost);
    damaged[0] = 'X';
    WriteSpoolFile(spool_, {EnergyBlock("d1", station_, 2024, 4, 1, 1), EnergyBlock("d1", station_, 2024, 4, 2, -777),
                            Carrying(EnergyBlock("d2", station_, 2024, 4, 3, 3), lost)});
    {
        const std::string text = ReadFileBytes(spool_);
        std::ofstream out(spool_, std::ios::binary | std::ios::trunc);
        out << damaged << "\n" << text;
    }
    StartReadingsSpool(RunSpooledBlock);
    std::vector<std::string> pane;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (auto& line : TakeScreenLog()) pane.push_back(line);
            return SpooledBlockCount() == 0 && !pane.empty() && pane.back().find("записано") != std::string::npos;
        },
        std::chrono::seconds(15)));
    ASSERT_FALSE(pane.empty());
    EXPECT_NE(pane.back().find("записано блоков из очереди: 2 "), std::string::npos) << ::testing::PrintToString(pane);
    EXPECT_DOUBLE_EQ(Num(EnergyRow("d1", "2024.4.1"), 1), 1.0);
    EXPECT_TRUE(EnergyRow("d1", "2024.4.2").empty());
    EXPECT_DOUBLE_EQ(Num(EnergyRow("d2", "2024.4.3"), 1), 3.0);
    EXPECT_EQ(Text(Counters("c.SerialNumber", "d2").at(0), 0), "S2");
    if (GetParam() == Backend::PostgreSQL) {
        db_.Execute("DROP TRIGGER " + refuse + " ON Energy");
        db_.Execute("DROP FUNCTION " + refuse + "()");
    }
    std::filesystem::remove(SpoolBadPath());
}

// The same damaged registration line, with blocks that carry none (as an earlier run wrote them)
// ahead of a good one: their meter cannot be added, so each is set aside in the .bad file with its
// reason and named once on the pane, the block after them is written, and nothing is said of an
// outage.
TEST_P(ReadingsDb, BlocksWhoseMeterCannotBeAddedAreSetAsideAndTheRestWritten) {
    std::filesystem::remove(SpoolBadPath());
    AddMeter("d1");
    std::string damaged = EncodeSpooledBlock(MeterBasicBlock("lost", station_));
    damaged[0] = 'X';
    const std::vector<SpooledBlock> blocks = {EnergyBlock("lost", station_, 2024, 4, 1, 1),
                                              EnergyBlock("lost", station_, 2024, 4, 2, 2),
                                              EnergyBlock("lost", station_, 2024, 4, 3, 3),
                                              EnergyBlock("d1", station_, 2024, 4, 4, 4)};
    WriteSpoolFile(spool_, blocks);
    const std::string kept = ReadFileBytes(spool_);
    {
        std::ofstream out(spool_, std::ios::binary | std::ios::trunc);
        out << damaged << "\n" << kept;
    }
    StartReadingsSpool(RunSpooledBlock);
    std::vector<std::string> pane;
    const auto drained = [&] {
        for (auto& line : TakeScreenLog()) pane.push_back(line);
        return !pane.empty() && pane.back().find("записано блоков из очереди") != std::string::npos;
    };
    EXPECT_TRUE(WaitUntil(drained, std::chrono::seconds(15))) << ::testing::PrintToString(pane);
    StopReadingsSpool(std::chrono::seconds(5));
    ASSERT_FALSE(pane.empty());
    EXPECT_NE(pane.back().find("записано блоков из очереди: 1 "), std::string::npos) << pane.back();
    std::size_t setAside = 0;
    for (const auto& line : pane) {
        EXPECT_EQ(line.find("База данных недоступна"), std::string::npos) << line;
        EXPECT_EQ(line.find("Данные сохранены"), std::string::npos) << line;
        if (line.find("в базе данных нет счетчика") != std::string::npos &&
            line.find("терминал 5, счетчик lost, день 2024.4.") != std::string::npos)
            ++setAside;
    }
    EXPECT_EQ(setAside, 3u) << ::testing::PrintToString(pane);
    EXPECT_EQ(SpooledBlockCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(spool_));
    EXPECT_EQ(Measurements("lost", kEnergyMeasurement, "2024.4.1"), 0);
    EXPECT_DOUBLE_EQ(Num(EnergyRow("d1", "2024.4.4"), 1), 4.0);
    const std::string bad = ReadFileBytes(SpoolBadPath());
    EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 4) << bad;  // the damaged line and the three blocks
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NE(bad.find("\tПоказания не записаны: в базе данных нет счетчика (счетчик lost, подстанция " +
                           station_ + ", 2024.4." + std::to_string(i + 1) + ")\t" + EncodeSpooledBlock(blocks[i]) +
                           "\n"),
                  std::string::npos)
            << bad;
    std::filesystem::remove(SpoolBadPath());
    std::filesystem::remove(std::filesystem::path(spool_).replace_extension(".pos"));
}

TEST_P(ReadingsDb, MeterRegistrationInsertsThenUpdatesByType) {
    AddMeter("88");
    ASSERT_TRUE(RunDbBlock([&](OdbcConnection& db) {
        RegisterMeter(db, "88", station_, type_, "changed", "10(100)", "230", 1.0f, 2.0f, "2.2.22", "S2");
    }));
    auto row = Counters("c.PointAccounting, c.RatedCurrent, c.AccuracyClassA, c.SerialNumber", "88");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(Text(row[0], 0), "Ввод 1");  // never updated
    EXPECT_EQ(Text(row[0], 1), "10(100)");
    EXPECT_EQ(Text(row[0], 3), "S2");
    // Another type text finds the meter but updates nothing.
    const std::string other = Unique("ЦЭ6850");
    ASSERT_TRUE(RunDbBlock([&](OdbcConnection& db) {
        RegisterMeterType(db, other);
        RegisterMeter(db, "88", station_, other, "x", "1", "1", 0, 0, "d", "S3");
    }));
    row = Counters("c.SerialNumber", "88");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(Text(row[0], 0), "S2");
}

TEST_P(ReadingsDb, RefusedConnectionIsToldOnceForItsBlocks) {
    g_odbcConnectString = "Driver=SQLite3;Database=/nonexistent-folder/x.db;";
    if (GetParam() == Backend::PostgreSQL)
        g_odbcConnectString = "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=1;Database=x;Uid=u;Pwd=secret;";
    WriteProfileToDb(ProfileWithStatus(1.0f), 9, 3, 24, 5, 0, "1");
    WriteChannelProfileToDb(ChannelProfile(1, 0), 0, 1.0f, 9, 3, 24, 5, 0, "1");
    const auto pane = TakeScreenLog();
    // The driver's error once and the outage once; the other two blocks are kept without another
    // attempt and without another line.
    ASSERT_EQ(pane.size(), 2u) << ::testing::PrintToString(pane);
    for (const auto& line : pane) {
        EXPECT_EQ(line.substr(line.size() - 3), " \r\n");
        EXPECT_EQ(line.find("secret"), std::string::npos);
    }
    EXPECT_NE(pane[1].find("в очереди блоков: 1"), std::string::npos) << pane[1];
    EXPECT_EQ(SpooledBlockCount(), 3u);
}

TEST_P(ReadingsDb, FailureInsideABlockLeavesNoPartialDay) {
    AddMeter("66");
    // The database refuses the noon half hour: the whole day must stay absent.
    if (GetParam() == Backend::SQLite) {
        db_.Execute("CREATE TRIGGER refuse_noon BEFORE INSERT ON Profile WHEN NEW.Date LIKE '% 12:0:00.000' "
                    "BEGIN SELECT RAISE(ABORT, 'noon refused'); END");
    } else {
        const std::string fn = "refuse_noon_" + std::to_string(getpid());
        db_.Execute("CREATE OR REPLACE FUNCTION " + fn +
                    "() RETURNS trigger AS $$ BEGIN IF NEW.Date = '2024.3.10 12:0:00.000' THEN RAISE EXCEPTION "
                    "'noon refused' USING ERRCODE = 'check_violation'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        db_.Execute("CREATE TRIGGER " + fn + " BEFORE INSERT ON Profile FOR EACH ROW EXECUTE FUNCTION " + fn + "()");
    }
    WriteProfileToDb(ProfileWithStatus(1.0f), 10, 3, 24, 5, 0, "66");
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 1u) << ::testing::PrintToString(pane);
    EXPECT_NE(pane[0].find("noon refused"), std::string::npos);
    EXPECT_EQ(Measurements("66", kProfileMeasurement, "2024.3.10"), 0);
    EXPECT_EQ(Rows("Profile", "66", kProfileMeasurement, "2024.3.10"), 0);
    EXPECT_EQ(SpooledBlockCount(), 0u);  // refused for its data: not kept
    if (GetParam() == Backend::PostgreSQL) {
        const std::string fn = "refuse_noon_" + std::to_string(getpid());
        db_.Execute("DROP TRIGGER " + fn + " ON Profile");
        db_.Execute("DROP FUNCTION " + fn + "()");
    }
}

TEST_P(ReadingsDb, StationsAreRegisteredOnceAtStartUp) {
    RecordingNotifier notifier;
    ResetTerminalTable();
    const std::string a = Unique("ПС А"), b = Unique("ПС Б");
    ParseTerminalTable("h h terminal 1 # " + a + " # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 " +
                       "terminal 2 # " + b + " # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 " +
                       "terminal 3 # " + a + " # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    int prompts = 0;
    RegisterStationsAtStartUp([&] { return ++prompts, std::optional<std::string>(); });
    RegisterStationsAtStartUp([&] { return ++prompts, std::optional<std::string>(); });
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(notifier.boxes.empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ElecStation WHERE Name = ?", {" " + a}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ElecStation WHERE Name = ?", {" " + b}), 1);
}

TEST(StationRegistration, WrongConnectionPromptsAndShowsNoPassword) {
    RecordingNotifier notifier;
    ResetScreenLog();
    g_odbcConnectString = "Driver=NoSuchDriver;Pwd=hidden;";
    RegisterStationsAtStartUp([] { return std::optional<std::string>("DSN=meters;UID=op;PWD={a;b}}c};"); });
    ASSERT_EQ(notifier.boxes.size(), 2u);
    EXPECT_EQ(notifier.boxes[0], "DSN=meters;UID=op;PWD=;");
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 3u);
    // The same driver error on the pane first and then, from the registration, in a box.
    EXPECT_EQ(pane[0], notifier.boxes[1] + " \r\n");
    EXPECT_EQ(pane[2], pane[0]);
    EXPECT_EQ(pane[1], "DSN=meters;UID=op;PWD=;\r\n");
    for (const auto& line : pane) EXPECT_EQ(line.find("hidden"), std::string::npos);
    // A cancelled prompt: an empty box and an empty line.
    notifier.boxes.clear();
    RegisterStationsAtStartUp([] { return std::optional<std::string>(); });
    EXPECT_EQ(notifier.boxes.front(), "");
    EXPECT_EQ(TakeScreenLog()[1], "\r\n");
    ResetServerSettings();
}

// A value that is not finite, in each place a value is stored: never in the database, never a failed block.
TEST_P(ReadingsDb, NonFiniteValuesAreStoredAsInvalidOrDoubtful) {
    struct Row {
        const char* name;
        float value;
    } values[] = {
        {"FF FF FF FF", std::bit_cast<float>(0xFFFFFFFFu)},
        {"quiet NaN", std::numeric_limits<float>::quiet_NaN()},
        {"+inf", std::numeric_limits<float>::infinity()},
        {"-inf", -std::numeric_limits<float>::infinity()},
    };
    AddMeter("51");
    int day = 1;
    for (const Row& row : values) {
        SCOPED_TRACE(row.name);
        const std::string dayText = "2024.4." + std::to_string(day);
        // A profile cell: its half hour is stored as not read, the others as they are.
        DayProfile p = ProfileWithStatus(1.0f);
        p.records[3][2] = row.value;
        WriteProfileToDb(p, day, 4, 24, 5, 0, "51");
        EXPECT_EQ(Rows("Profile", "51", kProfileMeasurement, dayText), 48);
        const OdbcRow cell = ProfileRow("51", dayText + " 1:30:00.000");
        EXPECT_EQ(Text(cell, 0), kMissingProfileNote);
        for (std::size_t c = 1; c <= 4; ++c) EXPECT_DOUBLE_EQ(Num(cell, c), 0.0);
        EXPECT_DOUBLE_EQ(Num(ProfileRow("51", dayText + " 1:0:00.000"), 1), 3.5);
        // An energy register: 0 and the doubtful note, the other registers as they are.
        WriteEnergyToDb({1, 2, row.value, 4, 5, 6, 7, 8}, day, 4, 24, 5, 0, "51");
        OdbcRow e = EnergyRow("51", dayText);
        EXPECT_EQ(Text(e, 0), kDoubtfulValueNote);
        EXPECT_DOUBLE_EQ(Num(e, 3), 0.0);
        EXPECT_DOUBLE_EQ(Num(e, 4), 4.0);
        // A channel register, on the next day, which has no rows yet, and over the stored one.
        const std::string next = "2024.4." + std::to_string(day + 1);
        WriteChannelProfileToDb(ChannelProfile(10, 0), 6, row.value, day + 1, 4, 24, 5, 0, "51");
        e = EnergyRow("51", next);
        EXPECT_EQ(Text(e, 0), kDoubtfulValueNote);
        EXPECT_DOUBLE_EQ(Num(e, 7), 0.0);
        WriteChannelProfileToDb(ChannelProfile(10, 0), 1, row.value, day, 4, 24, 5, 0, "51");
        e = EnergyRow("51", dayText);
        EXPECT_EQ(Text(e, 0), kDoubtfulValueNote);
        EXPECT_DOUBLE_EQ(Num(e, 2), 0.0);
        EXPECT_DOUBLE_EQ(Num(e, 1), 1.0);
        EXPECT_TRUE(TakeScreenLog().empty());
        EXPECT_EQ(SpooledBlockCount(), 0u);
        day += 2;
    }
}

// An invalid half hour fills a gap or replaces an invalid one; it never replaces a valid one.
TEST_P(ReadingsDb, InvalidHalfHourNeverOverwritesValid) {
    enum Stored { None, Valid, Invalid };
    struct Row {
        const char* name;
        Stored stored;
        bool newValid;
        const char* note;  // expected
        double ap;
    } rows[] = {
        {"valid over nothing", None, true, "", 70.0},
        {"invalid over nothing", None, false, kMissingProfileNote.data(), 0.0},
        {"valid over valid", Valid, true, "", 70.0},
        {"invalid over valid", Valid, false, "", 40.0},
        {"valid over invalid", Invalid, true, "", 70.0},
        {"invalid over invalid", Invalid, false, kMissingProfileNote.data(), 0.0},
    };
    AddMeter("52");
    int day = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.stored != None) {
            DayProfile first = ProfileWithStatus(1.0f);
            first.records[10][0] = 40.0f;
            if (row.stored == Invalid) first.records[10][4] = 0.0f;
            WriteProfileToDb(first, day, 5, 24, 5, 0, "52");
        }
        DayProfile second = ProfileWithStatus(row.newValid ? 1.0f : 0.0f);
        for (auto& r : second.records) r[0] = 70.0f;
        WriteProfileToDb(second, day, 5, 24, 5, 0, "52");
        const std::string dayText = "2024.5." + std::to_string(day);
        EXPECT_EQ(Rows("Profile", "52", kProfileMeasurement, dayText), 48);
        const OdbcRow r = ProfileRow("52", dayText + " 5:0:00.000");
        EXPECT_EQ(Text(r, 0), row.note);
        EXPECT_DOUBLE_EQ(Num(r, 1), row.ap);
        EXPECT_TRUE(TakeScreenLog().empty());
        ++day;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadingsDb, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const auto& p) { return std::string(BackendName(p.param)); });

// A connection opened while the file was read-only stays read-only: it must not serve the blocks
// that come once the file is writable again, so one on which a statement failed is never pooled.
TEST_P(ReadingsDb, AConnectionRefusedWhileTheFileWasReadOnlyIsNotPooled) {
    if (GetParam() == Backend::PostgreSQL) GTEST_SKIP() << "a file of SQLite's own";
    constexpr const char* kWrite = "CREATE TABLE IF NOT EXISTS PoolProbe (a INTEGER)";
    // No connection stays open: the one below is opened while the file is read-only.
    db_.Close();
    DropPooledConnections(text_);
    ASSERT_TRUE(SetFileReadOnly(file_, true));
    struct Writable {
        std::string file;
        ~Writable() { SetFileReadOnly(file, false); }
    } writable{file_};
    {
        OdbcConnection refused;
        refused.Open(text_);
        try {
            refused.Execute(kWrite);
            ADD_FAILURE() << "a read-only file took a write";
        } catch (const OdbcError& e) {
            EXPECT_NE(std::string(e.what()).find("readonly"), std::string::npos) << e.what();
        }
    }
    ASSERT_TRUE(SetFileReadOnly(file_, false));
    OdbcConnection next;
    next.Open(text_);
    EXPECT_NO_THROW(next.Execute(kWrite));
}

// After a block that could not reach the database, blocks are kept without trying it until the retry
// interval has passed; then the kept blocks are written in order, the later ones behind them.
TEST_P(ReadingsDb, UnreachableDatabaseIsRetriedOncePerInterval) {
    HoldSpoolClock();
    AddMeter("53");
    const std::string good = g_odbcConnectString;
    g_odbcConnectString = GetParam() == Backend::SQLite
                              ? "Driver=SQLite3;Database=/nonexistent-folder/x.db;"
                              : "Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=1;Database=x;Uid=u;Pwd=p;";
    WriteEnergyToDb({1, 1, 1, 1, 1, 1, 1, 1}, 1, 6, 24, 5, 0, "53");
    g_odbcConnectString = good;
    AdvanceSpoolClock(std::chrono::seconds(29));
    WriteEnergyToDb({2, 2, 2, 2, 2, 2, 2, 2}, 1, 6, 24, 5, 0, "53");  // a later reading of the same day
    std::this_thread::sleep_for(std::chrono::milliseconds(300));        // the drain waits for the interval
    EXPECT_EQ(SpooledBlockCount(), 2u);
    EXPECT_EQ(Rows("Energy", "53", kEnergyMeasurement, "2024.6.1"), 0);
    // The outage is told once within the interval.
    const auto kept = TakeScreenLog();
    ASSERT_EQ(kept.size(), 2u) << ::testing::PrintToString(kept);
    EXPECT_EQ(kept[0].rfind("База данных недоступна: ", 0), 0u) << kept[0];
    EXPECT_NE(kept[1].find("в очереди блоков: 1"), std::string::npos) << kept[1];
    AdvanceSpoolClock(std::chrono::seconds(1));
    WriteEnergyToDb({3, 3, 3, 3, 3, 3, 3, 3}, 2, 6, 24, 5, 0, "53");
    EXPECT_TRUE(WaitUntil([] { return SpooledBlockCount() == 0; }, std::chrono::seconds(15)));
    EXPECT_FALSE(std::filesystem::exists(spool_));
    EXPECT_DOUBLE_EQ(Num(EnergyRow("53", "2024.6.1"), 1), 2.0);
    EXPECT_DOUBLE_EQ(Num(EnergyRow("53", "2024.6.2"), 1), 3.0);
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 2u) << ::testing::PrintToString(pane);
    EXPECT_NE(pane[0].find("в очереди блоков: 3"), std::string::npos) << pane[0];
    EXPECT_NE(pane[1].find("записано блоков из очереди: 3"), std::string::npos) << pane[1];
}

// A block whose statements outlast the bound of a direct try: the caller is back within it and the
// block is kept; the drain writes it only once the try given up on has ended (rolled back), and it
// is stored and counted once.
TEST_P(ReadingsDb, ABlockGivenUpOnIsWrittenOnceTheTryHasEndedAndCountedOnce) {
    HoldSpoolClock();
    AddMeter("54");
    static std::atomic<int> runs;
    static std::atomic<bool> firstDone, overlapped;
    runs = 0;
    firstDone = overlapped = false;
    const SpooledBlockRunner slowFirst = [](OdbcConnection& db, const SpooledBlock& block) {
        const bool first = runs++ == 0;
        if (first) std::this_thread::sleep_for(kDirectTryBound * 2);
        else overlapped = !firstDone;
        RunSpooledBlock(db, block);
        if (first) firstDone = true;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunOrKeep(EnergyBlock("54", station_, 2024, 6, 3, 7), slowFirst));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDirectTryBound + std::chrono::milliseconds(1500));
    EXPECT_EQ(SpooledBlockCount(), 1u);
    AdvanceSpoolClock();
    EXPECT_TRUE(WaitUntil([] { return SpooledBlockCount() == 0; }, std::chrono::seconds(15)));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(Rows("Energy", "54", kEnergyMeasurement, "2024.6.3"), 1);
    EXPECT_EQ(Measurements("54", kEnergyMeasurement, "2024.6.3"), 1);
    const auto pane = TakeScreenLog();
    ASSERT_FALSE(pane.empty());
    EXPECT_NE(pane.front().find("База данных не ответила за 2 с"), std::string::npos) << ::testing::PrintToString(pane);
    EXPECT_NE(pane.back().find("записано блоков из очереди: 1 "), std::string::npos) << ::testing::PrintToString(pane);
}

// A spool file that cannot be read at the start (a folder stands in its place) and becomes readable
// while no block arrives: picked up at the next look, within the retry interval, and drained.
TEST_P(ReadingsDb, ASpoolThatBecomesReadableIsDrainedWithoutNewBlocks) {
    if (GetParam() == Backend::PostgreSQL) GTEST_SKIP() << "a matter of the spool's files";
    HoldSpoolClock();
    AddMeter("r1");
    ASSERT_TRUE(std::filesystem::create_directory(spool_));
    StartReadingsSpool(RunSpooledBlock);
    std::filesystem::remove(spool_);
    WriteSpoolFile(spool_, {EnergyBlock("r1", station_, 2024, 5, 1, 5)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(EnergyRow("r1", "2024.5.1").empty());  // looked at once per interval
    AdvanceSpoolClock();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(spool_); }, std::chrono::seconds(5)));
    EXPECT_DOUBLE_EQ(Num(EnergyRow("r1", "2024.5.1"), 1), 5.0);
    const auto pane = TakeScreenLog();
    EXPECT_NE(std::find(pane.begin(), pane.end(), "Файл " + spool_.string() + " прочитан \r\n"), pane.end())
        << ::testing::PrintToString(pane);
}

// The emptied spool can be neither removed nor cut (it is append-only) and its position cannot be
// written (a folder stands in its place, as a full disk refuses it): the pane says the file would be
// replayed, once, and the position is tried again each interval until it is written. One still
// unwritten at shut-down is named on the console and counted.
TEST_P(ReadingsDb, AnUnwrittenPositionIsTriedAgainAndNamedAtShutDown) {
    if (GetParam() == Backend::PostgreSQL) GTEST_SKIP() << "a matter of the spool's files";
    HoldSpoolClock();
    AddMeter("q1");
    const auto position = std::filesystem::path(spool_).replace_extension(".pos");
    WriteSpoolFile(spool_, {EnergyBlock("q1", station_, 2024, 5, 1, 1), EnergyBlock("q1", station_, 2024, 5, 2, 2)});
    const auto size = std::filesystem::file_size(spool_);
    if (std::system(("chattr +a " + spool_.string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no append-only files here";
    struct Unlock {
        std::filesystem::path path;
        ~Unlock() { std::system(("chattr -a " + path.string() + " 2>/dev/null").c_str()); }
    } unlock{spool_};
    ASSERT_TRUE(std::filesystem::create_directory(position));
    std::vector<std::string> pane;
    const auto told = [&](const std::string& text) {
        for (auto& line : TakeScreenLog()) pane.push_back(line);
        return std::count_if(pane.begin(), pane.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const std::string replayed = ", ни записать файл " + position.string() + ": ";
    const std::string marked = "Записанные блоки файла " + spool_.string() + " отмечены";

    StartReadingsSpool(RunSpooledBlock);
    EXPECT_TRUE(WaitUntil([&] { return told(replayed) == 1; }, std::chrono::seconds(10)))
        << ::testing::PrintToString(pane);
    EXPECT_DOUBLE_EQ(Num(EnergyRow("q1", "2024.5.2"), 1), 2.0);
    AdvanceSpoolClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(told(replayed), 1);  // said once while it lasts
    EXPECT_EQ(told(marked), 0);
    std::filesystem::remove(position);
    AdvanceSpoolClock();
    EXPECT_TRUE(WaitUntil([&] { return told(marked) == 1; }, std::chrono::seconds(5))) << ::testing::PrintToString(pane);
    EXPECT_EQ(std::stoull(ReadFileBytes(position)), size);
    EXPECT_EQ(StopReadingsSpool(std::chrono::seconds(5)), 0u);

    // Again, and the position still cannot be written at shut-down.
    ResetReadingsSpool();
    SetSpoolPath(spool_);
    std::filesystem::remove(position);
    ASSERT_TRUE(std::filesystem::create_directory(position));
    pane.clear();
    StartReadingsSpool(RunSpooledBlock);
    EXPECT_TRUE(WaitUntil([&] { return told(replayed) == 1; }, std::chrono::seconds(10)))
        << ::testing::PrintToString(pane);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(StopReadingsSpool(std::chrono::seconds(5)), 1u);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "Не записан файл " + position.string() + ": при запуске блоки файла " + spool_.string() +
                           " будут записаны в базу данных снова\n");
    std::filesystem::remove(position);
}

// The emptied spool can be neither renamed aside (a file mounted in its place is busy) nor cut (the
// mount is read-only): the pane names the error of the cut, the last thing tried, and the position
// marks the file written.
TEST_P(ReadingsDb, ASpoolThatCannotBeCutNamesTheErrorOfTheCut) {
    if (GetParam() == Backend::PostgreSQL) GTEST_SKIP() << "a matter of the spool's files";
    HoldSpoolClock();
    AddMeter("q2");
    WriteSpoolFile(spool_, {EnergyBlock("q2", station_, 2024, 5, 3, 3)});
    const auto size = std::filesystem::file_size(spool_);
    if (mount(spool_.c_str(), spool_.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mounts here";
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{spool_};
    ASSERT_EQ(mount(nullptr, spool_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const std::string named = "Не удалось удалить файл " + spool_.string() + ": " + std::strerror(EROFS) + ";";
    std::vector<std::string> pane;
    StartReadingsSpool(RunSpooledBlock);
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (auto& line : TakeScreenLog()) pane.push_back(line);
            return std::any_of(pane.begin(), pane.end(), [&](const std::string& l) { return l.rfind(named, 0) == 0; });
        },
        std::chrono::seconds(10)))
        << ::testing::PrintToString(pane);
    EXPECT_DOUBLE_EQ(Num(EnergyRow("q2", "2024.5.3"), 1), 3.0);
    EXPECT_EQ(StopReadingsSpool(std::chrono::seconds(5)), 0u);
    const auto position = std::filesystem::path(spool_).replace_extension(".pos");
    EXPECT_EQ(std::stoull(ReadFileBytes(position)), size);
    std::filesystem::remove(position);
}

// Storage faults that are not the block's own data are kept, with the reason named once, and written
// once the database is set right: a table gone, a file that cannot be written.
TEST_P(ReadingsDb, StorageFaultsAreKeptAndWrittenOnceSetRight) {
    if (GetParam() == Backend::PostgreSQL) GTEST_SKIP() << "the shared cluster keeps its tables";
    HoldSpoolClock();
    AddMeter("54");
    db_.Execute("ALTER TABLE Energy RENAME TO EnergyAway");
    WriteEnergyToDb({1, 1, 1, 1, 1, 1, 1, 1}, 1, 6, 24, 5, 0, "54");
    WriteEnergyToDb({2, 2, 2, 2, 2, 2, 2, 2}, 2, 6, 24, 5, 0, "54");
    EXPECT_EQ(SpooledBlockCount(), 2u);
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 2u) << ::testing::PrintToString(pane);
    EXPECT_EQ(pane[0].rfind("База данных недоступна: ", 0), 0u) << pane[0];
    EXPECT_NE(pane[0].find("no such table"), std::string::npos) << pane[0];
    db_.Execute("ALTER TABLE EnergyAway RENAME TO Energy");
    AdvanceSpoolClock();
    EXPECT_TRUE(WaitUntil([] { return SpooledBlockCount() == 0; }, std::chrono::seconds(15)));
    EXPECT_DOUBLE_EQ(Num(EnergyRow("54", "2024.6.1"), 1), 1.0);
    EXPECT_DOUBLE_EQ(Num(EnergyRow("54", "2024.6.2"), 1), 2.0);
}

// Which failures are the block's own data: only these are not kept.
TEST(ReadingsSpool, OnlyTheBlocksOwnDataIsRefused) {
    struct Case {
        const char* text;
        const char* state;
        int native;
        bool refused;
    };
    const Case cases[] = {
        {"ERROR: duplicate key", "23505", 7, true},
        {"ERROR: value too long", "22001", 7, true},
        {"[SQLite]UNIQUE constraint failed: t.a (19)", "HY000", 19, true},
        {"[SQLite]datatype mismatch (20)", "HY000", 20, true},
        {"[SQLite]attempt to write a readonly database (8)", "HY000", 8, false},
        {"[SQLite]no such table: CounterType (1)", "HY000", 1, false},
        {"[SQLite]database or disk is full (13)", "HY000", 13, false},
        {"[SQLite]database is locked (5)", "HY000", 5, false},
        {"ERROR: could not extend file: No space left on device", "53100", 7, false},
        {"ERROR: cannot execute INSERT in a read-only transaction", "25006", 7, false},
        {"ERROR: relation \"energy\" does not exist", "42P01", 7, false},
        {"ERROR: canceling statement due to lock timeout", "55P03", 7, false},
        {"ERROR: deadlock detected", "40P01", 7, false},
        {"could not connect to server", "08001", 101, false},
        {"ERROR: something of another driver (19)", "HY000", 19, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RefusedForItsData(OdbcError(c.text, c.state, false, c.native)), c.refused) << c.text;
}

// A spool file left by a power cut: a line whose kind letter changed, a line cut short at the end,
// and blocks already written before the restart. The readable rest waits, the others are in the
// .bad file with their line numbers, the pane says so once, and the file takes new blocks whole.
TEST(ReadingsSpool, DamagedAndTornLinesAreMovedAside) {
    ResetReadingsSpool();
    ResetScreenLog();
    const std::filesystem::path spool =
        std::filesystem::temp_directory_path() / ("velmora-spool-damaged-" + std::to_string(getpid()) + ".txt");
    SetSpoolPath(spool);
    std::filesystem::remove(SpoolBadPath());
    auto energy = [](int day) {
        SpooledBlock b;
        b.kind = SpooledBlock::Kind::Energy;
        b.texts = {"45", "ПС"};
        b.numbers = {2024, 3, day};
        b.values = {1, 2, 3, 4, 5, 6, 7, 8};
        return EncodeSpooledBlock(b);
    };
    std::string swapped = energy(3);
    swapped[0] = 'P';
    const std::string written = energy(1) + "\n";
    {
        // Blank lines are no damage: skipped without a word.
        std::ofstream out(spool, std::ios::binary);
        out << written << "\n" << energy(2) << "\n \r\n" << swapped << "\n" << energy(4) << "\n" << energy(5).substr(0, 20);
    }
    {
        std::ofstream position(std::filesystem::path(spool).replace_extension(".pos"), std::ios::binary);
        position << written.size() << "\n";
    }
    EXPECT_EQ(SpooledBlockCount(), 2u);
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 1u) << ::testing::PrintToString(pane);
    EXPECT_NE(pane[0].find("строк, которые не удалось прочитать: 2"), std::string::npos) << pane[0];
    std::ifstream badFile(SpoolBadPath(), std::ios::binary);
    std::string line3, line5, more;
    std::getline(badFile, line3);
    std::getline(badFile, line5);
    EXPECT_EQ(line3.rfind("5\t", 0), 0u) << line3;
    EXPECT_NE(line3.find(swapped), std::string::npos);
    EXPECT_EQ(line5.rfind("7\t", 0), 0u) << line5;
    EXPECT_NE(line5.find(energy(5).substr(0, 20)), std::string::npos);
    EXPECT_FALSE(std::getline(badFile, more));
    EXPECT_EQ(ReadFileBytes(spool), energy(2) + "\n" + energy(4) + "\n");
    // Read again as after another restart: nothing more to move aside.
    SetSpoolPath(spool);
    EXPECT_EQ(SpooledBlockCount(), 2u);
    EXPECT_TRUE(TakeScreenLog().empty());
    ResetReadingsSpool();
    std::filesystem::remove(spool);
    std::filesystem::remove(SpoolBadPath());
}

// The positions a spool file may find beside it: a bare number that ends a line (an older velmora's) is
// applied; one inside a line or past the end, one naming other bytes, and one of neither form are not
// the file's: all of it waits, and the pane says so once.
TEST(ReadingsSpool, APositionThatIsNotTheFilesIsNotApplied) {
    struct Case {
        const char* name;
        std::string position;
        std::size_t waiting;
        bool told;
    };
    const std::string first = EncodeSpooledBlock(EnergyBlock("45", "ПС", 2024, 3, 1, 1)) + "\n";
    const std::string length = std::to_string(first.size());
    const Case cases[] = {
        {"none", "", 3, false},
        {"bare, at a line's end", length + "\n", 2, false},
        {"bare, inside a line", std::to_string(first.size() - 1) + "\n", 3, true},
        {"bare, past the end", "99999\n", 3, true},
        {"of other bytes", std::string(20 - length.size(), '0') + length + " 0123456789abcdef\n", 3, true},
        {"of neither form", length + "x\n", 3, true},
    };
    const std::filesystem::path spool =
        std::filesystem::temp_directory_path() / ("velmora-spool-positions-" + std::to_string(getpid()) + ".txt");
    const auto position = std::filesystem::path(spool).replace_extension(".pos");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetReadingsSpool();
        ResetScreenLog();
        WriteSpoolFile(spool, {EnergyBlock("45", "ПС", 2024, 3, 1, 1), EnergyBlock("45", "ПС", 2024, 3, 2, 2),
                               EnergyBlock("45", "ПС", 2024, 3, 3, 3)});
        std::filesystem::remove(position);
        if (!c.position.empty()) std::ofstream(position, std::ios::binary) << c.position;
        SetSpoolPath(spool);
        EXPECT_EQ(SpooledBlockCount(), c.waiting);
        const auto pane = TakeScreenLog();
        const std::string told = "Файл " + position.string() + " не относится к файлу " + spool.string() +
                                 ": его блоки записываются в базу данных с начала \r\n";
        EXPECT_EQ(std::count(pane.begin(), pane.end(), told), c.told ? 1 : 0) << ::testing::PrintToString(pane);
        // Read again as after another restart: the file's own position now, nothing more to say.
        SetSpoolPath(spool);
        EXPECT_EQ(SpooledBlockCount(), c.waiting);
        EXPECT_TRUE(TakeScreenLog().empty());
    }
    ResetReadingsSpool();
    std::filesystem::remove(spool);
    std::filesystem::remove(position);
}

// Blocks no file can take (the spool's folder is missing) wait in memory, and the pane says so rather
// than that they are saved; the next block that can be appended writes them out first, in order. What
// still cannot be written at shut-down is counted and named.
TEST(ReadingsSpool, BlocksNoFileTakesWaitInMemoryAndGoFirst) {
    ResetReadingsSpool();
    ResetScreenLog();
    ResetTerminalTable();
    ParseTerminalTable("h h terminal 5 # ПС # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velmora-spool-memory-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    SetSpoolPath(folder / "readings_spool.txt");
    const auto now = std::chrono::steady_clock::now();
    SetSpoolClock([now] { return now; });
    g_odbcConnectString = "Driver=SQLite3;Database=/nonexistent-folder/x.db;NoCreat=1;";
    WriteEnergyToDb({1, 1, 1, 1, 1, 1, 1, 1}, 1, 6, 24, 5, 0, "53");
    WriteEnergyToDb({2, 2, 2, 2, 2, 2, 2, 2}, 2, 6, 24, 5, 0, "53");
    EXPECT_EQ(BlocksOnlyInMemory(), 2u);
    auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 3u) << ::testing::PrintToString(pane);
    EXPECT_EQ(pane[1].rfind("Не удалось записать файл " + (folder / "readings_spool.txt").string(), 0), 0u) << pane[1];
    EXPECT_EQ(pane[2], "Данные в памяти, не записаны в файл: 1 блок \r\n");

    std::filesystem::create_directory(folder);
    WriteEnergyToDb({3, 3, 3, 3, 3, 3, 3, 3}, 3, 6, 24, 5, 0, "53");
    EXPECT_EQ(BlocksOnlyInMemory(), 0u);
    pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 1u) << ::testing::PrintToString(pane);
    EXPECT_NE(pane[0].find("Данные сохранены до восстановления связи с базой данных, в очереди блоков: 3"),
              std::string::npos) << pane[0];
    std::vector<int> days;
    std::ifstream in(folder / "readings_spool.txt", std::ios::binary);
    for (std::string line; std::getline(in, line);) days.push_back(DecodeSpooledBlock(line).value().numbers.at(2));
    EXPECT_EQ(days, (std::vector<int>{1, 2, 3}));

    std::filesystem::remove_all(folder);
    WriteEnergyToDb({4, 4, 4, 4, 4, 4, 4, 4}, 4, 6, 24, 5, 0, "53");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(StopReadingsSpool(std::chrono::seconds(5)), 1u);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("ни в базу данных, ни в файл: 1\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Блок данных потерян: терминал 5, счетчик 53, день 2024.6.4\n"), std::string::npos)
        << console;
    ResetReadingsSpool();
    ResetServerSettings();
    ResetTerminalTable();
}

TEST(ReadingsSpool, BlocksSurviveTheFileWithEveryBit) {
    SpooledBlock b;
    b.kind = SpooledBlock::Kind::Meter;
    b.texts = {"0108 071234", "", " ПС Северная\t#1", std::string("\x01\xC2\x98", 3), "a", "b", "c", "d"};
    b.values = {std::bit_cast<float>(0xFFFFFFFFu), -0.0f};
    SpooledBlock c;
    c.kind = SpooledBlock::Kind::ChannelProfile;
    c.texts = {"45", "ПС"};
    c.numbers = {2024, 3, 9, -1};
    for (int i = 0; i < 96; ++i) c.values.push_back(i % 3 ? 1.5f * static_cast<float>(i) : std::numeric_limits<float>::infinity());
    for (const SpooledBlock& block : {b, c}) {
        const std::string line = EncodeSpooledBlock(block);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto back = DecodeSpooledBlock(line);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, block.kind);
        EXPECT_EQ(back->texts, block.texts);
        EXPECT_EQ(back->numbers, block.numbers);
        ASSERT_EQ(back->values.size(), block.values.size());
        for (std::size_t i = 0; i < block.values.size(); ++i)
            EXPECT_EQ(std::bit_cast<uint32_t>(back->values[i]), std::bit_cast<uint32_t>(block.values[i])) << i;
    }
    // Damage a writer would index past: every kind letter on a block of another shape.
    std::string energy = "E 2 3435 5053 3 2024 3 9 8 00000000 00000000 00000000 00000000 00000000 00000000 "
                         "00000000 00000000";
    ASSERT_TRUE(DecodeSpooledBlock(energy));
    for (const char kind : {'M', 'B', 'P', 'C', 'R'}) {
        energy[0] = kind;
        std::string why;
        EXPECT_FALSE(DecodeSpooledBlock(energy, &why)) << kind;
        EXPECT_FALSE(why.empty());
    }
    for (const char* bad : {"", "X 0 0 0", "E 1 zz 0 0", "E 0 0 1 0000000", "E 0 0 0 extra", "EE 0 0 0"}) {
        std::string why;
        EXPECT_FALSE(DecodeSpooledBlock(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// A PostgreSQL of the test's own that goes away while the server writes and then comes back: what
// arrived meanwhile is kept, survives a restart of the server, and is written, in order, with the
// next block behind it once the database answers.
TEST(ReadingsDbOutage, BlocksKeptWhileDownAreWrittenAfterwards) {
    const std::string dir = "/tmp/velmora-pg-outage-" + std::to_string(getpid());
    const std::string script = VELMORA_PG_CLUSTER_SCRIPT;
    ASSERT_EQ(std::system((script + " start " + dir + " >/dev/null 2>&1").c_str()), 0);
    ResetTerminalTable();
    ResetScreenLog();
    ResetReadingsSpool();
    const std::filesystem::path spool = dir + "-spool.txt";
    SetSpoolPath(spool);
    auto now = std::chrono::steady_clock::now();
    SetSpoolClock([&] { return now; });
    ParseTerminalTable("h h terminal 5 # ПС # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    g_odbcConnectString = PgConnectionTextFrom(dir + "/odbc.txt");
    ASSERT_TRUE(RunDbBlock([](OdbcConnection& db) {
        RegisterStation(db, g_stationNames[0]);
        RegisterMeterType(db, "T");
        RegisterMeterBasic(db, "12", g_stationNames[0], "T", "p", "s");
    }));

    ASSERT_EQ(std::system((script + " pause " + dir).c_str()), 0);
    // A day that is neither today nor yesterday, a channel report, a meter heard of for the first
    // time, and a second reading of the first day: all kept, in order.
    WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8}, 9, 3, 24, 5, 12, "");
    WriteChannelProfileToDb(ChannelDayProfile{}, 2, 77.5f, 10, 3, 24, 5, 12, "");
    RegisterMeterInBlock(MeterRegistration("0108071234", g_stationNames[0], "T", "p", "5 A", "57,7 В", 0.5f, 0.2f,
                                           "1.1.12", "s"));
    WriteEnergyToDb({9, 2, 3, 4, 5, 6, 7, 8}, 9, 3, 24, 5, 12, "");
    EXPECT_EQ(SpooledBlockCount(), 5u);
    EXPECT_EQ(TakeScreenLog().size(), 2u);  // the driver's error, then the outage once

    // velmora restarts: only the file is left.
    ResetReadingsSpool();
    SetSpoolPath(spool);
    EXPECT_EQ(SpooledBlockCount(), 5u);

    ASSERT_EQ(std::system((script + " resume " + dir).c_str()), 0);
    WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8}, 11, 3, 24, 5, 12, "");
    EXPECT_TRUE(WaitUntil([] { return SpooledBlockCount() == 0; }, std::chrono::seconds(15)));
    // After the restart the database's state is not known: blocks behind the drain are no outage.
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 1u) << ::testing::PrintToString(pane);
    EXPECT_NE(pane[0].find("записано блоков из очереди: 6"), std::string::npos) << pane[0];
    EXPECT_FALSE(std::filesystem::exists(spool));
    OdbcConnection db;
    db.Open(g_odbcConnectString);
    EXPECT_EQ(db.QueryScalarInt("SELECT COUNT(*) FROM Energy"), 3);
    EXPECT_EQ(db.QueryScalarText("SELECT e.ValueAp FROM Energy e JOIN Measurement m ON m.ID = e.MeasurementID "
                                 "WHERE m.Date = '2024.3.9'"),
              "9");
    EXPECT_EQ(db.QueryScalarText("SELECT e.ValueRp FROM Energy e JOIN Measurement m ON m.ID = e.MeasurementID "
                                 "WHERE m.Date = '2024.3.10'"),
              "77.5");
    EXPECT_EQ(db.QueryScalarInt("SELECT COUNT(*) FROM Profile"), 48);
    EXPECT_EQ(db.QueryScalarText("SELECT RatedVoltage FROM Counter WHERE NetAddress = '0108071234'"), "57,7 В");
    db.Close();
    ResetServerSettings();
    ResetReadingsSpool();
    std::system((script + " stop " + dir).c_str());
}

// A site may give Measurement.Date and Profile.Date a date type: the database compares the day and
// half-hour texts itself, so a repeated day still leaves one measurement and 48 half hours.
class DateColumns : public ::testing::TestWithParam<bool> {};

TEST_P(DateColumns, RepeatedDayKeepsOneRowPerHalfHour) {
    const std::string text = PgConnectionText();
    if (text.empty()) GTEST_SKIP() << "no PostgreSQL connection text";
    const bool dateTyped = GetParam();
    const std::string tag = std::to_string(getpid());
    const std::string schema = "dated_" + tag;
    std::string connection = text;
    ResetTerminalTable();
    ResetScreenLog();
    ResetReadingsSpool();
    SetSpoolPath("/tmp/velmora-spool-dated-" + tag);
    if (dateTyped) {
        OdbcConnection admin;
        admin.Open(text);
        admin.Execute("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
        admin.Execute("CREATE SCHEMA " + schema);
        connection += "ConnSettings=SET search_path TO " + schema + ";";
        std::string ddl = ReadFileBytes(std::string(VELMORA_DB_DIR) + "/schema-postgresql.sql");
        const auto retype = [&](const std::string& from, const std::string& to) {
            const auto at = ddl.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            ddl.replace(at, from.size(), to);
        };
        retype("Date       VARCHAR(32)", "Date       DATE");
        retype("Date          VARCHAR(32)", "Date          TIMESTAMP");
        const std::string file = "/tmp/velmora-dated-" + tag + ".sql";
        { std::ofstream(file) << ddl; }
        OdbcConnection db;
        db.Open(connection);
        ApplySchemaFile(db, file);
        EXPECT_EQ(db.QueryScalarText("SELECT data_type FROM information_schema.columns WHERE table_schema = ? AND "
                                     "table_name = 'profile' AND column_name = 'date'",
                                     {schema}),
                  "timestamp without time zone");
        EXPECT_EQ(db.QueryScalarText("SELECT current_schema()"), schema);
        std::filesystem::remove(file);
    }
    ParseTerminalTable("h h terminal 5 # ПС " + tag + (dateTyped ? " d" : " t") +
                       " # 0 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2");
    g_odbcConnectString = connection;
    ASSERT_TRUE(RunDbBlock([](OdbcConnection& db) {
        RegisterStation(db, g_stationNames[0]);
        RegisterMeterType(db, "T");
        RegisterMeterBasic(db, "0108071234", g_stationNames[0], "T", "p", "s");
    }));
    DayProfile p = ProfileWithStatus(1.0f);
    WriteProfileToDb(p, 9, 3, 24, 5, 0, "0108071234");
    p.records[0][0] = 99.0f;
    p.records[1][4] = 0.0f;
    WriteProfileToDb(p, 9, 3, 24, 5, 0, "0108071234");
    WriteEnergyToDb({1, 2, 3, 4, 5, 6, 7, 8}, 9, 3, 24, 5, 0, "0108071234");
    WriteEnergyToDb({9, 2, 3, 4, 5, 6, 7, 8}, 9, 3, 24, 5, 0, "0108071234");
    WriteChannelProfileToDb(ChannelProfile(10, 255), 3, 1.0f, 9, 3, 24, 5, 0, "0108071234");
    EXPECT_TRUE(TakeScreenLog().empty());
    OdbcConnection db;
    db.Open(connection);
    const std::string ofMeter =
        " FROM Measurement m JOIN Counter c ON c.ID = m.CounterID JOIN ElecStation s ON s.ID = c.ElecStationID "
        "WHERE c.NetAddress = '0108071234' AND s.Name = ? AND m.Date = ?";
    EXPECT_EQ(db.QueryScalarInt("SELECT COUNT(*)" + ofMeter, {g_stationNames[0], "2024.3.9"}), 2);
    EXPECT_EQ(db.QueryScalarInt("SELECT COUNT(*) FROM Profile WHERE MeasurementID IN (SELECT m.ID" + ofMeter + ")",
                                {g_stationNames[0], "2024.3.9"}),
              48);
    EXPECT_EQ(db.QueryScalarInt("SELECT COUNT(*) FROM Energy WHERE MeasurementID IN (SELECT m.ID" + ofMeter + ")",
                                {g_stationNames[0], "2024.3.9"}),
              1);
    const auto first = db.QueryRows("SELECT p.ValueAp, p.ValueRm, p.Note FROM Profile p WHERE p.Date = ? AND "
                                    "p.MeasurementID IN (SELECT m.ID" + ofMeter + ")",
                                    {"2024.3.9 0:0:00.000", g_stationNames[0], "2024.3.9"});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0][0], "99");
    EXPECT_EQ(first[0][1], "10");
    EXPECT_EQ(first[0][2], kDoubtfulValueNote);
    ASSERT_TRUE(RunDbBlock([](OdbcConnection& c) {
        EXPECT_TRUE(FindMeasurement(c, kProfileMeasurement, "2024.3.9", "0108071234", g_stationNames[0]));
    }));
    db.Close();
    if (dateTyped) {
        OdbcConnection admin;
        admin.Open(text);
        admin.Execute("DROP SCHEMA " + schema + " CASCADE");
    }
    ResetServerSettings();
    ResetReadingsSpool();
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, DateColumns, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "DateTyped" : "Text"); });
