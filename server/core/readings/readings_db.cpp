#include "server/core/readings/readings_db.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/odbc/odbc.h"
#include "server/core/config/terminal_table.h"
#include "server/core/readings/block_layout.h"

namespace {

// A Counter row of the meter: its key within the substation; binds key, station.
constexpr const char* kKeyInStation = "NetAddress = ? AND ElecStationID IN (SELECT ID FROM ElecStation WHERE Name = ?)";
std::string CounterOfKey() { return std::string("SELECT ID FROM Counter WHERE ") + kKeyInStation; }

// The meter's measurements of one type and day; binds type, day, key, station.
std::string MeasurementWhere() { return "Type = ? AND Date = ? AND CounterID IN (" + CounterOfKey() + ")"; }
std::string MeasurementIds() { return "SELECT ID FROM Measurement WHERE " + MeasurementWhere(); }

// New rows hang on one row only of what they refer to. Nothing in the database keeps names unique:
// two writers that add the same type, meter or day at once leave twins, and a row added under each
// twin would double the day.
std::string FirstOf(const std::string& ids) { return "(SELECT MIN(ID) FROM (" + ids + ") AS twins)"; }
// The meter's new Counter row: binds type, station after its own values.
constexpr const char* kCounterOwners =
    " FROM CounterType, ElecStation WHERE CounterType.ID = (SELECT MIN(ID) FROM CounterType WHERE Name = ?) "
    "AND ElecStation.ID = (SELECT MIN(ID) FROM ElecStation WHERE Name = ?)";

struct Day {
    std::string key, station, text;
    int year, month, day;
};

Day DayOf(int day, int month, int year2, int terminalNumber, int meterNumber, std::string_view identifier) {
    const int year = year2 + 2000;
    return {MeterKey(meterNumber, identifier), StationOfTerminal(terminalNumber), DayText(year, month, day), year,
            month, day};
}

// The meter and day of a spooled block: texts key, station; numbers year, month, day.
Day DayOf(const SpooledBlock& b) {
    return {b.texts.at(0), b.texts.at(1), DayText(b.numbers.at(0), b.numbers.at(1), b.numbers.at(2)),
            b.numbers.at(0), b.numbers.at(1), b.numbers.at(2)};
}

SpooledBlock BlockOf(SpooledBlock::Kind kind, const Day& d) {
    SpooledBlock b;
    b.kind = kind;
    b.texts = {d.key, d.station};
    b.numbers = {d.year, d.month, d.day};
    return b;
}

OdbcParams MeasurementParams(std::string_view type, const Day& d) {
    return {std::string(type), d.text, d.key, d.station};
}

OdbcParams Concat(OdbcParams a, const OdbcParams& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A statement that had to add or change a row touched none: what the row hangs on is not in the
// database. The block fails rather than count as written, and is set aside: it would fail the same
// way every time.
[[noreturn]] void NothingWritten(const std::string& what) { throw BlockContentError("Показания не записаны: " + what); }

std::string OfMeter(std::string_view key, std::string_view station) {
    return " (счетчик " + std::string(key) + ", подстанция " + std::string(station) + ")";
}
std::string OfDay(const Day& d) { return " (счетчик " + d.key + ", подстанция " + d.station + ", " + d.text + ")"; }

void MustWrite(OdbcConnection& db, const std::string& sql, const OdbcParams& params, const char* table,
               const Day& d) {
    if (db.Execute(sql, params) == 0)
        NothingWritten(std::string("строка таблицы ") + table + " не добавлена и не изменена" + OfDay(d));
}

void MeterBlock(OdbcConnection& db, const SpooledBlock& b);

// The day's measurement. Where the meter has no row in the substation (a database made anew, a
// registration block that was lost), the block's own registration adds it, and the substation as
// the start-up registration adds it; a block that carries none fails.
void EnsureMeasurement(OdbcConnection& db, std::string_view type, const Day& d, const SpooledBlock& b) {
    if (FindMeasurement(db, type, d.text, d.key, d.station)) return;
    const std::string sql =
        "INSERT INTO Measurement (Type, Date, OriginalID, CounterID) SELECT ?, ?, 0, ID FROM Counter WHERE ID = " +
        FirstOf(CounterOfKey());
    if (db.Execute(sql, MeasurementParams(type, d)) > 0) return;
    const auto registration = CarriedRegistration(b);
    if (registration) {
        MeterBlock(db, *registration);
        if (db.Execute(sql, MeasurementParams(type, d)) > 0) return;
    }
    NothingWritten("в базе данных нет счетчика" + OfDay(d));
}

std::string HalfHourOf(const Day& d, int i) { return HalfHourText(d.year, d.month, d.day, i / 2, i % 2 * 30); }

// What the day's Profile rows hold for each half hour.
struct StoredHalfHour {
    bool any = false;      // a row exists
    bool invalid = false;  // one of its rows carries a note: a half hour that was not read
};

// One query for the day. The database compares the stamps itself, so that a site whose Date column
// is of a date type finds its rows as well as one that keeps the texts.
std::array<StoredHalfHour, 48> StoredHalfHours(OdbcConnection& db, const Day& d) {
    std::string sql = "SELECT CASE";
    OdbcParams params;
    for (int i = 0; i < 48; ++i) {
        sql += " WHEN Date = ? THEN " + std::to_string(i);
        params.emplace_back(HalfHourOf(d, i));
    }
    sql += " END, Note FROM Profile WHERE MeasurementID IN (" + MeasurementIds() + ")";
    std::array<StoredHalfHour, 48> stored{};
    for (const OdbcRow& row : db.QueryRows(sql, Concat(params, MeasurementParams(kProfileMeasurement, d)))) {
        if (row.size() < 2 || !row[0]) continue;
        const int i = std::atoi(row[0]->c_str());
        if (i < 0 || i >= 48) continue;
        stored[i].any = true;
        if (row[1] && !row[1]->empty()) stored[i].invalid = true;
    }
    return stored;
}

void InsertProfileRow(OdbcConnection& db, std::string_view note, const std::string& halfHour,
                      const std::array<double, 4>& v, const Day& d) {
    MustWrite(db, "INSERT INTO Profile (Note, Date, ValueAp, ValueAm, ValueRp, ValueRm, MeasurementID) "
               "SELECT ?, ?, ?, ?, ?, ?, ID FROM Measurement WHERE ID = " +
                   FirstOf(MeasurementIds()),
              Concat({std::string(note), halfHour, v[0], v[1], v[2], v[3]}, MeasurementParams(kProfileMeasurement, d)),
              "Profile", d);
}

bool EnergyRowExists(OdbcConnection& db, const Day& d) {
    return db.HasRows("SELECT ID, MeasurementID FROM Energy WHERE MeasurementID IN (" + MeasurementIds() + ")",
                      MeasurementParams(kEnergyMeasurement, d));
}

void InsertEnergyRow(OdbcConnection& db, std::string_view note, const std::array<double, 8>& v, const Day& d) {
    MustWrite(db, "INSERT INTO Energy (Note, ValueAp, ValueAm, ValueRp, ValueRm, ValueR1, ValueR2, ValueR3, ValueR4, "
               "MeasurementID) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ID FROM Measurement WHERE ID = " +
                   FirstOf(MeasurementIds()),
              Concat({std::string(note), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]},
                     MeasurementParams(kEnergyMeasurement, d)),
              "Energy", d);
}

// A value that is not a number never reaches the database: SQLite would bind it as NULL and refuse
// the whole block, PostgreSQL would store it. It is stored as 0 and marks its row doubtful.
double Stored(float v, bool& doubtful) {
    if (std::isfinite(v)) return v;
    doubtful = true;
    return 0.0;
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
    return g_stationNames[FindTerminalIndex(static_cast<uint16_t>(terminalNumber))];
}

void RegisterStation(OdbcConnection& db, std::string_view name) {
    if (db.HasRows("SELECT ID, Name FROM ElecStation WHERE Name = ?", {name})) return;
    if (db.Execute("INSERT INTO ElecStation (Name) VALUES (?)", {name}) == 0)
        NothingWritten("подстанция " + std::string(name) + " не добавлена");
}

void RegisterMeterType(OdbcConnection& db, std::string_view typeText) {
    if (db.HasRows("SELECT ID, Name FROM CounterType WHERE Name = ?", {typeText})) return;
    if (db.Execute("INSERT INTO CounterType (Name) VALUES (?)", {typeText}) == 0)
        NothingWritten("тип счетчика " + std::string(typeText) + " не добавлен");
}

namespace {

// The meter's new Counter row, which hangs on its type and its substation. A substation the
// database lacks (it was away at start-up, or made anew since) is added as the start-up adds it.
void InsertCounter(OdbcConnection& db, const std::string& sql, const OdbcParams& params, std::string_view key,
                   std::string_view station) {
    if (db.Execute(sql, params) > 0) return;
    RegisterStation(db, station);
    if (db.Execute(sql, params) == 0) NothingWritten("счетчик не добавлен" + OfMeter(key, station));
}

}  // namespace

void RegisterMeter(OdbcConnection& db, std::string_view key, std::string_view station, std::string_view typeText,
                   std::string_view pointOfAccounting, std::string_view ratedCurrent, std::string_view ratedVoltage,
                   float classR, float classA, std::string_view madeDate, std::string_view serialNumber) {
    if (!db.HasRows(std::string("SELECT ID, NetAddress, ElecStationID FROM Counter WHERE ") + kKeyInStation,
                    {key, station})) {
        InsertCounter(db,
                      std::string("INSERT INTO Counter (NetAddress, PointAccounting, RatedCurrent, RatedVoltage, "
                                  "AccuracyClassR, AccuracyClassA, MadeDate, SerialNumber, OriginalID, TypeID, "
                                  "ElecStationID) SELECT ?, ?, ?, ?, ?, ?, ?, ?, 0, CounterType.ID, ElecStation.ID") +
                          kCounterOwners,
                      {key, pointOfAccounting, ratedCurrent, ratedVoltage, classR, classA, madeDate, serialNumber,
                       typeText, station},
                      key, station);
        return;
    }
    // Touches none when the meter's type text has changed: the row stays as it is.
    db.Execute(std::string("UPDATE Counter SET RatedCurrent = ?, RatedVoltage = ?, AccuracyClassR = ?, "
                           "AccuracyClassA = ?, MadeDate = ?, SerialNumber = ?, OriginalID = 0 WHERE ") +
                   kKeyInStation + " AND TypeID IN (SELECT ID FROM CounterType WHERE Name = ?)",
               {ratedCurrent, ratedVoltage, classR, classA, madeDate, serialNumber, key, station, typeText});
}

void RegisterMeterBasic(OdbcConnection& db, std::string_view key, std::string_view station, std::string_view typeText,
                        std::string_view pointOfAccounting, std::string_view serialNumber) {
    if (db.HasRows(std::string("SELECT ID, PointAccounting, NetAddress, ElecStationID FROM Counter WHERE ") +
                       kKeyInStation,
                   {key, station}))
        return;
    InsertCounter(db,
                  std::string("INSERT INTO Counter (NetAddress, PointAccounting, SerialNumber, OriginalID, TypeID, "
                              "ElecStationID) SELECT ?, ?, ?, 0, CounterType.ID, ElecStation.ID") +
                      kCounterOwners,
                  {key, pointOfAccounting, serialNumber, typeText, station}, key, station);
}

bool FindMeasurement(OdbcConnection& db, std::string_view type, std::string_view dayText, std::string_view key,
                     std::string_view station) {
    return db.HasRows("SELECT ID, CounterID, Type, Date FROM Measurement WHERE " + MeasurementWhere(),
                      {type, dayText, key, station});
}

namespace {

void ProfileBlock(OdbcConnection& db, const SpooledBlock& b) {
    const Day d = DayOf(b);
    EnsureMeasurement(db, kProfileMeasurement, d, b);
    const auto stored = StoredHalfHours(db, d);
    for (int i = 0; i < 48; ++i) {
        const float* r = &b.values.at(static_cast<std::size_t>(i) * 5);
        const bool valid = IsValidHalfHour(r[0], r[1], r[2], r[3], r[4]);
        const std::array<double, 4> v = valid ? std::array<double, 4>{r[0], r[1], r[2], r[3]}
                                              : std::array<double, 4>{0, 0, 0, 0};
        const std::string_view note = valid ? std::string_view() : kMissingProfileNote;
        const std::string halfHour = HalfHourOf(d, i);
        if (!stored[i].any) {
            InsertProfileRow(db, note, halfHour, v, d);
            continue;
        }
        // A half hour that was not read never replaces one that was.
        if (!valid && !stored[i].invalid) continue;
        MustWrite(db,
                  "UPDATE Profile SET Note = ?, ValueAp = ?, ValueAm = ?, ValueRp = ?, ValueRm = ? WHERE Date = ? "
                  "AND MeasurementID IN (" +
                      MeasurementIds() + ")" + (valid ? "" : " AND Note <> ''"),
                  Concat({note, v[0], v[1], v[2], v[3], halfHour}, MeasurementParams(kProfileMeasurement, d)),
                  "Profile", d);
    }
}

void EnergyBlock(OdbcConnection& db, const SpooledBlock& b) {
    const Day d = DayOf(b);
    bool doubtful = false;
    std::array<double, 8> v{};
    for (std::size_t c = 0; c < 8; ++c) v[c] = Stored(b.values.at(c), doubtful);
    const std::string_view note = doubtful ? kDoubtfulValueNote : std::string_view();
    EnsureMeasurement(db, kEnergyMeasurement, d, b);
    if (!EnergyRowExists(db, d)) {
        InsertEnergyRow(db, note, v, d);
        return;
    }
    MustWrite(db,
              "UPDATE Energy SET Note = ?, ValueAp = ?, ValueAm = ?, ValueRp = ?, ValueRm = ?, ValueR1 = ?, "
              "ValueR2 = ?, ValueR3 = ?, ValueR4 = ? WHERE MeasurementID IN (" +
                  MeasurementIds() + ")",
              Concat({note, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}, MeasurementParams(kEnergyMeasurement, d)),
              "Energy", d);
}

void ChannelProfileBlock(OdbcConnection& db, const SpooledBlock& b) {
    const Day d = DayOf(b);
    const int channel = b.numbers.at(3);
    const bool profileChannel = channel >= 0 && channel <= 3;
    EnsureMeasurement(db, kProfileMeasurement, d, b);
    const auto stored = StoredHalfHours(db, d);
    for (int i = 0; i < 48; ++i) {
        const float value = b.values.at(static_cast<std::size_t>(i) * 2);
        const float status = b.values.at(static_cast<std::size_t>(i) * 2 + 1);
        bool doubtful = status >= 255.0f && status < 256.0f;  // a status that truncates to 255
        std::array<double, 4> v{};
        const double stored0 = Stored(value, doubtful);
        if (profileChannel) v[channel] = stored0;
        const std::string_view note = doubtful ? kDoubtfulValueNote : std::string_view();
        const std::string halfHour = HalfHourOf(d, i);
        if (!stored[i].any) {
            InsertProfileRow(db, note, halfHour, v, d);
            continue;
        }
        if (!profileChannel) continue;
        MustWrite(db,
                  std::string("UPDATE Profile SET Note = ?, ") + kEnergyColumns[channel] +
                      " = ? WHERE Date = ? AND MeasurementID IN (" + MeasurementIds() + ")",
                  Concat({note, v[channel], halfHour}, MeasurementParams(kProfileMeasurement, d)), "Profile", d);
    }
}

void ChannelEnergyBlock(OdbcConnection& db, const SpooledBlock& b) {
    const Day d = DayOf(b);
    const int channel = b.numbers.at(3);
    const bool energyChannel = channel >= 0 && channel <= 7;
    bool doubtful = false;
    const double value = Stored(b.values.at(0), doubtful);
    const std::string_view note = doubtful ? kDoubtfulValueNote : std::string_view();
    EnsureMeasurement(db, kEnergyMeasurement, d, b);
    if (!EnergyRowExists(db, d)) {
        std::array<double, 8> v{};
        if (energyChannel) v[channel] = value;
        InsertEnergyRow(db, energyChannel ? note : std::string_view(), v, d);
        return;
    }
    if (!energyChannel) return;
    MustWrite(db,
              std::string("UPDATE Energy SET Note = ?, ") + kEnergyColumns[channel] + " = ? WHERE MeasurementID IN (" +
                  MeasurementIds() + ")",
              Concat({note, value}, MeasurementParams(kEnergyMeasurement, d)), "Energy", d);
}

void MeterBlock(OdbcConnection& db, const SpooledBlock& b) {
    const auto& t = b.texts;
    RegisterMeterType(db, t.at(2));
    if (b.kind == SpooledBlock::Kind::MeterBasic) {
        RegisterMeterBasic(db, t.at(0), t.at(1), t.at(2), t.at(3), t.at(4));
        return;
    }
    RegisterMeter(db, t.at(0), t.at(1), t.at(2), t.at(3), t.at(4), t.at(5), b.values.at(0), b.values.at(1), t.at(6),
                  t.at(7));
}

}  // namespace

void RunSpooledBlock(OdbcConnection& db, const SpooledBlock& block) {
    switch (block.kind) {
        case SpooledBlock::Kind::Meter:
        case SpooledBlock::Kind::MeterBasic: MeterBlock(db, block); break;
        case SpooledBlock::Kind::Profile: ProfileBlock(db, block); break;
        case SpooledBlock::Kind::Energy: EnergyBlock(db, block); break;
        case SpooledBlock::Kind::ChannelProfile: ChannelProfileBlock(db, block); break;
        case SpooledBlock::Kind::ChannelEnergy: ChannelEnergyBlock(db, block); break;
    }
}

SpooledBlock MeterRegistration(std::string_view key, std::string_view station, std::string_view typeText,
                               std::string_view pointOfAccounting, std::string_view ratedCurrent,
                               std::string_view ratedVoltage, float classR, float classA, std::string_view madeDate,
                               std::string_view serialNumber) {
    SpooledBlock b;
    b.kind = SpooledBlock::Kind::Meter;
    b.texts = {std::string(key),          std::string(station),      std::string(typeText),
               std::string(pointOfAccounting), std::string(ratedCurrent), std::string(ratedVoltage),
               std::string(madeDate),     std::string(serialNumber)};
    b.values = {classR, classA};
    return b;
}

SpooledBlock MeterBasicRegistration(std::string_view key, std::string_view station, std::string_view typeText,
                                    std::string_view pointOfAccounting, std::string_view serialNumber) {
    SpooledBlock b;
    b.kind = SpooledBlock::Kind::MeterBasic;
    b.texts = {std::string(key), std::string(station), std::string(typeText), std::string(pointOfAccounting),
               std::string(serialNumber)};
    return b;
}

bool RegisterMeterInBlock(const SpooledBlock& registration) { return RunOrKeep(registration, RunSpooledBlock); }

void WriteProfileToDb(const DayProfile& profile, int day, int month, int year2, int terminalNumber, int meterNumber,
                      std::string_view identifier, const SpooledBlock* registration) {
    SpooledBlock b = BlockOf(SpooledBlock::Kind::Profile,
                             DayOf(day, month, year2, terminalNumber, meterNumber, identifier));
    for (const auto& r : profile.records) b.values.insert(b.values.end(), r.begin(), r.end());
    CarryRegistration(b, registration);
    RunOrKeep(b, RunSpooledBlock);
}

void WriteEnergyToDb(const EnergyRegisters& registers, int day, int month, int year2, int terminalNumber,
                     int meterNumber, std::string_view identifier, const SpooledBlock* registration) {
    SpooledBlock b = BlockOf(SpooledBlock::Kind::Energy,
                             DayOf(day, month, year2, terminalNumber, meterNumber, identifier));
    b.values.assign(registers.begin(), registers.end());
    CarryRegistration(b, registration);
    RunOrKeep(b, RunSpooledBlock);
}

void WriteChannelProfileToDb(const ChannelDayProfile& profile, int channel, float registerValue, int day, int month,
                             int year2, int terminalNumber, int meterNumber, std::string_view identifier,
                             const SpooledBlock* registration) {
    const Day d = DayOf(day, month, year2, terminalNumber, meterNumber, identifier);
    SpooledBlock p = BlockOf(SpooledBlock::Kind::ChannelProfile, d);
    p.numbers.push_back(channel);
    for (const auto& r : profile.records) p.values.insert(p.values.end(), r.begin(), r.end());
    CarryRegistration(p, registration);
    RunOrKeep(p, RunSpooledBlock);
    SpooledBlock e = BlockOf(SpooledBlock::Kind::ChannelEnergy, d);
    e.numbers.push_back(channel);
    e.values = {registerValue};
    CarryRegistration(e, registration);
    RunOrKeep(e, RunSpooledBlock);
}
