#pragma once
// The new-form meter answers: a day's profile (0x14), the energy registers (0x16), instantaneous
// values (0x19) and one channel of a day (0x1A, answered with the server's clock).
#include <span>
#include <string>
#include <string_view>

#include "server/core/link/terminal_link.h"

// The meter slot with this identifier (the walk ends at the first empty identifier), else slot 0.
int FindMeterByIdentifier(int terminal, std::string_view identifier);
// The meter slot with this number (the walk ends at the first number 0), else slot 0.
int FindMeterByNumber(int terminal, int meterNumber);

inline constexpr std::string_view kNoDatabaseText = "Данная функция работает только с SQL и пишет данные в Excel файлы  \r\n";
void ReportNoDatabase();

// An answer dated with a date no calendar has stores nothing: its frame is in the traffic log, and
// the traffic log and the pane say that it was not stored. `date` as the frame carries it.
void RefuseImpossibleDate(const ReceivedFrame& frame, std::string_view date);
// Records of an answer (hour records, month rows) skipped alone for an impossible date or hour: told
// once per answer, in the traffic log and on the pane, when there are any.
void TellSkippedRecords(const ReceivedFrame& frame, int meterNumber, int count);
// A BCD day, month and year as the bytes came: a digit above 9 shows as the letter it is.
std::string BcdDateText(std::span<const uint8_t> dayMonthYear);

void HandleProfileAnswer(const ReceivedFrame& frame);
void HandleEnergyAnswer(const ReceivedFrame& frame);
void HandleInstantAnswer(const ReceivedFrame& frame);
void HandleChannelAnswer(const ReceivedFrame& frame);
// The 0x1B reply to a 0x1A frame: the server's clock, the frame's tag first.
void SendTerminalTime(const ReceivedFrame& frame);

// Hands the four answers to the link's dispatch.
void InstallMeterAnswerHandlers();
