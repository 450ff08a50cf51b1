#pragma once
// What a block of readings work holds, written down once: the spool's reader checks a line's block
// against it, the writers build their blocks and read back the registration they carry by it.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// One block of work as plain values, with its meter key, substation and day already resolved.
struct SpooledBlock {
    enum class Kind : char {
        Meter = 'M',           // texts: key, station, type, point, current, voltage, made, serial; values: class R, A
        MeterBasic = 'B',      // texts: key, station, type, point, serial
        Profile = 'P',         // texts: key, station; numbers: year, month, day; values: 48 x 5
        Energy = 'E',          // texts: key, station; numbers: year, month, day; values: 8
        ChannelProfile = 'C',  // texts: key, station; numbers: year, month, day, channel; values: 48 x 2
        ChannelEnergy = 'R',   // texts: key, station; numbers: year, month, day, channel; values: register
    };
    // A writer's block (P, E, C, R) may also carry its meter's registration: the texts of an M or B
    // block after its key and station, and an M block's two values after the readings.
    Kind kind = Kind::Energy;
    std::vector<std::string> texts;
    std::vector<int> numbers;
    std::vector<float> values;

    bool operator==(const SpooledBlock&) const = default;
};

// How many texts, numbers and values a kind of block holds of its own; the writers index into
// them without looking.
struct BlockShape {
    SpooledBlock::Kind kind;
    std::size_t texts, numbers, values;
};
// The shape of the kind with this letter; nullptr for a letter that names no kind.
const BlockShape* ShapeOfKind(char kind);

// The block is whole for its kind: its own shape, or a writer's one with a registration carried.
bool FitsItsShape(const SpooledBlock& block);

// The registration a writer's block carries (the texts of a Meter or MeterBasic block after the
// block's own key and station, and a Meter block's two values after the readings); none in a block
// written without one.
std::optional<SpooledBlock> CarriedRegistration(const SpooledBlock& block);

// Adds `registration` to a writer's block: its texts after the block's own key and station (which
// are the registration's) and its values after the readings.
void CarryRegistration(SpooledBlock& block, const SpooledBlock* registration);
