// velmora as a process: readings come only from terminals. A connection that no configured terminal
// has tied to itself sends answers of every form for terminal 5's meter; nothing reaches the
// database or a file until the connection has tied itself by terminal 5's ping.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/odbc/odbc.h"
#include "tests/odbc/db_test_support.h"
#include "tests/sim/sim_answers.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kBound = 10s;

// Terminal 5 with meter 45, by identifier for the new form and by number for the old.
const char* const kTable =
    "Список терминалов\r\n"
    "terminal 5 # ПС Северная # 1\r\n"
    "SenderName # ООО Энергосбыт # SenderInn 7810123456\r\n"
    "AreaName # ПС Северная # AreaInn 7810654321\r\n"
    "meter # Ввод 1 # type СЕТ4ТМ-03 id 45 mcode 781012345601101 kn 1 kt 1\r\n";

class StrangerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velmora-stranger-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        server_ = std::make_unique<VelmoraProcess>(folder_);
        VelmoraSetup setup;
        setup.terminalTable = kTable;
        setup.sqlMode = true;
        setup.odbcText = CreateSqliteDatabase(folder_ / "readings.db");
        setup.write80020 = true;
        ASSERT_TRUE(server_->Start(setup)) << server_->Error();
        db_.Open(setup.odbcText);
        answers_.AddMeter(PlausibleSimMeter(0, "45", kDay));
        answers_.AddOldMeter(PlausibleSimOldMeter(45, kDay));
    }
    void TearDown() override {
        sim_.reset();
        server_.reset();
        db_.Close();
        std::error_code ec;
        if (!HasFailure()) std::filesystem::remove_all(folder_, ec);
    }

    // Energy, day profile and channel report of the new form; energy, day profile and month of the old.
    void SendAnswers() {
        ASSERT_TRUE(answers_.SendEnergy(*sim_, "45", kDay));
        ASSERT_TRUE(answers_.SendProfile(*sim_, "45", kDay));
        SimChannelDay channel;
        channel.channel = 1;
        channel.registerValue = 1234.5f;
        ASSERT_TRUE(answers_.SendChannelReport(*sim_, "45", kDay, channel));
        ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x0F, kDay));
        ASSERT_TRUE(answers_.SendOldAnswer(*sim_, 45, 0x09, kDay));
        ASSERT_TRUE(answers_.SendMonthEnergy(*sim_, 45, kDay, {{1, {100, 0, 0, 0}}}));
        // The frames of one connection are handled in order: the echo of a ping of a number no
        // terminal has (it ties nothing) follows all of them.
        ASSERT_TRUE(sim_->SendRaw(std::vector<uint8_t>{0x05, 0x00, 0x09, 0x63, 0x00, 0x01, 0x00}));
        ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return Echo(f, 99); }, kBound));
    }
    static bool Echo(const SimFrame& f, uint16_t number) { return f.wellFormed && f.cmd == 0x01 && f.terminal == number; }

    long Count(const std::string& table) { return db_.QueryScalarInt("SELECT COUNT(*) FROM " + table).value_or(-1); }
    long Files(const std::filesystem::path& folder, const std::string& ending) {
        long n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename().string().ends_with(ending)) ++n;
        return n;
    }

    static constexpr SimDay kDay{9, 3, 24};
    std::filesystem::path folder_;
    std::unique_ptr<VelmoraProcess> server_;
    std::unique_ptr<SimTerminal> sim_;
    SimMeterAnswers answers_;
    OdbcConnection db_;
};

}  // namespace

TEST_F(StrangerEndToEnd, AnswersCountOnlyOnAConnectionATerminalTied) {
    SimConfig config;
    config.terminal = 5;
    config.bindAddress = "127.0.0.3";
    config.serverPort = server_->Port();
    sim_ = std::make_unique<SimTerminal>(config);
    ASSERT_TRUE(sim_->Connect()) << sim_->LastError();
    ASSERT_NO_FATAL_FAILURE(SendAnswers());
    for (const char* table : {"CounterType", "Counter", "Measurement", "Profile", "Energy"})
        EXPECT_EQ(Count(table), 0) << table;
    EXPECT_EQ(Files(folder_ / "макеты", ".xml"), 0);
    EXPECT_EQ(Files(folder_, ".xls"), 0);
    // No clock went back for the channel report.
    EXPECT_FALSE(sim_->WaitForFrame([](const SimFrame& f) { return f.cmd == 0x1B; }, 0ms));

    sim_->ClearReceived();
    ASSERT_TRUE(sim_->SendPing(0x00, 0x07));
    ASSERT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return Echo(f, 5); }, kBound));
    sim_->ClearReceived();
    ASSERT_NO_FATAL_FAILURE(SendAnswers());
    for (const char* table : {"CounterType", "Counter", "Measurement", "Profile", "Energy"})
        EXPECT_GT(Count(table), 0) << table;
    EXPECT_EQ(Files(folder_ / "макеты", ".xml"), 2);
    EXPECT_EQ(Files(folder_, ".xls"), 1);
    EXPECT_TRUE(sim_->WaitForFrame([](const SimFrame& f) { return f.cmd == 0x1B; }, kBound));
    ASSERT_TRUE(server_->Stop()) << server_->Error();
}
