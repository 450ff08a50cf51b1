#include "tools/common/config_ini.h"

#include <QString>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/config_text.h"
#include "platform/program_folder.h"
#include "platform/text_codec.h"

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

}  // namespace

std::string IniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    const auto text = ReadConfigText(path_);
    if (!text) return def;
    bool inSection = false;
    for (std::string_view line : Lines(*text)) {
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

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) const {
    // The file's own bytes are kept line by line; only the key's line is written anew.
    std::string bytes;
    if (std::ifstream in(path_, std::ios::binary); in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
    }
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
                out.insert(lastInSection, newLine + "\r\n");
                done = true;
            }
            inSection = !done && SameName(name, section);
            out += raw;
            if (inSection) lastInSection = out.size();
            continue;
        }
        if (inSection && !done && KeyOf(text, &k, &v) && SameName(k, key)) {
            out += newLine;
            out += ending.empty() ? std::string_view("\r\n") : ending;
            done = true;
            continue;
        }
        out += raw;
        if (inSection && !Trim(text).empty()) {
            if (ending.empty()) out += "\r\n";
            lastInSection = out.size();
        }
    }
    if (!done) {
        if (inSection) {
            out.insert(lastInSection, newLine + "\r\n");
        } else {
            if (!out.empty() && out.back() != '\n') out += "\r\n";
            out += "[" + encode(section) + "]\r\n" + newLine + "\r\n";
        }
    }
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << out;
    return static_cast<bool>(f.flush());
}
