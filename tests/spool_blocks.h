#pragma once
// Spooled blocks for the tests and benchmarks of the readings spool: a meter's registration and
// day profiles of days of their own, written as the spool file holds them.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/core/readings/readings_spool.h"

inline SpooledBlock MeterBasicBlock(const std::string& key, const std::string& station) {
    SpooledBlock b;
    b.kind = SpooledBlock::Kind::MeterBasic;
    b.texts = {key, station, "СЕТ4ТМ-03", "Ввод", "S" + key};
    return b;
}

inline SpooledBlock EnergyBlock(const std::string& key, const std::string& station, int year, int month, int day,
                                float value) {
    SpooledBlock b;
    b.kind = SpooledBlock::Kind::Energy;
    b.texts = {key, station};
    b.numbers = {year, month, day};
    b.values = {value, 1, 2, 3, 4, 5, 6, 7};
    return b;
}

// The profile of the n-th day from 1 January 2000 on a calendar of 31-day months: no two n share a day.
inline SpooledBlock ProfileDayBlock(const std::string& key, const std::string& station, int n) {
    SpooledBlock b;
    b.kind = SpooledBlock::Kind::Profile;
    b.texts = {key, station};
    b.numbers = {2000 + n / 372, 1 + n / 31 % 12, 1 + n % 31};
    for (int i = 0; i < 48; ++i) b.values.insert(b.values.end(), {1.5f + static_cast<float>(i), 0.25f, 2, 0.5f, 1});
    return b;
}

// A writer's block as this server keeps it: carrying its meter's registration (an M or B block of
// the same key and substation).
inline SpooledBlock Carrying(SpooledBlock block, const SpooledBlock& registration) {
    block.texts.insert(block.texts.end(), registration.texts.begin() + 2, registration.texts.end());
    block.values.insert(block.values.end(), registration.values.begin(), registration.values.end());
    return block;
}

// The spool file of `blocks`, one line each.
inline void WriteSpoolFile(const std::filesystem::path& path, const std::vector<SpooledBlock>& blocks) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const SpooledBlock& b : blocks) out << EncodeSpooledBlock(b) << '\n';
}
