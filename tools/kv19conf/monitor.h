#pragma once
// Monitoring: the terminal's own text on the serial line, cut into lines of the log list at
// CR LF, at "$" and after 120 characters. Pure.
#include <cstdint>
#include <optional>
#include <string>

class MonitorCollector {
public:
    static constexpr std::size_t kMaxLine = 120;
    // Takes one byte; a finished line comes back as UTF-8.
    std::optional<std::string> Take(std::uint8_t c);

private:
    std::string line_;  // Windows-1251 bytes
    std::uint8_t last_ = 0;
};
