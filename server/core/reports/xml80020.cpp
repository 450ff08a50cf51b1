#include "server/core/reports/xml80020.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/directory_exists.h"
#include "platform/text_codec.h"
#include "server/core/config/mail_settings.h"
#include "server/core/reports/report_files.h"
#include "server/core/reports/report_mail_queue.h"
#include "server/core/runtime/local_clock.h"

TerminalArray<int> g_xmlMessageNumbers = [] {
    TerminalArray<int> numbers;
    numbers.fill(kFirstXmlMessageNumber);
    return numbers;
}();

void ResetXmlMessageNumbers() { g_xmlMessageNumbers.fill(kFirstXmlMessageNumber); }

namespace {

struct ChannelDesc {
    const char* code;
    const char* desc;
};
constexpr ChannelDesc kChannels[4] = {
    {"01", "счетчик, акт. прием"},
    {"02", "счетчик, акт. отдача"},
    {"03", "счетчик, реакт. прием"},
    {"04", "счетчик, реакт. отдача"},
};

// The document holds Windows-1251 text, as the declaration says.
TiXmlElement* TextElement(const char* name, const std::string& utf8) {
    auto* e = new TiXmlElement(name);
    e->LinkEndChild(new TiXmlText(Utf8ToCp1251(utf8)));
    return e;
}

std::string Digits(const char* format, int a, int b, int c = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

enum class SaveResult { Saved, Taken, Failed };

// Creates the file only when the name is free, so an earlier message is never replaced. A failure
// leaves its errno in `error`.
SaveResult SaveNew(const std::filesystem::path& path, const std::string& bytes, int& error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        return error == EEXIST ? SaveResult::Taken : SaveResult::Failed;
    }
    std::size_t done = 0;
    error = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 && error == 0) error = errno;
    const bool ok = error == 0 && done == bytes.size();
    if (!ok) unlink(path.c_str());
    return ok ? SaveResult::Saved : SaveResult::Failed;
}

// The 80020 folder, created when it is missing; false (told on the pane) when it cannot be.
bool Ready80020Folder(const std::filesystem::path& folder) {
    if (DirectoryExists(folder.string())) return true;
    if (mkdir(folder.c_str(), 0777) == 0) return true;
    const int error = errno;
    // Made meanwhile by someone else: as good as made here.
    if (error == EEXIST && DirectoryExists(folder.string())) return true;
    const std::string reason = std::strerror(error);
    ReportFileFault(ReportKind::Xml80020, "folder " + folder.string() + ": " + reason,
                    "Не удалось создать папку " + folder.string() + ": " + reason);
    return false;
}

// The meter slot of the message: by number when it is not 0, else by identifier, within the
// terminal's meter list; slot 0 when none matches.
int MessageMeterSlot(int t, int meterNumber, std::string_view identifier) {
    const int length = MeterListLength(t);
    for (int k = 0; k < length; ++k)
        if (meterNumber != 0 ? g_meterNumbers[t][k] == meterNumber : g_meterIds[t][k] == identifier) return k;
    return 0;
}

}  // namespace

std::optional<int64_t> Xml80020Value(int64_t ratio, float value, float status) {
    if (status != 1.0f) return std::nullopt;
    const double product = std::trunc(static_cast<double>(ratio) * static_cast<double>(value));
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(product) || product >= 0x1p63 || product < -0x1p63) return std::nullopt;
    return static_cast<int64_t>(product);
}

std::string Build80020Xml(const Xml80020Message& m) {
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "windows-1251", ""));

    auto* message = new TiXmlElement("message");
    message->SetAttribute("class", "80020");
    message->SetAttribute("version", 2);
    message->SetAttribute("number", m.number);
    doc.LinkEndChild(message);

    auto* datetime = new TiXmlElement("datetime");
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04i%02i%02i%02i%02i%02i", m.built.year, m.built.month, m.built.day,
                  m.built.hour, m.built.minute, m.built.second);
    datetime->LinkEndChild(TextElement("timestamp", stamp));
    // Written as 1 whatever the date: the receivers expect it so.
    datetime->LinkEndChild(TextElement("daylightsavingtime", "1"));
    datetime->LinkEndChild(TextElement("day", Digits("%04i%02i%02i", m.year, m.month, m.day)));
    message->LinkEndChild(datetime);

    auto* sender = new TiXmlElement("sender");
    sender->LinkEndChild(TextElement("name", m.senderName));
    sender->LinkEndChild(TextElement("inn", m.senderInn));
    message->LinkEndChild(sender);

    auto* area = new TiXmlElement("area");
    area->SetAttribute("timezone", 1);
    area->LinkEndChild(TextElement("name", m.areaName));
    area->LinkEndChild(TextElement("inn", m.areaInn));
    auto* point = new TiXmlElement("measuringpoint");
    point->SetAttribute("code", Utf8ToCp1251(m.meterCode));
    point->SetAttribute("name", Utf8ToCp1251(m.meterName));
    for (int c = 0; c < 4; ++c) {
        auto* channel = new TiXmlElement("measuringchannel");
        channel->SetAttribute("code", kChannels[c].code);
        channel->SetAttribute("desc", Utf8ToCp1251(kChannels[c].desc));
        for (int i = 0; i < 48; ++i) {
            auto* period = new TiXmlElement("period");
            const int start = i * 30, end = start + 30;
            period->SetAttribute("start", Digits("%02i%02i", start / 60, start % 60));
            period->SetAttribute("end", Digits("%02i%02i", end / 60, end % 60));
            auto* value = new TiXmlElement("value");
            const auto& record = m.profile->records[static_cast<std::size_t>(i)];
            const auto v = Xml80020Value(m.ratio, record[static_cast<std::size_t>(c)], record[4]);
            if (!v) value->SetAttribute("status", 1);
            value->LinkEndChild(new TiXmlText(v ? std::to_string(*v) : "0"));
            period->LinkEndChild(value);
            channel->LinkEndChild(period);
        }
        point->LinkEndChild(channel);
    }
    area->LinkEndChild(point);
    message->LinkEndChild(area);

    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\r\n");
    doc.Accept(&printer);
    std::string bytes(printer.CStr(), printer.Size());
    doc.Clear();
    return bytes;
}

std::string Xml80020FileName(std::string_view senderInn, int year, int month, int day, int number) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%04i%02i%02i_%04i.xml", year, month, day, number);
    return "80020_" + SafeFileNamePart(senderInn) + tail;
}

void Write80020Xml(const DayProfile& profile, int day, int month, int year2, int terminalNumber, int meterNumber,
                   std::string_view identifier) {
    const int t = FindTerminalIndex(static_cast<uint16_t>(terminalNumber));
    const int k = MessageMeterSlot(t, meterNumber, identifier);
    Xml80020Message m;
    m.built = LocalNow();
    m.year = year2 + 2000;
    m.month = month;
    m.day = day;
    m.senderName = g_senderNames[t];
    m.senderInn = g_senderInns[t];
    m.areaName = g_areaNames[t];
    m.areaInn = g_areaInns[t];
    m.meterCode = g_meterMcodes[t][k];
    m.meterName = g_meterNames[t][k];
    m.ratio = static_cast<int64_t>(g_meterKt[t][k]) * static_cast<int64_t>(g_meterKn[t][k]);
    m.profile = &profile;

    const std::filesystem::path folder = Xml80020Folder();
    // A folder that cannot be made has been told already; its failed save is not told again.
    const bool folderReady = Ready80020Folder(folder);

    // Numbering starts at 1000 at every start, so names of an earlier run may be taken: the
    // message takes the first free number, and the file, its number and the mail agree.
    int number = g_xmlMessageNumbers[t];
    std::string fileName;
    std::optional<WrittenFile> written;
    for (;; ++number) {
        fileName = Xml80020FileName(m.senderInn, m.year, m.month, m.day, number);
        if (number == INT_MAX - 1) break;
        std::error_code ec;
        if (std::filesystem::exists(folder / fileName, ec)) continue;
        m.number = number;
        int error = 0;
        const std::string bytes = Build80020Xml(m);
        const SaveResult saved = SaveNew(folder / fileName, bytes, error);
        if (saved == SaveResult::Taken) continue;
        if (saved == SaveResult::Saved) {
            ReportFileWritten(ReportKind::Xml80020);
            written = WrittenFileOf(bytes);
        } else if (folderReady) {
            const std::string reason = std::strerror(error);
            ReportFileFault(ReportKind::Xml80020, "file " + folder.string() + ": " + reason,
                            "Не удалось записать файл " + (folder / fileName).string() + ": " + reason);
        }
        break;
    }
    g_xmlMessageNumbers[t] = number + 1;

    // The subject carries the number after this message's, as the receivers have always had it.
    // A file that was not written has no mail: the name may later be another message's.
    if (!g_sentEmail) return;
    if (written)
        QueueReportMail(fileName, m.senderInn, g_xmlMessageNumbers[t], *written);
    else
        TellUnattachedReport(fileName);
}
