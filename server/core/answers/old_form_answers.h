#pragma once
// The old-form answers, which name a meter by its one-byte network number: a day's hourly profile
// (9), a month's daily energy (0x0B, sent by the terminal on its own) and the energy registers of
// yesterday and today (0x0F, 0x11). Stored in the database, or in the statement files without it.
#include "server/core/link/terminal_link.h"

// The pane text of a profile the terminal could not read from the meter.
inline constexpr const char* kProfileUnreadText =
    "Терминал №%d, Счетчик №%d: не удалось считать со счетчика массивы профиля за %d.%d.%d\r\n";
inline constexpr std::string_view kMonthEnergyReceipt = "Принят массив данных энергии";
// Old-form profiles register their meter under this type.
inline constexpr std::string_view kOldProfileMeterType = "СЭТ-4ТМ.03";

void HandleOldProfileAnswer(const ReceivedFrame& frame);
void HandleMonthEnergyAnswer(const ReceivedFrame& frame);
void HandleOldEnergyAnswer(const ReceivedFrame& frame);

// Hands the four answers to the link's dispatch.
void InstallOldFormAnswerHandlers();
