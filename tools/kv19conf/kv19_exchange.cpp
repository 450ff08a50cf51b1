/*
 * Runs the one-at-a-time memory requests of a KV19 terminal over module-wide buffers. A request
 * claims g_replyState with its command in Begin, writes its address and count into g_frameData,
 * and Run sends the frame and waits until an answer or Timer1 ends the wait. Meanwhile
 * OnDataAvailable passes each received byte to the monitoring tap and then to ReceiveFrameByte,
 * whose states find two sync bytes, the length and the body while keeping a running CRC.
 * FrameComplete copies a checked answer's data into g_frameData and sets g_replyState to -2, and
 * the request reads its result from there.
 */
#include "tools/kv19conf/kv19_exchange.h"

#include <algorithm>

#include "platform/text_codec.h"
#include "tools/common/event_wait.h"
#include "tools/common/send_byte.h"
#include "tools/common/tool_port.h"
#include "tools/kv19conf/kv19_frame.h"

std::array<std::uint8_t, kExchangeBufferSize> g_frameData{};
std::array<std::uint8_t, kExchangeBufferSize> g_rxBytes{};
RxState g_rxState = RxState::WaitSync;
std::uint16_t g_rxLength = 0;
std::uint16_t g_rxCount = 0;
std::uint16_t g_rxCrc = 0;
std::int32_t g_replyState = 0;
std::int32_t g_replyTimedOut = 0;
int g_replyMinData = 0;

// Puts every buffer, counter and state back to its start value.
void ResetKv19Exchange() {
    g_frameData.fill(0);
    g_rxBytes.fill(0);
    g_rxState = RxState::WaitSync;
    g_rxLength = g_rxCount = g_rxCrc = 0;
    g_replyState = 0;
    g_replyTimedOut = 0;
    g_replyMinData = 0;
}

namespace {

// Runs once length + 2 body bytes are in; the CRC has covered the length, the body and the two CRC
// bytes sent high byte first, which leaves 0 for an intact frame.
void FrameComplete(const Kv19Log& log) {
    if (g_rxCrc != 0) {
        log("crc error");
        return;
    }
    if (g_rxLength < 6) return;  // no command: nothing to take
    const int dataBytes = g_rxLength - 6;
    if (g_replyState <= 0) return;  // nobody waits
    // Fewer bytes than the request reads would leave stale data in their place: no answer.
    if (dataBytes < g_replyMinData) return;
    // Body bytes 0 to 4 are the header and byte 5 the command, so data starts at index 6; a frame
    // of length 10 hands on 4 data bytes.
    std::copy_n(g_rxBytes.begin() + 6, dataBytes, g_frameData.begin());
    g_replyState = -2;
}

}  // namespace

void ReceiveFrameByte(std::uint8_t c, const Kv19Log& log) {
    switch (g_rxState) {
    case RxState::WaitSync:
        if (c == kSync) g_rxState = RxState::WaitSecondSync;
        break;
    case RxState::WaitSecondSync:
        if (c == kSync) {
            // The CRC starts at the length bytes; the sync bytes are not in it.
            g_rxCrc = 0xFFFF;
            g_rxState = RxState::LengthLow;
        } else {
            log("stALL");
            g_rxState = RxState::WaitSync;
        }
        break;
    case RxState::LengthLow:
        g_rxLength = c;
        g_rxCrc = Crc16Update(c, g_rxCrc);
        g_rxState = RxState::LengthHigh;
        break;
    case RxState::LengthHigh:
        // The length comes low byte first: 0x0A then 0x00 give 10.
        g_rxLength = static_cast<std::uint16_t>(g_rxLength + c * 256);
        g_rxCrc = Crc16Update(c, g_rxCrc);
        g_rxCount = 0;
        // A length the buffer cannot hold is no frame of ours: look for the next sync byte.
        g_rxState = g_rxLength > kMaxFrameLength ? RxState::WaitSync : RxState::Body;
        break;
    case RxState::Body:
        // The index stays below g_rxLength + 2, at most 10001, the buffer size, because longer
        // lengths were turned away above.
        g_rxBytes[g_rxCount] = c;
        g_rxCrc = Crc16Update(c, g_rxCrc);
        ++g_rxCount;
        if (g_rxCount == g_rxLength + 2) {
            g_rxState = RxState::WaitSync;
            FrameComplete(log);
        }
        break;
    }
}

Kv19Exchange::Kv19Exchange(ToolPort& port, Kv19Log log, QObject* parent)
    : QObject(parent), port_(port), log_(std::move(log)) {
    Timer1.setInterval(kReplyTimeoutMs);
    // Never early: the terminal has its whole second.
    Timer1.setTimerType(Qt::PreciseTimer);
    connect(&Timer1, &QTimer::timeout, this, &Kv19Exchange::OnTimer1);
}

void Kv19Exchange::OnTimer1() {
    // Marks the timeout for Run's wait; the timer stops itself, so it fires once per request.
    g_replyTimedOut = -1;
    Timer1.stop();
}

void Kv19Exchange::OnDataAvailable(int count) {
    // The tap sees each byte before the receiver, whether or not it belongs to a frame.
    for (const std::uint8_t b : port_.TakeBytes(count)) {
        if (tap_) tap_(b);
        ReceiveFrameByte(b, log_);
    }
}

bool Kv19Exchange::SendSerialFrame(std::uint16_t n, std::uint8_t cmd) {
    return SendEachByte(port_, BuildSerialFrame(cmd, std::span<const std::uint8_t>(g_frameData.data(), n)));
}

bool Kv19Exchange::Begin(std::uint8_t cmd) {
    // While a request waits, even one whose wait let another command start, a new request is
    // refused and its caller gets the failure value.
    if (g_replyState != 0) {
        status_ = RequestStatus::Refused;
        return false;
    }
    g_replyState = cmd;
    return true;
}

bool Kv19Exchange::Run(std::uint16_t n, std::uint8_t cmd, int minData) {
    g_replyMinData = minData;
    g_replyTimedOut = 0;
    // Started before sending, so the time spent putting the frame on the line counts toward the
    // reply time.
    Timer1.start();
    if (!SendSerialFrame(n, cmd)) {
        // The port failed (its error is shown): the request ends here, and the next can run.
        if (g_replyState == cmd || g_replyState == -2) g_replyState = 0;
        Timer1.stop();
        status_ = RequestStatus::PortError;
        return false;
    }
    // Ends on an answer (state -2) or once Timer1 has set its mark.
    WaitUntil([cmd] { return g_replyState != cmd || g_replyTimedOut == -1; });
    // Still the command: no answer came in time, and Timer1 has already stopped itself.
    if (g_replyState == cmd) {
        g_replyState = 0;
        log_("Нет ответа");
        status_ = RequestStatus::NoAnswer;
        return false;
    }
    g_replyState = 0;
    // The answer came first: the timer is stopped so it cannot fire during a later request.
    Timer1.stop();
    status_ = RequestStatus::Ok;
    return true;
}

namespace {
// Low byte first, like the frame length: 1408 (0x0580) goes in as 0x80, 0x05.
void PutWord(int at, std::uint16_t v) {
    g_frameData[at] = static_cast<std::uint8_t>(v & 0xFF);
    g_frameData[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace

std::uint8_t Kv19Exchange::ReadByte(std::uint16_t address) {
    if (!Begin(CmdReadMemory)) return 255;
    PutWord(0, address);
    PutWord(2, 16);
    // The value is at index 4 of the answer's data, so at least 5 data bytes must have come.
    return Run(4, CmdReadMemory, 5) ? g_frameData[4] : 255;
}

std::uint16_t Kv19Exchange::ReadWord(std::uint16_t address) {
    if (!Begin(CmdReadMemory)) return 65535;
    PutWord(0, address);
    PutWord(2, 16);
    if (!Run(4, CmdReadMemory, 6)) return 65535;
    // Index 4 is the low byte and index 5 the high byte.
    return static_cast<std::uint16_t>(g_frameData[4] | g_frameData[5] << 8);
}

std::string Kv19Exchange::ReadString(std::uint16_t address) {
    if (!Begin(CmdReadMemory)) return {};
    PutWord(0, address);
    PutWord(2, 32);
    // Indexes 4 to 35 must have come; the text ends at the first NUL or after 32 bytes.
    if (!Run(4, CmdReadMemory, 36)) return {};
    std::string bytes;
    for (int i = 4; i < 36 && g_frameData[i] != 0; ++i) bytes.push_back(static_cast<char>(g_frameData[i]));
    return Cp1251ToUtf8(bytes);
}

bool Kv19Exchange::WriteWord(std::uint16_t address, std::uint16_t value) {
    if (!Begin(CmdWriteMemory)) return false;
    PutWord(0, address);
    PutWord(2, 2);
    PutWord(4, value);
    return Run(6, CmdWriteMemory, 0);
}

bool Kv19Exchange::WriteString(std::uint16_t address, const std::string& utf8) {
    // Converted first, because the byte count, not the character count, is what must fit.
    const std::string bytes = Utf8ToCp1251(utf8);
    // The count's high byte is always 0: 254 characters and the NUL are the most one write takes.
    if (bytes.size() > 254) {
        status_ = RequestStatus::TooLong;
        return false;
    }
    if (!Begin(CmdWriteMemory)) return false;
    const auto length = static_cast<std::uint16_t>(bytes.size());
    PutWord(0, address);
    // The count includes the NUL: "abc" gives count 4 and 8 data bytes (address, count, text,
    // NUL).
    PutWord(2, static_cast<std::uint16_t>(length + 1));
    std::copy(bytes.begin(), bytes.end(), g_frameData.begin() + 4);
    g_frameData[4 + length] = 0;
    return Run(static_cast<std::uint16_t>(length + 5), CmdWriteMemory, 0);
}

bool Kv19Exchange::ReadPage(std::uint16_t page) {
    if (!Begin(CmdReadPage)) return false;
    PutWord(0, page);
    // The answer must hold 2 bytes ahead of the page and the whole 528-byte page.
    return Run(2, CmdReadPage, 2 + kPageSize);
}

bool Kv19Exchange::WritePage(std::uint16_t page) {
    if (!Begin(CmdWritePage)) return false;
    PutWord(0, page);
    // 2 bytes of page number and 528 of page make 530 data bytes; no answer data is required.
    return Run(2 + kPageSize, CmdWritePage, 0);
}
