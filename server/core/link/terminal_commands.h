#pragma once
// What the operator's dialogs share and send without a window: the terminal list and the terminal
// a list entry stands for, the RS485 settings of a terminal, its clock and the list of terminals
// with their states. The senders give back the text of the message box the operator is to see,
// empty when none is shown.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/link/frames.h"
#include "server/core/link/terminal_link.h"

inline constexpr std::string_view kRequestSentText = "Запрос отправлен";
inline constexpr std::string_view kBusyText = "терминал в данный момент не доступен";

// What the operator is told after a send: "Запрос отправлен"; "клиент не подключен" also when the
// tie went between the test and the send; on a failure `failedOverTcp` over TCP and nothing in
// UDP mode, where the terminal has only been marked offline.
std::string SendReport(SendResult result, std::string_view failedOverTcp);

// "Устройство №%d" for each configured terminal, in table order.
std::vector<std::string> TerminalListEntries();
// The terminal of a list entry: the first in table order with that entry's number; -1 for none.
int TerminalOfListEntry(int entry);

// The four lists of the RS485 dialog and the entry each starts at (9600, нечет, 8 бит, 1 бит).
inline constexpr std::array<std::string_view, 8> kSpeedEntries{"2400",  "4800",  "9600",  "14400",
                                                               "19200", "28800", "38400", "57600"};
inline constexpr std::array<std::string_view, 3> kParityEntries{"нет", "чет", "нечет"};
inline constexpr std::array<std::string_view, 4> kDataBitsEntries{"5 бит", "6 бит", "7 бит", "8 бит"};
inline constexpr std::array<std::string_view, 2> kStopBitsEntries{"1 бит", "2 бит"};
inline constexpr int kDefaultSpeedEntry = 2;
inline constexpr int kDefaultParityEntry = 2;
inline constexpr int kDefaultDataBitsEntry = 3;
inline constexpr int kDefaultStopBitsEntry = 0;
// The settings of the four chosen entries; none when an index is outside its list.
std::optional<UartSettings> UartSettingsFromLists(int speed, int parity, int dataBits, int stopBits);

// Asks terminal t (-1: none) for the settings of its RS485 port.
std::string AskRs485Settings(int t);
// Sets them.
std::string SetRs485Settings(int t, UartSettings settings);
// Sets terminal t's clock to the local time.
std::string CorrectTerminalClock(int t);

// One line per configured terminal, in table order, saying whether it is connected.
std::string TerminalStatesText();
