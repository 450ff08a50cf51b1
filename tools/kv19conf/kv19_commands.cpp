/*
 * Carries out the configurator's menu commands through a Kv19Exchange, one request at a time, and
 * reaches the window only through the Kv19Ui callbacks. Link settings pass field by field between
 * the edits and parameter memory in the order of kTextSlots. The transit port goes as one word.
 * The meter table passes page by page between g_frameData and either counterread.cfg or the
 * prepared table g_preparedMeters. After each link-settings request the status decides the next
 * step: a port error ends the command, and any other failure is logged before the next field is
 * tried.
 */
#include "tools/kv19conf/kv19_commands.h"

#include <cerrno>
#include <cstring>

#include "platform/config_text.h"
#include "platform/text_codec.h"
#include "platform/whole_files.h"
#include "tools/common/config_ini.h"
#include "tools/common/str_to_int.h"
#include "tools/kv19conf/link_settings.h"
#include "tools/kv19conf/meter_table.h"

namespace PM = ParameterMemoryMap;

namespace {

// Pairs a window edit with the parameter memory address of its text slot.
struct TextSlot {
    LinkField field;
    std::uint16_t address;
};
// The order of the reads and of the writes.
constexpr TextSlot kTextSlots[] = {
    {LinkField::User, PM::User}, {LinkField::Apn, PM::Apn},   {LinkField::Psw, PM::Password},
    {LinkField::Ip, PM::ServerAddress}, {LinkField::Port, PM::ServerPort}, {LinkField::T1, PM::Phone1},
    {LinkField::T2, PM::Phone2}, {LinkField::T3, PM::Phone3}, {LinkField::T4, PM::Phone4},
};

// The log's reason for a failed request; Ok has none and gives an empty text.
std::string WhyFailed(RequestStatus s) {
    switch (s) {
    case RequestStatus::NoAnswer: return "нет ответа";
    case RequestStatus::Refused: return "ждет ответа другой запрос";
    case RequestStatus::PortError: return "ошибка порта";
    case RequestStatus::TooLong: return "слишком длинный текст";
    case RequestStatus::Ok: break;
    }
    return {};
}

// Logs which field could not be read and why, from the status the exchange left behind.
void ReadFailed(const Kv19Exchange& x, LinkField f, const Kv19Ui& ui) {
    ui.log("Ошибка при чтении " + LinkFieldLabel(f) + ": " + WhyFailed(x.LastStatus()));
}

}  // namespace

std::string LinkFieldLabel(LinkField f) {
    switch (f) {
    case LinkField::Id: return "ID";
    case LinkField::Apn: return "APN";
    case LinkField::User: return "USER";
    case LinkField::Psw: return "PSW";
    case LinkField::Ip: return "IP-S";
    case LinkField::Port: return "PORT";
    case LinkField::T1: return "T1";
    case LinkField::T2: return "T2";
    case LinkField::T3: return "T3";
    case LinkField::T4: return "T4";
    case LinkField::Transit: return "Транзитное соединение";
    }
    return {};
}

// A failed or refused read leaves its edit as it was, so a later write cannot send 65535 and
// empty texts over the terminal's settings; the log says why.
void ReadLinkSettings(Kv19Exchange& x, const Kv19Ui& ui) {
    // ReadWord gives 65535 on failure, so the status, not the value, decides whether the edit is
    // set.
    const std::uint16_t id = x.ReadWord(PM::TerminalNumber);
    if (x.LastStatus() == RequestStatus::Ok) ui.setText(LinkField::Id, std::to_string(id));
    else ReadFailed(x, LinkField::Id, ui);
    // A port error ends the command; a missing or refused answer only skips this field, and the
    // reads go on.
    if (x.LastStatus() == RequestStatus::PortError) return;
    for (const TextSlot& s : kTextSlots) {
        const std::string text = x.ReadString(s.address);
        if (x.LastStatus() == RequestStatus::Ok) ui.setText(s.field, text);
        else ReadFailed(x, s.field, ui);
        if (x.LastStatus() == RequestStatus::PortError) return;
    }
}

void WriteLinkSettings(Kv19Exchange& x, const Kv19Ui& ui) {
    const std::string idText = ui.text(LinkField::Id);
    // The number must parse as an integer and fit the 16-bit word WriteWord sends, 0 to 65535;
    // anything else is reported and nothing is written.
    const auto id = StrToInt(std::string_view(idText));
    if (!id || *id < 0 || *id > 65535) {
        ui.message(NotValidIntegerText(QString::fromStdString(idText)).toStdString());
        return;
    }
    // A text of a full slot or more would run over into the next setting: nothing is sent.
    for (const TextSlot& s : kTextSlots) {
        // Every text is checked before the first write, so a refusal leaves the terminal
        // untouched; with kSlotSize 128, a text of 127 characters passes and one of 128 is
        // refused.
        if (Utf8Length(ui.text(s.field)) >= static_cast<std::size_t>(PM::kSlotSize)) {
            ui.message("Текст поля " + LinkFieldLabel(s.field) + " длиннее " + std::to_string(PM::kSlotSize - 1) +
                       " символов и не помещается в память терминала. Настройки не записаны.");
            return;
        }
    }
    for (const TextSlot& s : kTextSlots) {
        // Only a warning: a read takes kReadTextSize (32) bytes of a slot, so a 40-character APN
        // is still written whole but is logged here.
        if (Utf8Length(ui.text(s.field)) > static_cast<std::size_t>(PM::kReadTextSize - 1))
            ui.log("Внимание: текст поля " + LinkFieldLabel(s.field) + " длиннее " +
                   std::to_string(PM::kReadTextSize - 1) + " символа и не будет считан из терминала целиком");
    }
    // A failed write that is not a port error is logged, and the remaining fields are still
    // written.
    if (!x.WriteWord(PM::TerminalNumber, static_cast<std::uint16_t>(*id))) {
        ui.log("Ошибка при записи ");
        if (x.LastStatus() == RequestStatus::PortError) return;
    }
    for (const TextSlot& s : kTextSlots) {
        if (!x.WriteString(s.address, ui.text(s.field))) {
            ui.log("Ошибка при записи ");
            if (x.LastStatus() == RequestStatus::PortError) return;
        }
    }
}

void ReadTransitPort(Kv19Exchange& x, const Kv19Ui& ui) {
    // The format byte is read even when the speed read failed without a port error, and the edit
    // changes only when both reads succeeded.
    const std::uint8_t baud = x.ReadByte(PM::TransitBaud);
    if (x.LastStatus() != RequestStatus::Ok) {
        ReadFailed(x, LinkField::Transit, ui);
        if (x.LastStatus() == RequestStatus::PortError) return;
    }
    const bool baudOk = x.LastStatus() == RequestStatus::Ok;
    const std::uint8_t format = x.ReadByte(PM::TransitFormat);
    if (x.LastStatus() != RequestStatus::Ok) {
        ReadFailed(x, LinkField::Transit, ui);
        return;
    }
    // The two bytes become one text: 47 and 0x36 give "RS485,9600,Odd,1,8,71,0,0,120000".
    if (baudOk) ui.setText(LinkField::Transit, TransitTextFromBytes(baud, format));
}

void WriteTransitPort(Kv19Exchange& x, const Kv19Ui& ui) {
    // The word's low byte is the speed code and its high byte the format byte; WriteWord sends it
    // low byte first at TransitBaud, the address just before TransitFormat.
    const auto word = TransitWordFromText(ui.text(LinkField::Transit));
    if (!word) {
        ui.message("Ошибка в данных  ввода");
        return;
    }
    if (!x.WriteWord(PM::TransitBaud, *word)) ui.log("Ошибка при записи ");
}

namespace {

// counterread.cfg takes the lines read when the read ends, whole or not at all: a disk that refuses
// them leaves the file of an earlier read as it was, and says so.
class CounterReadFile {
public:
    // Keeps ui by reference, so the Kv19Ui handed to ReadTerminalMeterTable must outlive the
    // object.
    CounterReadFile(std::string path, const Kv19Ui& ui) : path_(std::move(path)), ui_(ui) {}
    // Runs on every return from ReadTerminalMeterTable, so lines gathered before a missing answer
    // or the end-of-table page are still written; a read that found no record passes an empty
    // text.
    ~CounterReadFile() {
        bool lost = false;
        if (const int e = ReplaceKeepingMode(path_, lines_, &lost); e != 0)
            ui_.message("Не удалось записать " + path_ + ": " + std::strerror(e) + "; " + FileLeftText(lost));
    }
    // Lines are kept in CP1251 with CRLF endings, the form the file is written in.
    void Add(const std::string& utf8Line) { lines_ += Utf8ToCp1251(utf8Line) + "\r\n"; }

private:
    std::string path_;
    const Kv19Ui& ui_;
    std::string lines_;
};

}  // namespace

void ReadTerminalMeterTable(Kv19Exchange& x, const std::string& dir, const Kv19Ui& ui) {
    const std::string path = dir + "counterread.cfg";
    // A file that cannot be written, neither beside it nor in place, is found before the terminal is asked.
    if (CheckReplaceable(path) != 0) {
        ui.message("Ошибка открытия файла counterread.cfg");
        return;
    }
    CounterReadFile file(path, ui);
    // Positions run on from page to page starting at 1 and advance past empty slots too, so a
    // record's number is its slot in the table.
    int position = 1;
    for (int p = 1; p <= kTablePages; ++p) {
        // A failed page read ends the read; the lines already gathered are written by the
        // destructor.
        if (!x.ReadPage(static_cast<std::uint16_t>(p))) {
            ui.log("Нет ответа от устройства");
            return;
        }
        MeterConfigPage page;
        // ReadPage leaves the page in g_frameData from index 2.
        std::copy_n(g_frameData.begin() + 2, page.size(), page.begin());
        // A page whose first byte is kAbsent ends the table, and no later page is read.
        if (page[0] == kAbsent) return;
        for (int slot = 0; slot < kRecordsPerPage; ++slot, ++position) {
            const MeterConfigRecord r =
                DecodeRecord(std::span<const std::uint8_t, kRecordSize>(page.data() + slot * kRecordSize, kRecordSize));
            if (!r.Present()) continue;
            file.Add(MeterCfgLine(r, position));
            ui.log(MeterListLine(r, position, true));
            // CfgName changed the name, so the file line differs from the terminal's record; the
            // log says so.
            if (CfgName(r.name) != r.name)
                ui.log("Запись " + std::to_string(position) +
                       ": знаки , ; CR LF в имени счетчика записаны в counterread.cfg пробелом");
        }
    }
}

void ImportMeterTableFile(const std::string& path, const Kv19Ui& ui) {
    // An empty path is a cancelled file dialog.
    if (path.empty()) return;
    WholeRead file = ReadRegularWhole(path);
    if (file.error != 0) {
        ui.message("Ошибка открытия файла");
        return;
    }
    // A table filled with zero bytes by a failed write would empty the prepared one.
    if (const std::string why = ImportRefusal(file.bytes); !why.empty()) {
        ui.message("Файл " + path + " не загружен: " + why + "; подготовленная конфигурация не изменена");
        return;
    }
    // The bytes are converted to UTF-8 only after the refusal check has accepted them.
    const ImportResult r = ImportMeterTable(ConfigBytesToUtf8(std::move(file.bytes)));
    // A stopped import shows its own message, and the empty-table note is not added.
    if (r.stopped) {
        ui.message(r.message);
    } else if (PreparedTableEmpty()) {
        // Said, so that the empty table an upload will now write is not taken for a failed import.
        ui.log("В файле " + path + " нет ни одной записи прибора учета: подготовленная конфигурация пуста");
    }
}

void ListPreparedMeterTable(const Kv19Ui& ui) {
    // Positions 1 to 254 of g_preparedMeters; index 0 is not listed.
    for (int position = 1; position <= 254; ++position)
        if (g_preparedMeters[position].Present())
            ui.log(MeterListLine(g_preparedMeters[position], position, false));
}

namespace {

bool SendPage(Kv19Exchange& x, int p, const MeterConfigPage& page) {
    // WritePage expects the page from index 2 of g_frameData; indexes 0 and 1 take the page
    // number.
    std::copy(page.begin(), page.end(), g_frameData.begin() + 2);
    return x.WritePage(static_cast<std::uint16_t>(p));
}

// A page of all 0xFF bytes, sent after the last page written.
MeterConfigPage EndPage() {
    MeterConfigPage page;
    page.fill(0xFF);
    return page;
}

}  // namespace

void UploadMeterTable(Kv19Exchange& x, const Kv19Ui& ui) {
    // Page 1 is always sent, whether or not it holds records.
    if (!SendPage(x, 1, EncodePage(1))) {
        ui.log("Ошибка записи ");
        return;
    }
    ui.log("Страница 1 загружена");
    for (int p = 2; p <= kTablePages; ++p) {
        // The table position of the page's first record: position 1 on page 1, then
        // kRecordsPerPage further on for each later page.
        const int first = (p - 1) * kRecordsPerPage + 1;
        // A page whose first position is empty is not sent: the end page goes in its place and the
        // upload stops there.
        if (g_preparedMeters[first].number == kAbsent) {
            if (!SendPage(x, p, EndPage())) {
                ui.log("Ошибка записи");
                return;
            }
            ui.log("Завершено");
            ui.log("Данные загружены");
            // Records after the gap never reach the terminal: say which.
            int from = 0, to = 0;
            // The search starts after the empty first position, so from..to spans the first to the
            // last filled record left behind.
            for (int i = first + 1; i <= kTablePositions; ++i)
                if (g_preparedMeters[i].number != kAbsent) {
                    if (from == 0) from = i;
                    to = i;
                }
            if (from != 0)
                ui.log("Записи " + std::to_string(from) + "-" + std::to_string(to) + " не загружены: нет записи " +
                       std::to_string(first) + " в начале страницы " + std::to_string(p));
            return;
        }
        if (!SendPage(x, p, EncodePage(p))) {
            ui.log("Ошибка записи ");
            return;
        }
        ui.log("Страница" + std::to_string(p) + "загружена");
    }
    // Every page began with a record: the end page follows as page kTablePages + 1.
    if (!SendPage(x, kTablePages + 1, EndPage())) {
        ui.log("Ошибка записи");
        return;
    }
    ui.log("Завершено");
}
