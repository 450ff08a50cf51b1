// velmora as a process, the simulated terminals over TCP, and the rows it leaves in the readings
// database (SQLite, and PostgreSQL from the throwaway cluster).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/odbc/odbc.h"
#include "tests/odbc/db_test_support.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"
#include "tests/reports/smtp_test_server.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 10s;

struct E2eSettings {
    bool sqlMode = true;
    std::string odbcText;
    // The substations of terminals 5 and 300.
    std::string northStation = "ПС 110 кВ Северная";
    std::string southStation = "ПС 35 кВ Заречная";
};

// conf_adr.txt with terminal 5 (meters 45, 46, 21345678) and terminal 300 (meters
// 009217054000123, 009117054000456), like the example configuration.
std::string TerminalTableText(const std::string& northStation, const std::string& southStation)
{
    return "Список терминалов\r\n"
           "terminal 5 # " + northStation + " # 3\r\n"
           "SenderName # ООО Энергосбыт Северо-Запад # SenderInn 7810123456\r\n"
           "AreaName # " + northStation + " # AreaInn 7810654321\r\n"
           "meter # Ввод 10 кВ Т-1 # type СЕТ4ТМ-03 id 45 mcode 781012345601101 kn 100 kt 40\r\n"
           "meter # Ввод 10 кВ Т-2 # type СЕТ4ТМ-03 id 46 mcode 781012345601102 kn 100 kt 40\r\n"
           "meter # Фидер 12 # type МЕРКУРИЙ id 21345678 mcode 781012345601103 kn 100 kt 20\r\n"
           "\r\n"
           "terminal 300 # " + southStation + " # 2\r\n"
           "SenderName # ООО Энергосбыт Северо-Запад # SenderInn 7810123456\r\n"
           "AreaName # " + southStation + " # AreaInn 7810987654\r\n"
           "meter # Ввод 6 кВ # type ЦЭ6850М id 009217054000123 mcode 781098765401201 kn 60 kt 30\r\n"
           "meter # Фидер 3 # type ЦЭ6850 id 009117054000456 mcode 781098765401202 kn 60 kt 10\r\n";
}

// Meter 45 of terminal 5: СЭТ-4ТМ.03, 5 A, 57,7 В, classes R 0.5 and A 0.2, made in 2012.
SimMeter NorthMeter()
{
    SimMeter m;
    m.type = 0;
    m.identifier = "45";
    m.ratedCurrentCode = 0;
    m.ratedVoltageCode = 0;
    m.classRCode = 1;
    m.classACode = 0;
    m.serial = "0812345678";
    m.pointOfAccounting = "meter point";
    m.madeYear = 12;
    m.energy = {12345.5f, 0.25f, -3.5f, 678.0f, 1.5f, 2.5f, 3.5f, 4.5f};
    for (int i = 0; i < 48; ++i) {
        m.profile[0][i] = static_cast<float>(i) + 0.25f;
        m.profile[1][i] = -0.5f * static_cast<float>(i);
        m.profile[2][i] = 1000.0f + static_cast<float>(i);
        m.profile[3][i] = 0.125f * static_cast<float>(i);
    }
    return m;
}

// Meter 009217054000123 of terminal 300: ЦЭ6850М, 1 A, (120-230) В, classes R 1.0 and A 2.0.
SimMeter SouthMeter()
{
    SimMeter m;
    m.type = 5;
    m.identifier = "009217054000123";
    m.ratedCurrentCode = 1;
    m.ratedVoltageCode = 1;
    m.classRCode = 2;
    m.classACode = 3;
    m.serial = "SN300";
    m.madeDay = 5;
    m.madeMonth = 11;
    m.madeYear = 10;
    return m;
}

double Number(const std::optional<std::string>& text) { return text ? std::stod(*text) : -999999.0; }
std::string Text(const std::optional<std::string>& text) { return text.value_or("<NULL>"); }

// The meter's joins down to its substation; binds station, key.
constexpr const char* kMeterJoin =
    " JOIN Counter c ON m.CounterID = c.ID JOIN ElecStation s ON c.ElecStationID = s.ID"
    " WHERE s.Name = ? AND c.NetAddress = ?";

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/velmora-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        server_ = std::make_unique<VelmoraProcess>(folder_);
    }

    void TearDown() override
    {
        terminals_.clear();
        server_.reset();
        db_.Close();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // A fresh SQLite database with the schema, in the test's folder.
    std::string SqliteDatabase()
    {
        return CreateSqliteDatabase(folder_ / "readings.db");
    }

    void StartServer(const E2eSettings& settings)
    {
        VelmoraSetup setup;
        setup.terminalTable = TerminalTableText(settings.northStation, settings.southStation);
        setup.sqlMode = settings.sqlMode;
        setup.odbcText = settings.odbcText;
        ASSERT_TRUE(server_->Start(setup)) << server_->Error();
        db_.Open(settings.odbcText);
    }

    // A terminal connected to the server and tied to its number by a ping.
    SimTerminal* Terminal(uint16_t number)
    {
        SimConfig config;
        config.terminal = number;
        config.serverPort = server_->Port();
        auto sim = std::make_unique<SimTerminal>(config);
        if (!sim->Connect()) {
            ADD_FAILURE() << "terminal " << number << ": " << sim->LastError();
            return nullptr;
        }
        sim->SendPing(0x00, 0x07);
        if (!sim->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, kBound)) {
            ADD_FAILURE() << "terminal " << number << " got no ping echo";
            return nullptr;
        }
        terminals_.push_back(std::move(sim));
        return terminals_.back().get();
    }

    std::vector<OdbcRow> Rows(const std::string& sql, const OdbcParams& params = {})
    {
        return db_.QueryRows(sql, params);
    }

    // The meter's measurement rows as "type date".
    std::vector<std::string> Measurements(const std::string& station, const std::string& key)
    {
        std::vector<std::string> out;
        for (const OdbcRow& r : Rows(std::string("SELECT m.Type, m.Date FROM Measurement m") + kMeterJoin +
                                         " ORDER BY m.Type",
                                     {station, key}))
            out.push_back(Text(r[0]) + " " + Text(r[1]));
        return out;
    }

    // The day's profile rows of the meter by half-hour stamp: Ap, Am, Rp, Rm, Note.
    std::map<std::string, OdbcRow> ProfileRows(const std::string& station, const std::string& key,
                                               const std::string& day)
    {
        std::map<std::string, OdbcRow> out;
        for (const OdbcRow& r :
             Rows(std::string("SELECT p.Date, p.ValueAp, p.ValueAm, p.ValueRp, p.ValueRm, p.Note FROM Profile p "
                              "JOIN Measurement m ON p.MeasurementID = m.ID") +
                      kMeterJoin + " AND m.Type = ? AND m.Date = ?",
                  {station, key, kProfileType, day}))
            out[Text(r[0])] = OdbcRow(r.begin() + 1, r.end());
        return out;
    }

    // The day's energy rows of the meter: Ap, Am, Rp, Rm, R1..R4.
    std::vector<OdbcRow> EnergyRows(const std::string& station, const std::string& key, const std::string& day)
    {
        return Rows(std::string("SELECT e.ValueAp, e.ValueAm, e.ValueRp, e.ValueRm, e.ValueR1, e.ValueR2, e.ValueR3, "
                                "e.ValueR4 FROM Energy e JOIN Measurement m ON e.MeasurementID = m.ID") +
                        kMeterJoin + " AND m.Type = ? AND m.Date = ?",
                    {station, key, kEnergyType, day});
    }

    // The meters of a substation: key, point of accounting, rated texts, classes, date, serial, type.
    std::vector<OdbcRow> Meters(const std::string& station)
    {
        return Rows("SELECT c.NetAddress, c.PointAccounting, c.RatedCurrent, c.RatedVoltage, c.AccuracyClassR, "
                    "c.AccuracyClassA, c.MadeDate, c.SerialNumber, t.Name FROM Counter c "
                    "JOIN CounterType t ON c.TypeID = t.ID JOIN ElecStation s ON c.ElecStationID = s.ID "
                    "WHERE s.Name = ?",
                    {station});
    }

    static constexpr const char* kProfileType = "ПРОФИЛЬ";
    static constexpr const char* kEnergyType = "ЭНЕРГИЯ";

    std::filesystem::path folder_;
    std::unique_ptr<VelmoraProcess> server_;
    std::vector<std::unique_ptr<SimTerminal>> terminals_;
    OdbcConnection db_;
};

class EndToEndDb : public EndToEnd, public ::testing::WithParamInterface<Backend> {};

}  // namespace

TEST_P(EndToEndDb, EnergyAndProfileAnswersAreStored)
{
    E2eSettings settings;
    if (GetParam() == Backend::SQLite) {
        settings.odbcText = SqliteDatabase();
    } else {
        settings.odbcText = PgConnectionText();
        if (settings.odbcText.empty()) GTEST_SKIP() << "no PostgreSQL connection text";
        // The cluster is shared with tests running at the same time.
        static std::atomic<int> counter{0};
        const std::string suffix = " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
        settings.northStation += suffix;
        settings.southStation += suffix;
    }
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    // Substation and meter names from conf_adr.txt begin with a blank, and are stored so.
    const std::string north = " " + settings.northStation;
    const std::string south = " " + settings.southStation;

    // Every substation is registered at start-up.
    EXPECT_EQ(Rows("SELECT Name FROM ElecStation WHERE Name = ? OR Name = ? ORDER BY ID", {north, south}).size(), 2u);

    SimTerminal* sim = Terminal(5);
    ASSERT_NE(sim, nullptr);
    SimMeterAnswers answers;
    answers.AddMeter(NorthMeter());
    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {9, 3, 24}));
    ASSERT_TRUE(answers.SendProfile(*sim, "45", {9, 3, 24}));
    ASSERT_TRUE(WaitUntil([&] { return ProfileRows(north, "45", "2024.3.9").size() == 48; }, kBound, 20ms));

    const auto energy = EnergyRows(north, "45", "2024.3.9");
    ASSERT_EQ(energy.size(), 1u);
    const double expectedEnergy[8] = {12345.5, 0.25, -3.5, 678.0, 1.5, 2.5, 3.5, 4.5};
    for (int c = 0; c < 8; ++c) EXPECT_EQ(Number(energy[0][c]), expectedEnergy[c]) << "register " << c;

    const auto profile = ProfileRows(north, "45", "2024.3.9");
    for (int i = 0; i < 48; ++i) {
        const std::string stamp = "2024.3.9 " + std::to_string(i / 2) + ":" + std::to_string(i % 2 * 30) + ":00.000";
        ASSERT_EQ(profile.count(stamp), 1u) << stamp;
        const OdbcRow& r = profile.at(stamp);
        EXPECT_EQ(Number(r[0]), i + 0.25) << stamp;
        EXPECT_EQ(Number(r[1]), -0.5 * i) << stamp;
        EXPECT_EQ(Number(r[2]), 1000.0 + i) << stamp;
        EXPECT_EQ(Number(r[3]), 0.125 * i) << stamp;
        EXPECT_EQ(Text(r[4]), "") << stamp;
    }

    EXPECT_EQ(Measurements(north, "45"), (std::vector<std::string>{"ПРОФИЛЬ 2024.3.9", "ЭНЕРГИЯ 2024.3.9"}));
    const auto meters = Meters(north);
    ASSERT_EQ(meters.size(), 1u);
    const OdbcRow& m = meters[0];
    EXPECT_EQ(Text(m[0]), "45");
    EXPECT_EQ(Text(m[1]), " Ввод 10 кВ Т-1");  // the configured name, not the record's
    EXPECT_EQ(Text(m[2]), "5 A");
    EXPECT_EQ(Text(m[3]), "57,7 В");
    EXPECT_NEAR(Number(m[4]), 0.5, 1e-6);
    EXPECT_NEAR(Number(m[5]), 0.2, 1e-6);
    EXPECT_EQ(Text(m[6]), "1.1.12");
    EXPECT_EQ(Text(m[7]), "0812345678");
    EXPECT_EQ(Text(m[8]), "СЭТ-4ТМ.03");
    EXPECT_TRUE(Meters(south).empty());

    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

INSTANTIATE_TEST_SUITE_P(Backends, EndToEndDb, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) { return BackendName(p.param); });

TEST_F(EndToEnd, ChannelReportIsStoredAndAnsweredWithTheClock)
{
    E2eSettings settings;
    settings.odbcText = SqliteDatabase();
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    SimTerminal* sim = Terminal(300);
    ASSERT_NE(sim, nullptr);
    SimMeterAnswers answers;
    answers.AddMeter(SouthMeter());

    // Channel R+ (2): value 1.5 i; half hour 3 missing with status 7, 4 negative, 5 doubtful (255).
    SimChannelDay channel;
    channel.channel = 2;
    channel.registerValue = 77.5f;
    for (int i = 0; i < 48; ++i) channel.entries[i] = {1.5f * static_cast<float>(i), 0, false};
    channel.entries[3] = {0, 7, true};
    channel.entries[4] = {-2.5f, 0, false};
    channel.entries[5].status = 255;
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(answers.SendChannelReport(*sim, "009217054000123", {31, 12, 23}, channel, 0x2A));

    const auto reply = sim->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x1B; }, kBound);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->raw.size(), 14u);
    EXPECT_EQ(ToHex(std::span(reply->raw).first(7)), "0C 00 01 2C 01 1B 2A");
    // The server's local time when it built the reply: year LE16, month, day, hour, minute, second.
    std::tm t{};
    t.tm_year = (reply->raw[7] | reply->raw[8] << 8) - 1900;
    t.tm_mon = reply->raw[9] - 1;
    t.tm_mday = reply->raw[10];
    t.tm_hour = reply->raw[11];
    t.tm_min = reply->raw[12];
    t.tm_sec = reply->raw[13];
    t.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&t);
    EXPECT_GE(stamped, before - 1) << ToHex(reply->raw);
    EXPECT_LE(stamped, after + 1) << ToHex(reply->raw);

    // The reply follows the database work, so the rows are there already.
    const std::string south = " " + settings.southStation;
    const auto profile = ProfileRows(south, "009217054000123", "2023.12.31");
    ASSERT_EQ(profile.size(), 48u);
    for (int i = 0; i < 48; ++i) {
        const std::string stamp = "2023.12.31 " + std::to_string(i / 2) + ":" + std::to_string(i % 2 * 30) + ":00.000";
        ASSERT_EQ(profile.count(stamp), 1u) << stamp;
        const OdbcRow& r = profile.at(stamp);
        const double rp = i == 3 ? 0.0 : i == 4 ? -2.5 : 1.5 * i;
        EXPECT_EQ(Number(r[0]), 0.0) << stamp;
        EXPECT_EQ(Number(r[1]), 0.0) << stamp;
        EXPECT_EQ(Number(r[2]), rp) << stamp;
        EXPECT_EQ(Number(r[3]), 0.0) << stamp;
        EXPECT_EQ(Text(r[4]), i == 5 ? "Возможно неверные данные" : "") << stamp;
    }
    const auto energy = EnergyRows(south, "009217054000123", "2023.12.31");
    ASSERT_EQ(energy.size(), 1u);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(Number(energy[0][c]), c == 2 ? 77.5 : 0.0) << "register " << c;
    EXPECT_EQ(Measurements(south, "009217054000123"),
              (std::vector<std::string>{"ПРОФИЛЬ 2023.12.31", "ЭНЕРГИЯ 2023.12.31"}));
    const auto meters = Meters(south);
    ASSERT_EQ(meters.size(), 1u);
    const OdbcRow& m = meters[0];
    EXPECT_EQ(Text(m[1]), " Ввод 6 кВ");
    EXPECT_EQ(Text(m[2]), "1 A");
    EXPECT_EQ(Text(m[3]), "(120-230) В");
    EXPECT_NEAR(Number(m[4]), 1.0, 1e-6);
    EXPECT_NEAR(Number(m[5]), 2.0, 1e-6);
    EXPECT_EQ(Text(m[6]), "5.11.10");
    EXPECT_EQ(Text(m[7]), "SN300");
    EXPECT_EQ(Text(m[8]), "ЦЭ6850М");

    ASSERT_TRUE(server_->Stop()) << server_->Error();
    const std::string expected = "Send to GPRS-modem " + TrafficLogBytes(reply->raw) + "\r\n";
    EXPECT_NE(server_->TrafficLog().find(expected), std::string::npos) << expected;
}

TEST_F(EndToEnd, WithoutDatabaseChannelReportIsAnsweredAndNothingIsStored)
{
    // The database is there and named, but the server is not in database mode.
    E2eSettings settings;
    settings.sqlMode = false;
    settings.odbcText = SqliteDatabase();
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    SimTerminal* sim = Terminal(5);
    ASSERT_NE(sim, nullptr);
    SimMeterAnswers answers;
    answers.AddMeter(NorthMeter());

    ASSERT_TRUE(answers.SendEnergy(*sim, "45", {9, 3, 24}));
    ASSERT_TRUE(answers.SendProfile(*sim, "45", {9, 3, 24}));
    ASSERT_TRUE(answers.SendChannelReport(*sim, "45", {9, 3, 24}, SimChannelDay{}, 0x2A));
    const auto reply = sim->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x1B; }, kBound);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->raw.size(), 14u);
    EXPECT_EQ(ToHex(std::span(reply->raw).first(7)), "0C 00 01 05 00 1B 2A");

    // The frames of one connection are handled in order, so the answers before the reply are done.
    for (const char* table : {"ElecStation", "CounterType", "Counter", "Measurement", "Profile", "Energy"})
        EXPECT_EQ(db_.QueryScalarInt(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

namespace {

constexpr const char* kMailPassword = "Pa55-secret-word";

// velmora with 80020 writing and mailing on, run from the test's folder; the mail server given.
class EndToEndMail : public EndToEnd {
protected:
    // The login lines as conf_email.txt holds them; a key directly followed by the next is empty.
    void StartMailingServer(const std::string& smtpAddress,
                            const std::string& loginLines = "Login velmora\r\nPassword " + std::string(kMailPassword),
                            const std::vector<std::string>& launcher = {}, const std::string& sendTo = "reports@example.ru")
    {
        E2eSettings settings;
        settings.odbcText = SqliteDatabase();
        VelmoraSetup setup;
        setup.terminalTable = TerminalTableText(settings.northStation, settings.southStation);
        setup.sqlMode = true;
        setup.odbcText = settings.odbcText;
        setup.write80020 = true;
        setup.mailSettings = "SentEmail Yes\r\nFrom velmora@example.ru\r\n" + loginLines + "\r\nServerSMTP " +
                             smtpAddress + "\r\nSendTo " + sendTo + "\r\n";
        setup.launcher = launcher;
        ASSERT_TRUE(server_->Start(setup)) << server_->Error();
        db_.Open(settings.odbcText);
    }
    void SendProfileOfMeter45()
    {
        SimTerminal* sim = Terminal(5);
        ASSERT_NE(sim, nullptr);
        SendProfileOfMeter45(*sim);
    }
    void SendProfileOfMeter45(SimTerminal& sim)
    {
        SimMeterAnswers answers;
        answers.AddMeter(NorthMeter());
        ASSERT_TRUE(answers.SendProfile(sim, "45", {9, 3, 24}));
    }
    void ExpectMailWithoutAuth(std::vector<std::string> args, const std::string& tls,
                               const std::string& loginLines = "Login\r\nPassword")
    {
        smtp_test::SmtpTestServer smtp(folder_ / "smtp");
        args.insert(args.end(), {"--login", "velmora", kMailPassword});
        ASSERT_TRUE(smtp.Start(args));
        StartMailingServer(smtp.Address(), loginLines);
        ASSERT_NO_FATAL_FAILURE(SendProfileOfMeter45());
        const auto mail = smtp.Mail(1, kBound);
        ASSERT_TRUE(mail);
        EXPECT_EQ(mail->subject, "7810123456_1001");
        EXPECT_EQ(mail->tls, tls);
        EXPECT_EQ(mail->login, "");
        EXPECT_EQ(mail->attachment, ReadFileBytes(MessageFile()));
        EXPECT_TRUE(std::regex_match(mail->messageId, std::regex("<[^@<> ]+@example\\.ru>"))) << mail->messageId;
        EXPECT_TRUE(server_->Stop()) << server_->Error();
        EXPECT_EQ(smtp.AuthAttempts(), "");
    }
    std::filesystem::path MessageFile() const { return folder_ / "макеты" / "80020_7810123456_20240309_1000.xml"; }
    // Terminal 5 sends meter 45's profiles of 9, 10 and 11 March: messages 1000, 1001 and 1002.
    void SendThreeProfiles(SimTerminal& sim)
    {
        SimMeterAnswers answers;
        answers.AddMeter(NorthMeter());
        for (const uint8_t day : {uint8_t{9}, uint8_t{10}, uint8_t{11}})
            ASSERT_TRUE(answers.SendProfile(sim, "45", {day, 3, 24}));
    }
    // The frames of one connection are handled in order: once the ping's echo is back, what the
    // terminal sent before it has been handled.
    bool Handled(SimTerminal& sim, std::chrono::milliseconds bound = kBound)
    {
        sim.ClearReceived();
        return sim.SendPing(0x00, 0x09) &&
               sim.WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, bound).has_value();
    }
    // Pings `count` times from `sim`, each echoed within `bound`; returns the slowest echo.
    std::chrono::milliseconds PingEchoes(SimTerminal& sim, int count, std::chrono::milliseconds bound)
    {
        std::chrono::milliseconds slowest{0};
        for (int i = 0; i < count; ++i) {
            sim.ClearReceived();
            const auto sent = std::chrono::steady_clock::now();
            EXPECT_TRUE(sim.SendPing(0x00, 0x08));
            const auto echo =
                sim.WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, bound);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            EXPECT_TRUE(echo) << "ping " << i << " not echoed within " << bound.count() << " ms";
            slowest = std::max(slowest, took);
            // The server pauses 110 ms after each frame of a connection.
            std::this_thread::sleep_for(150ms);
        }
        return slowest;
    }
    static std::string UnsentLine(const std::filesystem::path& file)
    {
        return "Письмо не отправлено: сервер остановлен. Путь к файлу для ручной отправки:" + file.string();
    }
    std::filesystem::path Message(int day, int number) const
    {
        return folder_ / "макеты" / ("80020_7810123456_202403" + std::string(day < 10 ? "0" : "") +
                                     std::to_string(day) + "_" + std::to_string(number) + ".xml");
    }
    // Nothing velmora wrote holds the password.
    void ExpectNoPasswordWritten()
    {
        for (const char* name : {"log.txt", "stdout.txt", "stderr.txt"})
            EXPECT_EQ(ReadFileBytes(folder_ / name).find(kMailPassword), std::string::npos) << name;
    }
};

}  // namespace

TEST_F(EndToEndMail, StoredProfileIsWrittenAs80020AndMailedOverStartTlsWithLogin)
{
    ASSERT_TRUE(smtp_test::MakeTestAuthority(folder_)) << "openssl";
    smtp_test::SmtpTestServer smtp(folder_ / "smtp");
    ASSERT_TRUE(smtp.Start({"--tls", (folder_ / "server.crt").string(), (folder_ / "server.key").string(), "--login",
                            "velmora", kMailPassword}));
    // velmora trusts the throwaway authority the way every OpenSSL program is told to.
    setenv("SSL_CERT_FILE", (folder_ / "ca.crt").c_str(), 1);
    StartMailingServer(smtp.Address());
    unsetenv("SSL_CERT_FILE");
    ASSERT_NO_FATAL_FAILURE(SendProfileOfMeter45());

    const auto mail = smtp.Mail(1, kBound);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "7810123456_1001");
    EXPECT_EQ(mail->tls, "True");
    EXPECT_EQ(mail->login, "velmora");
    EXPECT_EQ(mail->envelopeFrom, "velmora@example.ru");
    EXPECT_EQ(mail->envelopeTo, "reports@example.ru");
    EXPECT_EQ(mail->attachmentName, MessageFile().filename().string());
    const std::string file = ReadFileBytes(MessageFile());
    EXPECT_EQ(mail->attachment, file);
    // Meter 45 has kt 40 and kn 100: A+ 0.25 of the first half hour gives 1000, R+ 1047 of the last 4188000.
    EXPECT_NE(file.find("<message class=\"80020\" version=\"2\" number=\"1000\">"), std::string::npos);
    EXPECT_NE(file.find("<period start=\"0000\" end=\"0030\">\r\n                    <value>1000</value>"),
              std::string::npos);
    EXPECT_NE(file.find("<value>4188000</value>"), std::string::npos);
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    ExpectNoPasswordWritten();
}

TEST_F(EndToEndMail, LoginIsNotOfferedToAServerWithoutTls)
{
    smtp_test::SmtpTestServer smtp(folder_ / "smtp");
    ASSERT_TRUE(smtp.Start({"--auth-in-clear", "--login", "velmora", kMailPassword}));
    StartMailingServer(smtp.Address());
    ASSERT_NO_FATAL_FAILURE(SendProfileOfMeter45());
    // The file is written whatever becomes of the mail; the mail fails before any login.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(MessageFile()); }, kBound, 20ms));
    EXPECT_TRUE(smtp.WaitForClosedConnections(1));
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    smtp.Stop();
    EXPECT_EQ(smtp.MailCount(), 0);
    EXPECT_EQ(smtp.AuthAttempts(), "");
    ExpectNoPasswordWritten();
}

// conf_email.txt with Login and Password and nothing after them: the message goes without AUTH to a
// server that offers it, taking STARTTLS where the server offers that.
TEST_F(EndToEndMail, WithoutLoginPlainServerGetsTheMessageWithoutAuth)
{
    ExpectMailWithoutAuth({"--auth-in-clear"}, "False");
}

TEST_F(EndToEndMail, WithoutLoginStartTlsIsTakenAndNoAuthSent)
{
    ASSERT_TRUE(smtp_test::MakeTestAuthority(folder_)) << "openssl";
    ExpectMailWithoutAuth({"--tls", (folder_ / "server.crt").string(), (folder_ / "server.key").string()}, "True");
}

// A server that takes the message and never answers the goodbye holds the mail no longer than its
// bounds, and the link not at all: another terminal's ping is answered in time.
TEST_F(EndToEndMail, UnansweredGoodbyeHoldsTheOtherTerminalsNoLongerThanTheBound)
{
    smtp_test::SmtpTestServer smtp(folder_ / "smtp");
    ASSERT_TRUE(smtp.Start({"--silent-quit"}));
    StartMailingServer(smtp.Address(), "Login\r\nPassword");
    SimTerminal* north = Terminal(5);
    SimTerminal* south = Terminal(300);
    ASSERT_TRUE(north && south);
    south->ClearReceived();

    const auto answered = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(SendProfileOfMeter45(*north));
    ASSERT_TRUE(smtp.Mail(1, kBound));
    // velmora now waits for the answer to its QUIT, beside the link.
    ASSERT_TRUE(WaitUntil([&] { return smtp.QuitCount() == 1; }, kBound, 10ms));
    ASSERT_TRUE(south->SendPing(0x00, 0x08));
    const auto echo = south->WaitForFrame([](const SimFrame& f) { return f.wellFormed && f.cmd == 0x01; }, 45s);
    const auto spent = std::chrono::steady_clock::now() - answered;
    ASSERT_TRUE(echo) << "no ping echo";
    EXPECT_LT(spent, 40s);
    // velmora ended the exchange itself, within the mail's bounds.
    EXPECT_TRUE(smtp.WaitForClosedConnections(1, 40s));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 40s);
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// conf_email.txt without its Login and Password lines: the other keys are still read, and the
// message goes as plain mail without AUTH.
TEST_F(EndToEndMail, WithoutLoginAndPasswordLinesPlainMailArrives)
{
    ExpectMailWithoutAuth({"--auth-in-clear"}, "False", "");
}

// An empty SendTo turns mailing off: the message is written, and no mail is attempted.
TEST_F(EndToEndMail, EmptySendToAttemptsNoMail)
{
    smtp_test::SmtpTestServer smtp(folder_ / "smtp");
    ASSERT_TRUE(smtp.Start({}));
    StartMailingServer(smtp.Address(), "Login\r\nPassword", {}, "");
    SimTerminal* north = Terminal(5);
    ASSERT_NE(north, nullptr);
    ASSERT_NO_FATAL_FAILURE(SendProfileOfMeter45(*north));
    ASSERT_TRUE(Handled(*north));
    EXPECT_TRUE(std::filesystem::exists(MessageFile()));
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    smtp.Stop();
    EXPECT_EQ(ReadFileBytes(folder_ / "smtp" / "connections.txt"), "");
    EXPECT_EQ(smtp.MailCount(), 0);
}

// The mail goes beside the link: while a server holds its greeting and three day profiles arrive,
// another terminal's pings are echoed within 1 s throughout; once the server answers, the three
// messages arrive in their order.
TEST_F(EndToEndMail, StalledServerHoldsNoTerminalAndGetsTheMessagesInOrder)
{
    const auto release = folder_ / "greet";
    smtp_test::SmtpTestServer smtp(folder_ / "smtp");
    ASSERT_TRUE(smtp.Start({"--hold-greeting", release.string()}));
    StartMailingServer(smtp.Address(), "Login\r\nPassword");
    SimTerminal* north = Terminal(5);
    SimTerminal* south = Terminal(300);
    ASSERT_TRUE(north && south);

    ASSERT_NO_FATAL_FAILURE(SendThreeProfiles(*north));
    // The first mail waits for the greeting now.
    ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(folder_ / "smtp" / "connections.txt").empty(); }, kBound, 10ms));
    PingEchoes(*south, 6, 1s);
    // Terminal 5's own frames go on as well: its ping comes back after its three profiles.
    EXPECT_TRUE(Handled(*north, 1s));
    for (int day : {9, 10, 11}) EXPECT_TRUE(std::filesystem::exists(Message(day, 1000 + day - 9))) << day;
    EXPECT_EQ(smtp.MailCount(), 0);

    std::ofstream(release).put('\n');
    for (int n = 1; n <= 3; ++n) {
        const auto mail = smtp.Mail(n, kBound);
        ASSERT_TRUE(mail) << n;
        EXPECT_EQ(mail->subject, "7810123456_" + std::to_string(1000 + n)) << n;
        EXPECT_EQ(mail->attachmentName, Message(8 + n, 999 + n).filename().string()) << n;
        EXPECT_EQ(mail->attachment, ReadFileBytes(Message(8 + n, 999 + n))) << n;
    }
    EXPECT_TRUE(server_->Stop()) << server_->Error();
}

// SIGTERM while the server holds its greeting and messages wait: velmora ends within its shut-down
// bound, and each message not mailed is named with its file's path in log.txt and on the console.
TEST_F(EndToEndMail, StopNamesEachMessageNotMailed)
{
    smtp_test::SmtpTestServer smtp(folder_ / "smtp");
    ASSERT_TRUE(smtp.Start({"--hold-greeting", (folder_ / "never").string()}));
    StartMailingServer(smtp.Address(), "Login\r\nPassword");
    SimTerminal* north = Terminal(5);
    ASSERT_NE(north, nullptr);
    ASSERT_NO_FATAL_FAILURE(SendThreeProfiles(*north));
    ASSERT_TRUE(Handled(*north));
    ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(folder_ / "smtp" / "connections.txt").empty(); }, kBound, 10ms));

    // 10 s of shut-down bound, and what the process needs around it.
    EXPECT_TRUE(server_->Stop(15s)) << server_->Error();
    std::vector<std::string> named;
    for (int day : {9, 10, 11}) named.push_back(UnsentLine(Message(day, 1000 + day - 9)));
    std::vector<std::string> logged;
    for (const std::string& line : server_->TrafficLogLines())
        if (line.starts_with("Письмо не отправлено")) logged.push_back(line);
    EXPECT_EQ(logged, named);
    std::string console;
    for (const std::string& line : named) console += line + "\n";
    EXPECT_NE(ReadFileBytes(folder_ / "stderr.txt").find(console), std::string::npos)
        << ReadFileBytes(folder_ / "stderr.txt");
    EXPECT_EQ(smtp.MailCount(), 0);
    for (int day : {9, 10, 11}) EXPECT_TRUE(std::filesystem::exists(Message(day, 1000 + day - 9))) << day;
}

namespace {

// A name server on 127.0.0.85 that takes every query and never answers.
class DeafNameServer {
public:
    DeafNameServer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in addr = Ipv4("127.0.0.85", 53);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DeafNameServer()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool Listening() const { return fd_ >= 0; }
    // Queries that have come in and wait unanswered.
    bool Asked() const { return fd_ >= 0 && recv(fd_, nullptr, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

// A name server that never answers: velmora runs with a resolv.conf of the test's own (in a mount
// namespace of its own). The lookup is bounded with the rest of the mail, no terminal waits for it,
// and the mail is over within its bound: at SIGTERM after that bound nothing is left unsent.
TEST_F(EndToEndMail, NameServerThatNeverAnswersHoldsNoTerminal)
{
    if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
    DeafNameServer names;
    if (!names.Listening()) GTEST_SKIP() << "cannot listen on 127.0.0.85:53";
    const auto resolv = folder_ / "resolv.conf";
    // A search list as well, which multiplies the names looked up.
    std::ofstream(resolv) << "nameserver 127.0.0.85\nsearch one.example two.example\noptions timeout:5 attempts:2\n";
    StartMailingServer("smtp.velmora-test.example:2525", "Login\r\nPassword",
                       {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                        "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"", resolv.string()});
    SimTerminal* north = Terminal(5);
    SimTerminal* south = Terminal(300);
    ASSERT_TRUE(north && south);

    const auto answered = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(SendProfileOfMeter45(*north));
    ASSERT_TRUE(WaitUntil([&] { return names.Asked(); }, kBound, 10ms)) << "velmora asked no name";
    // Pings through the whole of the mail's bound, and a little past it.
    while (std::chrono::steady_clock::now() - answered < 12s) PingEchoes(*south, 1, 1s);
    EXPECT_TRUE(std::filesystem::exists(MessageFile()));
    EXPECT_TRUE(server_->Stop()) << server_->Error();
    for (const std::string& line : server_->TrafficLogLines())
        EXPECT_FALSE(line.starts_with("Письмо не отправлено")) << line;
}
