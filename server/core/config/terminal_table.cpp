/*
 * Reads conf_adr.txt into parallel global arrays indexed by terminal slot and meter slot. Each
 * "terminal" entry is parsed into a TerminalEntry with its meters, and Store then copies it whole
 * into the arrays, overwriting every field of the slot. ApplyMeterNumberRule runs after all
 * entries are stored and derives type-0 meter numbers from their identifiers. Lookups by terminal
 * number search only the first g_terminalCount slots.
 */
#include "server/core/config/terminal_table.h"

#include "platform/text_codec.h"
#include "server/core/config/config_file.h"
#include "server/core/config/config_tokens.h"

int g_terminalCount = 0;
TerminalArray<int> g_terminalNumbers{};
TerminalArray<std::string> g_stationNames;
TerminalArray<std::string> g_senderNames;
TerminalArray<std::string> g_senderInns;
TerminalArray<std::string> g_areaNames;
TerminalArray<std::string> g_areaInns;
MeterArray<int> g_meterNumbers{};
MeterArray<std::string> g_meterIds;
MeterArray<std::string> g_meterNames;
MeterArray<std::string> g_meterSerialTexts;
MeterArray<int> g_meterTypes{};
MeterArray<std::string> g_meterMcodes;
MeterArray<int> g_meterKn{};
MeterArray<int> g_meterKt{};

namespace {

// One meter's fields before they are copied into the meter arrays; number 0 marks an empty slot.
struct MeterEntry {
    int number = 0;
    std::string id, name, serialText, mcode;
    int type = 0, kn = 0, kt = 0;
};

// A default entry has number 0 and no meters, so storing one clears a slot; ResetTerminalTable
// relies on this.
struct TerminalEntry {
    int number = 0;
    std::string stationName, senderName, senderInn, areaName, areaInn;
    std::array<MeterEntry, kMaxMeters> meters;
};

// Names are cut to kMaxNameChars characters so they fit the fixed texts.
std::string FixedName(std::string name) {
    Utf8Truncate(name, kMaxNameChars);
    return name;
}

void ReadMeter(ConfigTokens& in, MeterEntry& m) {
    // Expect consumes the token either way, so a slot without the "meter" word still uses up one
    // token.
    if (!in.Expect("meter")) return;  // the slot stays empty
    // Every configured meter gets number 1 at first; ApplyMeterNumberRule later replaces it for
    // type 0.
    m.number = 1;
    if (auto name = in.ReadMarkedName(true)) m.name = FixedName(*name);
    // Every configured meter gets the serial text "10"; the parser reads none from the file.
    m.serialText = "10";
    if (in.Expect("type")) {
        if (auto word = in.Next()) {
            // An unknown type word leaves type 0, so that meter also takes its number from its
            // identifier.
            const int type = MeterTypeFromWord(*word);
            if (type >= 0) m.type = type;
        }
    }
    // Each optional field is read only when its keyword comes next, in the order id, mcode, kn,
    // kt. A missing keyword consumes whatever token stood in its place.
    if (in.Expect("id")) m.id = in.Next().value_or(m.id);
    if (in.Expect("mcode")) m.mcode = in.Next().value_or(m.mcode);
    if (in.Expect("kn")) in.ReadInt(m.kn);
    if (in.Expect("kt")) in.ReadInt(m.kt);
}

void ReadTerminal(ConfigTokens& in, TerminalEntry& e) {
    // The terminal number and meter count stay 0 when no number is there.
    in.ReadInt(e.number);
    if (auto name = in.ReadMarkedName(true)) e.stationName = FixedName(*name);
    int meterCount = 0;
    in.ReadInt(meterCount);

    if (in.Expect("SenderName")) e.senderName = in.ReadMarkedName(false).value_or(e.senderName);
    if (in.Expect("SenderInn")) e.senderInn = in.Next().value_or(e.senderInn);
    if (in.Expect("AreaName")) e.areaName = in.ReadMarkedName(false).value_or(e.areaName);
    if (in.Expect("AreaInn")) e.areaInn = in.Next().value_or(e.areaInn);

    // Slot 0 ends the list unless a meter is read into it, so a terminal without meters has an
    // empty list.
    e.meters[0].number = 0;
    // Entries past the 31st are left in the text and skipped like any stray tokens.
    const int toRead = meterCount < kMaxMeters ? meterCount : kMaxMeters;
    for (int s = 0; s < toRead; ++s) ReadMeter(in, e.meters[s]);
    // With fewer than 31 meters, the slot after the last is cleared to end the list: a count of 3
    // clears slot 3, and a negative count clears slot 0.
    if (meterCount < kMaxMeters) {
        MeterEntry& end = e.meters[meterCount > 0 ? meterCount : 0];
        end.number = 0;
        end.id.clear();
    }
}

// Moves the entry's strings into slot t and overwrites all 31 meter slots; e's strings are left
// moved-from.
void Store(int t, TerminalEntry&& e) {
    g_terminalNumbers[t] = e.number;
    g_stationNames[t] = std::move(e.stationName);
    g_senderNames[t] = std::move(e.senderName);
    g_senderInns[t] = std::move(e.senderInn);
    g_areaNames[t] = std::move(e.areaName);
    g_areaInns[t] = std::move(e.areaInn);
    for (int s = 0; s < kMaxMeters; ++s) {
        MeterEntry& m = e.meters[s];
        g_meterNumbers[t][s] = m.number;
        g_meterIds[t][s] = std::move(m.id);
        g_meterNames[t][s] = std::move(m.name);
        g_meterSerialTexts[t][s] = std::move(m.serialText);
        g_meterTypes[t][s] = m.type;
        g_meterMcodes[t][s] = std::move(m.mcode);
        g_meterKn[t][s] = m.kn;
        g_meterKt[t][s] = m.kt;
    }
}

// A СЭТ-4ТМ.03 is addressed by the number its identifier begins with; the other types keep 1.
void ApplyMeterNumberRule() {
    for (int t = 0; t < kMaxTerminals; ++t) {
        // Skips unused slots and entries whose terminal number was not read.
        if (g_terminalNumbers[t] == 0) continue;
        // Type 0 is the first word of MeterTypeFromWord. An id of "17-123" gives number 17, and an
        // id without a leading number gives 0, which ends the meter list at that slot.
        for (int s = 0; s < kMaxMeters; ++s)
            if (g_meterNumbers[t][s] != 0 && g_meterTypes[t][s] == 0)
                g_meterNumbers[t][s] = LeadingNumber(g_meterIds[t][s]);
    }
}

}  // namespace

// The position in this list is the type code; words must match exactly, byte for byte.
int MeterTypeFromWord(std::string_view word) {
    static constexpr std::string_view kWords[] = {"СЕТ4ТМ-03", "ЦЭ6850",     "ПРОТОН-К",
                                                  "ИМПУЛЬСНЫЙ", "МЕРКУРИЙ", "ЦЭ6850М"};
    for (int i = 0; i < 6; ++i)
        if (word == kWords[i]) return i;
    return -1;
}

void ResetTerminalTable() {
    g_terminalCount = 0;
    // Clears every slot, including those past the old count.
    for (int t = 0; t < kMaxTerminals; ++t) Store(t, TerminalEntry{});
}

void ParseTerminalTable(std::string_view text) {
    ConfigTokens in(text);
    // The first two tokens are dropped before the search for "terminal" words begins.
    in.Next();
    in.Next();
    int t = 0;
    while (in.SkipTo("terminal")) {
        TerminalEntry entry;
        ReadTerminal(in, entry);
        // An entry past the hundredth is read and dropped.
        if (t < kMaxTerminals) Store(t++, std::move(entry));
    }
    // The count never exceeds kMaxTerminals, even when more entries were read.
    g_terminalCount = t;
    // This must run after every Store, because Store writes number 1 over each configured meter.
    ApplyMeterNumberRule();
}

void LoadTerminalTable() { LoadConfigFile("conf_adr.txt", ParseTerminalTable); }

int MeterListLength(int t) {
    int s = 0;
    while (s < kMaxMeters && g_meterNumbers[t][s] != 0) ++s;
    return s;
}

int TerminalWithNumber(uint16_t number) {
    for (int t = 0; t < g_terminalCount; ++t)
        if (static_cast<uint16_t>(g_terminalNumbers[t]) == number) return t;
    return -1;
}

int FindTerminalIndex(uint16_t number) {
    const int t = TerminalWithNumber(number);
    // An unknown number cannot be told apart from a match on the first terminal.
    return t < 0 ? 0 : t;
}
