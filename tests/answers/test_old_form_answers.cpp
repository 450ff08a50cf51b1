// The old-form answers (9, 0x0B, 0x0F, 0x11): tables of frames given as bytes, then the handlers
// behind the real dispatch, with SQLite and with the statement files.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "answer_fixture.h"
#include "platform/text_codec.h"
#include "server/core/config/program_settings.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/answers/old_form_answers.h"
#include "server/core/readings/old_form_records.h"

namespace {

// Turns text such as "00 17 0A" into the bytes 0x00, 0x17 and 0x0A. It reads two hex digits at a
// time and skips any spaces between pairs.
Bytes Hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Meter 0x17 (23), status 1, 09.03.24, constant code 4 (A = 500), ratios 1 and 1.
constexpr std::string_view kHeader = "00 17 00 01 09 03 24 00 00 04 00 01 00 01";

// One hour record: hour, date, four unread bytes, then the counts of both half hours.
Bytes HourRecord(uint8_t hour, std::string_view date, std::string_view counts) {
    // The hour byte comes first, then three date bytes, four zero bytes and sixteen count bytes:
    // 24 bytes a record.
    Bytes r = {hour};
    const Bytes d = Hex(date), c = Hex(counts);
    r.insert(r.end(), d.begin(), d.end());
    r.insert(r.end(), 4, 0x00);
    r.insert(r.end(), c.begin(), c.end());
    return r;
}

// These are eight big-endian 16-bit counts. The first four (100, 1, 2, 3) fill columns 0..3 of the
// hour's first half hour, and the last four (65535, 10, 11, 12) fill its second, as HourWalk
// checks at half hours 10 and 11.
constexpr std::string_view kCounts = "00 64 00 01 00 02 00 03  FF FF 00 0A 00 0B 00 0C";

// A 590-byte day profile: the header, then records of the given BCD hours on 09.03.24.
Bytes OldProfile(std::string_view header, const std::vector<uint8_t>& hours,
                 const std::map<std::size_t, std::string_view>& otherDates = {}) {
    // The 14-byte header comes first and the records follow back to back. Zero padding to
    // kOldProfileBytes gives the length the decoder accepts, and the zeros after the last record
    // are what end a short day.
    Bytes d = Hex(header);
    for (std::size_t r = 0; r < hours.size(); ++r) {
        // Records not named in otherDates are dated 09.03.24.
        const auto date = otherDates.count(r) ? otherDates.at(r) : std::string_view("09 03 24");
        const Bytes rec = HourRecord(hours[r], date, kCounts);
        d.insert(d.end(), rec.begin(), rec.end());
    }
    d.resize(kOldProfileBytes, 0x00);
    return d;
}

std::vector<uint8_t> BcdHours(int from, int to) {
    std::vector<uint8_t> h;
    // Each hour is packed as BCD: 23 gives (2 << 4) | 3 = 0x23.
    for (int e = from; e <= to; ++e) h.push_back(static_cast<uint8_t>((e / 10) << 4 | (e % 10)));
    return h;
}

// The half hours with status 1.0, as first..last runs.
std::string ValidRuns(const DayProfile& p) {
    // A half hour counts as valid when column 4 is 1.0. Runs are joined with commas, so valid half
    // hours 0..9 and 12..47 print as "0..9,12..47", and none at all prints as an empty string.
    std::string out;
    for (int i = 0; i < 48;) {
        if (p.records[i][4] != 1.0f) {
            ++i;
            continue;
        }
        int j = i;
        while (j + 1 < 48 && p.records[j + 1][4] == 1.0f) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(i) + ".." + std::to_string(j);
        i = j + 1;
    }
    return out;
}

// Energy answer data: header, variant 0x9E, model nibble 1, serial 123456789, made 05.11.10, counts.
Bytes OldEnergy(std::string_view header = kHeader, std::string_view variant = "9E 00 10",
                std::string_view counts = "00 00 03 E8 FF FF FF FF 80 00 00 00 00 00 00 00 "
                                          "00 00 00 01 00 00 00 02 00 00 00 03 7F FF FF FF") {
    // After the 14-byte header come three variant bytes, then seven bytes of serial and made date,
    // then eight signed 32-bit big-endian counts. That is 56 bytes before the zero padding to 72.
    Bytes d = Hex(header);
    for (const auto part : {variant, std::string_view("07 5B CD 15 05 11 10"), counts}) {
        const Bytes b = Hex(part);
        d.insert(d.end(), b.begin(), b.end());
    }
    d.resize(72, 0x00);
    return d;
}

}  // namespace

TEST(OldFormRecords, HourWalk) {
    // Record r with hour h fills half hours 2h and 2h+1. A possible hour that does not follow the
    // previous one by one ends the walk, as hour 09 after 06 does. A record dated 10.04.25 is kept
    // and ends the walk, while 10.03.24, a change of day alone, goes on.
    struct Row {
        const char* name;
        std::vector<uint8_t> hours;
        std::map<std::size_t, std::string_view> otherDates;
        std::string valid;
    } rows[] = {
        {"record 0 at hour 5", BcdHours(5, 23), {}, "10..47"},
        {"hours 00 to 23 in order", BcdHours(0, 23), {}, "0..47"},
        {"record 7 with hour 09 ends the walk", [] { auto h = BcdHours(0, 23); h[7] = 0x09; return h; }(), {}, "0..13"},
        {"a record of another date is the last", BcdHours(0, 23), {{3, "10 04 25"}}, "0..7"},
        {"a change of the day alone goes on", BcdHours(0, 23), {{3, "10 03 24"}}, "0..47"},
        {"record 0 at hour 23", BcdHours(23, 23), {}, "46..47"},
        {"record 0 at hour 0x24 leaves the day empty", {0x24, 0x25, 0x26}, {}, ""},
        {"record 0 at hour 0xFF", {0xFF}, {}, ""},
    };
    for (const auto& r : rows) {
        const auto a = DecodeOldProfile(OldProfile(kHeader, r.hours, r.otherDates), 0.002f);
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(ValidRuns(a->profile), r.valid) << r.name;
        // Half hours outside the walk keep zero in all four count columns.
        for (int i = 0; i < 48; ++i) {
            if (a->profile.records[i][4] == 1.0f) continue;
            for (int c = 0; c < 4; ++c) EXPECT_EQ(a->profile.records[i][c], 0.0f) << r.name << " record " << i;
        }
    }
    // Record 0 of hour 5 lands in half hours 10 and 11, counts times the factor; FF FF is 65535.
    const auto a = DecodeOldProfile(OldProfile(kHeader, BcdHours(5, 23)), 0.002f);
    EXPECT_EQ(a->day, 9);
    EXPECT_EQ(a->month, 3);
    EXPECT_EQ(a->year2, 24);
    EXPECT_FLOAT_EQ(a->profile.records[10][0], 0.2f);
    EXPECT_FLOAT_EQ(a->profile.records[10][3], 0.006f);
    EXPECT_FLOAT_EQ(a->profile.records[11][0], 65535 * 0.002f);
    EXPECT_FLOAT_EQ(a->profile.records[11][3], 0.024f);
    // A 589-byte buffer, one short of the 590-byte profile, is refused.
    EXPECT_FALSE(DecodeOldProfile(Bytes(589, 0), 1.0f));
}

TEST(OldFormRecords, ConstantsRatiosAndFactors) {
    // constant is the value that the code in the low nibble of header byte 9 gives. ratioProduct
    // is kt times kn: it comes from the settings when either settings ratio is not 1, and
    // otherwise from header bytes 10..13, so 5 times 7 gives 35. The last two rows, 4294836225 and
    // 4294967296, need more than 32 bits.
    struct Row {
        const char* name;
        std::string_view header;
        int32_t globalKt, globalKn;
        int constant;
        int64_t ratioProduct;
    } rows[] = {
        {"code 4, ratios 1 and 1", "00 17 00 01 09 03 24 00 00 04 00 01 00 01", 1, 1, 500, 1},
        {"the answer's ratios", "00 17 00 01 09 03 24 00 00 00 00 05 00 07", 1, 1, 5000, 35},
        {"settings ratios 10 and 1 stand for every meter", "00 17 00 01 09 03 24 00 00 01 00 05 00 07", 10, 1, 25000,
         10},
        {"settings ratios 1 and 3", "00 17 00 01 09 03 24 00 00 02 00 05 00 07", 1, 3, 1250, 3},
        {"byte 9 = 0x21: the high nibble is not read", "00 17 00 01 09 03 24 00 00 21 00 01 00 01", 1, 1, 25000, 1},
        {"code 7 is A itself", "00 17 00 01 09 03 24 00 00 07 00 01 00 01", 1, 1, 7, 1},
        {"code 15", "00 17 00 01 09 03 24 00 00 0F 00 01 00 01", 1, 1, 15, 1},
        {"code 6", "00 17 00 01 09 03 24 00 00 06 00 01 00 01", 1, 1, 6400, 1},
        {"code 3", "00 17 00 01 09 03 24 00 00 03 00 01 00 01", 1, 1, 6250, 1},
        {"code 5", "00 17 00 01 09 03 24 00 00 05 00 01 00 01", 1, 1, 250, 1},
        {"65535 by 65535 from the answer", "00 17 00 01 09 03 24 00 00 04 FF FF FF FF", 1, 1, 500, 4294836225LL},
        {"65536 by 65536 from the settings", "00 17 00 01 09 03 24 00 00 04 00 01 00 01", 65536, 65536, 500,
         4294967296LL},
    };
    for (const auto& r : rows) {
        const auto h = DecodeOldAnswerHeader(Hex(r.header));
        ASSERT_TRUE(h) << r.name;
        EXPECT_EQ(h->constant, r.constant) << r.name;
        EXPECT_EQ(RatioProduct(*h, r.globalKt, r.globalKn), r.ratioProduct) << r.name;
    }
    // Count 0x0064 with N 1 and A 500: 0.2 in a profile, 0.1 in an energy answer.
    EXPECT_FLOAT_EQ(100 * ProfileFactor(1, 500), 0.2f);
    EXPECT_FLOAT_EQ(100 * EnergyFactor(1, 500), 0.1f);
    EXPECT_FLOAT_EQ(ProfileFactor(4294967296LL, 500), 8589934.592f);
    // Even with A 7 and N 2^32, the energy factor stays above zero.
    EXPECT_GT(EnergyFactor(4294967296LL, 7), 0.0f);

    // Bytes 0..1 are the meter number 0x0017, bytes 2..3 the status word and bytes 4..6 the BCD
    // date. 0xFF in bytes 9 to 13 marks the profile unread, and an FE in byte 13 does not.
    const auto h = DecodeOldAnswerHeader(Hex("00 17 12 34 25 12 10 00 00 FF FF FF FF FF"));
    EXPECT_TRUE(h->profileUnread);
    EXPECT_EQ(h->status, 0x1234);
    EXPECT_EQ(h->meterNumber, 23);
    EXPECT_EQ(std::to_string(h->day) + "." + std::to_string(h->month) + "." + std::to_string(h->year2), "25.12.10");
    EXPECT_FALSE(DecodeOldAnswerHeader(Hex("00 17 12 34 25 12 10 00 00 FF FF FF FF FE"))->profileUnread);
    // DecodeBcd takes both nibbles as they are, so 0xFF gives 15 × 10 + 15 = 165.
    EXPECT_EQ(DecodeBcd(0xFF), 165);
    // The header is 14 bytes, so 13 are refused.
    EXPECT_FALSE(DecodeOldAnswerHeader(Bytes(13, 0)));
}

TEST(OldFormRecords, EnergyIdentificationAndCounts) {
    const auto a = DecodeOldEnergy(OldEnergy(), 0.001f);
    ASSERT_TRUE(a);
    // Variant 9E 00 10 gives 10 A, no voltage text, classes 0.5 and 1.0, and the type text of
    // model nibble 1.
    EXPECT_EQ(a->rated.ratedCurrent, "10 A");
    EXPECT_EQ(a->rated.ratedVoltage, "");
    EXPECT_FLOAT_EQ(a->rated.classR, 0.5f);
    EXPECT_FLOAT_EQ(a->rated.classA, 1.0f);
    EXPECT_EQ(a->rated.typeText, "СЭТ-4ТМ.03");
    EXPECT_EQ(a->rated.serialNumber, "123456789");
    EXPECT_EQ(a->rated.madeDate, "5.11.10");
    // Counts are signed, so FF FF FF FF is -1 and 80 00 00 00 is the lowest int32, each times the
    // factor 0.001.
    const float expected[8] = {1.0f, -0.001f, -2147483648.0f * 0.001f, 0.0f, 0.001f, 0.002f, 0.003f,
                               2147483647.0f * 0.001f};
    for (int c = 0; c < 8; ++c) EXPECT_FLOAT_EQ(a->registers[c], expected[c]) << "register " << c;

    // Each variant decides the rated texts, the classes and the type text. The high nibble of the
    // third byte picks the type text, and nibbles 6 and F give none.
    struct Row {
        std::string_view variant;
        std::string current, voltage;
        float classR, classA;
        std::string type;
    } rows[] = {
        {"00 00 00", "5 A", "57,7 В", 0.2f, 0.2f, "СЭТ-4ТМ.02, СЭТ-4ТМ.01"},
        {"45 00 20", "1 A", "(120-230) В", 0.2f, 0.5f, "СЭБ-1ТМ.01, СЭБ-1ТМ.02"},
        {"FF 00 5F", "", "", 2.0f, 2.0f, "ПСЧ-3ТМ.05"},
        {"00 00 6F", "5 A", "57,7 В", 0.2f, 0.2f, ""},
        {"00 00 F0", "5 A", "57,7 В", 0.2f, 0.2f, ""},
    };
    for (const auto& r : rows) {
        const auto got = DecodeOldEnergy(OldEnergy(kHeader, r.variant), 1.0f);
        EXPECT_EQ(got->rated.ratedCurrent, r.current) << r.variant;
        EXPECT_EQ(got->rated.ratedVoltage, r.voltage) << r.variant;
        EXPECT_FLOAT_EQ(got->rated.classR, r.classR) << r.variant;
        EXPECT_FLOAT_EQ(got->rated.classA, r.classA) << r.variant;
        EXPECT_EQ(got->rated.typeText, r.type) << r.variant;
    }
    Bytes serial = OldEnergy();
    // Bytes 17..20 hold the serial as a signed 32-bit number, so FF FF FF FE gives "-2".
    serial[17] = serial[18] = serial[19] = 0xFF;
    serial[20] = 0xFE;
    EXPECT_EQ(DecodeOldEnergy(serial, 1.0f)->rated.serialNumber, "-2");
    const Bytes full = OldEnergy();
    // 56 bytes, which end with the last count, are enough; 55 are not.
    EXPECT_TRUE(DecodeOldEnergy(Bytes(full.begin(), full.begin() + 56), 1.0f));
    EXPECT_FALSE(DecodeOldEnergy(Bytes(full.begin(), full.begin() + 55), 1.0f));
}

TEST(OldFormRecords, MonthRows) {
    // Month rows are 17 bytes each from offset 14: a day byte, then four 32-bit counts. Row 14
    // gets day 0x15 and counts 1000, -1 and 2.
    Bytes d = Hex(kHeader);
    d.resize(kMonthEnergyBytes, 0x00);
    const Bytes row = Hex("15 00 00 03 E8 FF FF FF FF 00 00 00 02 00 00 00 00");
    std::copy(row.begin(), row.end(), d.begin() + 14 + 17 * 14);
    const auto t = DecodeMonthEnergy(d, 0.001f);
    ASSERT_TRUE(t);
    EXPECT_FLOAT_EQ(t->rows[14][0], 21.0f);  // 0x15, taken as a number
    EXPECT_FLOAT_EQ(t->rows[14][1], 1.0f);
    EXPECT_FLOAT_EQ(t->rows[14][2], -0.001f);
    EXPECT_FLOAT_EQ(t->rows[14][3], 0.002f);
    EXPECT_EQ(t->rows[0][0], 0.0f);
    EXPECT_FALSE(DecodeMonthEnergy(Bytes(589, 0), 1.0f));
}

// Dates no calendar has, byte by byte: in the header of every answer, in a profile's hour records
// and in a month's rows. A profile is filed under record 0's date; a later hour record or a month
// row that no calendar has is skipped alone.
TEST(OldFormRecords, DatesACalendarHas) {
    // Dates are a BCD day, month and two-digit year. Non-BCD bytes such as 0x1A or 0x0A are
    // refused like out-of-range ones. Day 29 of month 02 passes in years 24 and 00 but not in 23.
    struct DateRow {
        const char* bytes;
        bool possible;
    } dates[] = {
        {"09 03 24", true},  {"31 12 99", true},  {"01 01 00", true},  {"00 03 24", false},
        {"32 03 24", false}, {"9E 4D 05", false}, {"1A 03 24", false}, {"09 00 24", false},
        {"09 13 24", false}, {"09 0A 24", false}, {"09 03 2F", false}, {"FF FF FF", false},
        {"29 02 24", true},  {"29 02 00", true},  {"28 02 23", true},  {"29 02 23", false},
        {"31 02 24", false}, {"30 04 24", true},  {"31 04 24", false}, {"31 05 24", true},
    };
    for (const DateRow& r : dates) {
        const Bytes b = Hex(r.bytes);
        EXPECT_EQ(IsPossibleBcdDate(b[0], b[1], b[2]), r.possible) << r.bytes;
        Bytes header = Hex(kHeader);
        // The same bytes at header offsets 4..6 must set datePossible alike.
        std::copy(b.begin(), b.end(), header.begin() + 4);
        EXPECT_EQ(DecodeOldAnswerHeader(header)->datePossible, r.possible) << r.bytes;
    }
    const std::pair<uint8_t, bool> hours[] = {{0x00, true},  {0x09, true},  {0x23, true},
                                              {0x24, false}, {0x1A, false}, {0xFF, false}};
    for (const auto& [hour, possible] : hours) EXPECT_EQ(IsPossibleBcdHour(hour), possible) << +hour;

    struct ProfileRow {
        // A profile takes its date from record 0, so the header date refuses nothing, and an
        // impossible record 0 makes the whole day impossible. A later impossible record is counted
        // in skipped and loses only its two half hours: record 5 loses 10 and 11. A record that
        // ends the walk is not counted as skipped.
        const char* name;
        std::string_view header;
        std::vector<uint8_t> hours;
        std::map<std::size_t, std::string_view> otherDates;
        bool possible;
        std::string valid;
        int skipped = 0;
    } profiles[] = {
        {"a whole day", kHeader, BcdHours(0, 23), {}, true, "0..47"},
        {"a header of 9e.4d.05 refuses nothing", "00 17 00 01 9E 4D 05 00 00 04 00 01 00 01", BcdHours(0, 23), {},
         true, "0..47"},
        {"record 0 at hour 0x24", kHeader, {0x24, 0x25}, {}, false, ""},
        {"record 0 of month 13", kHeader, BcdHours(0, 23), {{0, "09 13 24"}}, false, ""},
        {"record 0 of 31.02.24", kHeader, BcdHours(0, 23), {{0, "31 02 24"}}, false, ""},
        {"record 0 of 29.02.24", kHeader, BcdHours(0, 23), {{0, "29 02 24"}}, true, "0..47"},
        {"record 5 of month 0x0D is skipped alone", kHeader, BcdHours(0, 23), {{5, "09 0D 24"}}, true,
         "0..9,12..47", 1},
        {"record 5 of day 0 is skipped alone", kHeader, BcdHours(0, 23), {{5, "00 03 24"}}, true, "0..9,12..47", 1},
        {"record 5 of 31.04.24 is skipped alone", kHeader, BcdHours(0, 23), {{5, "31 04 24"}}, true, "0..9,12..47",
         1},
        {"record 10 at hour 0x0A is skipped alone", kHeader,
         [] {
             auto h = BcdHours(0, 23);
             // Hour 0x0A is not BCD, so record 10 is skipped and record 11, at hour 11, goes on.
             h[10] = 0x0A;
             return h;
         }(),
         {}, true, "0..19,22..47", 1},
        {"records 3 and 20 garbled", kHeader,
         [] {
             // Record 20 gets hour 0xFF and record 3 gets year 0x2F. That is two skips, losing
             // half hours 6, 7, 40 and 41.
             auto h = BcdHours(0, 23);
             h[20] = 0xFF;
             return h;
         }(),
         {{3, "09 03 2F"}}, true, "0..5,8..39,42..47", 2},
        {"record 7 of hour 09 ends the walk before it", kHeader,
         [] {
             auto h = BcdHours(0, 23);
             h[7] = 0x09;
             return h;
         }(),
         {}, true, "0..13"},
        {"a short day ends at the zeros after it", kHeader, BcdHours(0, 10), {}, true, "0..21"},
    };
    for (const ProfileRow& r : profiles) {
        const auto a = DecodeOldProfile(OldProfile(r.header, r.hours, r.otherDates), 1.0f);
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(a->datePossible, r.possible) << r.name;
        EXPECT_EQ(ValidRuns(a->profile), r.valid) << r.name;
        EXPECT_EQ(a->skipped, r.skipped) << r.name;
    }

    // days maps a row to its day byte, and skippedRows lists the rows expected to be skipped.
    // Month and year come from the header, so 0x30 is refused in February 2024 and 0x29 in
    // February 2023.
    struct MonthRow {
        const char* name;
        std::string_view header;
        std::map<std::size_t, uint8_t> days;
        std::set<std::size_t> skippedRows;
    } months[] = {
        {"empty rows", kHeader, {}, {}},
        {"days 01, 15 and 31 of March", kHeader, {{0, 0x01}, {14, 0x15}, {30, 0x31}}, {}},
        {"a day 32", kHeader, {{0, 0x01}, {3, 0x32}}, {3}},
        {"days 1F and 45", kHeader, {{6, 0x1F}, {7, 0x45}, {8, 0x08}}, {6, 7}},
        {"days 29 and 30 of February 2024", "00 17 00 01 01 02 24 00 00 04 00 01 00 01", {{0, 0x29}, {1, 0x30}},
         {1}},
        {"day 29 of February 2023", "00 17 00 01 01 02 23 00 00 04 00 01 00 01", {{0, 0x28}, {1, 0x29}}, {1}},
        {"day 31 of April", "00 17 00 01 01 04 24 00 00 04 00 01 00 01", {{0, 0x30}, {1, 0x31}}, {1}},
    };
    for (const MonthRow& r : months) {
        Bytes d = Hex(r.header);
        d.resize(kMonthEnergyBytes, 0x00);
        for (const auto& [row, day] : r.days) {
            // Row r starts at 14 + 17r. Offset +4 is the last byte of its first count, so that
            // count reads 7.
            d[14 + 17 * row] = day;
            d[14 + 17 * row + 4] = 7;  // an A+ count of 7
        }
        const auto t = DecodeMonthEnergy(d, 1.0f);
        ASSERT_TRUE(t) << r.name;
        EXPECT_EQ(t->skipped, static_cast<int>(r.skippedRows.size())) << r.name;
        for (const auto& [row, day] : r.days) {
            const bool skipped = r.skippedRows.count(row) > 0;
            // A skipped row keeps zero in both its day and its count. A kept row shows its day
            // byte as a plain number, so 0x15 shows as 21.
            EXPECT_EQ(t->rows[row][0], skipped ? 0.0f : static_cast<float>(day)) << r.name << ", row " << row;
            EXPECT_EQ(t->rows[row][1], skipped ? 0.0f : 7.0f) << r.name << ", row " << row;
        }
    }
}

namespace {

class OldFormAnswers : public AnswerTest {
protected:
    // The base SetUp runs first; then the old-form handlers are installed and the terminal table
    // is replaced. So every test here dispatches to these handlers with this table.
    void SetUp() override {
        AnswerTest::SetUp();
        InstallOldFormAnswerHandlers();
        // Two СЭТ-4ТМ.03 meters of terminal 5 numbered 23 and 24; terminal 300 has a meter 23 of its own.
        ResetTerminalTable();
        ParseTerminalTable(
            "h h terminal 5 # ПС Северная # 2 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
            "meter # Ввод 1 # type СЕТ4ТМ-03 id 23 mcode 1 kn 1 kt 1 "
            "meter # Ввод 2 # type СЕТ4ТМ-03 id 24 mcode 1 kn 1 kt 1 "
            "terminal 300 # ПС Заречная # 1 SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 "
            "meter # Насосная # type СЕТ4ТМ-03 id 23 mcode 3 kn 1 kt 1");
        // Statements go to the test's folder, which Files reads.
        g_reportDir = dir_.path().string() + "/";
    }

    // A frame as the dispatch gets it: its length is the data + 4.
    void ReceiveOld(uint16_t terminal, uint8_t cmd, const Bytes& data) { Receive(1, terminal, cmd, data); }

    // Lists the .xls statements in the test's folder, sorted so that a comparison does not depend
    // on directory order.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().extension() == ".xls") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The 80020 messages written beside the program (the test's folder): name -> count of invalid periods.
    std::map<std::string, std::size_t> Messages() const {
        std::map<std::string, std::size_t> out;
        const auto folder = dir_.path() / "макеты";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const std::string text = ReadFileBytes(e.path());
            std::size_t invalid = 0;
            // Each status="1" attribute counts once; at steps one past each match so the search
            // goes on.
            for (std::size_t at = 0; (at = text.find("status=\"1\"", at)) != std::string::npos; ++at) ++invalid;
            out[e.path().filename().string()] = invalid;
        }
        return out;
    }

    std::string ProfileValue(const std::string& key, const std::string& stamp) {
        // Finds one meter's half hour by NetAddress and stamp through Measurement and Counter. It
        // returns the value and the note joined by '|'.
        return TextOf("SELECT p.ValueAp || '|' || p.Note FROM Profile p JOIN Measurement m ON p.MeasurementID = m.ID "
                      "JOIN Counter c ON m.CounterID = c.ID WHERE c.NetAddress = ? AND p.Date = ?",
                      {key, stamp});
    }
};

std::string EventLine(const std::string& meter, const std::string& text) {
    // The pane's event lines carry the time 14:5:7 and terminal 5's substation text. meter is the
    // meter text together with its channel.
    return "14:5:7 Терминал №5; Подстанция  ПС Северная; Счетчик " + meter + ": " + text + " \r\n";
}

}  // namespace

TEST_F(OldFormAnswers, ProfileIsRegisteredAndStoredUnderTheMeterNumber) {
    // Records start at hour 5, so half hours 0..9 are missing and 38 rows keep an empty note.
    ReceiveOld(5, OldProfileAnswer, OldProfile(kHeader, BcdHours(5, 23)));
    EXPECT_EQ(TakeScreenLog(),
              std::vector<std::string>{EventLine("23, канал  Ввод 1", "Получены профили мощности счетчика на 9.3.24")});
    EXPECT_EQ(TextOf("SELECT t.Name || '|' || c.PointAccounting || '|' || c.SerialNumber FROM Counter c JOIN "
                     "CounterType t ON c.TypeID = t.ID WHERE c.NetAddress = '23'"),
              "СЭТ-4ТМ.03| Ввод 1|10");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile"), 48);
    // A missing half hour is stored as 0.0 with the note text, and 5:00 holds 100 × 0.002 = 0.2.
    EXPECT_EQ(ProfileValue("23", "2024.3.9 4:30:00.000"),
              "0.0|Данные о профиле мощности отсутствуют, возможно счетчик в это время был отключен");
    EXPECT_EQ(ProfileValue("23", "2024.3.9 5:0:00.000").substr(0, 6), "0.2000");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile WHERE Note = ''"), 38);
    // With the database on, no statement is written.
    EXPECT_TRUE(Files().empty());
    // The day's 80020 message: the ten empty half hours of each channel are invalid periods.
    EXPECT_EQ(Messages(), (std::map<std::string, std::size_t>{{"80020_1_20240309_1000.xml", 40}}));

    // A second answer of the same day, with writing off, leaves the one message.
    g_write80020 = false;
    ReceiveOld(5, OldProfileAnswer, OldProfile(kHeader, BcdHours(0, 23)));
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(OldFormAnswers, SettingsRatiosScaleTheProfile) {
    // A settings kt of 10 makes the ratio product 10. So the 0:00 count of 100 with constant 500
    // gives 100 × 10 / 500 = 2.0.
    g_kt = 10;
    // The answer's ratios 5 and 7 are ignored once a settings ratio is not 1.
    ReceiveOld(5, OldProfileAnswer, OldProfile("00 17 00 01 09 03 24 00 00 04 00 05 00 07", BcdHours(0, 23)));
    EXPECT_EQ(ProfileValue("23", "2024.3.9 0:0:00.000").substr(0, 3), "2.0");
}

TEST_F(OldFormAnswers, UnreadProfileIsReportedAndStoredAsEmptyHalfHours) {
    // Bytes 9..13, all 0xFF, mark the profile unread. Its header date, 25.12.10, still files the
    // day.
    const std::string header = "00 17 00 01 25 12 10 00 00 FF FF FF FF FF";
    ReceiveOld(5, OldProfileAnswer, OldProfile(header, BcdHours(0, 23)));
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 2u);
    // The second pane line reports the failed read, with the header's date.
    EXPECT_EQ(pane[1], "Терминал №5, Счетчик №23: не удалось считать со счетчика массивы профиля за 25.12.10\r\n");
    EXPECT_EQ(TextOf("SELECT Date FROM Measurement"), "2010.12.25");
    // All 48 half hours are stored as 0 with a note. The message has 192 invalid periods, 48 in
    // each of four channels.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile WHERE ValueAp = 0 AND Note <> ''"), 48);
    EXPECT_EQ(Messages(), (std::map<std::string, std::size_t>{{"80020_1_20101225_1000.xml", 192}}));

    // Without the database: the text alone, no statement and no message.
    g_sqlMode = false;
    ReceiveOld(5, OldProfileAnswer, OldProfile(header, BcdHours(0, 23)));
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{pane[1]});
    // No .xls is written either, unlike a read profile without the database.
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(Messages().size(), 1u);
}

// A failed read of a stored day writes empty half hours, which keep the valid readings.
TEST_F(OldFormAnswers, FailedReadNeverErasesAStoredDay) {
    // The first answer dates all 24 records 25.12.10 and is read, so it stores 48 valid half hours
    // of that day.
    ReceiveOld(5, OldProfileAnswer, OldProfile("00 17 00 01 25 12 10 00 00 04 00 01 00 01", BcdHours(0, 23),
                                               [] {
                                                   std::map<std::size_t, std::string_view> dates;
                                                   for (std::size_t r = 0; r < 24; ++r) dates[r] = "25 12 10";
                                                   return dates;
                                               }()));
    ASSERT_EQ(Count("SELECT COUNT(*) FROM Profile WHERE Note = ''"), 48);
    // The unread answer of the same day leaves all 48 valid rows and their values.
    ReceiveOld(5, OldProfileAnswer, OldProfile("00 17 00 01 25 12 10 00 00 FF FF FF FF FF", BcdHours(0, 23)));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile WHERE Note = ''"), 48);
    EXPECT_EQ(ProfileValue("23", "2010.12.25 0:0:00.000").substr(0, 6), "0.2000");
}

TEST_F(OldFormAnswers, WithoutTheDatabaseTheProfileGoesToTheDailyStatement) {
    g_sqlMode = false;
    ReceiveOld(5, OldProfileAnswer, OldProfile(kHeader, BcdHours(0, 23)));
    Bytes second = OldProfile(kHeader, BcdHours(0, 23));
    // Byte 1 becomes 24, so the second answer is meter 24's and lands in the same daily statement.
    second[1] = 24;
    ReceiveOld(5, OldProfileAnswer, second);
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);
    ASSERT_EQ(Files(), std::vector<std::string>{"Суточная ведомость_ ПС Северная_9.3.24.xls"});
    const std::string text = Cp1251ToUtf8(ReadFileBytes(dir_.path() / Files()[0]));
    // 0.2000 and 131.0700 are 100 × 0.002 and 65535 × 0.002. On meter 24's line, 0.0060 and 0.0240
    // are 3 × 0.002 and 12 × 0.002.
    EXPECT_NE(text.find("\n23\t Ввод 1\tA+, Квт\t0.2000\t131.0700\t"), std::string::npos);
    EXPECT_NE(text.find("\n24\t Ввод 2\tR-, квар\t0.0060\t0.0240\t"), std::string::npos);
}

TEST_F(OldFormAnswers, MonthAnswerIsLoggedInHexAndWrittenInBothModes) {
    // One month row, day 0x15, goes in row 0. The expected pane text is the data in unpadded hex,
    // after a prefix holding the frame's leading fields.
    Bytes d = Hex(kHeader);
    d.resize(kMonthEnergyBytes, 0x00);
    const Bytes row = Hex("15 00 00 03 E8 FF FF FF FF 00 00 00 02 00 00 00 00");
    std::copy(row.begin(), row.end(), d.begin() + 14);
    std::string hex = "1 5 0 b ";
    for (uint8_t b : d) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x ", b);
        hex += buf;
    }
    OpenTrafficLog();
    // Each mode removes the statement first, so its presence afterwards comes from this receipt.
    for (bool sql : {true, false}) {
        g_sqlMode = sql;
        std::filesystem::remove(dir_.path() / "Месячная ведомость_ ПС Северная_23_9.3.24.xls");
        ReceiveOld(5, MonthEnergy, d);
        EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{"2024:3:9:14:5:7 Принят массив данных энергии " + hex + "\r\n"});
        EXPECT_EQ(Files(), std::vector<std::string>{"Месячная ведомость_ ПС Северная_23_9.3.24.xls"}) << sql;
    }
    // Even with the database on, a month answer stores no Counter row.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);

    // Status word 0: the receipt line only.
    std::filesystem::remove(dir_.path() / "Месячная ведомость_ ПС Северная_23_9.3.24.xls");
    // Status word 0 keeps the receipt line but writes no statement.
    d[2] = d[3] = 0;
    ReceiveOld(5, MonthEnergy, d);
    EXPECT_EQ(TakeScreenLog().size(), 1u);
    EXPECT_TRUE(Files().empty());
    // A month answer of any other length is not handled.
    d.pop_back();
    ReceiveOld(5, MonthEnergy, d);
    EXPECT_TRUE(TakeScreenLog().empty());
    CloseTrafficLog();
    const std::string log = Cp1251ToUtf8(ReadFileBytes(dir_.path() / "log.txt"));
    // In the traffic log, the receipt line has no space before the bytes, unlike the pane.
    EXPECT_NE(log.find("2024:3:9:14:5:7 Принят массив данных энергии" + hex + "\r\n"), std::string::npos);
}

// Runs the energy test for both the yesterday answer and the today answer.
class OldEnergyCommands : public OldFormAnswers, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(OldEnergyCommands, RegistersAreStoredWithTheIdentification) {
    ReceiveOld(5, GetParam(), OldEnergy());
    EXPECT_EQ(TakeScreenLog(),
              std::vector<std::string>{EventLine("23, канал  Ввод 1", "Получены показания счетчика на 9.3.24")});
    // The identification decoded from the variant and serial bytes is registered with the Counter.
    // The empty voltage text shows as nothing between two bars.
    EXPECT_EQ(TextOf("SELECT t.Name || '|' || c.PointAccounting || '|' || c.RatedCurrent || '|' || c.RatedVoltage || "
                     "'|' || c.AccuracyClassR || '|' || c.AccuracyClassA || '|' || c.MadeDate || '|' || c.SerialNumber "
                     "FROM Counter c JOIN CounterType t ON c.TypeID = t.ID WHERE c.NetAddress = '23'"),
              "СЭТ-4ТМ.03| Ввод 1|10 A||0.5|1.0|5.11.10|123456789");
    EXPECT_EQ(TextOf("SELECT m.Type || ' ' || m.Date FROM Measurement m"), "ЭНЕРГИЯ 2024.3.9");
    // ROUND to six places strips float noise from the stored registers. ValueR1 holds the fifth
    // register, 1 × 0.001.
    EXPECT_EQ(TextOf("SELECT ROUND(ValueAp, 6) || ' ' || ROUND(ValueAm, 6) || ' ' || ROUND(ValueR1, 6) FROM Energy"),
              "1.0 -0.001 0.001");
}

INSTANTIATE_TEST_SUITE_P(YesterdayAndToday, OldEnergyCommands, ::testing::Values(OldYesterdayAnswer, OldTodayAnswer));

TEST_F(OldFormAnswers, ShortOrEmptyEnergyAnswersAreRefused) {
    const Bytes full = OldEnergy();
    // 55 bytes are one short of the 56 the decoder needs.
    ReceiveOld(5, OldYesterdayAnswer, Bytes(full.begin(), full.begin() + 55));
    // Status word 0 is refused even at full length.
    Bytes silent = full;
    silent[2] = silent[3] = 0;
    ReceiveOld(5, OldTodayAnswer, silent);
    // Six bytes are too short even for the header.
    ReceiveOld(5, OldTodayAnswer, Bytes(full.begin(), full.begin() + 6));
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);
    // 56 bytes are enough to store one reading.
    ReceiveOld(5, OldTodayAnswer, Bytes(full.begin(), full.begin() + 56));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 1);

    g_sqlMode = false;
    TakeScreenLog();
    // Without the database, a full answer gives only the notice.
    ReceiveOld(5, OldTodayAnswer, full);
    EXPECT_EQ(TakeScreenLog(), std::vector<std::string>{std::string(kNoDatabaseText)});
}

TEST_F(OldFormAnswers, UnconfiguredTerminalIsLoggedAndNotStored) {
    ReceiveOld(5, OldYesterdayAnswer, OldEnergy());
    ReceiveOld(5, OldProfileAnswer, OldProfile(kHeader, BcdHours(0, 23)));
    TakeScreenLog();
    // These snapshot terminal 5's stored profile and counters, to compare after the 777 answers.
    const auto before = TextOf("SELECT group_concat(ValueAp) FROM Profile");
    const auto counters = Count("SELECT COUNT(*) FROM Counter");

    // Terminal 777 is not configured: terminal 5 stands in for the texts only.
    Bytes profile = OldProfile("00 17 00 01 09 03 24 00 00 04 00 01 00 02", BcdHours(0, 23));
    // The header's kn of 2 would double every value, so an unchanged group_concat shows the 777
    // profile wrote nothing.
    ReceiveOld(777, OldProfileAnswer, profile);
    ReceiveOld(777, OldTodayAnswer, OldEnergy("00 17 00 01 09 03 24 00 00 04 00 01 00 02"));
    EXPECT_EQ(TakeScreenLog(),
              (std::vector<std::string>{EventLine("23, канал  Ввод 1", "Получены профили мощности счетчика на 9.3.24"),
                                        EventLine("23, канал  Ввод 1", "Получены показания счетчика на 9.3.24")}));
    EXPECT_EQ(TextOf("SELECT group_concat(ValueAp) FROM Profile"), before);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), counters);
    EXPECT_EQ(TextOf("SELECT ValueAp FROM Energy"), "1.0");
    EXPECT_EQ(Messages().size(), 1u);  // terminal 5's own profile only

    g_sqlMode = false;
    // Without the database, neither the profile nor a month answer of terminal 777 writes a
    // statement or a message.
    ReceiveOld(777, OldProfileAnswer, profile);
    Bytes month = Hex(kHeader);
    month.resize(kMonthEnergyBytes, 0x00);
    ReceiveOld(777, MonthEnergy, month);
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(OldFormAnswers, UnconfiguredMeterIsStoredUnderItsOwnNumber) {
    ReceiveOld(5, OldProfileAnswer, OldProfile(kHeader, BcdHours(0, 23)));
    Bytes other = OldProfile("00 63 00 01 09 03 24 00 00 04 00 01 00 02", BcdHours(0, 23));  // meter 99
    // Meter 99 is not in terminal 5's table, yet its profile is stored. Its kn of 2 doubles the
    // 0:00 value to 0.4.
    ReceiveOld(5, OldProfileAnswer, other);
    Bytes energy = OldEnergy("00 63 00 01 09 03 24 00 00 04 00 01 00 01");
    ReceiveOld(5, OldTodayAnswer, energy);
    const auto pane = TakeScreenLog();
    ASSERT_EQ(pane.size(), 3u);
    // The pane line of meter 99's profile is written with meter 23's texts. The stored counter
    // keeps its own number and an empty point name.
    EXPECT_EQ(pane[1], EventLine("23, канал  Ввод 1", "Получены профили мощности счетчика на 9.3.24"));
    EXPECT_EQ(TextOf("SELECT '[' || PointAccounting || ']' FROM Counter WHERE NetAddress = '99'"), "[]");
    EXPECT_EQ(TextOf("SELECT PointAccounting FROM Counter WHERE NetAddress = '23'"), " Ввод 1");
    EXPECT_EQ(ProfileValue("23", "2024.3.9 0:0:00.000").substr(0, 6), "0.2000");
    EXPECT_EQ(ProfileValue("99", "2024.3.9 0:0:00.000").substr(0, 6), "0.4000");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy e JOIN Measurement m ON e.MeasurementID = m.ID JOIN Counter c ON "
                    "m.CounterID = c.ID WHERE c.NetAddress = '99'"),
              1);
}

TEST_F(OldFormAnswers, StatusZeroAndWrongLengthsLeaveNoTrace) {
    Bytes silent = OldProfile(kHeader, BcdHours(0, 23));
    // Status word 0 leaves no trace.
    silent[2] = silent[3] = 0;
    ReceiveOld(5, OldProfileAnswer, silent);
    Bytes longer = OldProfile(kHeader, BcdHours(0, 23));
    // 591 bytes is one more than a profile's length, so this answer leaves no trace either.
    longer.push_back(0);
    ReceiveOld(5, OldProfileAnswer, longer);
    EXPECT_TRUE(TakeScreenLog().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);
}

TEST_F(OldFormAnswers, ModelSixRegistersTheEmptyTypeText) {
    // The variant's third byte, 0x60, has model nibble 6, which has no type text. The meter is
    // registered under the empty name and the reading is stored.
    ReceiveOld(5, OldYesterdayAnswer, OldEnergy(kHeader, "00 00 60"));
    EXPECT_EQ(TextOf("SELECT '[' || t.Name || ']' FROM Counter c JOIN CounterType t ON c.TypeID = t.ID WHERE "
                     "c.NetAddress = '23'"),
              "[]");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Energy"), 1);
}

// An answer dated with a date no calendar has stores nothing in either mode: no meter, no reading,
// no statement or 80020 file (a month's statement would be named after the date). The traffic log
// and the pane say so.
TEST_F(OldFormAnswers, ImpossibleDatesStoreNothingAndNameNoFile) {
    OpenTrafficLog();
    g_write80020 = true;
    // Month answers take their date from the header. Both 9E 4D 05 and 31 02 24 refuse the whole
    // month, even though each has a row with a good day.
    Bytes month = Hex("00 17 00 01 9E 4D 05 00 00 04 00 01 00 01");
    month.resize(kMonthEnergyBytes, 0x00);
    month[14] = 0x05;
    Bytes february = Hex("00 17 00 01 31 02 24 00 00 04 00 01 00 01");
    february.resize(kMonthEnergyBytes, 0x00);
    february[14] = 0x01;
    struct Row {
        const char* name;
        uint8_t cmd;
        Bytes data;
        // date is the text the refusal must quote: the date bytes as hex digits, the hour for a
        // profile whose record 0 is at fault, and the command in lowercase hex.
        const char* date;
    } rows[] = {
        {"month of 9e.4d.05", MonthEnergy, month, "9e.4d.05 (команда 0xb)"},
        {"month of 31.02.24", MonthEnergy, february, "31.02.24 (команда 0xb)"},
        {"profile of 31.02.24", OldProfileAnswer, OldProfile(kHeader, BcdHours(0, 23), {{0, "31 02 24"}}),
         "31.02.24 00:00 (команда 0x9)"},
        {"profile from hour 0x24", OldProfileAnswer, OldProfile(kHeader, {0x24, 0x25}), "09.03.24 24:00 (команда 0x9)"},
        {"unread profile of day 0", OldProfileAnswer, OldProfile("00 17 00 01 00 03 24 FF FF FF FF FF FF FF", {}),
         "00.03.24 (команда 0x9)"},
        {"energy of month 13", OldYesterdayAnswer, OldEnergy("00 17 00 01 09 13 24 00 00 04 00 01 00 01"),
         "09.13.24 (команда 0xf)"},
        {"energy of 29.02.23", OldTodayAnswer, OldEnergy("00 17 00 01 29 02 23 00 00 04 00 01 00 01"),
         "29.02.23 (команда 0x11)"},
    };
    std::vector<std::string> told;
    for (bool sql : {true, false}) {
        g_sqlMode = sql;
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (sql ? ", database" : ", no database"));
            ReceiveOld(5, r.cmd, r.data);
            const auto pane = TakeScreenLog();
            ASSERT_FALSE(pane.empty());
            // The expected texts are kept so they can be looked for in the traffic log once it is
            // closed.
            told.push_back("Терминал №5: данные с невозможной датой " + std::string(r.date) + " не сохранены");
            EXPECT_EQ(pane.back(), told.back() + "\r\n");
        }
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Counter"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM Measurement"), 0);
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(Messages().empty());
    CloseTrafficLog();
    const std::string log = Cp1251ToUtf8(ReadFileBytes(dir_.path() / "log.txt"));
    for (const std::string& line : told) EXPECT_NE(log.find(line + "\r\n"), std::string::npos) << line;
}

// An hour record or a month row that no calendar has is skipped alone: the rest of the answer is
// stored as for a good answer, and the traffic log and the pane tell once per answer how many were
// skipped. The header of a read profile refuses nothing, and 29 February of a leap year is a day.
TEST_F(OldFormAnswers, GarbledRecordsAreSkippedAloneAndTold) {
    OpenTrafficLog();
    g_write80020 = true;
    // Gives every hour record the same date, which becomes the day the profile is filed under.
    const auto dated = [](std::string_view date) {
        std::map<std::size_t, std::string_view> dates;
        for (std::size_t r = 0; r < 24; ++r) dates[r] = date;
        return dates;
    };
    auto hours = BcdHours(0, 23);
    struct Row {
        const char* name;
        Bytes data;
        const char* day;
        // valid counts the half hours with an empty note on that day, out of the 48 stored. Each
        // skipped record loses two.
        int valid;
        int skipped;
    } rows[] = {
        {"a garbage header, dated records", OldProfile("00 17 00 01 9E 4D 05 00 00 04 00 01 00 01", hours),
         "2024.3.9", 48, 0},
        {"record 5 of day 00", OldProfile("00 17 00 01 10 03 24 00 00 04 00 01 00 01", hours,
                                          [&] {
                                              auto d = dated("10 03 24");
                                              d[5] = "00 03 24";
                                              return d;
                                          }()),
         "2024.3.10", 46, 1},
        {"record 10 at hour 0x0A", OldProfile(kHeader, [&] {
             auto h = hours;
             h[10] = 0x0A;
             return h;
         }(), dated("11 03 24")),
         "2024.3.11", 46, 1},
        {"29.02.24", OldProfile(kHeader, hours, dated("29 02 24")), "2024.2.29", 48, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReceiveOld(5, OldProfileAnswer, r.data);
        const auto pane = TakeScreenLog();
        // The skip report appears once per answer, and not at all when nothing was skipped.
        const std::string told =
            "Терминал №5, счетчик №23: пропущено записей с невозможной датой или часом: " + std::to_string(r.skipped) +
            " (команда 0x9)\r\n";
        EXPECT_EQ(std::count(pane.begin(), pane.end(), told), r.skipped > 0 ? 1 : 0) << ::testing::PrintToString(pane);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile p JOIN Measurement m ON p.MeasurementID = m.ID WHERE m.Date = ? "
                        "AND p.Note = ''",
                        {std::string(r.day)}),
                  r.valid);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM Profile p JOIN Measurement m ON p.MeasurementID = m.ID WHERE m.Date = ?",
                        {std::string(r.day)}),
                  48);
    }
    // The day's message, with no invalid period; the skipped records' half hours are the 8 of each other day.
    std::map<std::string, std::size_t> invalid;
    // substr(0, 17) keeps each message name up to its date, dropping the time part.
    for (const auto& [name, count] : Messages()) invalid[name.substr(0, 17)] = count;
    // A day with one skipped record has 2 half hours × 4 channels = 8 invalid periods.
    EXPECT_EQ(invalid, (std::map<std::string, std::size_t>{
                           {"80020_1_20240229_", 0}, {"80020_1_20240309_", 0}, {"80020_1_20240310_", 8},
                           {"80020_1_20240311_", 8}}));

    // A month of 30 good rows and one row of day 0x32: the statement of the 30 days, in both modes.
    Bytes month = Hex(kHeader);
    month.resize(kMonthEnergyBytes, 0x00);
    // Days 1..30 are written as BCD and row 31 gets 0x32. Each row's A+ count byte is 100.
    for (int d = 1; d <= 31; ++d) {
        month[14 + 17 * (d - 1)] = d == 31 ? 0x32 : static_cast<uint8_t>((d / 10) << 4 | (d % 10));
        month[14 + 17 * (d - 1) + 4] = 100;
    }
    const auto statement = dir_.path() / "Месячная ведомость_ ПС Северная_23_9.3.24.xls";
    for (bool sql : {true, false}) {
        SCOPED_TRACE(sql ? "database" : "no database");
        g_sqlMode = sql;
        std::filesystem::remove(statement);
        ReceiveOld(5, MonthEnergy, month);
        const auto pane = TakeScreenLog();
        // The pane holds the receipt line and the single skip report.
        ASSERT_EQ(pane.size(), 2u) << ::testing::PrintToString(pane);
        EXPECT_EQ(pane[1], "Терминал №5, счетчик №23: пропущено записей с невозможной датой или часом: 1 (команда 0xb)\r\n");
        const std::string text = Cp1251ToUtf8(ReadFileBytes(statement));
        std::size_t labels = 0;
        // Each kept day appears once as a d.3.24 label, 30 in all, day 30 included.
        for (std::size_t at = 0; (at = text.find(".3.24\t", at)) != std::string::npos; ++at) ++labels;
        EXPECT_EQ(labels, 30u) << text;
        EXPECT_NE(text.find("30.3.24\t"), std::string::npos);
    }
    CloseTrafficLog();
    const std::string log = Cp1251ToUtf8(ReadFileBytes(dir_.path() / "log.txt"));
    EXPECT_NE(log.find("Терминал №5, счетчик №23: пропущено записей с невозможной датой или часом: 1 (команда 0x9)\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Терминал №5, счетчик №23: пропущено записей с невозможной датой или часом: 1 (команда 0xb)\r\n"),
              std::string::npos);
}
