// linkdesk's window against a simulated modem on one pseudo-terminal cable and a local program on
// another (the relay port).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "modem_sim.h"
#include "platform/text_codec.h"
#include "pty_pair.h"
#include "wait_for.h"
#include "window_checks.h"
#include "tests/test_support.h"
#include "tools/common/event_wait.h"
#include "tools/common/log_list.h"
#include "tools/common/tool_dialogs.h"
#include "tools/common/tool_port.h"
#include "tools/linkdesk/link_window.h"

namespace {

const char* const kEntry = "+79001234567 ПС Северная";

// Each test gets a fresh window on its own Config.ini. The modem cable answers as COM8 and the
// relay cable as COM9, the numbers Open writes. The dialog hooks record messages and questions,
// answer each question with confirmAnswer and never pick a port.
class LinkWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(modemPty.Ok() && relayPty.Ok());
        modemPty.BindCom(8);
        relayPty.BindCom(9);
        SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                            .selectPort = [] { return std::optional<int>(); },
                            .confirm = [this](const QString& q) { questions << q; return confirmAnswer; }});
    }
    void TearDown() override {
        // The window goes while the hooks are still set, so whatever its closing shows or asks is
        // recorded.
        window.reset();
        SetToolDialogHooks({});
    }
    // Rewrites Config.ini with CR LF lines and the phone section in CP1251, then builds a new
    // window on it. The default is a single PH00 entry, kEntry.
    void Open(const std::string& phones = std::string("PH00=") + kEntry + "\r\n") {
        std::ofstream(dir / "Config.ini", std::ios::binary)
            << "[Link]\r\nCOM=8\r\nCOMVIRT=9\r\n[PHONE]\r\n" << Utf8ToCp1251(phones);
        window = std::make_unique<LinkWindow>(QString::fromStdString((dir / "Config.ini").string()));
        window->show();
    }
    // A whole-line match, so a modem line must include its "\r\n".
    bool Logged(const QString& line) { return window->Log().Lines().contains(line); }
    // The modem port is opened first, so the dial button has a port to send to.
    void Dial() {
        window->ConnectVkd();
        QTest::mouseClick(window->DialButton(), Qt::LeftButton);
    }

    PtyPair modemPty, relayPty;
    ScratchDir scratch;
    std::filesystem::path dir = scratch.path();
    QStringList messages, questions;
    bool confirmAnswer = true;
    std::unique_ptr<LinkWindow> window;
};

std::vector<std::string> Lines(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// 800 ms as the modem sees it: its reader may see the first of two bytes a little late.
constexpr auto kGuardSeen = std::chrono::milliseconds(780);

// Waits up to 5 s, because the modem ends the call only when ATH reaches it after the escape's
// guard time.
void ExpectHungUp(const ModemSim& modem) {
    EXPECT_TRUE(WaitFor([&] { return !modem.CallUp(); }, 5000)) << "the call still stands";
}

}  // namespace

TEST_F(LinkWindowTest, DialRelaysBothWaysInOrderThenHangsUp) {
    ModemSim modem(modemPty);
    Open();
    EXPECT_EQ(window->Phones()->currentText().toStdString(), kEntry);
    window->ConnectVkd();
    EXPECT_EQ(window->Status()->text(), "VKD link COM8");
    QTest::mouseClick(window->DialButton(), Qt::LeftButton);
    // The relay message is the last step of a dial, so the whole exchange is over once it is
    // logged.
    ASSERT_TRUE(WaitFor([&] { return Logged("Трансляция данных на порт №9 включена"); }));
    EXPECT_EQ(modem.Commands(), Lines({"AT+CSNS=4", "AT+CBST=71,0,0", "ATD+79001234567"}));
    // The log holds each answer line as the splitter cut it, CBST and ATD as sent, and the
    // window's own lines; AT+CSNS=4 is not listed.
    EXPECT_EQ(window->Log().Lines(),
              (QStringList{"\r\n", "OK\r\n", "AT+CBST=71,0,0\r\n", "\r\n", "OK\r\n", "ATD+79001234567\r\n", "\r\n",
                           "CONNECT 9600\r\n", "Удаленный терминал подключен", "Трансляция данных на порт №9 включена"}));
    EXPECT_EQ(window->DialButton()->text(), "Разъединить");
    // Timer1 is the dial wait's timer and must be stopped once the call stands.
    EXPECT_FALSE(window->Timer1().isActive());

    // The remote object's bytes reach the local program, and the local program's reach the object, in order.
    std::vector<uint8_t> remote, local;
    // 3000 bytes go each way in different patterns (i*7 and i*13+1, taken mod 256 by the cast), so
    // a lost, doubled or reordered byte shows in the comparison.
    for (int i = 0; i < 3000; ++i) remote.push_back(static_cast<uint8_t>(i * 7));
    for (int i = 0; i < 3000; ++i) local.push_back(static_cast<uint8_t>(i * 13 + 1));
    modem.SendFromRemote(remote);
    relayPty.Write(local);
    std::vector<uint8_t> got;
    // ReadAll returns only what has arrived so far, so each poll appends to got until both
    // directions have all their bytes.
    ASSERT_TRUE(WaitFor([&] {
        const auto more = relayPty.ReadAll();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= remote.size() && modem.CallData().size() >= local.size();
    }));
    EXPECT_EQ(got, remote);
    EXPECT_EQ(modem.CallData(), local);
    // The log length during the call; after the hang-up the modem's answers are listed again and
    // the count must grow.
    const int listed = window->Log().count();

    QTest::mouseClick(window->DialButton(), Qt::LeftButton);
    EXPECT_EQ(window->DialButton()->text(), "Соединить");
    // The three dial commands plus "+++" and "ATH". The modem records "+++" only once the guard
    // time after it has passed.
    ASSERT_TRUE(WaitFor([&] { return modem.Commands().size() == 5; }));
    EXPECT_EQ(modem.Commands(), Lines({"AT+CSNS=4", "AT+CBST=71,0,0", "ATD+79001234567", "+++", "ATH"}));
    // The modem took the escape (silence around "+++") and hung up; "ATH" came a guard time after "+++".
    ExpectHungUp(modem);
    // At least 780 ms went by from the last '+' to the first byte of ATH.
    EXPECT_GE(modem.CommandLog()[4].first - modem.CommandLog()[3].last, kGuardSeen);
    // The call is down: the modem's answers are listed again and nothing more reaches the local program.
    ASSERT_TRUE(WaitFor([&] { return window->Log().count() > listed; }));
    // Drain first, then write: with the relay off, the three bytes must neither come back nor
    // reach the call.
    relayPty.ReadAll();
    relayPty.Write({1, 2, 3});
    PauseMs(50);
    EXPECT_TRUE(relayPty.ReadAll().empty());
    EXPECT_EQ(modem.CallData(), local);
}

// One row per modem answer to ATD, each with a fresh modem on the same cable and a fresh window.
// "CONNECT" without 9600 is no call to either side, so the machine still waits.
TEST_F(LinkWindowTest, FailedDialsReturnToIdle) {
    struct Row {
        const char* result;
        const char* logged;  // nullptr: still waiting for the call
    } rows[] = {{"ERROR", "Модем: ERROR"},
                {"BUSY", "Модем: BUSY"},
                {"NO CARRIER", "Модем: NO CARRIER"},
                {"CONNECT", nullptr}};
    for (const Row& r : rows) {
        ModemSim modem(modemPty);
        modem.dialResult = r.result;
        Open();
        Dial();
        // The raw result line shows first; the pause lets the window act on it before the checks.
        ASSERT_TRUE(WaitFor([&] { return Logged(QString(r.result) + "\r\n"); })) << r.result;
        PauseMs(20);
        if (r.logged) {
            EXPECT_TRUE(Logged(r.logged)) << r.result;
            EXPECT_EQ(window->Machine().state(), linkdesk::DialState::Idle) << r.result;
            EXPECT_FALSE(window->Timer1().isActive()) << r.result;
        } else {
            // Still waiting for the call, with the timer running until the connect time-out.
            EXPECT_EQ(window->Machine().state(), linkdesk::DialState::WaitConnect);
            EXPECT_TRUE(window->Timer1().isActive());
        }
        EXPECT_FALSE(window->Machine().relayOn()) << r.result;
        EXPECT_EQ(window->DialButton()->text(), "Соединить") << r.result;
        EXPECT_FALSE(Logged("Удаленный терминал подключен")) << r.result;
        // Destroyed at the end of each row, before this row's modem goes out of scope.
        window.reset();
    }
}

// The modem takes AT+CBST=71,0,0 but stays silent, so the three-second wait for its OK must run
// out and log the modem as unavailable.
TEST_F(LinkWindowTest, NoAnswerToCbstWithinThreeSeconds) {
    ModemSim modem(modemPty);
    modem.cbstSilent = true;
    Open();
    QElapsedTimer sinceDial;
    sinceDial.start();  // the wait for CBST starts later than this, so it cannot end sooner than 3 s from here
    Dial();
    ASSERT_TRUE(WaitFor([&] { return Logged("Ошибка. Модем VKD недоступен."); }, 8000));
    EXPECT_GE(sinceDial.elapsed(), 3000);
    // Nothing follows CBST: no dial comes after a command left unanswered.
    EXPECT_EQ(modem.Commands(), Lines({"AT+CSNS=4", "AT+CBST=71,0,0"}));
    EXPECT_EQ(window->Machine().state(), linkdesk::DialState::Idle);
}

// With confirmAnswer false nothing reaches the modem. With it true the SMS goes out, and the
// question names the object from the text after the number.
TEST_F(LinkWindowTest, RelayResetSmsAfterYes) {
    ModemSim modem(modemPty);
    Open();
    window->ConnectVkd();
    confirmAnswer = false;
    window->RelayReset();
    PauseMs(50);
    EXPECT_TRUE(modem.Commands().empty());
    confirmAnswer = true;
    window->RelayReset();
    // The modem sim keeps the SMS text without its closing 0x1A, so the wait sees "RELE 1" once
    // the whole text has arrived.
    ASSERT_TRUE(WaitFor([&] { return modem.Sms() == "RELE 1" && modem.Commands().size() == 2; }));
    EXPECT_EQ(modem.Commands(), Lines({"AT+CMGF=1", "AT+CMGS=\"+79001234567\""}));
    EXPECT_EQ(questions.last(), "Вы уверены что необходимо произвести сброс питания на объекте : ПС Северная");
    EXPECT_EQ(window->Machine().state(), linkdesk::DialState::Idle);
}

TEST_F(LinkWindowTest, PhoneListFromConfigIni) {
    // PH01 is missing, so the list gets an empty item at position 1 and no message.
    Open("PH00=+70000000000 A\r\nPH02=+72222222222 C\r\n");
    ASSERT_EQ(window->Phones()->count(), 3);
    EXPECT_EQ(window->Phones()->itemText(1), "");
    EXPECT_EQ(window->Phones()->itemText(2), "+72222222222 C");
    EXPECT_TRUE(messages.isEmpty());
    window.reset();
    // With PH00 and PH01 both missing, the reading stops at once and reports a failure. The list
    // holds only the empty first item.
    Open("PH02=+72222222222 C\r\n");
    EXPECT_EQ(messages, QStringList{"Unable to insert a line"});
    EXPECT_EQ(window->Phones()->count(), 1);
}

// The quote and ";ATH0" never reach the modem: ATD carries only 8900, and no ATH command is taken.
TEST_F(LinkWindowTest, OnlyDialCharactersAreDialled) {
    ModemSim modem(modemPty);
    Open("PH00=8900\";ATH0 Котельная\r\n");
    Dial();
    ASSERT_TRUE(WaitFor([&] { return modem.Commands().size() == 3; }));
    EXPECT_EQ(modem.Commands()[2], "ATD8900");
}

// "------>" sends the typed command as it stands. Closing then sends the escape and ATH even
// though no call was up.
TEST_F(LinkWindowTest, FreeCommandAndClosingHangsUp) {
    ModemSim modem(modemPty);
    Open();
    window->ConnectVkd();
    window->Command()->setText("AT+CSQ");
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == "------>") QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return modem.Commands().size() == 1; }));
    EXPECT_EQ(modem.Commands()[0], "AT+CSQ");
    window->close();
    ASSERT_TRUE(WaitFor([&] { return modem.Commands().size() == 3; }));
    EXPECT_EQ(modem.Commands()[1], "+++");
    EXPECT_EQ(modem.Commands()[2], "ATH");
}

TEST_F(LinkWindowTest, ClosingHangsUpTheCallBeforeThePortCloses) {
    ModemSim modem(modemPty);
    Open();
    Dial();
    ASSERT_TRUE(WaitFor([&] { return modem.CallUp() && window->Machine().relayOn(); }));
    // The local program keeps sending up to the close; its bytes end before the silence "+++" needs.
    relayPty.Write({'a', 'b', 'c'});
    ASSERT_TRUE(WaitFor([&] { return modem.CallData().size() == 3; }));
    window->close();  // the program ends here, and its ports close with it
    // Taken after close returns. Close waits for its hang-up, so the modem already has "+++" and
    // ATH, and the check needs no wait.
    const auto closed = ModemSim::Clock::now();
    ASSERT_EQ(modem.Commands(), Lines({"AT+CSNS=4", "AT+CBST=71,0,0", "ATD+79001234567", "+++", "ATH"}));
    ExpectHungUp(modem);
    const auto log = modem.CommandLog();
    EXPECT_GE(log[4].first - log[3].last, kGuardSeen);
    // The second guard time follows "ATH" before the port goes.
    EXPECT_GE(closed - log[4].last, kGuardSeen);
    // The three relay bytes reached the call whole, and the escape's "+++" is not counted as call
    // data.
    EXPECT_EQ(modem.CallData(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// The connect time-out is cut to 300 ms while the modem dials for 1500, so the window gives up
// first and sends a character to abandon the dial. In the second row that character finds the call
// already up, and the window answers the CONNECT with "+++" and ATH.
TEST_F(LinkWindowTest, TheGiveUpOnTheCallAbortsTheDial) {
    struct Row {
        const char* name;
        bool abortTooLate;  // the call was up before the abort reached the modem
        std::vector<std::string> commands;
    } rows[] = {
        {"abandoned", false, Lines({"AT+CSNS=4", "AT+CBST=71,0,0", "ATD+79001234567", "ATH"})},
        {"up already", true, Lines({"AT+CSNS=4", "AT+CBST=71,0,0", "ATD+79001234567", "+++", "ATH"})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ModemSim modem(modemPty);
        modem.dialMs = 1500;  // the CONNECT would come after the give-up
        modem.abortTooLate = r.abortTooLate;
        Open();
        window->Machine().SetConnectTimeoutMs(300);
        Dial();
        ASSERT_TRUE(WaitFor([&] { return Logged("Нет соединения с удаленным терминалом"); }));
        ASSERT_TRUE(WaitFor([&] { return modem.Commands() == r.commands; }, 8000));
        EXPECT_EQ(modem.DialAbandoned(), !r.abortTooLate);
        ExpectHungUp(modem);
        // 1200 ms more brings the wait to the 1500 ms at which the CONNECT would have come; the
        // call must still be down.
        PauseMs(1500 - 300);  // past the time the CONNECT would have come
        EXPECT_FALSE(modem.CallUp());
        EXPECT_EQ(window->Machine().state(), linkdesk::DialState::Idle);
        EXPECT_FALSE(window->Machine().relayOn());
        EXPECT_EQ(window->DialButton()->text(), "Соединить");
        // The next dial talks to the modem, not into a call.
        const std::size_t sent = modem.CallData().size();
        modem.dialMs = 0;
        QTest::mouseClick(window->DialButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return modem.CallUp(); }));
        // The new dial's three commands reached the modem as commands, and no byte went into call
        // data.
        EXPECT_EQ(modem.Commands().size(), r.commands.size() + 3);
        EXPECT_EQ(modem.Commands()[r.commands.size()], "AT+CSNS=4");
        EXPECT_EQ(modem.CallData().size(), sent);
        window.reset();
    }
}

// Every widget the user needs is on screen, and the phone box is wide enough for the full entry
// text.
TEST_F(LinkWindowTest, EverythingUserMustSeeIsVisible) {
    Open();
    QApplication::processEvents();
    ExpectEverythingVisible(window.get());
    EXPECT_GE(window->Phones()->width(), window->Phones()->fontMetrics().horizontalAdvance(kEntry));
}
