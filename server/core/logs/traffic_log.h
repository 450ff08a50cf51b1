#pragma once
// log.txt: a hex record of the frames on the link, Windows-1251, CR LF lines. Each line is
// written whole under the log's own lock, the innermost lock of the server, and is on disk when
// its writer returns.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/core/runtime/calendar.h"

constexpr long kMaxTrafficLogBytes = 1000000;
// In the current folder.
constexpr const char* kTrafficLogName = "log.txt";

// Opens log.txt of the current directory for appending; a failure leaves the log closed.
void OpenTrafficLog();
// Writes out and closes; later records are dropped.
void CloseTrafficLog();
bool TrafficLogOpen();

// "%d:%d:%d:%d:%d:%d " (year, month, day, hour, minute, second), the tag, each byte as "%x ".
void LogTrafficRecord(std::string_view tag, std::span<const uint8_t> bytes,
                      std::optional<LocalDateTime> time = std::nullopt);
// A fixed text; each "\n" is stored as CR LF.
void LogTrafficText(std::string_view text);
// Past 1000000 bytes on disk (every line written so far) the file is deleted and started anew.
void RotateTrafficLog();

// A sent frame, reported in one step: the traffic-log record and the same line on the pane,
// stamped with one reading of the clock. The pane's tag may differ from the log's.
void LogSentFrame(std::string_view trafficTag, std::string_view paneTag, std::span<const uint8_t> bytes,
                  std::optional<LocalDateTime> time = std::nullopt);

// The record line without its line end, as both logs write it.
std::string FormatTrafficRecord(const LocalDateTime& time, std::string_view tag, std::span<const uint8_t> bytes);
