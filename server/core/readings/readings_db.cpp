#include "server/core/readings/readings_db.h"

#include <cstdio>
#include <set>

#include "platform/odbc/odbc.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"

namespace {

// The meter's rows: its key within the substation.
constexpr const char* kCounterOfKey =
    "SELECT ID FROM Counter WHERE NetAddress = ? AND ElecStationID IN (SELECT ID FROM ElecStation WHERE Name = ?)";

// The meter's measurements of one type and day; binds type, day, key, station.
std::string MeasurementWhere() { return std::string("Type = ? AND Date = ? AND CounterID IN (") + kCounterOfKey + ")"; }
std::string MeasurementIds() { return "SELECT ID FROM Measurement WHERE " + MeasurementWhere(); }

struct Day {
    std::string key, station, text;
    int year, month, day;
};

Day DayOf(int day, int month, int year2, int terminalNumber, int meterNumber, std::string_view identifier) {
    const int year = year2 + 2000;
    return {MeterKey(meterNumber, identifier), StationOfTerminal(terminalNumber), DayText(year, month, day), year,
            month, day};
}

OdbcParams MeasurementParams(std::string_view type, const Day& d) {
    return {std::string(type), d.text, d.key, d.station};
}

OdbcParams Concat(OdbcParams a, const OdbcParams& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void EnsureMeasurement(OdbcConnection& db, std::string_view type, const Day& d) {
    if (FindMeasurement(db, type, d.text, d.key, d.station)) return;
    db.Execute(std::string("INSERT INTO Measurement (Type, Date, OriginalID, CounterID) SELECT ?, ?, 0, ID FROM (") +
                   kCounterOfKey + ") AS meter",
               MeasurementParams(type, d));
}

// The half hours of the day that already have Profile rows: one query instead of 48.
std::set<std::string> StoredHalfHours(OdbcConnection& db, const Day& d) {
    std::set<std::string> stored;
    for (const OdbcRow& row : db.QueryRows("SELECT Date FROM Profile WHERE MeasurementID IN (" + MeasurementIds() + ")",
                                           MeasurementParams(kProfileMeasurement, d)))
        if (!row.empty() && row[0]) stored.insert(*row[0]);
    return stored;
}

void InsertProfileRow(OdbcConnection& db, std::string_view note, const std::string& halfHour,
                      const std::array<double, 4>& v, const Day& d) {
    db.Execute("INSERT INTO Profile (Note, Date, ValueAp, ValueAm, ValueRp, ValueRm, MeasurementID) "
               "SELECT ?, ?, ?, ?, ?, ?, ID FROM Measurement WHERE " +
                   MeasurementWhere(),
               Concat({std::string(note), halfHour, v[0], v[1], v[2], v[3]}, MeasurementParams(kProfileMeasurement, d)));
}

bool EnergyRowExists(OdbcConnection& db, const Day& d) {
    return db.HasRows("SELECT ID, MeasurementID FROM Energy WHERE MeasurementID IN (" + MeasurementIds() + ")",
                      MeasurementParams(kEnergyMeasurement, d));
}

void InsertEnergyRow(OdbcConnection& db, const std::array<double, 8>& v, const Day& d) {
    db.Execute("INSERT INTO Energy (Note, ValueAp, ValueAm, ValueRp, ValueRm, ValueR1, ValueR2, ValueR3, ValueR4, "
               "MeasurementID) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ID FROM Measurement WHERE " +
                   MeasurementWhere(),
               Concat({"", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}, MeasurementParams(kEnergyMeasurement, d)));
}

// Column names come from these fixed tables only, never from input.
constexpr const char* kEnergyColumns[8] = {"ValueAp", "ValueAm", "ValueRp", "ValueRm",
                                           "ValueR1", "ValueR2", "ValueR3", "ValueR4"};

}  // namespace

std::string DayText(int year, int month, int day) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d.%d", year, month, day);
    return buf;
}

std::string HalfHourText(int year, int month, int day, int hour, int minute) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d.%d %d:%d:00.000", year, month, day, hour, minute);
    return buf;
}

std::string MeterKey(int meterNumber, std::string_view identifier) {
    return meterNumber != 0 ? std::to_string(meterNumber) : std::string(identifier);
}

std::string StationOfTerminal(int terminalNumber) {
    // Compared as the 16-bit numbers the frames carry, as the link ties them.
    for (int t = 0; t < g_terminalCount; ++t)
        if (static_cast<uint16_t>(g_terminalNumbers[t]) == static_cast<uint16_t>(terminalNumber))
            return g_stationNames[t];
    return g_stationNames[0];
}

bool RunDbBlock(const std::function<void(OdbcConnection&)>& work) {
    OdbcConnection db;
    try {
        db.Open(g_odbcConnectString);
        db.BeginTransaction();
        work(db);
        db.Commit();
        return true;
    } catch (const OdbcError& e) {
        db.Close();  // rolls the block back
        StoreScreenMessage(std::string(e.what()) + " \r\n");
        return false;
    }
}

void RegisterStation(OdbcConnection& db, std::string_view name) {
    if (db.HasRows("SELECT ID, Name FROM ElecStation WHERE Name = ?", {name})) return;
    db.Execute("INSERT INTO ElecStation (Name) VALUES (?)", {name});
}

void RegisterMeterType(OdbcConnection& db, std::string_view typeText) {
    if (db.HasRows("SELECT ID, Name FROM CounterType WHERE Name = ?", {typeText})) return;
    db.Execute("INSERT INTO CounterType (Name) VALUES (?)", {typeText});
}

void RegisterMeter(OdbcConnection& db, std::string_view key, std::string_view station, std::string_view typeText,
                   std::string_view pointOfAccounting, std::string_view ratedCurrent, std::string_view ratedVoltage,
                   float classR, float classA, std::string_view madeDate, std::string_view serialNumber) {
    if (!db.HasRows(std::string("SELECT ID, NetAddress, ElecStationID FROM Counter WHERE NetAddress = ? AND "
                                "ElecStationID IN (SELECT ID FROM ElecStation WHERE Name = ?)"),
                    {key, station})) {
        db.Execute("INSERT INTO Counter (NetAddress, PointAccounting, RatedCurrent, RatedVoltage, AccuracyClassR, "
                   "AccuracyClassA, MadeDate, SerialNumber, OriginalID, TypeID, ElecStationID) "
                   "SELECT ?, ?, ?, ?, ?, ?, ?, ?, 0, CounterType.ID, ElecStation.ID FROM CounterType, ElecStation "
                   "WHERE CounterType.Name = ? AND ElecStation.Name = ?",
                   {key, pointOfAccounting, ratedCurrent, ratedVoltage, classR, classA, madeDate, serialNumber, typeText,
                    station});
        return;
    }
    db.Execute("UPDATE Counter SET RatedCurrent = ?, RatedVoltage = ?, AccuracyClassR = ?, AccuracyClassA = ?, "
               "MadeDate = ?, SerialNumber = ?, OriginalID = 0 WHERE NetAddress = ? AND ElecStationID IN "
               "(SELECT ID FROM ElecStation WHERE Name = ?) AND TypeID IN (SELECT ID FROM CounterType WHERE Name = ?)",
               {ratedCurrent, ratedVoltage, classR, classA, madeDate, serialNumber, key, station, typeText});
}

void RegisterMeterBasic(OdbcConnection& db, std::string_view key, std::string_view station, std::string_view typeText,
                        std::string_view pointOfAccounting, std::string_view serialNumber) {
    if (db.HasRows("SELECT ID, PointAccounting, NetAddress, ElecStationID FROM Counter WHERE NetAddress = ? AND "
                   "ElecStationID IN (SELECT ID FROM ElecStation WHERE Name = ?)",
                   {key, station}))
        return;
    db.Execute("INSERT INTO Counter (NetAddress, PointAccounting, SerialNumber, OriginalID, TypeID, ElecStationID) "
               "SELECT ?, ?, ?, 0, CounterType.ID, ElecStation.ID FROM CounterType, ElecStation "
               "WHERE CounterType.Name = ? AND ElecStation.Name = ?",
               {key, pointOfAccounting, serialNumber, typeText, station});
}

bool FindMeasurement(OdbcConnection& db, std::string_view type, std::string_view dayText, std::string_view key,
                     std::string_view station) {
    return db.HasRows(std::string("SELECT ID, CounterID, Type, Date FROM Measurement WHERE Type = ? AND Date = ? AND "
                                  "CounterID IN (") +
                          kCounterOfKey + ")",
                      {type, dayText, key, station});
}

void WriteProfileToDb(const DayProfile& profile, int day, int month, int year2, int terminalNumber, int meterNumber,
                      std::string_view identifier) {
    const Day d = DayOf(day, month, year2, terminalNumber, meterNumber, identifier);
    RunDbBlock([&](OdbcConnection& db) {
        EnsureMeasurement(db, kProfileMeasurement, d);
        const std::set<std::string> stored = StoredHalfHours(db, d);
        for (int i = 0; i < 48; ++i) {
            const auto& r = profile.records[i];
            const bool valid = r[4] == 1.0f;
            const std::array<double, 4> v = valid ? std::array<double, 4>{r[0], r[1], r[2], r[3]}
                                                  : std::array<double, 4>{0, 0, 0, 0};
            const std::string_view note = valid ? std::string_view() : kMissingProfileNote;
            const std::string halfHour = HalfHourText(d.year, d.month, d.day, i / 2, i % 2 * 30);
            if (!stored.count(halfHour)) {
                InsertProfileRow(db, note, halfHour, v, d);
                continue;
            }
            db.Execute("UPDATE Profile SET Note = ?, ValueAp = ?, ValueAm = ?, ValueRp = ?, ValueRm = ? WHERE Date = ? "
                       "AND MeasurementID IN (" +
                           MeasurementIds() + ")",
                       Concat({note, v[0], v[1], v[2], v[3], halfHour}, MeasurementParams(kProfileMeasurement, d)));
        }
    });
}

void WriteEnergyToDb(const EnergyRegisters& registers, int day, int month, int year2, int terminalNumber,
                     int meterNumber, std::string_view identifier) {
    const Day d = DayOf(day, month, year2, terminalNumber, meterNumber, identifier);
    std::array<double, 8> v{};
    for (int c = 0; c < 8; ++c) v[c] = registers[c];
    RunDbBlock([&](OdbcConnection& db) {
        EnsureMeasurement(db, kEnergyMeasurement, d);
        if (!EnergyRowExists(db, d)) {
            InsertEnergyRow(db, v, d);
            return;
        }
        db.Execute("UPDATE Energy SET Note = ?, ValueAp = ?, ValueAm = ?, ValueRp = ?, ValueRm = ?, ValueR1 = ?, "
                   "ValueR2 = ?, ValueR3 = ?, ValueR4 = ? WHERE MeasurementID IN (" +
                       MeasurementIds() + ")",
                   Concat({"", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]},
                          MeasurementParams(kEnergyMeasurement, d)));
    });
}

void WriteChannelProfileToDb(const ChannelDayProfile& profile, int channel, float registerValue, int day, int month,
                             int year2, int terminalNumber, int meterNumber, std::string_view identifier) {
    const Day d = DayOf(day, month, year2, terminalNumber, meterNumber, identifier);
    const bool profileChannel = channel >= 0 && channel <= 3;
    const bool energyChannel = channel >= 0 && channel <= 7;
    RunDbBlock([&](OdbcConnection& db) {
        EnsureMeasurement(db, kProfileMeasurement, d);
        const std::set<std::string> stored = StoredHalfHours(db, d);
        for (int i = 0; i < 48; ++i) {
            const auto& r = profile.records[i];
            std::array<double, 4> v{};
            if (profileChannel) v[channel] = r[0];
            // A status that truncates to 255 marks a doubtful value.
            const std::string_view note = r[1] >= 255.0f && r[1] < 256.0f ? kDoubtfulValueNote : std::string_view();
            const std::string halfHour = HalfHourText(d.year, d.month, d.day, i / 2, i % 2 * 30);
            if (!stored.count(halfHour)) {
                InsertProfileRow(db, note, halfHour, v, d);
                continue;
            }
            if (!profileChannel) continue;
            db.Execute(std::string("UPDATE Profile SET Note = ?, ") + kEnergyColumns[channel] +
                           " = ? WHERE Date = ? AND MeasurementID IN (" + MeasurementIds() + ")",
                       Concat({note, v[channel], halfHour}, MeasurementParams(kProfileMeasurement, d)));
        }
    });
    RunDbBlock([&](OdbcConnection& db) {
        EnsureMeasurement(db, kEnergyMeasurement, d);
        if (!EnergyRowExists(db, d)) {
            std::array<double, 8> v{};
            if (energyChannel) v[channel] = registerValue;
            InsertEnergyRow(db, v, d);
            return;
        }
        if (!energyChannel) return;
        db.Execute(std::string("UPDATE Energy SET Note = ?, ") + kEnergyColumns[channel] +
                       " = ? WHERE MeasurementID IN (" + MeasurementIds() + ")",
                   Concat({"", static_cast<double>(registerValue)}, MeasurementParams(kEnergyMeasurement, d)));
    });
}
