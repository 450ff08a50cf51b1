#pragma once
// The old-form answers of СЭТ-4ТМ meters (9, 0x0B, 0x0F, 0x11): raw big-endian counts and BCD dates
// turned into energy. Pure decoding over the received data bytes, never reading past them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "server/core/readings/answer_dates.h"
#include "server/core/readings/meter_record.h"
#include "server/core/readings/readings_db.h"

constexpr std::size_t kOldHeaderBytes = 14;
// Data bytes of the day profile and of the month's daily energy (frame length 594).
constexpr std::size_t kOldProfileBytes = 590;
constexpr std::size_t kMonthEnergyBytes = 590;
// The fields of an energy answer reach this far; the 16 bytes after them are not used.
constexpr std::size_t kOldEnergyBytes = 56;

// The meter constant A of a MeterConstantCode (the low nibble of header byte 9).
int MeterConstant(uint8_t code);

struct OldAnswerHeader {
    int meterNumber = 0;
    uint16_t status = 0;  // 0: the answer carries nothing
    int day = 0, month = 0, year2 = 0;
    int constant = 1;  // A
    uint16_t kt = 0, kn = 0;
    // Header bytes 9 to 13 all 0xFF: the terminal could not read the meter's profile arrays.
    bool profileUnread = false;
    // The header's date is one a calendar has.
    bool datePossible = false;
};
std::optional<OldAnswerHeader> DecodeOldAnswerHeader(std::span<const uint8_t> data);

// N: the answer's ratios, unless either global ratio is not 1; then the global ones for every
// meter. In 64 bits, so no product of two ratios overflows.
int64_t RatioProduct(const OldAnswerHeader& h, int32_t globalKt, int32_t globalKn);
// N / A for the day profile, N / (2 A) for the energies, in single precision.
float ProfileFactor(int64_t ratioProduct, int constant);
float EnergyFactor(int64_t ratioProduct, int constant);

struct OldDayProfile {
    OldAnswerHeader header;
    int day = 0, month = 0, year2 = 0;  // of hour record 0, which the profile is filed under
    // Record 0's hour and date are ones a calendar has; the header's date plays no part.
    bool datePossible = false;
    // Hour records after record 0 whose own hour or date no calendar has: each is skipped alone,
    // its two half hours stay empty and the walk goes on with the hour after it.
    int skipped = 0;
    DayProfile profile;
};
// Needs the whole 590 bytes. Hours before record 0's and after a break in the hours stay empty;
// a record 0 hour above 23 leaves the whole day empty.
std::optional<OldDayProfile> DecodeOldProfile(std::span<const uint8_t> data, float factor);

// 31 daily rows of {the row's BCD day byte as a number, A+, A-, R+, R-}; day 0 marks an empty row.
struct MonthEnergyTable {
    std::array<std::array<float, 5>, 31> rows{};
    // Rows whose day is neither 0 nor a day of the header's month: emptied, the others stand.
    int skipped = 0;
};
std::optional<MonthEnergyTable> DecodeMonthEnergy(std::span<const uint8_t> data, float factor);

struct OldEnergyValues {
    MeterRatedData rated;
    EnergyRegisters registers{};
};
// The model's type text (the high nibble of byte 16); empty from 6 on.
std::string OldModelText(uint8_t code);
// Needs the 56 bytes of the fields used.
std::optional<OldEnergyValues> DecodeOldEnergy(std::span<const uint8_t> data, float factor);
