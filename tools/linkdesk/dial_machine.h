#pragma once
// linkdesk's modem side without a window: the line splitter over the modem's bytes and the dial and SMS
// state machine. The window feeds it events and carries out the actions it returns, in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkdesk {

// The modem's bytes in text lines: a line ends at ">", at LF after CR, at "$", or past 32 characters.
// A zero byte is kept as "_0_".
class ModemLineSplitter {
public:
    std::optional<std::string> Feed(uint8_t b);

private:
    std::string line_;
    uint8_t prev_ = 0;
};

enum class DialState : uint8_t {
    Idle = 0,
    WaitCsns = 31,   // "AT+CSNS=4" sent
    WaitCbst = 1,    // "AT+CBST=71,0,0" sent
    WaitConnect = 2, // "ATD…" sent
    WaitCmgf = 11,   // "AT+CMGF=1" sent
    WaitPrompt = 12, // "AT+CMGS=…" sent, waiting for ">"
};

struct Action {
    enum Kind {
        Send,           // text to the modem, byte by byte
        Log,            // a line for the log list
        RestartTimer,   // the time-out counts from now
        StopTimer,
        Escape,         // "+++" alone on the line: after the modem line has been quiet for the guard time
        Pause800,       // the modem's guard time around "+++" and "ATH", every byte sent before it on the wire
        AwaitEscapeOk,  // a modem slower than the guard time: its "OK" to "+++", for a bounded time
        CallUp,         // caption "Разъединить", relay port opened, relay on
        CallDown,       // caption "Соединить", relay off
    } kind;
    std::string text;
    bool operator==(const Action&) const = default;
};

constexpr int kTimeoutMs = 3000;
// A data call takes longer than a command: dialling, the remote answer and the carrier handshake.
constexpr int kConnectTimeoutMs = 60000;
// Silence before "+++": a modem's usual escape guard time (S12 = 50, one second).
constexpr int kEscapeQuietMs = 1000;
// How long after "+++" a standing call's modem may take to answer it before "ATH" goes anyway.
constexpr int kEscapeAnswerMs = 2500;

// The part of a phone-list entry that is dialled: its first 12 characters, up to the first character that
// is no dial character (0-9 + * #), so nothing in an entry can change the AT command.
std::string DialNumber(std::string_view entry);
// The object's name: from the 14th character on.
std::string ObjectName(std::string_view entry);

// What takes the modem out of a data call and puts it on hook: "+++" with silence around it, "ATH".
// With a call standing, "ATH" waits for the modem's answer to "+++" when the guard time is not enough.
std::vector<Action> HangUpActions(bool callStands);

class DialMachine {
public:
    DialState state() const { return state_; }
    bool relayOn() const { return relayOn_; }
    // A data call is up, as far as the modem has told.
    bool callUp() const { return callUp_; }
    // How long the current wait may last; 0 when nothing is awaited.
    int timeoutMs() const;
    // The wait for the call (60 s); shorter in tests.
    void SetConnectTimeoutMs(int ms) { connectTimeoutMs_ = ms; }

    std::vector<Action> Connect(std::string_view phoneEntry);
    // "Разъединить", and the closing of the window.
    std::vector<Action> Disconnect();
    std::vector<Action> RelayReset(std::string_view phoneEntry);  // after the user said Yes
    std::vector<Action> Line(std::string_view line);               // a whole line from the splitter
    std::vector<Action> Timeout();
    // The relay port could not be opened: the call stands without a relay.
    void DropRelay() { relayOn_ = false; }

private:
    std::vector<Action> GiveUp(std::string message);

    DialState state_ = DialState::Idle;
    bool relayOn_ = false;
    bool callUp_ = false;
    // The wait for the call was given up and the dial aborted; a call that still comes is not wanted.
    bool dialAbandoned_ = false;
    int connectTimeoutMs_ = kConnectTimeoutMs;
    std::string phone_;
};

inline constexpr const char* kNoCall = "Нет соединения с удаленным терминалом";
inline constexpr const char* kModemUnavailable = "Ошибка. Модем VKD недоступен.";
inline constexpr const char* kRemoteConnected = "Удаленный терминал подключен";

}  // namespace linkdesk
