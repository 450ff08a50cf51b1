#include "tools/common/config_ini.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/config_text.h"
#include "platform/program_folder.h"
#include "platform/text_codec.h"
#include "platform/whole_files.h"
#include "tools/common/tool_dialogs.h"

std::string ProgramDir() { return ExecutableFolder().string() + "/"; }

std::string ConfigIniPath() { return ProgramDir() + "Config.ini"; }

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
               .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())), Qt::CaseInsensitive) == 0;
}

// The section a line opens, if it is a section line.
bool SectionOf(std::string_view line, std::string_view* name) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return false;
    const auto close = line.find(']');
    *name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return true;
}

// The key of a "key=value" line, and its value.
bool KeyOf(std::string_view line, std::string_view* key, std::string_view* value) {
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';') return false;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    *key = Trim(line.substr(0, eq));
    *value = Trim(line.substr(eq + 1));
    return true;
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl + 1 - start));
        start = nl + 1;
    }
    return lines;
}

std::string_view WithoutEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Why bytes are no text of an 8-bit code page or UTF-8, or empty when they are. Such a file (as some
// editors save) would otherwise read as if every key were missing.
std::string NotEightBitText(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4)) || bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
        return "файл в кодировке UTF-32";
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return "файл в кодировке UTF-16";
    if (bytes.find('\0') != std::string_view::npos)
        return "файл не в 8-битной кодировке и не в UTF-8 (в нём нулевые байты)";
    return {};
}

// The file's bytes as `r` read them: missing gives none; false with the reason when they cannot be
// taken. A FIFO or a device is never waited on: it is no file to take.
bool TakeBytes(WholeRead r, std::string* bytes, std::string* problem) {
    if (r.error == ENOENT) {
        bytes->clear();
        return true;
    }
    if (r.error == EINVAL) {
        *problem = "это не обычный файл";
        return false;
    }
    if (r.error != 0) {
        *problem = std::strerror(r.error);
        return false;
    }
    if (std::string why = NotEightBitText(r.bytes); !why.empty()) {
        *problem = std::move(why);
        return false;
    }
    *bytes = std::move(r.bytes);
    return true;
}

// The line end the file already uses, by its first line; CR LF for a file with none.
std::string_view LineEndOf(std::string_view bytes) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos || (nl > 0 && bytes[nl - 1] == '\r')) return "\r\n";
    return "\n";
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
    std::string bytes;
    if (TakeBytes(ReadRegularWhole(path_), &bytes, &problem_)) text_ = ConfigBytesToUtf8(std::move(bytes));
}

std::string IniReadProblemLine(const IniFile& ini, bool savedOnExit) {
    std::string line = "Не удалось прочитать " + ini.Path() + ": " + ini.Problem() + "; взяты значения по умолчанию";
    if (savedOnExit) line += ", настройки в этот файл сохранены не будут";
    return line;
}

std::string FileLeftText(bool lost) {
    return lost ? "прежнее содержимое файла вернуть не удалось, файл может быть поврежден" : "файл оставлен как был";
}

std::string IniSaveFailedText(const IniFile& ini, const std::string& reason, bool lost) {
    return "Не удалось сохранить настройки в " + ini.Path() + ": " + reason + "; " + FileLeftText(lost);
}

void WriteComOnExit(const IniFile& ini, int portNumber) {
    if (ini.Unreadable()) return;
    std::string error;
    bool lost = false;
    if (!ini.WriteString("Link", "COM", std::to_string(portNumber), &error, &lost))
        ShowToolMessage(QString::fromStdString(IniSaveFailedText(ini, error, lost)));
}

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    bool inSection = false;
    for (std::string_view line : Lines(text_)) {
        line = WithoutEnd(line);
        std::string_view name, k, v;
        if (SectionOf(line, &name)) {
            inSection = SameName(name, section);
        } else if (inSection && KeyOf(line, &k, &v) && SameName(k, key)) {
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return def;
}

namespace {

// `bytes` with key in section set to value, every other line as it was.
std::string WithKey(const std::string& bytes, const std::string& section, const std::string& key,
                    const std::string& value) {
    const std::string eol(LineEndOf(bytes));
    const bool utf8 = IsValidUtf8(bytes);
    auto encode = [utf8](const std::string& s) { return utf8 ? s : Utf8ToCp1251(s); };
    auto decode = [utf8](std::string_view s) { return utf8 ? std::string(s) : Cp1251ToUtf8(s); };
    const std::string newLine = encode(key + "=" + value);

    const auto lines = Lines(bytes);
    std::string out;
    bool inSection = false, done = false;
    std::size_t lastInSection = std::string::npos;  // index in out after the section's last line
    bool first = true;
    for (std::string_view raw : lines) {
        const std::string_view line = WithoutEnd(raw);
        const std::string_view ending = raw.substr(line.size());
        std::string text = decode(line);
        // A byte-order mark some editors write stays in the file but is no part of the first line.
        if (first && utf8 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        first = false;
        std::string_view name, k, v;
        if (SectionOf(text, &name)) {
            if (inSection && !done) {
                out.insert(lastInSection, newLine + eol);
                done = true;
            }
            inSection = !done && SameName(name, section);
            out += raw;
            if (inSection && ending.empty()) out += eol;
            if (inSection) lastInSection = out.size();
            continue;
        }
        if (inSection && !done && KeyOf(text, &k, &v) && SameName(k, key)) {
            out += newLine;
            out += ending.empty() ? std::string_view(eol) : ending;
            done = true;
            continue;
        }
        out += raw;
        if (inSection && !Trim(text).empty()) {
            if (ending.empty()) out += eol;
            lastInSection = out.size();
        }
    }
    if (!done) {
        if (inSection) {
            out.insert(lastInSection, newLine + eol);
        } else {
            if (!out.empty() && out.back() != '\n') out += eol;
            out += "[" + encode(section) + "]" + eol + newLine + eol;
        }
    }
    return out;
}

}  // namespace

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value,
                          std::string* error, bool* lost) const {
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (Unreadable()) return fail(problem_);
    // The file's own bytes as they are now (another tool may have changed them) are kept line by
    // line; only the key's line is written anew. No other save comes between the read and the write.
    std::string problem;
    const int e = UpdateKeepingMode(path_, [&](const WholeRead& now) -> std::optional<std::string> {
        std::string bytes;
        if (!TakeBytes(now, &bytes, &problem)) return std::nullopt;
        return WithKey(bytes, section, key, value);
    }, lost);
    if (!problem.empty()) return fail(problem);
    if (e != 0) return fail(std::strerror(e));
    return true;
}
