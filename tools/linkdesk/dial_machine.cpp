/*
 * Drives a modem through two AT sequences, a data call and a text message carrying "RELE 1". It is
 * a state machine that returns lists of Action for its caller to carry out and never touches a
 * port itself. The caller feeds modem bytes to ModemLineSplitter, passes each finished line to
 * Line, calls Timeout when the timer set by RestartTimer expires, and takes the timer's length
 * from timeoutMs. Beyond the state, callUp_, relayOn_ and dialAbandoned_ track a call that stands
 * after the state is back at Idle, and a CONNECT that arrives after a timeout gave up.
 */
#include "tools/linkdesk/dial_machine.h"

namespace linkdesk {

namespace {

bool IsDialChar(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#'; }

// Final result codes of a modem that end any wait at once.
bool IsFailureLine(std::string_view line) {
    for (const char* code : {"ERROR\r\n", "BUSY\r\n", "NO CARRIER\r\n", "NO ANSWER\r\n", "NO DIALTONE\r\n"})
        if (line == code) return true;
    return false;
}

std::string Printable(std::string_view line) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

}  // namespace

// A zero byte is kept as the visible text "_0_". A line also ends at '>', so WaitPrompt sees a
// line ending in '>' as soon as that byte arrives.
std::optional<std::string> ModemLineSplitter::Feed(uint8_t b) {
    if (b == 0)
        line_ += "_0_";
    else
        line_ += static_cast<char>(b);
    const bool end = b == '>' || (b == '\n' && prev_ == '\r') || b == '$' || line_.size() > 32;
    prev_ = b;
    if (!end) return std::nullopt;
    std::string line;
    line.swap(line_);
    return line;
}

// Takes the leading dial characters, at most 12, and stops at the first other character:
// "8123456789 x" gives "8123456789".
std::string DialNumber(std::string_view entry) {
    std::string number;
    for (std::size_t i = 0; i < entry.size() && i < 12 && IsDialChar(entry[i]); ++i) number += entry[i];
    return number;
}

// The name is everything from index 13 on; an entry of 13 characters or fewer has none.
std::string ObjectName(std::string_view entry) {
    return entry.size() > 13 ? std::string(entry.substr(13)) : std::string();
}

// Idle needs no timer, and only the wait for CONNECT uses connectTimeoutMs_.
int DialMachine::timeoutMs() const {
    switch (state_) {
    case DialState::Idle: return 0;
    case DialState::WaitConnect: return connectTimeoutMs_;
    default: return kTimeoutMs;
    }
}

// The state changes before anything is sent: a reply handled while the bytes go out finds the new state.
std::vector<Action> DialMachine::Connect(std::string_view phoneEntry) {
    phone_ = DialNumber(phoneEntry);
    state_ = DialState::WaitCsns;
    return {{Action::Send, "AT+CSNS=4\r\n"}, {Action::RestartTimer, {}}};
}

// When a call stands, the caller waits for the answer to the escape before ATH; otherwise ATH
// follows the pause directly.
std::vector<Action> HangUpActions(bool callStands) {
    std::vector<Action> actions{{Action::Escape, "+++"}, {Action::Pause800, {}}};
    if (callStands) actions.push_back({Action::AwaitEscapeOk, {}});
    actions.push_back({Action::Send, "ATH\r\n"});
    return actions;
}

std::vector<Action> DialMachine::Disconnect() {
    // callStands is read before the flags are cleared, because clearing callUp_ first would always
    // give the short hang-up.
    const bool callStands = callUp_;
    state_ = DialState::Idle;
    relayOn_ = callUp_ = dialAbandoned_ = false;
    std::vector<Action> actions{{Action::StopTimer, {}}, {Action::CallDown, {}}};
    const auto hangUp = HangUpActions(callStands);
    actions.insert(actions.end(), hangUp.begin(), hangUp.end());
    return actions;
}

std::vector<Action> DialMachine::RelayReset(std::string_view phoneEntry) {
    phone_ = DialNumber(phoneEntry);
    state_ = DialState::WaitCmgf;
    return {{Action::Send, "AT+CMGF=1\r\n"}, {Action::RestartTimer, {}}};
}

std::vector<Action> DialMachine::GiveUp(std::string message) {
    state_ = DialState::Idle;
    return {{Action::StopTimer, {}}, {Action::Log, std::move(message)}};
}

std::vector<Action> DialMachine::Line(std::string_view line) {
    // A call that ends drops the relay: it runs only while the call stands.
    if (callUp_ && line == "NO CARRIER\r\n") {
        relayOn_ = callUp_ = false;
        return {{Action::CallDown, {}}};
    }
    // The call came after all, past the abort: nobody waits for it, so it is hung up at once.
    if (dialAbandoned_ && !callUp_ && line == "CONNECT 9600\r\n") {
        dialAbandoned_ = false;
        state_ = DialState::Idle;
        std::vector<Action> actions{{Action::StopTimer, {}}};
        const auto hangUp = HangUpActions(true);
        actions.insert(actions.end(), hangUp.begin(), hangUp.end());
        return actions;
    }
    switch (state_) {
    case DialState::Idle:
        return {};
    case DialState::WaitCsns:
        if (line == "OK\r\n") {
            state_ = DialState::WaitCbst;
            return {{Action::Send, "AT+CBST=71,0,0\r\n"}, {Action::Log, "AT+CBST=71,0,0\r\n"},
                    {Action::RestartTimer, {}}};
        }
        break;
    case DialState::WaitCbst:
        if (line == "OK\r\n") {
            state_ = DialState::WaitConnect;
            dialAbandoned_ = false;  // a CONNECT is awaited again
            const std::string atd = "ATD" + phone_ + "\r\n";
            return {{Action::Send, atd}, {Action::Log, atd}, {Action::RestartTimer, {}}};
        }
        break;
    case DialState::WaitConnect:
        if (line == "CONNECT 9600\r\n") {
            state_ = DialState::Idle;
            relayOn_ = callUp_ = true;
            return {{Action::StopTimer, {}}, {Action::Log, kRemoteConnected}, {Action::CallUp, {}}};
        }
        break;
    case DialState::WaitCmgf:
        if (line == "OK\r\n") {
            state_ = DialState::WaitPrompt;
            return {{Action::Send, "AT+CMGS=\"" + phone_ + "\"\r\n"}, {Action::RestartTimer, {}}};
        }
        break;
    case DialState::WaitPrompt:
        // Relies on ModemLineSplitter ending a line at '>'.
        if (!line.empty() && line.back() == '>') {
            state_ = DialState::Idle;
            // '\x1A' (Ctrl+Z) ends the message text after AT+CMGS.
            return {{Action::Send, std::string("RELE 1") + '\x1A'}, {Action::StopTimer, {}}};
        }
        break;
    }
    // Reached only from a waiting state when the expected line did not come. Lines other than the
    // failure codes are ignored, and the timer keeps running.
    if (IsFailureLine(line)) return GiveUp("Модем: " + Printable(line));
    return {};
}

std::vector<Action> DialMachine::Timeout() {
    const DialState was = state_;
    if (was == DialState::Idle) return {{Action::StopTimer, {}}};
    if (was == DialState::WaitConnect) {
        // A modem abandons dialling at any character it receives; "ATH" then puts it on hook, and a
        // CONNECT that was already on its way is hung up when it arrives.
        dialAbandoned_ = true;
        auto actions = GiveUp(kNoCall);
        // These actions come after GiveUp's StopTimer and log, so the state is already Idle when
        // "\r" and ATH go out.
        actions.insert(actions.end(), {{Action::Send, "\r"}, {Action::Pause800, {}}, {Action::Send, "ATH\r\n"}});
        return actions;
    }
    // The relay sequence has its own message; a timeout in WaitCsns or WaitCbst falls through to
    // kModemUnavailable.
    if (was == DialState::WaitCmgf || was == DialState::WaitPrompt) return GiveUp("Сброс реле: модем не ответил");
    return GiveUp(kModemUnavailable);
}

}  // namespace linkdesk
