#pragma once
// The terminal table: what conf_adr.txt says about each terminal, its substation and its meters.
// Filled once at start-up, before any link thread runs; read-only afterwards.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int kMaxTerminals = 100;
constexpr int kMaxMeters = 31;
// Names held in the fixed 50-byte texts: 49 characters and the end.
constexpr std::size_t kMaxNameChars = 49;

template <typename T>
using TerminalArray = std::array<T, kMaxTerminals>;
template <typename T>
using MeterArray = std::array<std::array<T, kMaxMeters>, kMaxTerminals>;

extern int g_terminalCount;
extern TerminalArray<int> g_terminalNumbers;
extern TerminalArray<std::string> g_stationNames;
extern TerminalArray<std::string> g_senderNames;
extern TerminalArray<std::string> g_senderInns;
extern TerminalArray<std::string> g_areaNames;
extern TerminalArray<std::string> g_areaInns;

// 0 ends the terminal's meter list; 1 a configured meter; a СЭТ-4ТМ.03 the number its identifier begins with.
extern MeterArray<int> g_meterNumbers;
extern MeterArray<std::string> g_meterIds;
extern MeterArray<std::string> g_meterNames;
extern MeterArray<std::string> g_meterSerialTexts;
extern MeterArray<int> g_meterTypes;
extern MeterArray<std::string> g_meterMcodes;
extern MeterArray<int> g_meterKn;
extern MeterArray<int> g_meterKt;

void ResetTerminalTable();
// Reads conf_adr.txt of the current directory; a file that cannot be opened is reported.
void LoadTerminalTable();
// The reader over text already in memory (UTF-8).
void ParseTerminalTable(std::string_view text);

// The meter list of terminal t: slots 0 up to the first number 0, never past the 31st slot.
int MeterListLength(int t);
// The first terminal whose number, cut to the 16 bits the frames carry, is `number`; -1 when none.
int TerminalWithNumber(uint16_t number);
// The same, with the first terminal standing in for an unknown number.
int FindTerminalIndex(uint16_t number);
// The MeterTypeCode of a type word of conf_adr.txt; -1 for an unknown word.
int MeterTypeFromWord(std::string_view word);
