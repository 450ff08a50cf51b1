#pragma once
// No reading is lost to a database that is away. A registration or writer block that fails because
// the database cannot be reached is kept, in order, in a spool file in the server's folder; once the
// database answers again the spool is replayed before the next block. After such a failure later
// blocks go to the spool at once, without a connection attempt, until a retry (at most one per
// kDbRetryInterval) gets through, so a hung database costs the link one bounded wait per interval.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class OdbcConnection;

// One block of work as plain values, with its meter key, substation and day already resolved.
struct SpooledBlock {
    enum class Kind : char {
        Meter = 'M',           // texts: key, station, type, point, current, voltage, made, serial; values: class R, A
        MeterBasic = 'B',      // texts: key, station, type, point, serial
        Profile = 'P',         // texts: key, station; numbers: year, month, day; values: 48 x 5
        Energy = 'E',          // texts: key, station; numbers: year, month, day; values: 8
        ChannelProfile = 'C',  // texts: key, station; numbers: year, month, day, channel; values: 48 x 2
        ChannelEnergy = 'R',   // texts: key, station; numbers: year, month, day, channel; values: register
    };
    Kind kind = Kind::Energy;
    std::vector<std::string> texts;
    std::vector<int> numbers;
    std::vector<float> values;

    bool operator==(const SpooledBlock&) const = default;
};

// One line of the spool file; floats keep their exact bits.
std::string EncodeSpooledBlock(const SpooledBlock& block);
std::optional<SpooledBlock> DecodeSpooledBlock(std::string_view line);

inline constexpr const char* kSpoolFileName = "readings_spool.txt";
inline constexpr std::chrono::seconds kDbRetryInterval{30};

// Runs the block's statements on an open connection inside its transaction (readings_db).
using SpooledBlockRunner = void (*)(OdbcConnection&, const SpooledBlock&);

// Runs `block` in a transaction of its own, replaying the spool before it; keeps it in the spool
// when the database cannot be reached. A block the database refuses puts its error on the pane.
// True when the block is stored or kept.
bool RunOrKeep(const SpooledBlock& block, SpooledBlockRunner run);

// Blocks waiting in the spool (loaded from the file on first use).
std::size_t SpooledBlockCount();

// Seams for the tests: the spool file (default kSpoolFileName in the current folder) and the clock
// of the retry interval.
void SetSpoolPath(std::filesystem::path path);
using SpoolClock = std::function<std::chrono::steady_clock::time_point()>;
void SetSpoolClock(SpoolClock clock);
// Forgets the spool in memory and the database state; the file stays.
void ResetReadingsSpool();
