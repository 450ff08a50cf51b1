#pragma once
// The terminal's meter table: 16 pages of 16 records of 33 bytes, the prepared table in memory,
// its import from a text file, the list lines and the lines of counterread.cfg. Pure.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr int kRecordSize = 33;
inline constexpr int kRecordsPerPage = 16;
inline constexpr int kTablePages = 16;
inline constexpr int kTablePositions = kTablePages * kRecordsPerPage;  // 256
inline constexpr std::uint8_t kAbsent = 0xFF;
inline constexpr int kNameSize = 20;

struct MeterConfigRecord {
    std::uint8_t number = kAbsent;
    std::string name;  // UTF-8, at most 20 characters
    std::uint16_t Ki = 0;
    std::uint16_t Ku = 0;
    std::uint16_t K = 0;
    std::uint8_t kind = 0;
    std::uint8_t type = 0;
    std::uint16_t Adr = 0;
    std::uint8_t config1 = kAbsent;
    std::uint8_t config2 = kAbsent;

    bool Present() const { return number != 0 && number != kAbsent; }
};

using MeterConfigPage = std::array<std::uint8_t, kRecordsPerPage * kRecordSize>;

// Positions 1..256 (index 0 unused); all absent at start.
extern std::array<MeterConfigRecord, kTablePositions + 1> g_preparedMeters;
void ResetMeterTable();

// The record as it lies on a page (number, name in Windows-1251 padded with zero bytes, a name
// byte 0xFF sent as 0x00, little-endian words), and back (zero name bytes skipped).
void EncodeRecord(const MeterConfigRecord& r, std::uint8_t number, std::span<std::uint8_t, kRecordSize> out);
MeterConfigRecord DecodeRecord(std::span<const std::uint8_t, kRecordSize> in);
// Page p (1..16) of the prepared table; absent records are 33 bytes of 0xFF.
MeterConfigPage EncodePage(int page);

// "Line: 1 | Counter:Feeder1  | Ki=1  | ..." of the read list (readList) or the prepared list.
std::string MeterListLine(const MeterConfigRecord& r, int number, bool readList);
// The name as counterread.cfg can hold it: ",", ";", CR and LF, which would split its line, as blanks.
std::string CfgName(const std::string& name);
// "1,Feeder1,1,1,1,1,0;" of counterread.cfg, with the name as CfgName gives it.
std::string MeterCfgLine(const MeterConfigRecord& r, int number);

struct ImportResult {
    bool stopped = false;
    std::string message;  // the message box that stopped the import
};
// Why the bytes of a file are no meter table to import: no text (zero bytes in it). Empty when they
// may be imported; a file with no record line is a table too, an empty one.
std::string ImportRefusal(const std::string& bytes);
// Empties the prepared table and fills it from the lines of text (UTF-8).
ImportResult ImportMeterTable(const std::string& text);
// No position of the prepared table holds a record.
bool PreparedTableEmpty();
