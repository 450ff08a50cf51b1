#include "server/core/reports/statement_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/text_codec.h"
#include "platform/whole_files.h"
#include "server/core/config/server_settings.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/screen_log.h"
#include "server/core/reports/report_files.h"

namespace {

constexpr std::string_view kDailyFirstWord = "Получасовые";
constexpr const char* kDailyLabels[4] = {"A+, Квт", "A-, Квт", "R+, квар", "R-, квар"};
constexpr const char* kMonthlyLabels[4] = {"A+, Квт*ч", "A-, Квт*ч", "R+, квар*ч", "R-, квар*ч"};

// "%.4f" with a decimal point whatever the process locale.
std::string Fixed4(double value) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
    return std::string(buf, r.ptr);
}

// The name of the first of the terminal's 31 slots with this number; slot 0's when none has it.
const std::string& MeterNameOf(int terminalNumber, int meterNumber) {
    const int t = FindTerminalIndex(static_cast<uint16_t>(terminalNumber));
    for (int k = 0; k < kMaxMeters; ++k)
        if (g_meterNumbers[t][k] == meterNumber) return g_meterNames[t][k];
    return g_meterNames[t][0];
}

std::string DateText(int a, int b, int c) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Why statement `name` was not written, told once per cause: its folder is not there, or the file
// itself cannot be written.
void StatementFault(const std::string& name, int error) {
    std::filesystem::path folder = std::filesystem::path(name).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        const std::string reason = std::strerror(ec ? ec.value() : ENOTDIR);
        ReportFileFault(ReportKind::Statement, "folder " + folder.string() + ": " + reason,
                        "Нет папки ведомостей " + folder.string() + ": " + reason);
        return;
    }
    const std::string reason = std::strerror(error);
    ReportFileFault(ReportKind::Statement, "file " + folder.string() + ": " + reason,
                    "Не удалось записать ведомость " + name + ": " + reason);
}

// The end of a statement's writing: told when it failed, else the end of any earlier fault.
void StatementDone(const std::string& name, int error) {
    if (error != 0)
        StatementFault(name, error);
    else
        ReportFileWritten(ReportKind::Statement);
}

// A file that may end in part of what was written, since cutting it back failed: told once per file.
void StatementDamaged(const std::string& name, int error) {
    const std::string reason = std::strerror(error);
    ReportFileFault(ReportKind::Statement, "damaged " + name + ": " + reason,
                    "Ведомость " + name + " повреждена: не удалось отрезать недописанные строки: " + reason);
}

// A new statement file with `text` (UTF-8 inside, Windows-1251 in the file). An earlier file of that
// name stays as it was unless the new one is written whole.
void WriteNewStatement(const std::string& name, std::string_view text) {
    bool leftOver = false;
    const int error = ReplaceWhole(name, Utf8ToCp1251(text), &leftOver);
    StatementDone(name, error);
    if (leftOver) StoreScreenMessage("Не удалось удалить недописанный файл " + name + ".new \r\n");
}

// Four rows of one meter. The meter that creates the file prints every value; a later meter prints a
// negative value or one that is not a number as "0" and leaves it out of the total.
std::string DailyRows(const DayProfile& profile, int terminalNumber, int meterNumber, bool creator) {
    const std::string head = std::to_string(meterNumber) + "\t" + MeterNameOf(terminalNumber, meterNumber) + "\t";
    std::string out;
    for (std::size_t c = 0; c < 4; ++c) {
        out += head + kDailyLabels[c] + "\t";
        float total = 0;
        for (const auto& record : profile.records) {
            const float v = record[c];
            if (creator || v >= 0) {
                out += Fixed4(v) + "\t";
                total += v;
            } else {
                out += "0\t";
            }
        }
        out += Fixed4(static_cast<double>(total) * 0.5) + "\t\n";
    }
    return out;
}

std::string DailyHeading(int day, int month, int year2, int terminalNumber) {
    std::string out = "Получасовые профили нагрузок на\t" + DateText(day, month, year2) + "\n";
    out += "Номер терминала\t" + std::to_string(terminalNumber) + "\n";
    out += "Название подстанции\t" + StationOfTerminal(terminalNumber) + "\n";
    out += "\t\t\tВремя\n";
    out += "Номер счетчика\tНаименование канала\tВид энергии\t";
    for (int i = 0; i < 48; ++i)
        out += std::to_string(i / 2) + "." + std::to_string(i % 2 * 30) + " - " + std::to_string((i + 1) / 2) + "." +
               std::to_string((i + 1) % 2 * 30) + "\t";
    out += "Выработка за сутки, Кв*ч\n";
    return out;
}

// The whole file from its start: 0, else the errno of the failed read.
int ReadAll(int fd, std::string& bytes) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next whitespace-separated word from `at`; empty at the end of the text.
std::string_view NextWord(std::string_view text, std::size_t& at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !IsBlank(text[at])) ++at;
    return text.substr(start, at - start);
}

enum class Listing { Listed, NotListed, NoHeading };

// Where the meters' rows begin: past the line of the "Номер счетчика" heading; npos without the heading.
std::size_t RowsStart(std::string_view text) {
    const std::string number = Utf8ToCp1251("Номер");
    const std::string meter = Utf8ToCp1251("счетчика");
    std::size_t at = 0;
    std::string_view previous;
    for (;;) {
        const std::string_view word = NextWord(text, at);
        if (word.empty()) return std::string_view::npos;
        if (previous == number && word == meter) break;
        previous = word;
    }
    const std::size_t end = text.find('\n', at);
    return end == std::string_view::npos ? text.size() : end + 1;
}

// Past the heading, does a line begin with the meter's number?
Listing FindMeterRows(std::string_view text, int meterNumber) {
    std::size_t at = RowsStart(text);
    if (at == std::string_view::npos) return Listing::NoHeading;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::size_t p = at;
        while (p < end && IsBlank(text[p])) ++p;
        long value = 0;
        const auto r = std::from_chars(text.data() + p, text.data() + end, value);
        if (r.ec == std::errc() && value == meterNumber) return Listing::Listed;
        at = end + 1;
    }
    return Listing::NotListed;
}

// The cell `index` (from 0) of a tab-separated line; empty past its last cell.
std::string_view Cell(std::string_view line, std::size_t index) {
    for (; index > 0; --index) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return {};
        line.remove_prefix(tab + 1);
    }
    return line.substr(0, line.find('\t'));
}

// Where the torn end of a daily file begins: a last line without its line end, and the rows of a
// meter's block that stops short of its R- row (a block's four rows are written at once, so a block cut
// short does not list its meter). npos when the file ends whole.
std::size_t TornTailStart(std::string_view text) {
    const auto lineStart = [&](std::size_t end) {
        const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        return feed == std::string_view::npos ? 0 : feed + 1;
    };
    std::size_t start = text.size();
    std::string_view meter;  // the first cell of the block's rows, or its beginning
    bool meterWhole = false;
    if (!text.empty() && text.back() != '\n') {
        start = lineStart(text.size());
        const std::string_view torn = text.substr(start);
        meter = Cell(torn, 0);
        meterWhole = torn.find('\t') != std::string_view::npos;
    }
    const std::size_t rows = RowsStart(text.substr(0, start));
    if (rows != std::string_view::npos) {
        const std::string firstLabel = Utf8ToCp1251(kDailyLabels[0]);
        const std::string lastLabel = Utf8ToCp1251(kDailyLabels[3]);
        while (start > rows) {
            const std::size_t previous = lineStart(start - 1);
            const std::string_view line = text.substr(previous, start - 1 - previous);
            const std::string_view label = Cell(line, 2);
            if (label == lastLabel) break;
            if (meterWhole ? Cell(line, 0) != meter : !Cell(line, 0).starts_with(meter)) break;
            meter = Cell(line, 0);
            meterWhole = true;
            start = previous;
            if (label == firstLabel) break;
        }
    }
    return start == text.size() ? std::string_view::npos : start;
}

}  // namespace

std::string DailyStatementName(int day, int month, int year2, int terminalNumber) {
    return g_reportDir + "Суточная ведомость_" + SafeFileNamePart(StationOfTerminal(terminalNumber)) + "_" +
           DateText(day, month, year2) + ".xls";
}

std::string MonthlyStatementName(int day, int month, int year2, int terminalNumber, int meterNumber) {
    return g_reportDir + "Месячная ведомость_" + SafeFileNamePart(StationOfTerminal(terminalNumber)) + "_" +
           std::to_string(meterNumber) + "_" + DateText(day, month, year2) + ".xls";
}

void CreateDailyStatement(const DayProfile& profile, int day, int month, int year2, int terminalNumber,
                          int meterNumber) {
    WriteNewStatement(DailyStatementName(day, month, year2, terminalNumber),
                      DailyHeading(day, month, year2, terminalNumber) +
                          DailyRows(profile, terminalNumber, meterNumber, true));
}

void AppendDailyStatementRows(int file, const std::string& name, const DayProfile& profile, int terminalNumber,
                              int meterNumber) {
    const AppendOutcome outcome =
        AppendWhole(file, name, Utf8ToCp1251(DailyRows(profile, terminalNumber, meterNumber, false)));
    StatementDone(name, outcome.error);
    if (outcome.cutError != 0) StatementDamaged(name, outcome.cutError);
}

void WriteDailyStatement(const DayProfile& profile, int day, int month, int year2, int terminalNumber,
                         int meterNumber) {
    const std::string name = DailyStatementName(day, month, year2, terminalNumber);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) {
        CreateDailyStatement(profile, day, month, year2, terminalNumber, meterNumber);
        return;
    }
    const int file = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) {
        StatementFault(name, errno);
        return;
    }
    std::string text;
    if (const int error = ReadAll(file, text); error != 0) {
        ::close(file);
        StatementFault(name, error);
        return;
    }
    std::size_t at = 0;
    if (NextWord(text, at) != Utf8ToCp1251(kDailyFirstWord)) {
        ::close(file);
        // Not a daily statement: it is kept beside the new one rather than lost.
        if (std::rename(name.c_str(), (name + ".bak").c_str()) != 0) {
            StatementFault(name, errno);
            return;
        }
        CreateDailyStatement(profile, day, month, year2, terminalNumber, meterNumber);
        return;
    }
    // An earlier run stopped in the middle of a meter's rows: they are cut off, so that the meter's
    // next answer is written and the next rows do not join a torn line.
    if (const std::size_t torn = TornTailStart(text); torn != std::string::npos) {
        if (const int error = CutFile(file, static_cast<off_t>(torn)); error != 0) {
            ::close(file);
            StatementDamaged(name, error);
            return;
        }
        StoreScreenMessage("Суточная ведомость " + name + ": отрезаны недописанные строки прежней записи (" +
                           std::to_string(text.size() - torn) + " байт) \r\n");
        text.resize(torn);
    }
    switch (FindMeterRows(text, meterNumber)) {
    case Listing::NotListed:
        AppendDailyStatementRows(file, name, profile, terminalNumber, meterNumber);
        return;
    case Listing::NoHeading:
        StoreScreenMessage("Суточная ведомость " + name + " не дополнена: в ней нет заголовка \"Номер счетчика\"\r\n");
        break;
    case Listing::Listed:
        break;
    }
    ::close(file);
}

void WriteMonthlyStatement(const MonthEnergyTable& table, int day, int month, int year2, int terminalNumber,
                           int meterNumber) {
    std::string out = "Дневные профили нагрузок на\t" + std::to_string(month) + "." + std::to_string(year2) + "\n";
    out += "Номер терминала\t" + std::to_string(terminalNumber) + "\n";
    out += "Название подстанции\t" + StationOfTerminal(terminalNumber) + "\n";
    out += "\t\t\tДни\n";
    out += "Номер счетчика\tНаименование канала\tВид энергии\t";
    for (const auto& row : table.rows)
        if (row[0] != 0) out += DateText(DecodeBcd(static_cast<uint8_t>(row[0])), month, year2) + "\t";
    out += "Выработка за месяц, Кв*ч\n";
    const std::string head = std::to_string(meterNumber) + "\t" + MeterNameOf(terminalNumber, meterNumber) + "\t";
    for (std::size_t c = 0; c < 4; ++c) {
        out += head + kMonthlyLabels[c] + "\t";
        float total = 0;
        for (const auto& row : table.rows) {
            if (row[0] == 0) continue;
            const float v = row[c + 1];
            if (v < 0) {
                out += "0\t";
                continue;
            }
            out += Fixed4(v) + "\t";
            total += v;
        }
        out += Fixed4(total) + "\t\n";
    }
    WriteNewStatement(MonthlyStatementName(day, month, year2, terminalNumber, meterNumber), out);
}
