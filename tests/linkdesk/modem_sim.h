#pragma once
// A GSM modem (a VKD unit in modem mode) on the far end of a pseudo-terminal cable: it answers the AT
// commands linkdesk sends, places a data call, and in the call passes bytes both ways. It keeps a real
// modem's rules: "+++" leaves the call only with the escape guard time of silence before and after it
// (else it is data for the far end), "+++" outside a call is no command and is not answered, text before
// "AT" on a command line is ignored, and any character received while dialling abandons the dial.
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "pty_peer_thread.h"

class ModemSim {
public:
    using Clock = std::chrono::steady_clock;

    // What the modem took: a command line (without CR), "+++" once its guard time passed, or the text
    // before "AT" on a line; with the times its first and last byte arrived.
    struct Command {
        std::string text;
        Clock::time_point first, last;
    };

    explicit ModemSim(const PtyPair& pty, int guardMs = 500, int answerMs = 0)
        : pty_(pty), guard_(guardMs), answer_(answerMs),
          peer_(
              pty.Master(),
              [this](std::span<const uint8_t> bytes) {
                  std::lock_guard lock(mutex_);
                  for (const uint8_t b : bytes) Take(b);
              },
              [this] {
                  std::lock_guard lock(mutex_);
                  Tick();
              }) {}

    std::atomic<bool> cbstSilent{false};
    // Set before dialling: the result of ATD, how long the modem dials before it, and whether a
    // character in that time still finds the call (it was up already) instead of abandoning it.
    std::string dialResult = "CONNECT 9600";
    std::atomic<int> dialMs{0};
    std::atomic<bool> abortTooLate{false};

    std::vector<std::string> Commands() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const Command& c : commands_) texts.push_back(c.text);
        return texts;
    }
    std::vector<Command> CommandLog() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<uint8_t> CallData() const {
        std::lock_guard lock(mutex_);
        return callData_;
    }
    std::string Sms() const {
        std::lock_guard lock(mutex_);
        return sms_;
    }
    bool CallUp() const { return callUp_; }
    bool DialAbandoned() const { return dialAbandoned_; }
    // When the modem last wrote an answer line.
    Clock::time_point LastAnswer() const {
        std::lock_guard lock(mutex_);
        return lastAnswer_;
    }
    // Bytes from the remote object during the call.
    void SendFromRemote(const std::vector<uint8_t>& bytes) const { pty_.Write(bytes); }

private:
    struct Pending {
        Clock::time_point due;
        std::string text;
    };

    void Reply(const std::string& s) { pending_.push_back({Clock::now() + answer_, s}); }

    void Connect() {
        Reply("\r\n" + dialResult + "\r\n");
        if (dialResult == "CONNECT 9600") {
            callUp_ = dataMode_ = true;
            lastRx_ = Clock::now();
        }
    }

    void Take(uint8_t b) {
        const auto now = Clock::now();
        // The LF that closes a command line belongs to the command, not to the call or the SMS after it.
        if (afterCr_ && b == '\n') {
            afterCr_ = false;
            return;
        }
        if (dialing_) {
            dialing_ = false;
            if (!abortTooLate) {
                dialAbandoned_ = true;
                Reply("\r\nNO CARRIER\r\n");
                return;
            }
            Connect();
        }
        afterCr_ = b == '\r' && !dataMode_ && !inSms_;
        if (dataMode_) {
            callData_.push_back(b);
            // Each "+" of an escape follows the one before; the first only after the guard time of silence.
            if (b == '+' && plus_ < 3 && (plus_ > 0 || now - lastRx_ >= guard_)) {
                if (plus_++ == 0) plusFirst_ = now;
                plusLast_ = now;
            } else {
                plus_ = 0;
            }
            lastRx_ = now;
            return;
        }
        if (inSms_) {
            if (b == 0x1A) {
                inSms_ = false;
                Reply("\r\n+CMGS: 1\r\n\r\nOK\r\n");
            } else {
                sms_ += static_cast<char>(b);
            }
            return;
        }
        if (b == '\n') return;
        if (b != '\r') {
            if (line_.empty()) lineFirst_ = now;
            line_ += static_cast<char>(b);
            return;
        }
        const std::size_t at = line_.find("AT");
        if (at != std::string::npos && at > 0) commands_.push_back({line_.substr(0, at), lineFirst_, now});
        const std::string cmd = at == std::string::npos ? line_ : line_.substr(at);
        line_.clear();
        commands_.push_back({cmd, lineFirst_, now});
        if (cmd == "AT+CBST=71,0,0" && cbstSilent) return;
        if (cmd.rfind("ATD", 0) == 0) {
            dialing_ = true;
            dialDue_ = now + std::chrono::milliseconds(dialMs.load());
        } else if (cmd == "ATH") {
            callUp_ = false;
            Reply("\r\nOK\r\n");
        } else if (cmd.rfind("AT+CMGS=", 0) == 0) {
            inSms_ = true;
            Reply("\r\n> ");
        } else if (at != std::string::npos) {
            Reply("\r\nOK\r\n");
        }
    }

    void Tick() {
        const auto now = Clock::now();
        if (dialing_ && now >= dialDue_) {
            dialing_ = false;
            Connect();
        }
        if (dataMode_ && plus_ == 3 && now - plusLast_ >= guard_) {
            // The escape: the call stays up, the modem takes commands again.
            dataMode_ = false;
            plus_ = 0;
            callData_.resize(callData_.size() - 3);
            commands_.push_back({"+++", plusFirst_, plusLast_});
            Reply("\r\nOK\r\n");
        }
        while (!pending_.empty() && pending_.front().due <= now) {
            const std::string text = pending_.front().text;
            pending_.erase(pending_.begin());
            pty_.Write(std::vector<uint8_t>(text.begin(), text.end()));
            lastAnswer_ = Clock::now();
        }
    }

    const PtyPair& pty_;
    const std::chrono::milliseconds guard_, answer_;
    mutable std::mutex mutex_;
    std::vector<Command> commands_;
    std::vector<uint8_t> callData_;
    std::vector<Pending> pending_;
    std::string line_, sms_;
    Clock::time_point lineFirst_, lastRx_, plusFirst_, plusLast_, dialDue_, lastAnswer_;
    std::atomic<bool> callUp_{false}, dialAbandoned_{false};
    bool dataMode_ = false, dialing_ = false, inSms_ = false, afterCr_ = false;
    int plus_ = 0;
    PtyPeerThread peer_;
};
