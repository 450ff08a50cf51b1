#pragma once
// The one-request-at-a-time exchange with a KV19 terminal: the byte receiver that runs in the
// port's data event, the 1000 ms Timer1, and the seven memory requests. All on the UI thread:
// a request's wait keeps the window's events running, so a command can start inside it and
// finds its own requests refused.
#include <QObject>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class ToolPort;

inline constexpr int kExchangeBufferSize = 10001;
// Longest frame length the receive buffer can take (length + 2 bytes follow the length field).
inline constexpr int kMaxFrameLength = kExchangeBufferSize - 2;
inline constexpr int kPageSize = 528;

enum class RxState { WaitSync, WaitSecondSync, LengthLow, LengthHigh, Body };

// Module state of the exchange; one instance, reset only by ResetKv19Exchange (tests).
extern std::array<std::uint8_t, kExchangeBufferSize> g_frameData;
extern std::array<std::uint8_t, kExchangeBufferSize> g_rxBytes;
extern RxState g_rxState;
extern std::uint16_t g_rxLength;
extern std::uint16_t g_rxCount;
extern std::uint16_t g_rxCrc;
// 0: no request waits; the command code while one waits; -2 once its answer has arrived.
extern std::int32_t g_replyState;
// 0 while the request's time runs, -1 once Timer1 has fired.
extern std::int32_t g_replyTimedOut;
// Data bytes the waiting request reads from its answer; a shorter answer is not taken.
extern int g_replyMinData;

void ResetKv19Exchange();

using Kv19Log = std::function<void(const std::string& line)>;

// The frame receiver, one byte at a time.
void ReceiveFrameByte(std::uint8_t c, const Kv19Log& log);

// How the last request ended.
enum class RequestStatus { Ok, NoAnswer, Refused, PortError, TooLong };

class Kv19Exchange : public QObject {
    Q_OBJECT
public:
    static constexpr int kReplyTimeoutMs = 1000;

    Kv19Exchange(ToolPort& port, Kv19Log log, QObject* parent = nullptr);

    // Sees every received byte before the frame receiver (the monitoring collector).
    void SetByteTap(std::function<void(std::uint8_t)> tap) { tap_ = std::move(tap); }
    // Tests shorten Timer1; the terminal gets its 1000 ms.
    void SetReplyTimeoutMs(int ms) { Timer1.setInterval(ms); }

    // The port's data-available event: takes exactly count bytes.
    void OnDataAvailable(int count);

    // Sends a frame with cmd and the first n bytes of g_frameData; false on a port error.
    bool SendSerialFrame(std::uint16_t n, std::uint8_t cmd);

    std::uint8_t ReadByte(std::uint16_t address);        // 255 on failure
    std::uint16_t ReadWord(std::uint16_t address);       // 65535 on failure
    std::string ReadString(std::uint16_t address);       // UTF-8; empty on failure
    bool WriteWord(std::uint16_t address, std::uint16_t value);
    bool WriteString(std::uint16_t address, const std::string& utf8);
    // The page lands in g_frameData from index 2.
    bool ReadPage(std::uint16_t page);
    // The caller has put the page's 528 bytes into g_frameData from index 2.
    bool WritePage(std::uint16_t page);

    RequestStatus LastStatus() const { return status_; }
    bool Waiting() const { return g_replyState != 0; }

    QTimer Timer1;

private:
    bool Begin(std::uint8_t cmd);
    bool Run(std::uint16_t n, std::uint8_t cmd, int minData);
    void OnTimer1();

    ToolPort& port_;
    Kv19Log log_;
    std::function<void(std::uint8_t)> tap_;
    RequestStatus status_ = RequestStatus::Ok;
};
