// velmora as a process and a simulated terminal answering in the old form (9, 0x0F, 0x11, 0x0B):
// the readings in SQLite and PostgreSQL, and the statement files without the database.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/odbc/odbc.h"
#include "platform/text_codec.h"
#include "tests/odbc/db_test_support.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;

namespace {

// Runs velmora as a separate process and drives it through a simulated terminal 5 that sends
// old-form answers (commands 9, 0x0F, 0x11 and 0x0B) for meters 45 and 46. It then checks the
// results on disk: rows in SQLite or PostgreSQL, the monthly and daily statement files, the 80020
// messages and the traffic log. Each test gets a fresh temporary folder, a server process and a
// simulator connected through Start. They wait for the ping echo or for a file to appear before
// reading results. kBound caps every wait.
constexpr auto kBound = 10s;

// Terminal 5 with the СЭТ-4ТМ.03 meters 45 and 46 (their numbers come from their identifiers).
std::string TerminalTableText(const std::string& station)
{
    // The station and each meter name are written after "# ", so the stored names keep that
    // leading space. The queries and file names below depend on it.
    return "Список терминалов\r\n"
           "terminal 5 # " + station + " # 2\r\n"
           "SenderName # ООО Энергосбыт # SenderInn 7810123456\r\n"
           "AreaName # " + station + " # AreaInn 7810654321\r\n"
           "meter # Ввод 10 кВ Т-1 # type СЕТ4ТМ-03 id 45 mcode 781012345601101 kn 100 kt 40\r\n"
           "meter # Ввод 10 кВ Т-2 # type СЕТ4ТМ-03 id 46 mcode 781012345601102 kn 100 kt 40\r\n";
}

// Ratios 10 and 2, constant code 4 (A = 500): a profile count is worth 0.04, an energy count 0.02.
SimOldMeter OldMeter(uint8_t number)
{
    // Meter 45's profile record i gives 100+i counts for A+ (100 × 0.04 = 4.0) and 45 counts for
    // A- (1.8). Its energy counts 1000, -1, 50 and 4 give 20.0, -0.02, 1.0 and 0.08.
    SimOldMeter m;
    m.number = number;
    m.kt = 10;
    m.kn = 2;
    m.variant = 0x9E;  // 10 A, no voltage text, classes R 0.5 and A 1.0
    m.model = 1;
    m.serial = 123456789;
    m.madeDay = 5;
    m.madeMonth = 11;
    m.madeYear = 10;
    m.energy = {1000, -1, 50, 0, 1, 2, 3, 4};
    for (std::size_t i = 0; i < 48; ++i)
        m.profile[i] = {static_cast<uint16_t>(100 + i), static_cast<uint16_t>(number), 0, 0xFFFF};
    return m;
}

// A NULL column becomes -999999 rather than being dereferenced, so EXPECT_NEAR fails with a
// visible number.
double Number(const std::optional<std::string>& text) { return text ? std::stod(*text) : -999999.0; }

class OldFormEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char name[] = "/tmp/velmora-oldform-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        server_ = std::make_unique<VelmoraProcess>(folder_);
        answers_.AddOldMeter(OldMeter(45));
        answers_.AddOldMeter(OldMeter(46));
    }
    void TearDown() override
    {
        // The simulator is dropped before the server and the database connection, so its socket
        // closes while the process is still up. The folder is kept when the test failed so its
        // files can be inspected.
        sim_.reset();
        server_.reset();
        db_.Close();
        std::error_code ec;
        if (!HasFailure()) std::filesystem::remove_all(folder_, ec);
    }

    // Call this before sending any answer. The 0x01 frame awaited at the end is the ping echo,
    // which shows the server is handling this connection.
    void Start(bool sqlMode, const std::string& odbcText)
    {
        VelmoraSetup setup;
        setup.terminalTable = TerminalTableText(station_);
        setup.sqlMode = sqlMode;
        setup.odbcText = odbcText;
        ASSERT_TRUE(server_->Start(setup)) << server_->Error();
        // In database mode the test opens its own connection to the same database so it can read
        // what the server stored.
        if (sqlMode) db_.Open(odbcText);
        SimConfig config;
        config.terminal = 5;
        config.serverPort = server_->Port();
        sim_ = std::make_unique<SimTerminal>(config);
        sim_->SetResponder(answers_.Responder());
        ASSERT_TRUE(sim_->Connect()) << sim_->LastError();
        sim_->SendPing(0x00, 0x07);
        ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound));
    }

    std::string SqliteDatabase()
    {
        return CreateSqliteDatabase(folder_ / "readings.db");
    }

    // Binds station, key and day.
    std::vector<OdbcRow> Rows(const std::string& select, const std::string& table, const std::string& type,
                              const std::string& day)
    {
        return db_.QueryRows(select + " FROM " + table +
                                 " v JOIN Measurement m ON v.MeasurementID = m.ID JOIN Counter c ON m.CounterID = c.ID "
                                 "JOIN ElecStation s ON c.ElecStationID = s.ID WHERE s.Name = ? AND c.NetAddress = ? "
                                 "AND m.Type = ? AND m.Date = ? ORDER BY v.ID",
                             {" " + station_, "45", type, day});
    }

    std::filesystem::path folder_;
    std::string station_ = "ПС 110 кВ Северная";
    std::unique_ptr<VelmoraProcess> server_;
    std::unique_ptr<SimTerminal> sim_;
    SimMeterAnswers answers_;
    OdbcConnection db_;
};

class OldFormEndToEndDb : public OldFormEndToEnd, public ::testing::WithParamInterface<Backend> {};

}  // namespace

TEST_P(OldFormEndToEndDb, ProfileAndEnergiesAreStoredUnderTheMeterNumber)
{
    std::string odbc;
    if (GetParam() == Backend::SQLite) {
        odbc = SqliteDatabase();
    } else {
        odbc = PgConnectionText();
        // A missing connection text skips the PostgreSQL case instead of failing it.
        if (odbc.empty()) GTEST_SKIP() << "no PostgreSQL connection text";
        // The cluster is shared with tests running at the same time.
        static std::atomic<int> counter{0};
        // Appending the process id and a per-process counter makes the station name unique. Every
        // query filters on that name and every file name contains it.
        station_ += " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
    }
    ASSERT_NO_FATAL_FAILURE(Start(true, odbc));
    ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x0F, {8, 3, 24}));
    ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x11, {9, 3, 24}));
    ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x09, {8, 3, 24}));
    ASSERT_TRUE(answers_.SendMonthEnergy(*sim_, 45, {1, 3, 24}, {{1, {100, 0, 0, 0}}, {2, {200, -5, 0, 0}}}));
    // The month answer is sent last, so the appearance of its statement file is the signal that
    // the earlier frames have been handled.
    const auto monthly = folder_ / ("Месячная ведомость_ " + station_ + "_45_1.3.24.xls");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(monthly); }, kBound, 20ms));

    const auto profile = Rows("SELECT v.ValueAp, v.ValueAm, v.ValueRm, v.Note", "Profile", "ПРОФИЛЬ", "2024.3.8");
    ASSERT_EQ(profile.size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) {
        // Record i holds 100+i counts, so record 0 is 4.0 and record 47 is 147 × 0.04 = 5.88.
        EXPECT_NEAR(Number(profile[i][0]), (100.0 + static_cast<double>(i)) * 0.04, 1e-4) << i;
        EXPECT_NEAR(Number(profile[i][1]), 45 * 0.04, 1e-5) << i;
        // Record 0xFFFF is stored as 65535 × 0.04 = 2621.4 and not as a gap. The looser tolerance
        // allows for that size.
        EXPECT_NEAR(Number(profile[i][2]), 65535 * 0.04, 1e-2) << i;
        // value_or tells an empty note apart from NULL. The note must be the empty string.
        EXPECT_EQ(profile[i][3].value_or("<NULL>"), "") << i;
    }
    // The 0x0F answer for the 8th and the 0x11 answer for the 9th each store one energy row with
    // the same scaled values.
    for (const char* day : {"2024.3.8", "2024.3.9"}) {
        const auto energy = Rows("SELECT v.ValueAp, v.ValueAm, v.ValueRp, v.ValueR4", "Energy", "ЭНЕРГИЯ", day);
        ASSERT_EQ(energy.size(), 1u) << day;
        EXPECT_NEAR(Number(energy[0][0]), 20.0, 1e-5) << day;
        EXPECT_NEAR(Number(energy[0][1]), -0.02, 1e-7) << day;
        EXPECT_NEAR(Number(energy[0][2]), 1.0, 1e-6) << day;
        EXPECT_NEAR(Number(energy[0][3]), 0.08, 1e-7) << day;
    }
    const auto meters = db_.QueryRows(
        "SELECT c.NetAddress, c.PointAccounting, c.RatedCurrent, c.AccuracyClassR, c.AccuracyClassA, c.MadeDate, "
        "c.SerialNumber, t.Name FROM Counter c JOIN CounterType t ON c.TypeID = t.ID JOIN ElecStation s ON "
        "c.ElecStationID = s.ID WHERE s.Name = ?",
        {" " + station_});
    // Only meter 45 answered in this test, so its station has exactly one Counter row.
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0][0].value_or(""), "45");
    EXPECT_EQ(meters[0][1].value_or(""), " Ввод 10 кВ Т-1");
    EXPECT_EQ(meters[0][2].value_or(""), "10 A");
    EXPECT_NEAR(Number(meters[0][3]), 0.5, 1e-6);
    EXPECT_NEAR(Number(meters[0][4]), 1.0, 1e-6);
    // Built from madeDay 5, madeMonth 11 and madeYear 10 without zero padding.
    EXPECT_EQ(meters[0][5].value_or(""), "5.11.10");
    EXPECT_EQ(meters[0][6].value_or(""), "123456789");
    EXPECT_EQ(meters[0][7].value_or(""), "СЭТ-4ТМ.03");

    // The month's daily energy goes to its statement in database mode too; no daily statement then.
    const std::string month = Cp1251ToUtf8(ReadFileBytes(monthly));
    // Day 1 holds 100 counts and day 2 holds 200 counts. At 0.02 per count they become 2.0000 and
    // 4.0000.
    EXPECT_NE(month.find("\n45\t Ввод 10 кВ Т-1\tA+, Квт*ч\t2.0000\t4.0000\t6.0000\t\n"), std::string::npos) << month;
    EXPECT_NE(month.find("\n45\t Ввод 10 кВ Т-1\tA-, Квт*ч\t0.0000\t0\t0.0000\t\n"), std::string::npos) << month;
    EXPECT_FALSE(std::filesystem::exists(folder_ / ("Суточная ведомость_ " + station_ + "_8.3.24.xls")));
    ASSERT_TRUE(server_->Stop()) << server_->Error();
    // The log is read after Stop. It is searched in CP1251 because that is how it is written.
    EXPECT_NE(server_->TrafficLog().find(Utf8ToCp1251("Принят массив данных энергии")), std::string::npos);
}

// The parameter name from BackendName becomes the suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Backends, OldFormEndToEndDb, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) { return BackendName(p.param); });

TEST_F(OldFormEndToEnd, WithoutTheDatabaseProfilesGoToTheDailyStatement)
{
    ASSERT_NO_FATAL_FAILURE(Start(false, "none"));
    ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x09, {9, 3, 24}));
    ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 46, 0x09, {9, 3, 24}));
    // The count of rows below proves that this repeated answer adds no row.
    ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x09, {9, 3, 24}));  // listed already: no change
    ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x11, {9, 3, 24}));
    // The frames of one connection are handled in order: the ping echo follows all of them.
    sim_->ClearReceived();
    sim_->SendPing(0x00, 0x08);
    ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound));

    // In file mode the profiles for the 9th go to the daily statement named after the station and
    // the day.
    const auto daily = folder_ / ("Суточная ведомость_ " + station_ + "_9.3.24.xls");
    const std::string text = Cp1251ToUtf8(ReadFileBytes(daily));
    ASSERT_FALSE(text.empty());
    // rfind with position 0 is a starts-with check on the header.
    EXPECT_EQ(text.rfind("Получасовые профили нагрузок на\t9.3.24\nНомер терминала\t5\nНазвание подстанции\t " + station_ +
                             "\n\t\t\tВремя\nНомер счетчика\t",
                         0),
              0u);
    // The first two half hours of meter 45 are 100 and 101 counts, giving 4.0000 and 4.0400.
    EXPECT_NE(text.find("\n45\t Ввод 10 кВ Т-1\tA+, Квт\t4.0000\t4.0400\t"), std::string::npos) << text;
    // Meter 46's A- is its number in every record: 46 × 0.04 = 1.84.
    EXPECT_NE(text.find("\n46\t Ввод 10 кВ Т-2\tA-, Квт\t1.8400\t1.8400\t"), std::string::npos) << text;
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++rows;
    // Counting newlines gives five header lines plus eight data rows for meters 45 and 46. Any
    // extra row from the repeated or 0x11 answer would raise the count.
    EXPECT_EQ(rows, 5u + 8u);
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// A month answer whose header date no calendar has (9e.4d.05 once named a file
// "Месячная ведомость_..._45_104.53.5.xls") names no file and stores nothing; the traffic log
// keeps the frame and says it was not stored. The good answer after it is written as always.
TEST_F(OldFormEndToEnd, AMonthAnswerWithAnImpossibleDateStoresNothingAndNamesNoFile)
{
    ASSERT_NO_FATAL_FAILURE(Start(true, SqliteDatabase()));
    // Bytes 4 to 6 hold the header date. They are overwritten after building so that the rest of
    // the frame stays valid.
    std::vector<uint8_t> impossible = BuildSimMonthEnergyData(OldMeter(45), {1, 3, 24}, {{1, {100, 0, 0, 0}}});
    impossible[4] = 0x9E;
    impossible[5] = 0x4D;
    impossible[6] = 0x05;
    // The frame is sent raw because the helper could only build valid dates.
    ASSERT_TRUE(sim_->SendFrame(1, 0x0B, impossible));
    ASSERT_TRUE(answers_.SendMonthEnergy(*sim_, 45, {1, 3, 24}, {{1, {100, 0, 0, 0}}}));
    const auto monthly = folder_ / ("Месячная ведомость_ " + station_ + "_45_1.3.24.xls");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(monthly); }, kBound, 20ms));

    std::vector<std::string> statements;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
        if (e.path().extension() == ".xls") statements.push_back(e.path().filename().string());
    // Only the good month's statement may exist. The impossible date must not produce a second
    // file.
    EXPECT_EQ(statements, std::vector<std::string>{monthly.filename().string()});
    // Both tables stay empty: neither month answer adds a Counter or Measurement row.
    for (const char* table : {"Counter", "Measurement"})
        EXPECT_EQ(db_.QueryScalarInt(std::string("SELECT COUNT(*) FROM ") + table).value_or(-1), 0) << table;
    ASSERT_TRUE(server_->Stop()) << server_->Error();
    const std::string log = Cp1251ToUtf8(server_->TrafficLog());
    EXPECT_NE(log.find("Терминал №5: данные с невозможной датой 9e.4d.05 (команда 0xb) не сохранены\r\n"),
              std::string::npos);
    // The received frame is logged in hex, including the bad date bytes.
    EXPECT_NE(log.find("Принят массив данных энергии1 5 0 b 0 2d 0 1 9e 4d 5 "), std::string::npos);
}

// Dates refused only where they are used, with velmora as a process on SQLite: a read profile whose
// header date is garbage is filed under its records' date (48 half hours); a month answer with one
// row of day 0x32 among 30 writes the statement of the 30 days; energy of 31.2.24 and 29.2.23 is
// refused, 29.2.24 stored; a profile of 31.4.24 names no 80020 file.
TEST_F(OldFormEndToEnd, DatesAreRefusedOnlyWhereTheyAreUsed)
{
    // Start is not used because this test needs write80020, and no responder is installed.
    const auto database = SqliteDatabase();
    VelmoraSetup setup;
    setup.terminalTable = TerminalTableText(station_);
    setup.sqlMode = true;
    setup.odbcText = database;
    setup.write80020 = true;
    ASSERT_TRUE(server_->Start(setup)) << server_->Error();
    db_.Open(database);
    SimConfig config;
    config.terminal = 5;
    config.serverPort = server_->Port();
    sim_ = std::make_unique<SimTerminal>(config);
    ASSERT_TRUE(sim_->Connect()) << sim_->LastError();
    sim_->SendPing(0x00, 0x07);
    ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound));

    std::vector<uint8_t> profile = BuildSimOldProfileData(OldMeter(45), {8, 3, 24});
    profile[4] = 0x9E;
    profile[5] = 0x4D;
    profile[6] = 0x05;
    ASSERT_TRUE(sim_->SendFrame(1, 0x09, profile));
    std::vector<SimMonthRow> rows;
    for (uint8_t d = 1; d <= 30; ++d) rows.push_back({d, {100, 0, 0, 0}});
    // Thirty valid days plus one row with day 32. Only that row should be skipped, and the log
    // reports the count of 1 for 0x0B.
    rows.push_back({32, {100, 0, 0, 0}});
    ASSERT_TRUE(answers_.SendMonthEnergy(*sim_, 45, {1, 3, 24}, rows));
    // The same meter answering in the new form, by its identifier: its 80020 messages have a code.
    SimMeterAnswers fresh;
    SimMeter meter;
    meter.identifier = "45";
    meter.energy = {12.5f, 1, 2, 3, 4, 5, 6, 7};
    fresh.AddMeter(meter);
    // 2024 is a leap year and 2023 is not, so only 29.2.24 is stored.
    for (const SimDay day : {SimDay{31, 2, 24}, SimDay{29, 2, 23}, SimDay{29, 2, 24}})
        ASSERT_TRUE(fresh.SendEnergy(*sim_, "45", day));
    // 31 April does not exist, so this profile is refused and names no 80020 file.
    ASSERT_TRUE(fresh.SendProfile(*sim_, "45", {31, 4, 24}));
    ASSERT_TRUE(fresh.SendProfile(*sim_, "45", {29, 2, 24}));
    // The frames of one connection are handled in order: the ping echo follows all of them.
    sim_->ClearReceived();
    sim_->SendPing(0x00, 0x08);
    ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound));

    const auto half = Rows("SELECT v.Note", "Profile", "ПРОФИЛЬ", "2024.3.8");
    EXPECT_EQ(half.size(), 48u);
    // All 48 half hours of the garbage-dated profile are stored with an empty note, so none counts
    // as skipped.
    EXPECT_EQ(std::count_if(half.begin(), half.end(), [](const OdbcRow& r) { return r[0].value_or("x").empty(); }), 48);
    const auto monthly = folder_ / ("Месячная ведомость_ " + station_ + "_45_1.3.24.xls");
    const std::string month = Cp1251ToUtf8(ReadFileBytes(monthly));
    std::size_t labels = 0;
    // Each day column ends in ".3.24\t", so the count is the number of days written.
    for (std::size_t at = 0; (at = month.find(".3.24\t", at)) != std::string::npos; ++at) ++labels;
    EXPECT_EQ(labels, 30u) << month;
    EXPECT_NE(month.find("\n45\t Ввод 10 кВ Т-1\tA+, Квт*ч\t2.0000\t"), std::string::npos) << month;
    std::vector<std::string> days;
    for (const auto& row : db_.QueryRows("SELECT m.Type || ' ' || m.Date FROM Measurement m JOIN Counter c ON "
                                         "m.CounterID = c.ID WHERE c.NetAddress = '45' ORDER BY m.ID"))
        days.push_back(row[0].value_or(""));
    // Rows in insertion order: the old profile under its records' date, then the new-form energy
    // and profile of 29.2.24. The month answer adds none.
    EXPECT_EQ(days, (std::vector<std::string>{"ПРОФИЛЬ 2024.3.8", "ЭНЕРГИЯ 2024.2.29", "ПРОФИЛЬ 2024.2.29"}));
    std::vector<std::string> messages;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder_))
        if (e.path().filename().string().rfind("80020_", 0) == 0) messages.push_back(e.path().filename().string().substr(0, 26));
    std::sort(messages.begin(), messages.end());
    // One message for 29.2.24 and one for 8.3.24. The refused 31.4.24 profile names none.
    EXPECT_EQ(messages, (std::vector<std::string>{"80020_7810123456_20240229_", "80020_7810123456_20240308_"}));
    ASSERT_TRUE(server_->Stop()) << server_->Error();
    const std::string log = Cp1251ToUtf8(server_->TrafficLog());
    for (const char* told : {"данные с невозможной датой 31.2.24 (команда 0x16) не сохранены",
                             "данные с невозможной датой 29.2.23 (команда 0x16) не сохранены",
                             "данные с невозможной датой 31.4.24 (команда 0x14) не сохранены",
                             "Терминал №5, счетчик №45: пропущено записей с невозможной датой или часом: 1 (команда 0xb)"})
        EXPECT_NE(log.find(told), std::string::npos) << told;
    // The profile with the impossible header skipped no records, so no skip message may name
    // command 0x9.
    EXPECT_EQ(log.find("пропущено записей с невозможной датой или часом: 1 (команда 0x9)"), std::string::npos);
}
