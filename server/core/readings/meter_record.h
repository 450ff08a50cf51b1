#pragma once
// The head shared by the new-form meter answers and the values behind it: pure decoding over the
// received data bytes, never reading past them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "server/core/readings/answer_dates.h"
#include "server/core/readings/readings_db.h"

constexpr std::size_t kMeterRecordBytes = 80;
// Data bytes each answer's layout needs; a shorter answer is refused whole.
constexpr std::size_t kProfileAnswerBytes = 848;
constexpr std::size_t kEnergyAnswerBytes = 112;
constexpr std::size_t kInstantAnswerBytes = 80;
constexpr std::size_t kChannelAnswerBytes = 325;

// What registers a meter.
struct MeterRatedData {
    std::string typeText;
    std::string ratedCurrent;
    std::string ratedVoltage;
    float classR = 0;
    float classA = 0;
    std::string madeDate;
    std::string serialNumber;
};

struct TerminalMeterRecord {
    MeterRatedData rated;
    std::string identifier;
    int day = 0, month = 0, year2 = 0;
    // The readings' date (plain numbers, not BCD) is one a calendar has.
    bool DatePossible() const { return IsPossibleDate(day, month, year2); }
};

// The code tables of the record; a code outside a table gives the empty text (class 0).
std::string MeterTypeText(uint8_t code);
std::string RatedCurrentText(uint8_t code);
std::string RatedVoltageText(uint8_t code);
float AccuracyClass(uint8_t code);

// No value when fewer than 80 bytes are given.
std::optional<TerminalMeterRecord> DecodeMeterRecord(std::span<const uint8_t> data);

// The values behind the record; each needs the whole layout of its answer.
std::optional<DayProfile> DecodeProfileValues(std::span<const uint8_t> data);
std::optional<EnergyRegisters> DecodeEnergyRegisters(std::span<const uint8_t> data);
struct ChannelAnswer {
    int channel = 0;
    float registerValue = 0;
    ChannelDayProfile profile;
};
std::optional<ChannelAnswer> DecodeChannelAnswer(std::span<const uint8_t> data);

// A little-endian IEEE float at `offset`; the caller has checked the bounds.
float FloatAt(std::span<const uint8_t> data, std::size_t offset);
