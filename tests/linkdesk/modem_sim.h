#pragma once
// A GSM modem (a VKD unit in modem mode) on the far end of a pseudo-terminal cable: it answers the AT
// commands linkdesk sends, places a data call, and in the call passes bytes both ways.
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "pty_peer_thread.h"

class ModemSim {
public:
    explicit ModemSim(const PtyPair& pty)
        : pty_(pty), peer_(pty.Master(), [this](std::span<const uint8_t> bytes) {
              std::lock_guard lock(mutex_);
              for (const uint8_t b : bytes) Take(b);
          }) {}

    std::atomic<bool> cbstSilent{false};
    std::string dialResult = "CONNECT 9600";  // set before dialling

    std::vector<std::string> Commands() const {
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
    bool InCall() const { return inCall_; }
    // Bytes from the remote object during the call.
    void SendFromRemote(const std::vector<uint8_t>& bytes) const { pty_.Write(bytes); }

private:
    void Reply(const std::string& s) const { pty_.Write(std::vector<uint8_t>(s.begin(), s.end())); }

    void Take(uint8_t b) {
        // The LF that closes a command line belongs to the command, not to the call or the SMS after it.
        if (afterCr_ && b == '\n') {
            afterCr_ = false;
            return;
        }
        afterCr_ = b == '\r' && !inCall_ && !inSms_;
        if (inCall_) {
            callData_.push_back(b);
            escape_ = b == '+' ? escape_ + 1 : 0;
            if (escape_ == 3) {
                inCall_ = false;
                callData_.resize(callData_.size() - 3);
                commands_.push_back("+++");
                Reply("\r\nOK\r\n");
            }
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
            line_ += static_cast<char>(b);
            if (line_ == "+++") {  // after a call: nothing to leave
                commands_.push_back(line_);
                line_.clear();
                Reply("\r\nOK\r\n");
            }
            return;
        }
        const std::string cmd = line_;
        line_.clear();
        commands_.push_back(cmd);
        if (cmd == "AT+CBST=71,0,0" && cbstSilent) return;
        if (cmd.rfind("ATD", 0) == 0) {
            Reply("\r\n" + dialResult + "\r\n");
            inCall_ = dialResult == "CONNECT 9600";
        } else if (cmd.rfind("AT+CMGS=", 0) == 0) {
            inSms_ = true;
            Reply("\r\n> ");
        } else {
            Reply("\r\nOK\r\n");
        }
    }

    const PtyPair& pty_;
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::vector<uint8_t> callData_;
    std::string line_, sms_;
    std::atomic<bool> inCall_{false};
    bool inSms_ = false;
    bool afterCr_ = false;
    int escape_ = 0;
    PtyPeerThread peer_;
};
