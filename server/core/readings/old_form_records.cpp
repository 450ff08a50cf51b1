/*
 * Turns old-form answers into scaled readings. DecodeOldAnswerHeader reads the 14-byte head,
 * RatioProduct and the factor functions combine its ratios and constant into one multiplier, and
 * the body decoders multiply big-endian counts by it. BCD dates are checked against the calendar;
 * failing records or rows are counted and left zero instead of refusing the answer.
 */
#include "server/core/readings/old_form_records.h"

#include <cstdio>

namespace {

uint16_t U16At(std::span<const uint8_t> d, std::size_t at) {
    return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

// Four bytes, big-endian, two's complement: a count from 2^31 up is negative.
int32_t I32At(std::span<const uint8_t> d, std::size_t at) {
    const uint32_t u = static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
                       static_cast<uint32_t>(d[at + 2]) << 8 | static_cast<uint32_t>(d[at + 3]);
    return static_cast<int32_t>(u);
}

bool PossibleRecordDate(std::span<const uint8_t> rec) { return IsPossibleBcdDate(rec[1], rec[2], rec[3]); }

}  // namespace

int MeterConstant(uint8_t code) {
    static constexpr int kConstants[] = {5000, 25000, 1250, 6250, 500, 250, 6400};
    code &= 0x0F;
    // Nibbles 7 to 15 are returned as the constant itself, so 0x2A gives 10. No code gives 0.
    return code < 7 ? kConstants[code] : code;
}

std::optional<OldAnswerHeader> DecodeOldAnswerHeader(std::span<const uint8_t> data) {
    if (data.size() < kOldHeaderBytes) return std::nullopt;
    OldAnswerHeader h;
    h.meterNumber = data[1];
    h.status = U16At(data, 2);
    h.day = DecodeBcd(data[4]);
    h.month = DecodeBcd(data[5]);
    h.year2 = DecodeBcd(data[6]);
    h.constant = MeterConstant(data[9]);
    h.kt = U16At(data, 10);
    h.kn = U16At(data, 12);
    h.datePossible = IsPossibleBcdDate(data[4], data[5], data[6]);
    h.profileUnread = true;
    // Byte 9 also supplies the constant, so an unread profile has nibble 15 and constant 15.
    for (std::size_t i = 9; i < 14; ++i) h.profileUnread = h.profileUnread && data[i] == 0xFF;
    return h;
}

int64_t RatioProduct(const OldAnswerHeader& h, int32_t globalKt, int32_t globalKn) {
    // Globals 1 and 1 with header ratios 200 and 100 give 20000. Globals 10 and 1 give 10,
    // whatever the header says.
    if (globalKt != 1 || globalKn != 1) return static_cast<int64_t>(globalKt) * globalKn;
    return static_cast<int64_t>(h.kt) * h.kn;
}

float ProfileFactor(int64_t ratioProduct, int constant) {
    // With N 20000 and A 5000, this gives 4.0 and EnergyFactor gives 2.0. The division runs in
    // double and is narrowed once.
    return static_cast<float>(static_cast<double>(ratioProduct) / constant);
}

float EnergyFactor(int64_t ratioProduct, int constant) {
    return static_cast<float>(static_cast<double>(ratioProduct) / (2.0 * constant));
}

std::optional<OldDayProfile> DecodeOldProfile(std::span<const uint8_t> data, float factor) {
    const auto header = DecodeOldAnswerHeader(data);
    if (!header || data.size() < kOldProfileBytes) return std::nullopt;
    OldDayProfile a;
    a.header = *header;
    const auto first = data.subspan(kOldHeaderBytes, 24);
    a.day = DecodeBcd(first[1]);
    a.month = DecodeBcd(first[2]);
    a.year2 = DecodeBcd(first[3]);
    a.datePossible = IsPossibleBcdHour(first[0]) && PossibleRecordDate(first);
    int e = DecodeBcd(first[0]);
    // No half hour lies beyond record 47: an impossible first hour leaves the day empty, and so does
    // a first record that files the day under no date.
    if (e > 23 || !a.datePossible) return a;
    for (std::size_t r = 0; r < 24 && e < 24; ++r) {
        const auto rec = data.subspan(kOldHeaderBytes + 24 * r, 24);
        // A garbled record stands in the place of the hour expected; a plain hour that is not the
        // one expected is a break (and ends the walk at the zeros after a short day).
        const bool hourPossible = IsPossibleBcdHour(rec[0]);
        if (hourPossible && DecodeBcd(rec[0]) != e) break;
        if (!hourPossible || !PossibleRecordDate(rec)) {
            ++a.skipped;
            ++e;
            continue;
        }
        for (std::size_t half = 0; half < 2; ++half) {
            // Hour e fills half hours 2e and 2e + 1. Record 0 with hour 0x07 fills 14 and 15, and
            // the next record must carry hour 8.
            auto& out = a.profile.records[static_cast<std::size_t>(2 * e) + half];
            for (std::size_t c = 0; c < 4; ++c)
                out[c] = static_cast<float>(U16At(rec, 8 + 8 * half + 2 * c)) * factor;
            out[4] = 1.0f;
        }
        ++e;
        // The walk stops after a record whose day, month and year all differ from record 0's.
        if (rec[1] != first[1] && rec[2] != first[2] && rec[3] != first[3]) break;
    }
    return a;
}

std::optional<MonthEnergyTable> DecodeMonthEnergy(std::span<const uint8_t> data, float factor) {
    if (data.size() < kMonthEnergyBytes) return std::nullopt;
    MonthEnergyTable t;
    const int month = DecodeBcd(data[5]), year2 = DecodeBcd(data[6]);
    for (std::size_t d = 0; d < 31; ++d) {
        const std::size_t at = kOldHeaderBytes + 17 * d;
        // A row with day 0 is kept as read. If the header's month is not 1 to 12, DaysInMonth
        // gives 0 and every nonzero day is skipped.
        if (data[at] != 0 && (!IsBcdByte(data[at]) || !IsPossibleDate(DecodeBcd(data[at]), month, year2))) {
            ++t.skipped;
            continue;
        }
        // The raw byte is stored, so BCD 0x15 becomes 21.
        t.rows[d][0] = static_cast<float>(data[at]);
        for (std::size_t c = 0; c < 4; ++c)
            t.rows[d][c + 1] = static_cast<float>(I32At(data, at + 1 + 4 * c)) * factor;
    }
    return t;
}

std::string OldModelText(uint8_t code) {
    static const char* const kTexts[] = {"СЭТ-4ТМ.02, СЭТ-4ТМ.01", "СЭТ-4ТМ.03", "СЭБ-1ТМ.01, СЭБ-1ТМ.02",
                                         "ПСЧ-4ТМ.05",             "СЭО-1.15",   "ПСЧ-3ТМ.05"};
    return code < 6 ? kTexts[code] : "";
}

std::optional<OldEnergyValues> DecodeOldEnergy(std::span<const uint8_t> data, float factor) {
    if (data.size() < kOldEnergyBytes) return std::nullopt;
    OldEnergyValues a;
    const uint8_t variant = data[14];
    // Byte 14 packs four two-bit codes: current in bits 0-1, voltage in 2-3, class R in 4-5 and
    // class A in 6-7. A code beyond its table gives the empty text.
    a.rated.ratedCurrent = RatedCurrentText(variant & 0x03);
    a.rated.ratedVoltage = RatedVoltageText((variant >> 2) & 0x03);
    a.rated.classR = AccuracyClass((variant >> 4) & 0x03);
    a.rated.classA = AccuracyClass((variant >> 6) & 0x03);
    a.rated.typeText = OldModelText(data[16] >> 4);
    a.rated.serialNumber = std::to_string(I32At(data, 17));
    char made[48];
    std::snprintf(made, sizeof made, "%d.%d.%d", DecodeBcd(data[21]), DecodeBcd(data[22]), DecodeBcd(data[23]));
    a.rated.madeDate = made;
    // Eight signed counts fill bytes 24 to 55, so 56 bytes are needed.
    for (std::size_t c = 0; c < 8; ++c) a.registers[c] = static_cast<float>(I32At(data, 24 + 4 * c)) * factor;
    return a;
}
