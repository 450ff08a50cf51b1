/*
 * Builds the frames behind the operator's RS485 and clock dialogs and sends each to a terminal by
 * its table index, turning the send's outcome into message-box text; it also lists the configured
 * terminals and their online states from the shared terminal tables.
 */
#include "server/core/link/terminal_commands.h"

#include <cstdio>

#include "server/core/config/terminal_table.h"
#include "server/core/config/udp_addresses.h"
#include "server/core/link/terminal_link.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/runtime/local_clock.h"

namespace {

bool Configured(int t) { return t >= 0 && t < g_terminalCount; }

uint16_t Number16(int t) { return static_cast<uint16_t>(g_terminalNumbers[t]); }

// Every frame of these dialogs has a datagram form.
std::string Send(int t, std::string_view tag, const std::vector<uint8_t>& frame, std::string_view failedOverTcp) {
    // Checked before the log, so a terminal that cannot be sent to gets no traffic record and the
    // operator sees kNotConnectedText.
    if (!Configured(t) || !CanSendToTerminal(t, true)) return std::string(kNotConnectedText);
    LogSentFrame(tag, tag, frame);
    return SendReport(SendToTerminal(t, frame, true), failedOverTcp);
}

}  // namespace

std::string SendReport(SendResult result, std::string_view failedOverTcp) {
    switch (result) {
    case SendResult::Sent: return std::string(kRequestSentText);
    case SendResult::NoConnection: return std::string(kNotConnectedText);
    case SendResult::Failed: break;
    }
    // In UDP mode a failed send gives empty text, so no box is shown.
    return g_udpMode ? std::string() : std::string(failedOverTcp);
}

std::vector<std::string> TerminalListEntries() {
    std::vector<std::string> entries;
    for (int t = 0; t < g_terminalCount; ++t) entries.push_back("Устройство №" + std::to_string(g_terminalNumbers[t]));
    return entries;
}

int TerminalOfListEntry(int entry) {
    if (!Configured(entry)) return -1;
    // Entries with the same number all map to the first of them, so a later duplicate is never
    // returned.
    for (int t = 0; t < g_terminalCount; ++t)
        if (g_terminalNumbers[t] == g_terminalNumbers[entry]) return t;
    return -1;
}

std::optional<UartSettings> UartSettingsFromLists(int speed, int parity, int dataBits, int stopBits) {
    static constexpr int kBauds[] = {2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600};
    static constexpr Parity kParities[] = {Parity::None, Parity::Even, Parity::Odd};
    if (speed < 0 || speed >= 8 || parity < 0 || parity >= 3 || dataBits < 0 || dataBits >= 4 || stopBits < 0 ||
        stopBits >= 2)
        return std::nullopt;
    // Indices map straight onto the dialog lists: speed 2, parity 2, data 3 and stop 0 give 9600
    // baud, odd parity, 8 data bits and 1 stop bit.
    return EncodeUartSettings(kBauds[speed], 5 + dataBits, kParities[parity], 1 + stopBits);
}

std::string AskRs485Settings(int t) {
    if (!Configured(t)) return std::string(kNotConnectedText);
    // The query carries no data and tag 0.
    return Send(t, "Send GETparameters COM ", EncodeStreamFrame(0, Number16(t), GetRs485, {}), kUnreachableText);
}

std::string SetRs485Settings(int t, UartSettings settings) {
    if (!Configured(t)) return std::string(kNotConnectedText);
    const uint8_t data[] = {settings.baudCode, settings.frameFormat};
    return Send(t, "Send parameters COM ", EncodeStreamFrame(0, Number16(t), SetRs485, data), kBusyText);
}

std::string CorrectTerminalClock(int t) {
    if (!Configured(t)) return std::string(kNotConnectedText);
    // The clock frame goes out with tag 1 and first byte 0xFF, unlike the RS485 frames, which
    // carry tag 0.
    const auto data = BuildTerminalClock(0xFF, LocalNow());
    // A failed clock send shows nothing: the terminal has gone offline.
    return Send(t, "Send to GPRS-modem ", EncodeStreamFrame(1, Number16(t), SetTerminalClock, data), "");
}

std::string TerminalStatesText() {
    std::string text;
    for (int t = 0; t < g_terminalCount; ++t) {
        text += g_stationNames[t];
        text += " Терминал № " + std::to_string(g_terminalNumbers[t]);
        text += g_terminalOnline[t] ? " подключен\r\n" : " не подключен\r\n";
    }
    return text;
}
