#pragma once
// Everything the server says to the readings database. Each block of work opens its own
// connection with g_odbcConnectString, runs in one transaction and closes; a database error
// rolls the block back, so a day is never left half written, and its text goes to the log pane.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/readings/readings_spool.h"

class OdbcConnection;

inline constexpr std::string_view kProfileMeasurement = "ПРОФИЛЬ";
inline constexpr std::string_view kEnergyMeasurement = "ЭНЕРГИЯ";
inline constexpr std::string_view kMissingProfileNote =
    "Данные о профиле мощности отсутствуют, возможно счетчик в это время был отключен";
inline constexpr std::string_view kDoubtfulValueNote = "Возможно неверные данные";

// 48 half hours of A+, A-, R+, R- and a status (exactly 1.0 when valid).
struct DayProfile {
    std::array<std::array<float, 5>, 48> records{};
};
// 48 half hours of one channel: value and status.
struct ChannelDayProfile {
    std::array<std::array<float, 2>, 48> records{};
};
// A+, A-, R+, R-, R1..R4.
using EnergyRegisters = std::array<float, 8>;

// "%d.%d.%d" of year, month, day and "%d.%d.%d %d:%d:00.000".
std::string DayText(int year, int month, int day);
std::string HalfHourText(int year, int month, int day, int hour, int minute);
// The decimal text of a non-zero meter number, else the identifier.
std::string MeterKey(int meterNumber, std::string_view identifier);
// The substation of the first configured terminal with this number, else of the first terminal.
std::string StationOfTerminal(int terminalNumber);

// Exactly 1.0 and four finite values: a half hour that was read.
inline bool IsValidHalfHour(float ap, float am, float rp, float rm, float status) {
    return status == 1.0f && std::isfinite(ap) && std::isfinite(am) && std::isfinite(rp) && std::isfinite(rm);
}

// Operations inside a block.
void RegisterStation(OdbcConnection& db, std::string_view name);
void RegisterMeterType(OdbcConnection& db, std::string_view typeText);
void RegisterMeter(OdbcConnection& db, std::string_view key, std::string_view station, std::string_view typeText,
                   std::string_view pointOfAccounting, std::string_view ratedCurrent, std::string_view ratedVoltage,
                   float classR, float classA, std::string_view madeDate, std::string_view serialNumber);
void RegisterMeterBasic(OdbcConnection& db, std::string_view key, std::string_view station, std::string_view typeText,
                        std::string_view pointOfAccounting, std::string_view serialNumber);
bool FindMeasurement(OdbcConnection& db, std::string_view type, std::string_view dayText, std::string_view key,
                     std::string_view station);

// The statements of a spooled block, inside the caller's transaction.
void RunSpooledBlock(OdbcConnection& db, const SpooledBlock& block);

// The registration of a meter type and its meter as an answer gives it: a Meter block (rated data)
// or a MeterBasic block. Run as one block, kept in the spool while the database cannot be reached;
// false when the block was refused (its error is on the pane).
SpooledBlock MeterRegistration(std::string_view key, std::string_view station, std::string_view typeText,
                               std::string_view pointOfAccounting, std::string_view ratedCurrent,
                               std::string_view ratedVoltage, float classR, float classA, std::string_view madeDate,
                               std::string_view serialNumber);
SpooledBlock MeterBasicRegistration(std::string_view key, std::string_view station, std::string_view typeText,
                                    std::string_view pointOfAccounting, std::string_view serialNumber);
bool RegisterMeterInBlock(const SpooledBlock& registration);

// The writers, each its own block (the channel writer two), kept in the spool like the registration.
// A half hour that is not valid is stored as zeros with kMissingProfileNote where the day has no row
// for it, and replaces only a row that is itself not valid; a value that is not finite is stored as 0
// with kDoubtfulValueNote.
// A block never counts as written when its rows did not go in: the writers carry the answer's
// `registration` and add the substation and the meter from it where the database lacks them (a
// database made anew, a registration block lost); a statement that must add or change a row and
// touches none fails the block, which is then kept.
void WriteProfileToDb(const DayProfile& profile, int day, int month, int year2, int terminalNumber, int meterNumber,
                      std::string_view identifier, const SpooledBlock* registration = nullptr);
void WriteEnergyToDb(const EnergyRegisters& registers, int day, int month, int year2, int terminalNumber,
                     int meterNumber, std::string_view identifier, const SpooledBlock* registration = nullptr);
void WriteChannelProfileToDb(const ChannelDayProfile& profile, int channel, float registerValue, int day, int month,
                             int year2, int terminalNumber, int meterNumber, std::string_view identifier,
                             const SpooledBlock* registration = nullptr);
