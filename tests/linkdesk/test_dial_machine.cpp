/*
 * Drives linkdesk's dial logic with no modem or port. ModemLineSplitter is fed bytes and hands
 * back whole lines. DialMachine takes calls (Connect, RelayReset, Line, Timeout, Disconnect) and
 * answers each with the list of Actions the window is to carry out, in order. The tests compare
 * those lists exactly, then check the machine's state, relayOn and callUp, so the order of the
 * actions is part of what is tested. DialNumber, ObjectName and the phone-list reader are checked
 * on their own.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/linkdesk/dial_machine.h"

using namespace linkdesk;

namespace {

// Feeds one byte at a time and keeps every line the splitter finishes. An unfinished tail stays
// inside the splitter, so the next call on the same splitter continues it.
std::vector<std::string> Feed(ModemLineSplitter& s, std::string_view bytes) {
    std::vector<std::string> lines;
    for (const char c : bytes)
        if (auto line = s.Feed(static_cast<uint8_t>(c))) lines.push_back(*line);
    return lines;
}

using A = Action;

}  // namespace

// In these cases a line ends after LF, after '>' or '$', or at 33 characters. At LF the CR LF
// stays with the text, so "\r\nOK\r\n" gives two lines.
TEST(ModemLineSplitter, LineEnds) {
    ModemLineSplitter s;
    EXPECT_EQ(Feed(s, "\r\nOK\r\n"), (std::vector<std::string>{"\r\n", "OK\r\n"}));
    EXPECT_EQ(Feed(s, "> RELE"), (std::vector<std::string>{">"}));
    EXPECT_EQ(Feed(s, "$"), (std::vector<std::string>{" RELE$"}));
    ModemLineSplitter forty;
    // Forty bytes with no line end give one line of 33; the other seven wait for more.
    const auto lines = Feed(forty, std::string(40, 'a'));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 33u);
    ModemLineSplitter zeros;
    const auto z = Feed(zeros, std::string(10, '\0') + std::string(3, 'b'));
    ASSERT_EQ(z.size(), 1u);  // ten zero bytes are 30 characters; the 33rd ends the line
    EXPECT_EQ(z[0].substr(0, 6), "_0__0_");
    EXPECT_EQ(z[0].size(), 33u);
}

// From "89001234567890" only the first twelve characters are kept. In "8900\";ATH" nothing from
// the quote on reaches the number. ObjectName is the text after the number and its space, and is
// empty when there is none.
TEST(DialNumber, OnlyDialCharactersOfTheFirstTwelve) {
    EXPECT_EQ(DialNumber("+79001234567 Подстанция"), "+79001234567");
    EXPECT_EQ(DialNumber("89001234567890"), "890012345678");
    EXPECT_EQ(DialNumber("8900\";ATH"), "8900");
    EXPECT_EQ(DialNumber("abc"), "");
    EXPECT_EQ(ObjectName("+79001234567 ПС Северная"), "ПС Северная");
    EXPECT_EQ(ObjectName("+7900"), "");
}

TEST(DialMachine, FullDialThenHangUp) {
    DialMachine m;
    // Only the first command goes out here; the object name after the number plays no part in the
    // dial.
    EXPECT_EQ(m.Connect("+79001234567 ПС"), (std::vector<A>{{A::Send, "AT+CSNS=4\r\n"}, {A::RestartTimer, {}}}));
    EXPECT_EQ(m.state(), DialState::WaitCsns);
    EXPECT_TRUE(m.Line("\r\n").empty());
    // From CBST on, each command sent is also logged, while AT+CSNS=4 is not.
    EXPECT_EQ(m.Line("OK\r\n"), (std::vector<A>{{A::Send, "AT+CBST=71,0,0\r\n"}, {A::Log, "AT+CBST=71,0,0\r\n"},
                                                {A::RestartTimer, {}}}));
    EXPECT_EQ(m.Line("OK\r\n"), (std::vector<A>{{A::Send, "ATD+79001234567\r\n"}, {A::Log, "ATD+79001234567\r\n"},
                                                {A::RestartTimer, {}}}));
    // While ATD runs, the timer uses the connect time-out instead of the wait for a command's
    // answer.
    EXPECT_EQ(m.timeoutMs(), kConnectTimeoutMs);
    EXPECT_TRUE(m.Line("CONNECT\r\n").empty());  // not at 9600: still waiting
    EXPECT_EQ(m.Line("CONNECT 9600\r\n"),
              (std::vector<A>{{A::StopTimer, {}}, {A::Log, kRemoteConnected}, {A::CallUp, {}}}));
    EXPECT_TRUE(m.relayOn());
    EXPECT_EQ(m.state(), DialState::Idle);
    EXPECT_TRUE(m.callUp());
    const auto down = m.Disconnect();
    // CallDown comes before the escape, so the relay is off before "+++" goes out. Pause800
    // follows "+++", and AwaitEscapeOk waits for the modem's OK before ATH.
    EXPECT_EQ(down, (std::vector<A>{{A::StopTimer, {}}, {A::CallDown, {}}, {A::Escape, "+++"}, {A::Pause800, {}},
                                    {A::AwaitEscapeOk, {}}, {A::Send, "ATH\r\n"}}));
    EXPECT_FALSE(m.relayOn());
    EXPECT_FALSE(m.callUp());
    // Without a call (the window closing) nothing answers "+++": "ATH" follows the guard time.
    EXPECT_EQ(m.Disconnect(), (std::vector<A>{{A::StopTimer, {}}, {A::CallDown, {}}, {A::Escape, "+++"},
                                              {A::Pause800, {}}, {A::Send, "ATH\r\n"}}));
}

// Each row stops a different wait: with no OK the CSNS wait, with one OK the CBST wait, with two
// the wait for the call. The failure is a final line or, for nullptr, the time-out.
TEST(DialMachine, EveryWaitEndsWithoutItsAnswer) {
    struct Row {
        const char* name;
        std::vector<std::string> lines;  // after Connect
        const char* failure;             // a final line, or nullptr for the time-out
        std::string log;
        std::vector<A> then;             // what follows the log line
    } rows[] = {
        {"no OK to CBST", {"OK\r\n"}, nullptr, kModemUnavailable, {}},
        {"no OK to CSNS", {}, nullptr, kModemUnavailable, {}},
        {"ERROR to CBST", {"OK\r\n"}, "ERROR\r\n", "Модем: ERROR", {}},
        {"BUSY", {"OK\r\n", "OK\r\n"}, "BUSY\r\n", "Модем: BUSY", {}},
        {"NO CARRIER", {"OK\r\n", "OK\r\n"}, "NO CARRIER\r\n", "Модем: NO CARRIER", {}},
        // The modem still dials: a character abandons the dial, "ATH" puts it on hook.
        {"no CONNECT", {"OK\r\n", "OK\r\n"}, nullptr, kNoCall,
         {{A::Send, "\r"}, {A::Pause800, {}}, {A::Send, "ATH\r\n"}}},
    };
    for (const Row& r : rows) {
        DialMachine m;
        m.Connect("123");
        for (const auto& l : r.lines) m.Line(l);
        const auto acts = r.failure ? m.Line(r.failure) : m.Timeout();
        // Every failure starts by stopping the timer and logging. Only the dial wait adds the
        // steps that take the modem off a dial still running.
        std::vector<A> expected{{A::StopTimer, {}}, {A::Log, r.log}};
        expected.insert(expected.end(), r.then.begin(), r.then.end());
        EXPECT_EQ(acts, expected) << r.name;
        EXPECT_EQ(m.state(), DialState::Idle) << r.name;
        EXPECT_FALSE(m.relayOn()) << r.name;
    }
}

// A line ending in '>' is taken as the SMS prompt, while "\r\n> ", which ends in a space, is not.
// The text then goes out ended by Ctrl-Z (0x1A), the end mark of SMS text in AT+CMGS text mode.
TEST(DialMachine, RelayResetSms) {
    DialMachine m;
    EXPECT_EQ(m.RelayReset("+79001234567 ПС"), (std::vector<A>{{A::Send, "AT+CMGF=1\r\n"}, {A::RestartTimer, {}}}));
    EXPECT_EQ(m.Line("OK\r\n"), (std::vector<A>{{A::Send, "AT+CMGS=\"+79001234567\"\r\n"}, {A::RestartTimer, {}}}));
    EXPECT_EQ(m.Line("\r\n> "), std::vector<A>{});  // not a prompt line
    EXPECT_EQ(m.Line("junk>"), (std::vector<A>{{A::Send, std::string("RELE 1\x1A")}, {A::StopTimer, {}}}));
    EXPECT_EQ(m.state(), DialState::Idle);
}

// After a time-out the SMS exchange is dropped: a late '>' sends nothing, even once a new dial has
// begun.
TEST(DialMachine, StaleSmsStateNeverSendsLater) {
    DialMachine m;
    m.RelayReset("123");
    m.Line("OK\r\n");
    m.Timeout();  // the modem never prompted
    EXPECT_TRUE(m.Line(">").empty());
    m.Connect("123");  // a new exchange whose ">" must not send the SMS text
    EXPECT_TRUE(m.Line(">").empty());
}

// A CONNECT after the give-up is not logged and raises no CallUp; the machine leaves that call at
// once with the escape and ATH.
TEST(DialMachine, ACallThatComesAfterTheGiveUpIsHungUp) {
    DialMachine m;
    m.Connect("1");
    m.Line("OK\r\n");
    m.Line("OK\r\n");
    m.Timeout();
    EXPECT_EQ(m.Line("CONNECT 9600\r\n"), (std::vector<A>{{A::StopTimer, {}}, {A::Escape, "+++"}, {A::Pause800, {}},
                                                          {A::AwaitEscapeOk, {}}, {A::Send, "ATH\r\n"}}));
    EXPECT_FALSE(m.relayOn());
    EXPECT_EQ(m.state(), DialState::Idle);
    // A new dial waits for its own call, and takes it.
    m.Connect("1");
    m.Line("OK\r\n");
    m.Line("OK\r\n");
    EXPECT_EQ(m.Line("CONNECT 9600\r\n"),
              (std::vector<A>{{A::StopTimer, {}}, {A::Log, kRemoteConnected}, {A::CallUp, {}}}));
    EXPECT_TRUE(m.relayOn());
}

// NO CARRIER during a call only raises CallDown; no hang-up commands follow.
TEST(DialMachine, CallEndDropsTheRelay) {
    DialMachine m;
    m.Connect("1");
    m.Line("OK\r\n");
    m.Line("OK\r\n");
    m.Line("CONNECT 9600\r\n");
    ASSERT_TRUE(m.relayOn());
    EXPECT_EQ(m.Line("NO CARRIER\r\n"), (std::vector<A>{{A::CallDown, {}}}));
    EXPECT_FALSE(m.relayOn());
}

#include "tools/linkdesk/phone_list.h"

// Keys are "PH" and a two-digit upper-case hex index, so PhoneKey(30) is "PH1E". The lambda gives
// an empty string for a missing key.
TEST(PhoneList, EntriesLandAtTheirPositionOrTheReadingStops) {
    const auto read = [](std::map<std::string, std::string> keys) {
        return ReadPhoneList([&](const std::string& k) { return keys.count(k) ? keys[k] : std::string(); });
    };
    // One missing key leaves an empty slot at its place. In these cases two missing keys in a row
    // end the list, and failed is set when a key past that end holds an entry, as PH02 and PH03 do
    // below, or PH1E.
    const auto gap = read({{"PH00", "a"}, {"PH02", "c"}});
    EXPECT_EQ(gap.items, (std::vector<std::string>{"a", "", "c"}));
    EXPECT_FALSE(gap.failed);
    const auto onlyTwo = read({{"PH02", "c"}, {"PH03", "d"}});
    EXPECT_EQ(onlyTwo.items, std::vector<std::string>{""});
    EXPECT_TRUE(onlyTwo.failed);
    const auto last = read({{"PH00", "a"}, {"PH1E", "z"}});
    EXPECT_TRUE(last.failed);
    EXPECT_EQ(PhoneKey(30), "PH1E");
    EXPECT_EQ(read({}).items, std::vector<std::string>{""});
}
