/*
 * Builds the byte images of a simulated terminal's meter answers and serves them from one shared,
 * mutex-guarded state. Plausible meters come from a hash of the identifier plus the requested day,
 * and old-form meters come from scaling those readings into integer counts. New-form answers use
 * an 80-byte head followed by little-endian floats; old-form answers use a 14-byte header with BCD
 * dates and big-endian numbers. SimMeterAnswers looks a request up in its meter maps, or invents a
 * meter when answering any meter, builds the reply and records the pair; it can also push answers
 * through a SimTerminal without a request.
 */
#include "tests/sim/sim_answers.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <numbers>

namespace {

// Size of the head that BuildSimMeterRecord writes; every new-form answer's values start at this
// offset.
constexpr std::size_t kRecordBytes = 80;
// A 0x13 or 0x15 request must carry at least this many bytes: the head up to and including the two
// RS485 bytes, offsets 0 to 28, which are all read or echoed.
constexpr std::size_t kRequestBytes = 29;
constexpr std::size_t kTextField = 20;

// A text field of 20 bytes: the text's first 20 bytes, zero bytes after a shorter one.
void PutText(std::vector<uint8_t>& out, std::size_t at, const std::string& text)
{
    // A text of 20 bytes or more is cut without any terminating zero, so IdentifierKey's 20-byte
    // limit is what ends such a field.
    for (std::size_t i = 0; i < kTextField; ++i)
        out[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0x00;
}

// A float as the terminal sends it: its IEEE bits, least significant byte first.
void PutFloat(std::vector<uint8_t>& out, std::size_t at, float value)
{
    // For example, 1.0f has bits 0x3F800000 and is written as 00 00 80 3F.
    const auto bits = std::bit_cast<uint32_t>(value);
    out[at] = static_cast<uint8_t>(bits & 0xFF);
    out[at + 1] = static_cast<uint8_t>((bits >> 8) & 0xFF);
    out[at + 2] = static_cast<uint8_t>((bits >> 16) & 0xFF);
    out[at + 3] = static_cast<uint8_t>((bits >> 24) & 0xFF);
}

// The RS485 pair the server asks each meter family with; none is defined for pulse counters.
std::array<uint8_t, 2> FamilyUart(uint8_t type)
{
    // Types absent from the switch, such as 3, get 0, 0 in bytes 27 and 28 of the head.
    switch (type) {
    case 0: return {47, 0x36};
    case 1: return {47, 0x24};
    case 2: return {23, 0x06};
    case 4: return {47, 0x06};
    case 5: return {47, 0x24};
    default: return {0, 0};
    }
}

// The identifier field of a request or a meter: up to its first zero byte, at most 20 bytes.
std::string IdentifierKey(std::span<const uint8_t> field)
{
    // Two identifiers that agree in their first 20 bytes, or up to a zero byte, give the same key,
    // so a later AddMeter replaces the earlier meter.
    std::string key;
    for (std::size_t i = 0; i < field.size() && i < kTextField && field[i] != 0; ++i)
        key += static_cast<char>(field[i]);
    return key;
}

std::string IdentifierKey(const std::string& identifier)
{
    // Reads the string's own bytes, so a lookup by a SimMeter identifier gets the same key as the
    // request field would.
    return IdentifierKey(std::span(reinterpret_cast<const uint8_t*>(identifier.data()), identifier.size()));
}

// Packs two decimal digits into one byte, for example 23 becomes 0x23; the inputs are day, month,
// year and hour values below 100.
uint8_t Bcd(int value) { return static_cast<uint8_t>((value / 10) << 4 | (value % 10)); }
// The inverse of Bcd: 0x23 gives 23. Nibbles above 9 are not checked, so a bad request date
// becomes a date that date.ok() later rejects.
int FromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

void PutBig16(std::vector<uint8_t>& out, std::size_t at, uint16_t value)
{
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

// Most significant byte first: 0x01020304 is written as 01 02 03 04. Negative counts are sent as
// their two's-complement bits.
void PutBig32(std::vector<uint8_t>& out, std::size_t at, int32_t value)
{
    const auto u = static_cast<uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(u >> (24 - 8 * i));
}

constexpr std::size_t kOldRequestBytes = 7;

// FNV-1a: the same identifier gives the same meter in every run.
uint32_t Fingerprint(const std::string& text)
{
    // Only a deterministic value is needed here; the identifier's bytes select the load, the start
    // count and the manufacture date.
    uint32_t h = 2166136261u;
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
}

// Share of the day's mean load in half hour i: low at night, highest in the afternoon.
double LoadShape(std::size_t i)
{
    // The sine has a 48-sample period, so the 48 shares sum to exactly 48 and the day's total is
    // the mean load times 24 h. At i = 14 the share is 1.0, at i = 26 it peaks at 1.35, and at i =
    // 2 it falls to 0.65.
    return 1.0 + 0.35 * std::sin(2.0 * std::numbers::pi * (static_cast<double>(i) - 14.0) / 48.0);
}

}  // namespace

SimMeter PlausibleSimMeter(uint8_t type, const std::string& identifier, SimDay day)
{
    const uint32_t print = Fingerprint(identifier);
    // Yields 1 to 20 kW; startKwh uses other hash bits and yields 1000 to 50999 kWh.
    const double loadKw = 1.0 + static_cast<double>(print % 20);                // mean active load
    const double startKwh = 1000.0 + static_cast<double>((print >> 8) % 50000);  // when the count began
    // Days since the count began on 1 January 2020; an earlier date (the instant request's) counts none.
    const std::chrono::year_month_day date{std::chrono::year{2000 + day.year2}, std::chrono::month{day.month},
                                           std::chrono::day{day.day}};
    double days = 0;
    // An invalid date, for example a month of 13 decoded from bad BCD, also leaves days at 0.
    if (date.ok()) {
        const auto since = (std::chrono::sys_days{date} - std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}).count();
        days = since > 0 ? static_cast<double>(since) : 0.0;
    }

    SimMeter m;
    m.type = type;
    m.identifier = identifier;
    m.serial = identifier;
    // 5 A and 57,7 В for the transformer-connected meters, classes 0.5 / 0.2 or 1.0 / 0.5.
    m.ratedCurrentCode = type == 2 ? 2 : 0;
    m.ratedVoltageCode = type == 2 ? 1 : 0;
    m.classRCode = type == 0 ? 1 : 2;
    m.classACode = type == 0 ? 0 : 1;
    m.madeDay = 15;
    m.madeMonth = static_cast<uint8_t>(1 + print % 12);
    m.madeYear = static_cast<uint8_t>(12 + print % 8);

    // The A+, R+ and R- totals grow per day by 24 × loadKw and by 0.35 and 0.05 of that, which
    // equals the sums of their 48 profile values. With loadKw 3 and 10 days, A+ is startKwh + 720.
    const double aPlus = startKwh + days * loadKw * 24.0;
    const double aMinus = days * 0.01 * loadKw;
    const double rPlus = 0.35 * aPlus;
    const double rMinus = 0.05 * aPlus;
    m.energy = {static_cast<float>(aPlus),       static_cast<float>(aMinus),      static_cast<float>(rPlus),
                static_cast<float>(rMinus),      static_cast<float>(0.9 * rPlus), static_cast<float>(0.5 * rMinus),
                static_cast<float>(0.5 * rMinus), static_cast<float>(0.1 * rPlus)};
    for (std::size_t i = 0; i < 48; ++i) {
        const double a = loadKw * 0.5 * LoadShape(i);  // kWh of the half hour
        m.profile[0][i] = static_cast<float>(a);
        m.profile[1][i] = 0.0f;
        m.profile[2][i] = static_cast<float>(0.35 * a);
        m.profile[3][i] = static_cast<float>(0.05 * a);
    }
    return m;
}

SimOldMeter PlausibleSimOldMeter(uint8_t number, SimDay day)
{
    // Type 0 is used, so the old meter shares the new-form meter's readings for the same number
    // text and day.
    const SimMeter m = PlausibleSimMeter(0, std::to_string(number), day);
    // A = 500 and ratios 1: an energy count is a thousandth of a kWh, a profile count a five-hundredth.
    SimOldMeter old;
    old.number = number;
    old.constantCode = 4;
    old.variant = 0x10;  // 5 A, 57,7 В, class R 0.5, class A 0.2
    old.model = 1;
    // The remainder keeps the serial below 100000000, so it has at most eight decimal digits.
    old.serial = static_cast<int32_t>(Fingerprint(m.identifier) % 100000000u);
    old.madeDay = m.madeDay;
    old.madeMonth = m.madeMonth;
    old.madeYear = m.madeYear;
    for (std::size_t c = 0; c < 8; ++c)
        old.energy[c] = static_cast<int32_t>(std::lround(std::min(static_cast<double>(m.energy[c]) * 1000.0, 2.0e9)));
    for (std::size_t i = 0; i < 48; ++i)
        for (std::size_t c = 0; c < 4; ++c)
            old.profile[i][c] = static_cast<uint16_t>(std::lround(std::min(m.profile[c][i] * 500.0, 65535.0)));
    return old;
}

std::vector<uint8_t> BuildSimOldHeader(const SimOldMeter& meter, SimDay day)
{
    // Layout: byte 0 is zero, byte 1 the number, bytes 2 and 3 the status, 4 to 6 the BCD date, 7
    // and 8 zero, 9 the constant, 10 to 11 kt and 12 to 13 kn.
    std::vector<uint8_t> out(14, 0x00);
    out[1] = meter.number;
    PutBig16(out, 2, 0x0001);
    out[4] = Bcd(day.day);
    out[5] = Bcd(day.month);
    out[6] = Bcd(day.year2);
    out[9] = meter.constantCode;
    PutBig16(out, 10, meter.kt);
    PutBig16(out, 12, meter.kn);
    // This overwrites the constant and both ratios written just above.
    if (meter.profileUnread)
        for (std::size_t i = 9; i < 14; ++i) out[i] = 0xFF;
    return out;
}

std::vector<uint8_t> BuildSimOldProfileData(const SimOldMeter& meter, SimDay day)
{
    std::vector<uint8_t> out = BuildSimOldHeader(meter, day);
    // 14 header bytes plus 24 hour records of 24 bytes each gives 590.
    out.resize(590, 0x00);
    for (std::size_t hour = 0; hour < 24; ++hour) {
        const std::size_t at = 14 + 24 * hour;
        out[at] = Bcd(static_cast<int>(hour));
        out[at + 1] = Bcd(day.day);
        out[at + 2] = Bcd(day.month);
        out[at + 3] = Bcd(day.year2);
        // In each record, bytes 4 to 7 stay zero, the first half hour's four channels fill bytes 8
        // to 15 and the second's fill 16 to 23. For example, hour 1 starts at 38 and its second
        // half-hour A+ is at 54.
        for (std::size_t half = 0; half < 2; ++half)
            for (std::size_t c = 0; c < 4; ++c)
                PutBig16(out, at + 8 + 8 * half + 2 * c, meter.profile[2 * hour + half][c]);
    }
    return out;
}

std::vector<uint8_t> BuildSimOldEnergyData(const SimOldMeter& meter, SimDay day)
{
    std::vector<uint8_t> out = BuildSimOldHeader(meter, day);
    // Bytes 15 and 56 to 71 stay zero; the eight counts fill 24 to 55.
    out.resize(72, 0x00);
    out[14] = meter.variant;
    out[16] = static_cast<uint8_t>(meter.model << 4);
    PutBig32(out, 17, meter.serial);
    out[21] = Bcd(meter.madeDay);
    out[22] = Bcd(meter.madeMonth);
    out[23] = Bcd(meter.madeYear);
    for (std::size_t c = 0; c < 8; ++c) PutBig32(out, 24 + 4 * c, meter.energy[c]);
    return out;
}

std::vector<uint8_t> BuildSimMonthEnergyData(const SimOldMeter& meter, SimDay day, const std::vector<SimMonthRow>& rows)
{
    std::vector<uint8_t> out = BuildSimOldHeader(meter, day);
    // 31 rows of 17 bytes end at 541; the rest up to 590 and any unfilled rows stay zero. Rows
    // beyond the 31st are dropped.
    out.resize(590, 0x00);
    for (std::size_t d = 0; d < rows.size() && d < 31; ++d) {
        const std::size_t at = 14 + 17 * d;
        out[at] = Bcd(rows[d].day);
        for (std::size_t c = 0; c < 4; ++c) PutBig32(out, at + 1 + 4 * c, rows[d].counts[c]);
    }
    return out;
}

std::vector<uint8_t> BuildSimMeterRecord(const SimMeter& meter, SimDay day)
{
    // Bytes 29 to 32 are never written and stay zero.
    std::vector<uint8_t> out(kRecordBytes, 0x00);
    const auto uart = FamilyUart(meter.type);
    out[0] = 0x11;
    out[1] = meter.type;
    PutText(out, 2, meter.identifier);
    // Here the date is written as plain numbers, not BCD as in the old form.
    out[22] = day.day;
    out[23] = day.month;
    out[24] = day.year2;
    out[25] = 0;  // winter flag
    out[26] = 30;
    out[27] = uart[0];
    out[28] = uart[1];
    out[33] = meter.ratedCurrentCode;
    out[34] = meter.ratedVoltageCode;
    out[35] = meter.classRCode;
    out[36] = meter.classACode;
    PutText(out, 37, meter.serial);
    PutText(out, 57, meter.pointOfAccounting);
    out[77] = meter.madeDay;
    out[78] = meter.madeMonth;
    out[79] = meter.madeYear;
    return out;
}

std::vector<uint8_t> BuildSimEnergyData(const SimMeter& meter, SimDay day)
{
    std::vector<uint8_t> out = BuildSimMeterRecord(meter, day);
    // 80 + 8 × 4 = 112 bytes.
    out.resize(kRecordBytes + 8 * 4);
    for (std::size_t c = 0; c < 8; ++c) PutFloat(out, kRecordBytes + 4 * c, meter.energy[c]);
    return out;
}

std::vector<uint8_t> BuildSimProfileData(const SimMeter& meter, SimDay day)
{
    std::vector<uint8_t> out = BuildSimMeterRecord(meter, day);
    // Each channel holds 48 floats, which is 192 bytes per channel, so the data is 80 + 768 = 848
    // bytes.
    out.resize(kRecordBytes + 4 * 48 * 4);
    // A+ from 80, A- from 272, R+ from 464, R- from 656.
    for (std::size_t ch = 0; ch < 4; ++ch)
        for (std::size_t i = 0; i < 48; ++i) PutFloat(out, kRecordBytes + 192 * ch + 4 * i, meter.profile[ch][i]);
    return out;
}

std::vector<uint8_t> BuildSimChannelData(const SimMeter& meter, SimDay day, const SimChannelDay& channel)
{
    std::vector<uint8_t> out = BuildSimMeterRecord(meter, day);
    // 80 + 1 channel byte + 4 register bytes + 48 entries of 5 bytes = 325; entry 47 occupies 320
    // to 324.
    out.resize(kRecordBytes + 1 + 4 + 48 * 5);
    out[80] = channel.channel;
    PutFloat(out, 81, channel.registerValue);
    for (std::size_t i = 0; i < 48; ++i) {
        const std::size_t at = 85 + 5 * i;
        const SimChannelEntry& e = channel.entries[i];
        if (e.missing) {
            // The status byte is still written for a missing entry.
            out[at] = out[at + 1] = out[at + 2] = out[at + 3] = 0xFF;
        } else {
            PutFloat(out, at, e.value);
        }
        out[at + 4] = e.status;
    }
    return out;
}

// The state lives in a shared_ptr so that Responder's closures keep it alive after this object is
// destroyed.
SimMeterAnswers::SimMeterAnswers() : state_(std::make_shared<State>()) {}

void SimMeterAnswers::AddMeter(const SimMeter& meter)
{
    std::lock_guard lock(state_->mutex);
    state_->meters[IdentifierKey(meter.identifier)] = meter;
}

void SimMeterAnswers::AddOldMeter(const SimOldMeter& meter)
{
    std::lock_guard lock(state_->mutex);
    state_->oldMeters[meter.number] = meter;
}

void SimMeterAnswers::SetUartSettings(uint8_t baudCode, uint8_t frameFormat)
{
    std::lock_guard lock(state_->mutex);
    state_->uart = {baudCode, frameFormat};
}

void SimMeterAnswers::SetClockResult(uint8_t code)
{
    std::lock_guard lock(state_->mutex);
    state_->clockResult = code;
}

void SimMeterAnswers::SetAnswerTag(uint8_t tag)
{
    std::lock_guard lock(state_->mutex);
    state_->tag = tag;
}

void SimMeterAnswers::AnswerAnyMeter(bool on)
{
    std::lock_guard lock(state_->mutex);
    state_->anyMeter = on;
}

// 0x08, 0x0E, 0x10 with an old-form request: meter number, BCD day, month and year, winter flag,
// 30, 0x11. The answer carries the request's date.
std::optional<SimReply> SimMeterAnswers::AnswerOldForm(State& state, const SimFrame& request)
{
    const std::vector<uint8_t>& in = request.data;
    // The mutex is taken only after this check; the caller AnswerWith does not hold it when
    // dispatching here, so the non-recursive mutex is never locked twice.
    if (in.size() < kOldRequestBytes) return std::nullopt;
    std::lock_guard lock(state.mutex);
    const SimDay day{static_cast<uint8_t>(FromBcd(in[1])), static_cast<uint8_t>(FromBcd(in[2])),
                     static_cast<uint8_t>(FromBcd(in[3]))};
    const auto found = state.oldMeters.find(in[0]);
    // A configured meter has priority; otherwise one is invented only while AnswerAnyMeter is on.
    if (found == state.oldMeters.end() && !state.anyMeter) return std::nullopt;
    const SimOldMeter meter = found != state.oldMeters.end() ? found->second : PlausibleSimOldMeter(in[0], day);
    SimReply reply;
    reply.tag = state.tag;
    // 0x08 gives 0x09, 0x0E gives 0x0F and 0x10 gives 0x11; both energy commands get the same
    // energy data.
    reply.cmd = static_cast<uint8_t>(request.cmd + 1);
    reply.data = request.cmd == 0x08 ? BuildSimOldProfileData(meter, day) : BuildSimOldEnergyData(meter, day);
    state.answered.push_back({request, reply});
    return reply;
}

std::optional<SimReply> SimMeterAnswers::AnswerWith(State& state, const SimFrame& request)
{
    if (!request.wellFormed) return std::nullopt;
    // This is dispatched before the lock below because AnswerOldForm locks the same mutex itself.
    if (request.cmd == 0x08 || request.cmd == 0x0E || request.cmd == 0x10) return AnswerOldForm(state, request);
    const std::vector<uint8_t>& in = request.data;
    std::lock_guard lock(state.mutex);
    SimReply reply;
    reply.tag = state.tag;
    switch (request.cmd) {
    case 0x13:
    case 0x15: {
        if (in.size() < kRequestBytes) return std::nullopt;
        const std::string key = IdentifierKey(std::span(in).subspan(2, kTextField));
        const SimDay day{in[22], in[23], in[24]};
        const auto found = state.meters.find(key);
        if (found == state.meters.end() && !state.anyMeter) return std::nullopt;
        // The plausible meter takes its type from request byte 1 and its identifier from the key,
        // so it is cut at 20 bytes or the first zero.
        const SimMeter meter = found != state.meters.end() ? found->second : PlausibleSimMeter(in[1], key, day);
        reply.cmd = request.cmd == 0x15 ? 0x16 : 0x14;
        reply.data = request.cmd == 0x15 ? BuildSimEnergyData(meter, day) : BuildSimProfileData(meter, day);
        // The winter flag, the 30 and the RS485 pair go back as the request carried them.
        for (std::size_t i = 25; i < kRequestBytes; ++i) reply.data[i] = in[i];
        break;
    }
    case 0x05:
        reply.cmd = 0x06;
        reply.data = {state.uart[0], state.uart[1]};
        break;
    case 0x0C:
        if (in.size() < 5) return std::nullopt;
        reply.cmd = 0x0D;
        // The first request byte is echoed back, followed by a zero byte and the configured result
        // code.
        reply.data = {in[0], 0x00, state.clockResult};
        break;
    default:
        return std::nullopt;
    }
    // Only requests that got a reply are recorded; each one returning nullopt above leaves the
    // history unchanged.
    state.answered.push_back({request, reply});
    return reply;
}

std::optional<SimReply> SimMeterAnswers::Answer(const SimFrame& request) { return AnswerWith(*state_, request); }

SimTerminal::Responder SimMeterAnswers::Responder() const
{
    // The closure copies the shared_ptr, not this, so it keeps using the same meters and history.
    return [state = state_](const SimFrame& request) { return AnswerWith(*state, request); };
}

std::vector<SimAnsweredRequest> SimMeterAnswers::Answered() const
{
    std::lock_guard lock(state_->mutex);
    // Returns a copy taken under the lock, so the caller can read it while the responder keeps
    // appending.
    return state_->answered;
}

std::optional<SimMeter> SimMeterAnswers::FindMeter(const std::string& identifier) const
{
    std::lock_guard lock(state_->mutex);
    const auto meter = state_->meters.find(IdentifierKey(identifier));
    if (meter == state_->meters.end()) return std::nullopt;
    return meter->second;
}

uint8_t SimMeterAnswers::TagOr(std::optional<uint8_t> tag) const
{
    std::lock_guard lock(state_->mutex);
    return tag ? *tag : state_->tag;
}

bool SimMeterAnswers::SendEnergy(SimTerminal& sim, const std::string& identifier, SimDay day,
                                 std::optional<uint8_t> tag) const
{
    const auto meter = FindMeter(identifier);
    // Only meters added with AddMeter qualify, even with AnswerAnyMeter on. Answers sent this way
    // are not added to Answered().
    return meter && sim.SendFrame(TagOr(tag), 0x16, BuildSimEnergyData(*meter, day));
}

bool SimMeterAnswers::SendProfile(SimTerminal& sim, const std::string& identifier, SimDay day,
                                  std::optional<uint8_t> tag) const
{
    const auto meter = FindMeter(identifier);
    return meter && sim.SendFrame(TagOr(tag), 0x14, BuildSimProfileData(*meter, day));
}

bool SimMeterAnswers::SendChannelReport(SimTerminal& sim, const std::string& identifier, SimDay day,
                                        const SimChannelDay& channel, std::optional<uint8_t> tag) const
{
    const auto meter = FindMeter(identifier);
    return meter && sim.SendFrame(TagOr(tag), 0x1A, BuildSimChannelData(*meter, day, channel));
}

std::optional<SimOldMeter> SimMeterAnswers::FindOldMeter(uint8_t number) const
{
    std::lock_guard lock(state_->mutex);
    const auto meter = state_->oldMeters.find(number);
    if (meter == state_->oldMeters.end()) return std::nullopt;
    return meter->second;
}

bool SimMeterAnswers::SendOldAnswer(SimTerminal& sim, uint8_t number, uint8_t cmd, SimDay day,
                                    std::optional<uint8_t> tag) const
{
    const auto meter = FindOldMeter(number);
    // Only the three old-form reply codes are accepted; 0x09 sends the day profile and the other
    // two send energy data.
    if (!meter || (cmd != 0x09 && cmd != 0x0F && cmd != 0x11)) return false;
    return sim.SendFrame(TagOr(tag), cmd,
                         cmd == 0x09 ? BuildSimOldProfileData(*meter, day) : BuildSimOldEnergyData(*meter, day));
}

bool SimMeterAnswers::SendMonthEnergy(SimTerminal& sim, uint8_t number, SimDay day, const std::vector<SimMonthRow>& rows,
                                      std::optional<uint8_t> tag) const
{
    const auto meter = FindOldMeter(number);
    return meter && sim.SendFrame(TagOr(tag), 0x0B, BuildSimMonthEnergyData(*meter, day, rows));
}
