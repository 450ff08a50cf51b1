#pragma once
// The 80020 XML messages: one file per meter and day of a stored day profile, in the folder
// "макеты" beside the program, Windows-1251, and mailed when mailing is on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/config/terminal_table.h"
#include "server/core/readings/readings_db.h"
#include "server/core/runtime/calendar.h"

// The number of each terminal's next message; 1000 at every start. Only Write80020Xml reads and
// advances it, under g_linkLock.
extern TerminalArray<int> g_xmlMessageNumbers;
constexpr int kFirstXmlMessageNumber = 1000;
void ResetXmlMessageNumbers();

// Everything one message holds; texts in UTF-8.
struct Xml80020Message {
    int number = 0;
    LocalDateTime built{};
    int year = 0, month = 0, day = 0;
    std::string senderName, senderInn, areaName, areaInn;
    std::string meterCode, meterName;
    int64_t ratio = 0;  // kt·kn of the meter
    const DayProfile* profile = nullptr;
};

// A valid half hour's value: ratio times value, truncated toward zero. No value for an invalid
// record, and none for a product that is not finite or does not fit 64 bits.
std::optional<int64_t> Xml80020Value(int64_t ratio, float value, float status);
// The whole file as written: Windows-1251, CR LF line ends.
std::string Build80020Xml(const Xml80020Message& message);
// "80020_<inn>_<yyyymmdd>_<nnnn>.xml"; the tax number is made safe for a file name.
std::string Xml80020FileName(std::string_view senderInn, int year, int month, int day, int number);

// Writes the day's message of the meter (named by its number, or by its identifier when the
// number is 0) of the terminal with this number, then hands it to the mail queue when mailing is on. A file of the
// same name from an earlier run is never replaced: the number moves on to the first free name.
void Write80020Xml(const DayProfile& profile, int day, int month, int year2, int terminalNumber, int meterNumber,
                   std::string_view identifier);
