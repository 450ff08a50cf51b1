#include "server/core/reports/statement_files.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/text_codec.h"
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

// The text is UTF-8 inside; the file holds Windows-1251.
bool WriteText(std::FILE* file, std::string_view utf8) {
    const std::string bytes = Utf8ToCp1251(utf8);
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// Closes a statement written through `file`: 0 when every byte went out, else the errno of the failure.
int CloseWritten(std::FILE* file) {
    int error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    return error;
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

// A new statement file with `text`, replacing any earlier one.
void WriteNewStatement(const std::string& name, std::string_view text) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (!file) {
        StatementFault(name, errno);
        return;
    }
    errno = 0;
    WriteText(file, text);
    StatementDone(name, CloseWritten(file));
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

std::string ReadAll(std::FILE* file) {
    std::string bytes;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
    return bytes;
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

// Past the "Номер счетчика" heading, does a line begin with the meter's number?
Listing FindMeterRows(std::string_view text, int meterNumber) {
    const std::string number = Utf8ToCp1251("Номер");
    const std::string meter = Utf8ToCp1251("счетчика");
    std::size_t at = 0;
    std::string_view previous;
    for (;;) {
        const std::string_view word = NextWord(text, at);
        if (word.empty()) return Listing::NoHeading;
        if (previous == number && word == meter) break;
        previous = word;
    }
    at = text.find('\n', at);
    while (at != std::string_view::npos && ++at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::size_t p = at;
        while (p < end && IsBlank(text[p])) ++p;
        long value = 0;
        const auto r = std::from_chars(text.data() + p, text.data() + end, value);
        if (r.ec == std::errc() && value == meterNumber) return Listing::Listed;
        at = end < text.size() ? end : std::string_view::npos;
    }
    return Listing::NotListed;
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

void AppendDailyStatementRows(std::FILE* file, const DayProfile& profile, int terminalNumber, int meterNumber) {
    WriteText(file, DailyRows(profile, terminalNumber, meterNumber, false));
}

void WriteDailyStatement(const DayProfile& profile, int day, int month, int year2, int terminalNumber,
                         int meterNumber) {
    const std::string name = DailyStatementName(day, month, year2, terminalNumber);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) {
        CreateDailyStatement(profile, day, month, year2, terminalNumber, meterNumber);
        return;
    }
    std::FILE* file = std::fopen(name.c_str(), "r+b");
    if (!file) {
        StatementFault(name, errno);
        return;
    }
    const std::string text = ReadAll(file);
    std::size_t at = 0;
    if (NextWord(text, at) != Utf8ToCp1251(kDailyFirstWord)) {
        std::fclose(file);
        // Not a daily statement: it is kept beside the new one rather than lost.
        if (std::rename(name.c_str(), (name + ".bak").c_str()) != 0) {
            StatementFault(name, errno);
            return;
        }
        CreateDailyStatement(profile, day, month, year2, terminalNumber, meterNumber);
        return;
    }
    switch (FindMeterRows(text, meterNumber)) {
    case Listing::NotListed: {
        std::clearerr(file);
        errno = 0;
        const bool atEnd = std::fseek(file, 0, SEEK_END) == 0;
        const int seekError = atEnd ? 0 : errno;
        if (atEnd) AppendDailyStatementRows(file, profile, terminalNumber, meterNumber);
        const int error = CloseWritten(file);
        StatementDone(name, seekError != 0 ? seekError : error);
        return;
    }
    case Listing::NoHeading:
        StoreScreenMessage("Суточная ведомость " + name + " не дополнена: в ней нет заголовка \"Номер счетчика\"\r\n");
        break;
    case Listing::Listed:
        break;
    }
    std::fclose(file);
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
