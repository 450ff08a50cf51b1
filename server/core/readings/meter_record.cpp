/*
 * Decodes the new-form answers from raw spans. Each decoder first compares the span's size with
 * its answer's byte count and returns no value when it is short. It then reads zero-ended text
 * fields, code-table lookups and little-endian floats at fixed offsets.
 */
#include "server/core/readings/meter_record.h"

#include <cstdio>
#include <cstring>

#include "platform/text_codec.h"

namespace {

// A text field of at most `width` bytes, ending at its first zero byte.
std::string FieldText(std::span<const uint8_t> data, std::size_t offset, std::size_t width) {
    std::size_t n = 0;
    while (n < width && data[offset + n] != 0) ++n;
    return Cp1251ToUtf8(std::string_view(reinterpret_cast<const char*>(data.data() + offset), n));
}

}  // namespace

float FloatAt(std::span<const uint8_t> data, std::size_t offset) {
    const uint32_t bits = static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
                          static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
    float value;
    // The bytes are assembled little-endian whatever the host's byte order, and their bit pattern
    // is reinterpreted, so 00 00 80 3F gives 1.0.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string MeterTypeText(uint8_t code) {
    static const char* const kTexts[] = {"СЭТ-4ТМ.03", "ЦЭ6850", "ПРОТОН-К", "Импульсный", "МЕРКУРИЙ", "ЦЭ6850М"};
    return code < 6 ? kTexts[code] : "";
}

std::string RatedCurrentText(uint8_t code) {
    static const char* const kTexts[] = {"5 A", "1 A", "10 A"};
    return code < 3 ? kTexts[code] : "";
}

std::string RatedVoltageText(uint8_t code) {
    static const char* const kTexts[] = {"57,7 В", "(120-230) В"};
    return code < 2 ? kTexts[code] : "";
}

float AccuracyClass(uint8_t code) {
    static constexpr float kClasses[] = {0.2f, 0.5f, 1.0f, 2.0f};
    return code < 4 ? kClasses[code] : 0.0f;
}

std::optional<TerminalMeterRecord> DecodeMeterRecord(std::span<const uint8_t> data) {
    if (data.size() < kMeterRecordBytes) return std::nullopt;
    TerminalMeterRecord r;
    r.rated.typeText = MeterTypeText(data[1]);
    r.identifier = FieldText(data, 2, 20);
    r.day = data[22];
    r.month = data[23];
    r.year2 = data[24];
    r.rated.ratedCurrent = RatedCurrentText(data[33]);
    r.rated.ratedVoltage = RatedVoltageText(data[34]);
    r.rated.classR = AccuracyClass(data[35]);
    r.rated.classA = AccuracyClass(data[36]);
    r.rated.serialNumber = FieldText(data, 37, 20);
    char made[48];
    // When bytes 77 and 78 are both zero, they print as day 1, month 1: bytes 0, 0, 21 give
    // "1.1.21". Otherwise the raw byte values are printed, not BCD.
    if (data[77] == 0 && data[78] == 0)
        std::snprintf(made, sizeof made, "%d.%d.%d", 1, 1, data[79]);
    else
        std::snprintf(made, sizeof made, "%d.%d.%d", data[77], data[78], data[79]);
    r.rated.madeDate = made;
    return r;
}

std::optional<DayProfile> DecodeProfileValues(std::span<const uint8_t> data) {
    if (data.size() < kProfileAnswerBytes) return std::nullopt;
    DayProfile p;
    for (std::size_t i = 0; i < 48; ++i) {
        auto& r = p.records[i];
        // Four arrays of 48 floats, 192 bytes each, start at 80, 272, 464 and 656; the last ends
        // at 848, the required size. The fifth value, 1.0, marks the half hour as read.
        r = {FloatAt(data, 80 + 4 * i), FloatAt(data, 272 + 4 * i), FloatAt(data, 464 + 4 * i),
             FloatAt(data, 656 + 4 * i), 1.0f};
        // A cell that is not a number (FF FF FF FF is the terminals' "no value") leaves its half hour unread.
        if (!IsValidHalfHour(r[0], r[1], r[2], r[3], r[4])) r[4] = 0.0f;
    }
    return p;
}

std::optional<EnergyRegisters> DecodeEnergyRegisters(std::span<const uint8_t> data) {
    if (data.size() < kEnergyAnswerBytes) return std::nullopt;
    EnergyRegisters r{};
    // Eight floats fill bytes 80 to 111, ending at the required 112.
    for (std::size_t c = 0; c < 8; ++c) r[c] = FloatAt(data, 80 + 4 * c);
    return r;
}

std::optional<ChannelAnswer> DecodeChannelAnswer(std::span<const uint8_t> data) {
    if (data.size() < kChannelAnswerBytes) return std::nullopt;
    ChannelAnswer a;
    a.channel = data[80];
    a.registerValue = FloatAt(data, 81);
    for (std::size_t i = 0; i < 48; ++i) {
        // Each record is five bytes from offset 85: a float, then a status byte kept as a float.
        // The last record ends at 85 + 48 * 5 = 325.
        const std::size_t at = 85 + 5 * i;
        // FF FF FF FF marks a missing value.
        const bool missing = data[at] == 0xFF && data[at + 1] == 0xFF && data[at + 2] == 0xFF && data[at + 3] == 0xFF;
        a.profile.records[i] = {missing ? 0.0f : FloatAt(data, at), static_cast<float>(data[at + 4])};
    }
    return a;
}
