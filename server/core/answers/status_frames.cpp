/*
 * Turns two kinds of terminal self-report into text. The RS485 report decodes its baud and
 * frame-format bytes into a settings line, which is kept as shared state under g_rs485Lock and
 * logged against the terminal's station. The clock-correction result maps its code byte to a pane
 * message that is stored for the screen. InstallStatusFrameHandlers registers both handlers with
 * the link dispatch.
 */
#include "server/core/answers/status_frames.h"

#include <cstdio>
#include <mutex>

#include "platform/text_codec.h"
#include "server/core/link/frames.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"

namespace {

// Rs485Text gives this before any report arrives and again after ResetRs485Text.
constexpr const char* kInitialRs485Text = "Скорость: 9600, Четность: нечет, Данные: 8 бит, Стоп-бит: 1";
// Reports are cut to this many characters by Utf8Truncate, so a multi-byte letter counts once.
constexpr std::size_t kMaxRs485Chars = 99;

// Every access to g_rs485Text takes this lock, so a reader never sees a half-written text.
std::mutex g_rs485Lock;
std::string g_rs485Text = kInitialRs485Text;

}  // namespace

std::string Rs485Text() {
    std::lock_guard lock(g_rs485Lock);
    return g_rs485Text;
}

void ResetRs485Text() {
    std::lock_guard lock(g_rs485Lock);
    g_rs485Text = kInitialRs485Text;
}

std::string Rs485ReportText(uint8_t baudCode, uint8_t frameFormat) {
    const UartLine line = DecodeUartSettings({baudCode, frameFormat});
    // A parity the decoder could not read is shown as unknown; any value other than None or Even
    // is shown as odd.
    const char* parity = !line.parity                   ? "неизвестно"
                         : *line.parity == Parity::None ? "нет"
                         : *line.parity == Parity::Even ? "чет"
                                                        : "нечет";
    // snprintf writes at most sizeof buf bytes, so a longer line is cut here rather than
    // overflowing.
    char buf[160];
    std::snprintf(buf, sizeof buf, "Скорость: %d, Четность: %s, Данные: %d бит, Стоп-бит: %d\n", line.baud, parity,
                  line.dataBits, line.stopBits);
    std::string text = buf;
    // The cut comes after formatting, so the stored text never exceeds kMaxRs485Chars characters.
    Utf8Truncate(text, kMaxRs485Chars);
    return text;
}

std::string ClockCorrectionText(int terminalNumber, int meterNumber, int code) {
    // The entries are indexed by the result code 0 to 9.
    static const char* const kTexts[] = {
        "Коррекция времени прошла успешно! \r\n",
        "Состояние коррекции времени. \r\n",
        "Часы счетчика уже корректировались в течении текущих суток! \r\n",
        "Ошибка запроса! Запрошена коррекция времени более чем на (-)120 секунд \r\n",
        "Ошибка запроса! Коррекция времени с переходом в следующий или предыдущий час \r\n",
        "Внутренняя аппаратная ошибка счетчика: не отвечает память параметров и данных \r\n",
        "Внутренняя аппаратная ошибка счетчика: оштбка контрольной суммы указателя журнала времени коррекции "
        "времени и даты \r\n",
        "Внутренняя аппаратная ошибка счетчика: нет ответа памяти \r\n",
        "Внутренняя аппаратная ошибка счетчика: нет ответа таймера \r\n",
        "Внутренняя аппаратная ошибка счетчика: недопустимый формат времени \r\n",
    };
    // A negative code also has no text; the caller then stores nothing.
    if (code < 0 || code > 9) return {};
    char head[64];
    std::snprintf(head, sizeof head, "Терминал №%d, Счетчик №%d: ", terminalNumber, meterNumber);
    // Terminal 5, meter 2, code 0 gives "Терминал №5, Счетчик №2: " followed by the success text.
    return head + std::string(kTexts[code]);
}

void HandleRs485Report(const ReceivedFrame& frame) {
    // Byte 0 is the baud code and byte 1 the frame format; a shorter frame is dropped and the
    // stored text is left unchanged.
    if (frame.data.size() < 2) return;
    const std::string text = Rs485ReportText(frame.data[0], frame.data[1]);
    {
        std::lock_guard lock(g_rs485Lock);
        g_rs485Text = text;
    }
    // FindTerminalIndex gives index 0 for an unknown terminal number, so the event is then logged
    // under the first station's name.
    const int i = FindTerminalIndex(frame.terminal);
    LogTerminalEvent(frame.terminal, g_stationNames[i], 3, text);
}

void HandleClockCorrectionResult(const ReceivedFrame& frame) {
    // Byte 0 is the meter number and byte 2 the result code; byte 1 is not read here.
    if (frame.data.size() < 3) return;
    const std::string text = ClockCorrectionText(frame.terminal, frame.data[0], frame.data[2]);
    if (!text.empty()) StoreScreenMessage(text);
}

// Each handler is tied to its frame kind, Rs485Report or MeterClockResult.
void InstallStatusFrameHandlers() {
    SetFrameHandler(Rs485Report, HandleRs485Report);
    SetFrameHandler(MeterClockResult, HandleClockCorrectionResult);
}
