#pragma once
// A terminal that answers the server's meter requests from per-meter data, or with made-up but
// plausible readings for any meter asked: energy (0x15 -> 0x16),
// day profile (0x13 -> 0x14), RS485 settings (0x05 -> 0x06) and meter clock correction
// (0x0C -> 0x0D); it also sends energy, profile and channel answers (0x1A) on its own. Old-form
// meters answer the day profile (0x08 -> 9) and the energy of yesterday and today (0x0E -> 0x0F,
// 0x10 -> 0x11), and send a month's daily energy (0x0B).
// Every byte is written by hand, independently of the server's codec.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/sim/vkd_sim.h"

// A day as the answers carry it: plain numbers, the year less 2000.
struct SimDay {
    uint8_t day = 1;
    uint8_t month = 1;
    uint8_t year2 = 0;
};

// One meter behind the terminal and what it reports.
struct SimMeter {
    uint8_t type = 0;                // MeterTypeCode
    std::string identifier;          // its bytes as they stand; at most 20 are sent
    uint8_t ratedCurrentCode = 0;
    uint8_t ratedVoltageCode = 0;
    uint8_t classRCode = 0;
    uint8_t classACode = 0;
    std::string serial;              // at most 20 bytes are sent
    std::string pointOfAccounting;   // at most 20 bytes are sent
    uint8_t madeDay = 0, madeMonth = 0, madeYear = 0;
    std::array<float, 8> energy{};   // A+, A-, R+, R-, R1..R4
    std::array<std::array<float, 48>, 4> profile{};  // A+, A-, R+, R- of each half hour
};

// A meter of the given type and identifier whose readings look real and agree with each other:
// a steady load of a few kilowatts drawn from the identifier, half-hour values that swing over the
// day, and totals at the start of each day that grow by exactly the day before's profile.
SimMeter PlausibleSimMeter(uint8_t type, const std::string& identifier, SimDay day);

// One channel of a day as a 0x1A carries it.
struct SimChannelEntry {
    float value = 0;
    uint8_t status = 0;
    bool missing = false;  // sent as FF FF FF FF in place of the value
};
struct SimChannelDay {
    uint8_t channel = 0;
    float registerValue = 0;
    std::array<SimChannelEntry, 48> entries{};
};

// The 80-byte head of every answer: 0x11, type, identifier, the day, winter flag 0, 30, the
// meter family's RS485 pair, then the rated codes, serial, point of accounting and manufacture date.
std::vector<uint8_t> BuildSimMeterRecord(const SimMeter& meter, SimDay day);
// The data of each answer: the head followed by its values.
std::vector<uint8_t> BuildSimEnergyData(const SimMeter& meter, SimDay day);    // 112 bytes
std::vector<uint8_t> BuildSimProfileData(const SimMeter& meter, SimDay day);   // 848 bytes
std::vector<uint8_t> BuildSimChannelData(const SimMeter& meter, SimDay day, const SimChannelDay& channel);  // 325

// One СЭТ-4ТМ meter as the old-form answers (9, 0x0B, 0x0F, 0x11) carry it: found by its network
// number, raw counts, BCD dates and big-endian numbers.
struct SimOldMeter {
    uint8_t number = 0;
    uint8_t constantCode = 4;  // header byte 9; 4 is A = 500
    uint16_t kt = 1, kn = 1;   // the answer's transformer ratios
    uint8_t variant = 0;       // rated current, voltage and classes
    uint8_t model = 1;         // high nibble of byte 16; 1 is СЭТ-4ТМ.03
    int32_t serial = 0;
    uint8_t madeDay = 1, madeMonth = 1, madeYear = 0;  // plain numbers, sent in BCD
    std::array<int32_t, 8> energy{};                   // A+, A-, R+, R-, R1..R4
    std::array<std::array<uint16_t, 4>, 48> profile{};  // A+, A-, R+, R- of each half hour
    bool profileUnread = false;  // header bytes 9 to 13 all 0xFF: the meter's arrays were not read
};

// The СЭТ-4ТМ.03 with this network number as the old form reports it: the readings of
// PlausibleSimMeter for the number's decimal text, in counts of a meter constant of 500 and ratios 1.
SimOldMeter PlausibleSimOldMeter(uint8_t number, SimDay day);

// One row of a month answer: the day as a plain number (0 for an empty row) and four counts.
struct SimMonthRow {
    uint8_t day = 0;
    std::array<int32_t, 4> counts{};
};

// The 14-byte head: 0, number, status 00 01, BCD date, two zero bytes, constant, kt, kn.
std::vector<uint8_t> BuildSimOldHeader(const SimOldMeter& meter, SimDay day);
// The head and 24 hour records of the day, hours 00 to 23 in order.
std::vector<uint8_t> BuildSimOldProfileData(const SimOldMeter& meter, SimDay day);  // 590 bytes
// The head, identification and eight counts, then 16 unused bytes.
std::vector<uint8_t> BuildSimOldEnergyData(const SimOldMeter& meter, SimDay day);  // 72 bytes
// The head and 31 day rows of 17 bytes; the rows after the table's are empty.
std::vector<uint8_t> BuildSimMonthEnergyData(const SimOldMeter& meter, SimDay day,
                                             const std::vector<SimMonthRow>& rows);  // 590 bytes

// A request the terminal answered and what it sent back.
struct SimAnsweredRequest {
    SimFrame request;
    SimReply reply;
};

class SimMeterAnswers {
public:
    SimMeterAnswers();

    // Meters are found by the identifier field of a request (its first 20 bytes).
    void AddMeter(const SimMeter& meter);
    // Old-form meters answer 0x08, 0x0E and 0x10 by the meter number of the request.
    void AddOldMeter(const SimOldMeter& meter);
    // The two bytes of the 0x06 answer; 47, 0x36 unless set.
    void SetUartSettings(uint8_t baudCode, uint8_t frameFormat);
    // The result code of every 0x0D answer; 0 (corrected) unless set.
    void SetClockResult(uint8_t code);
    // The tag of every answer; 1 unless set.
    void SetAnswerTag(uint8_t tag);
    // Also answers for meters it was not given: PlausibleSimMeter of the type, identifier and day
    // asked, or PlausibleSimOldMeter of the number and day asked; off unless set.
    void AnswerAnyMeter(bool on);

    // The answer to one received frame, recorded when there is one; none for other commands, for
    // a short request, or for a meter this terminal does not have.
    std::optional<SimReply> Answer(const SimFrame& request);
    // A responder for SimTerminal::SetResponder; it shares this object's state and may outlive it.
    SimTerminal::Responder Responder() const;
    std::vector<SimAnsweredRequest> Answered() const;

    // Answers sent without a request, for a configured meter; the answer tag unless a tag is given.
    bool SendEnergy(SimTerminal& sim, const std::string& identifier, SimDay day,
                    std::optional<uint8_t> tag = std::nullopt) const;
    bool SendProfile(SimTerminal& sim, const std::string& identifier, SimDay day,
                     std::optional<uint8_t> tag = std::nullopt) const;
    bool SendChannelReport(SimTerminal& sim, const std::string& identifier, SimDay day,
                           const SimChannelDay& channel, std::optional<uint8_t> tag = std::nullopt) const;

    // Old-form answers sent without a request: 9, 0x0F or 0x11, and 0x0B.
    bool SendOldAnswer(SimTerminal& sim, uint8_t number, uint8_t cmd, SimDay day,
                       std::optional<uint8_t> tag = std::nullopt) const;
    bool SendMonthEnergy(SimTerminal& sim, uint8_t number, SimDay day, const std::vector<SimMonthRow>& rows,
                         std::optional<uint8_t> tag = std::nullopt) const;

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, SimMeter> meters;  // by the identifier's first 20 bytes
        std::array<uint8_t, 2> uart{47, 0x36};
        uint8_t clockResult = 0;
        uint8_t tag = 1;
        bool anyMeter = false;
        std::vector<SimAnsweredRequest> answered;
        std::map<uint8_t, SimOldMeter> oldMeters;  // by network number
    };
    std::optional<SimMeter> FindMeter(const std::string& identifier) const;
    uint8_t TagOr(std::optional<uint8_t> tag) const;
    static std::optional<SimReply> AnswerWith(State& state, const SimFrame& request);
    static std::optional<SimReply> AnswerOldForm(State& state, const SimFrame& request);
    std::optional<SimOldMeter> FindOldMeter(uint8_t number) const;

    std::shared_ptr<State> state_;
};
