/*
 * Checks and converts spooled blocks against a fixed table of six shapes, each the text, number
 * and value counts a kind holds of its own. A writer kind (two texts) may carry a registration
 * appended by CarryRegistration, and FitsItsShape and CarriedRegistration recognise it by the
 * grown counts alone.
 */
#include "server/core/readings/block_layout.h"

namespace {

using Kind = SpooledBlock::Kind;

constexpr BlockShape kShapes[] = {{Kind::Meter, 8, 0, 2},         {Kind::MeterBasic, 5, 0, 0},
                                  {Kind::Profile, 2, 3, 48 * 5},  {Kind::Energy, 2, 3, 8},
                                  {Kind::ChannelProfile, 2, 4, 48 * 2}, {Kind::ChannelEnergy, 2, 4, 1}};

// A writer's block holds its meter's key and station only; a registration holds more.
bool IsWriter(const BlockShape& s) { return s.texts == 2; }

// The registration kind whose texts and values `block` carries beyond the writer's `own`.
const BlockShape* CarriedShape(const SpooledBlock& block, const BlockShape& own) {
    if (!IsWriter(own)) return nullptr;
    for (const BlockShape& s : kShapes)
        if (!IsWriter(s) && block.texts.size() == s.texts && block.values.size() == own.values + s.values) return &s;
    return nullptr;
}

}  // namespace

const BlockShape* ShapeOfKind(char kind) {
    for (const BlockShape& s : kShapes)
        if (static_cast<char>(s.kind) == kind) return &s;
    return nullptr;
}

bool FitsItsShape(const SpooledBlock& block) {
    const BlockShape* own = ShapeOfKind(static_cast<char>(block.kind));
    if (!own || block.numbers.size() != own->numbers) return false;
    if (block.texts.size() == own->texts) return block.values.size() == own->values;
    return CarriedShape(block, *own) != nullptr;
}

std::optional<SpooledBlock> CarriedRegistration(const SpooledBlock& block) {
    const BlockShape* own = ShapeOfKind(static_cast<char>(block.kind));
    const BlockShape* carried = own ? CarriedShape(block, *own) : nullptr;
    if (!carried) return std::nullopt;
    SpooledBlock r;
    r.kind = carried->kind;
    r.texts = block.texts;
    // The registration's values are the block's last ones. Its texts are the whole block's, whose
    // key and station are the registration's own, and it gets no numbers.
    r.values.assign(block.values.end() - static_cast<std::ptrdiff_t>(carried->values), block.values.end());
    return r;
}

void CarryRegistration(SpooledBlock& block, const SpooledBlock* registration) {
    // With fewer than two texts, begin() + 2 would pass the end, so such a registration adds
    // nothing.
    if (!registration || registration->texts.size() < 2) return;
    block.texts.insert(block.texts.end(), registration->texts.begin() + 2, registration->texts.end());
    block.values.insert(block.values.end(), registration->values.begin(), registration->values.end());
}
