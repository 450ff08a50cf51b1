/*
 * Keeps the prepared meter table as one global array of records indexed by position, and moves it
 * between three forms: text lines imported from a file, 33-byte records on pages for the terminal,
 * and text lines for the log list and counterread.cfg. ImportMeterTable empties the table and then
 * fills positions from the lines, and EncodePage reads the table back out page by page, so an
 * import has to finish before pages are built from it. DecodeRecord reverses EncodeRecord for
 * records read back from the terminal. The only state is g_preparedMeters, which ResetMeterTable
 * returns to all-absent records.
 */
#include "tools/kv19conf/meter_table.h"

#include <algorithm>

#include "platform/text_codec.h"
#include "tools/common/str_to_int.h"

// Index 0 is never filled by the import and never read by EncodePage or PreparedTableEmpty, so a
// position is its own index.
std::array<MeterConfigRecord, kTablePositions + 1> g_preparedMeters{};

// A default record has number kAbsent, so after the fill every position counts as empty.
void ResetMeterTable() { g_preparedMeters.fill(MeterConfigRecord{}); }

namespace {

// Words go low byte first: 0x1234 puts 0x34 at out[at] and 0x12 at out[at + 1].
void PutWord(std::span<std::uint8_t, kRecordSize> out, int at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t GetWord(std::span<const std::uint8_t, kRecordSize> in, int at) {
    return static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
}

// Kind 0 reads " NO" in the read list and " No" in the prepared list; 1..8 index kTexts; anything
// above 8 shows as "Инкогнито".
std::string KindText(std::uint8_t kind, bool readList) {
    static const char* const kTexts[] = {nullptr, " А+", " А-", " R+", " R-", " R1", " R2", " R3", " R4"};
    if (kind == 0) return readList ? " NO" : " No";
    return kind <= 8 ? kTexts[kind] : "Инкогнито";
}

// Type 1 is the only type whose text differs between the read list and the prepared list.
std::string TypeText(std::uint8_t type, bool readList) {
    switch (type) {
    case 0: return "СЭТ";
    case 1: return readList ? "ЦЭ" : "ЦЭ6850";
    case 2: return "ПРОТОН";
    case 3: return "Импульсный";
    case 4: return "Меркурий";
    case 5: return "ЦЭ6850М";
    default: return "Инкогнито";
    }
}

// Pulse inputs 1..10: the configuration bytes the terminal reads the input by.
constexpr std::uint8_t kPulseConfig1[11] = {0, 20, 20, 20, 20, 20, 20, 20, 20, 17, 10};
constexpr std::uint8_t kPulseConfig2[11] = {0, 0x01, 0x02, 0x04, 0x08, 0x11, 0x20, 0x40, 0x80, 0x80, 0x80};

const char* const kDataError = "Ошибка в данных файла";

}  // namespace

// Byte 0 is the number, 1..20 the name, 21..26 Ki, Ku and K, 27 the kind, 28 the type, 29..30 Adr,
// and 31 and 32 the config bytes. The number comes as a parameter, so EncodePage writes the
// position rather than r.number.
void EncodeRecord(const MeterConfigRecord& r, std::uint8_t number, std::span<std::uint8_t, kRecordSize> out) {
    out[0] = number;
    // The name is converted before it is cut, so the 20-byte limit counts Windows-1251 bytes;
    // shorter names are padded with zero bytes.
    std::string name = Utf8ToCp1251(r.name);
    if (name.size() > kNameSize) name.resize(kNameSize);
    for (int i = 0; i < kNameSize; ++i) {
        const auto b = i < static_cast<int>(name.size()) ? static_cast<std::uint8_t>(name[i]) : std::uint8_t{0};
        out[1 + i] = b == 0xFF ? 0 : b;
    }
    PutWord(out, 21, r.Ki);
    PutWord(out, 23, r.Ku);
    PutWord(out, 25, r.K);
    out[27] = r.kind;
    out[28] = r.type;
    PutWord(out, 29, r.Adr);
    out[31] = r.config1;
    out[32] = r.config2;
}

// Zero name bytes are dropped wherever they stand, not only at the end, so a name byte that
// EncodeRecord sent as 0x00 disappears here.
MeterConfigRecord DecodeRecord(std::span<const std::uint8_t, kRecordSize> in) {
    MeterConfigRecord r;
    r.number = in[0];
    std::string name;
    for (int i = 1; i <= kNameSize; ++i)
        if (in[i] != 0) name.push_back(static_cast<char>(in[i]));
    r.name = Cp1251ToUtf8(name);
    r.Ki = GetWord(in, 21);
    r.Ku = GetWord(in, 23);
    r.K = GetWord(in, 25);
    r.kind = in[27];
    r.type = in[28];
    r.Adr = GetWord(in, 29);
    r.config1 = in[31];
    r.config2 = in[32];
    return r;
}

// The page starts as all 0xFF, so an empty slot reads as absent. Page 2, slot 0 is position 17,
// and page 16, slot 15 is position 256.
MeterConfigPage EncodePage(int page) {
    MeterConfigPage bytes;
    bytes.fill(0xFF);
    for (int slot = 0; slot < kRecordsPerPage; ++slot) {
        const int position = (page - 1) * kRecordsPerPage + slot + 1;
        if (position > kTablePositions || g_preparedMeters[position].number == kAbsent) continue;
        EncodeRecord(g_preparedMeters[position], static_cast<std::uint8_t>(position),
                     std::span<std::uint8_t, kRecordSize>(bytes.data() + slot * kRecordSize, kRecordSize));
    }
    return bytes;
}

std::string MeterListLine(const MeterConfigRecord& r, int number, bool readList) {
    return "Line: " + std::to_string(number) + " | Counter:" + r.name + "  | Ki=" + std::to_string(r.Ki) +
           "  | Ku=" + std::to_string(r.Ku) + "  | K=" + std::to_string(r.K) + "  | " + KindText(r.kind, readList) +
           "  | " + "  | " + TypeText(r.type, readList) + "  | Adr=" + std::to_string(r.Adr);
}

std::string CfgName(const std::string& name) {
    std::string safe = name;
    for (char& c : safe)
        if (c == ',' || c == ';' || c == '\r' || c == '\n') c = ' ';
    return safe;
}

// The line has the same seven fields that ImportMeterTable reads, so it imports back; the import
// removes every space, including the blanks CfgName puts into the name.
std::string MeterCfgLine(const MeterConfigRecord& r, int number) {
    return std::to_string(number) + "," + CfgName(r.name) + "," + std::to_string(r.Ki) + "," + std::to_string(r.Ku) + "," +
           std::to_string(r.K) + "," + std::to_string(r.kind) + "," + std::to_string(r.type) + ";";
}

// Zero bytes are the only check, so an empty file is accepted.
std::string ImportRefusal(const std::string& bytes) {
    if (bytes.find('\0') != std::string::npos) return "файл поврежден (в нем нулевые байты)";
    return {};
}

bool PreparedTableEmpty() {
    return std::all_of(g_preparedMeters.begin() + 1, g_preparedMeters.end(),
                       [](const MeterConfigRecord& r) { return r.number == kAbsent; });
}

// Each line holds seven comma-separated fields, the last with no comma after it. The first bad
// line stops the import with its message, and the lines before it stay in the table.
ImportResult ImportMeterTable(const std::string& text) {
    ResetMeterTable();
    auto stop = [](std::string message) { return ImportResult{true, std::move(message)}; };
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        auto lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        // When no '\n' remains, lineEnd is text.size(), so lineStart passes the end and the loop
        // stops after this line.
        lineStart = lineEnd + 1;

        // Spaces are removed everywhere, so " 1, Feeder 1 ,..." gives number 1 and name "Feeder1".
        std::erase(line, ' ');
        std::erase(line, '\r');
        // Text from the first ';' on is dropped, so a line with only a comment after ';' becomes
        // empty and is skipped.
        if (const auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
        if (line.empty()) continue;

        std::size_t at = 0;
        // The next field up to a comma; no value when the comma is missing.
        auto field = [&]() -> std::optional<std::string> {
            const auto comma = line.find(',', at);
            if (comma == std::string::npos) return std::nullopt;
            std::string f = line.substr(at, comma - at);
            at = comma + 1;
            return f;
        };
        // A whole number within 0..max, or the conversion error.
        std::string conversionError;
        auto number = [&](const std::string& f, int max) -> std::optional<int> {
            const auto v = StrToInt(std::string_view(f));
            if (!v || *v < 0 || *v > max) {
                conversionError = NotValidIntegerText(QString::fromStdString(f)).toStdString();
                return std::nullopt;
            }
            return v;
        };

        const auto numberText = field();
        if (!numberText) return stop(kDataError);
        const auto n = number(*numberText, 65535);
        if (!n) return stop(conversionError);
        // Numbers up to 65535 convert, but only positions 1..254 are kept: "300,..." is skipped
        // silently, while "70000,..." stops the import with a conversion error.
        if (*n == 0 || *n >= 255) continue;
        MeterConfigRecord& r = g_preparedMeters[*n];
        // A later line with the same number is skipped whole, and its other fields are not
        // checked.
        if (r.number != kAbsent) continue;  // the first line with a number wins
        // The number is set before the other fields are read, so a later stop leaves this position
        // present with only the fields read so far.
        r.number = static_cast<std::uint8_t>(*n);

        const auto name = field();
        if (!name) return stop(kDataError);
        r.name = *name;
        Utf8Truncate(r.name, kNameSize);

        // Reads three fields in turn into Ki, Ku and K, each within 0..65535.
        for (std::uint16_t* word : {&r.Ki, &r.Ku, &r.K}) {
            const auto f = field();
            if (!f) return stop(kDataError);
            const auto v = number(*f, 65535);
            if (!v) return stop(conversionError);
            *word = static_cast<std::uint16_t>(*v);
        }
        const auto kindText = field();
        if (!kindText) return stop(kDataError);
        const auto kind = number(*kindText, 255);
        if (!kind) return stop(conversionError);
        r.kind = static_cast<std::uint8_t>(*kind);
        // The type is the rest of the line after the kind's comma, so an extra comma there makes
        // the conversion fail.
        const auto type = number(line.substr(at), 255);
        if (!type) return stop(conversionError);
        r.type = static_cast<std::uint8_t>(*type);

        // Adr is derived from the position: n=1 gives 33, n=2 gives 95, and n=254 gives 253*62+33
        // = 15719, which fits the word.
        r.Adr = static_cast<std::uint16_t>((*n - 1) * 62 + 33);
        // Type 3 is allowed only at positions 1..10, which index kPulseConfig1 and kPulseConfig2;
        // other types keep both config bytes at kAbsent from the reset.
        if (r.type == 3) {
            if (*n > 10) return stop("Ошибка \\ индекс не для импульсного");
            r.config1 = kPulseConfig1[*n];
            r.config2 = kPulseConfig2[*n];
        }
    }
    return {};
}
