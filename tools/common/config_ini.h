#pragma once
// Config.ini beside the program: sections and keys compared without regard to case, text in
// Windows-1251 (a UTF-8 file is read as UTF-8), defaults for whatever is missing.
#include <string>

// The folder of the running executable, with a trailing '/'.
std::string ProgramDir();
// ProgramDir() + "Config.ini".
std::string ConfigIniPath();

class IniFile {
public:
    explicit IniFile(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

    // The value of key in section as UTF-8, blanks around it and enclosing quotes removed;
    // def when the file, the section or the key is missing.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Sets key in section to value and leaves every other line as it was; creates the file,
    // the section or the key when missing. False when the file cannot be written.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value) const;

private:
    std::string path_;
};
