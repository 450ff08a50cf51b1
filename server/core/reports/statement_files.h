#pragma once
// The statement files people open in a spreadsheet: a substation's half-hour profiles of a day, one
// block of four rows per meter, and a meter's daily energy over a month. Tab-separated text in
// Windows-1251 with ".xls" names; numbers always with a decimal point, whatever the locale.
// A statement that cannot be written is skipped and told on the pane, once per cause.
#include <string>

#include "server/core/readings/old_form_records.h"
#include "server/core/readings/readings_db.h"

// g_reportDir in front, the substation of the terminal, the date with its two-digit year.
std::string DailyStatementName(int day, int month, int year2, int terminalNumber);
std::string MonthlyStatementName(int day, int month, int year2, int terminalNumber, int meterNumber);

// Creates the day's statement, or adds the meter's rows to it when the meter is not listed yet.
void WriteDailyStatement(const DayProfile& profile, int day, int month, int year2, int terminalNumber,
                         int meterNumber);
// A new daily file: the heading lines and the meter's four rows.
void CreateDailyStatement(const DayProfile& profile, int day, int month, int year2, int terminalNumber,
                          int meterNumber);
// The meter's four rows at the end of `file`, the open daily file `name`, which it closes. The rows
// land whole or not at all.
void AppendDailyStatementRows(int file, const std::string& name, const DayProfile& profile, int terminalNumber,
                              int meterNumber);
// The meter's monthly file, replacing an earlier one only once it is written whole.
void WriteMonthlyStatement(const MonthEnergyTable& table, int day, int month, int year2, int terminalNumber,
                           int meterNumber);
