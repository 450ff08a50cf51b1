#pragma once
// Config.ini beside the program: sections and keys compared without regard to case, text in
// Windows-1251 (a UTF-8 file is read as UTF-8), defaults for whatever is missing.
#include <string>

// The folder of the running executable, with a trailing '/'.
std::string ProgramDir();
// ProgramDir() + "Config.ini".
std::string ConfigIniPath();

// The file is read once, when the object is made; the keys are then looked up in that text.
class IniFile {
public:
    explicit IniFile(std::string path);
    const std::string& Path() const { return path_; }

    // The file is there but could not be taken: every key reads as its default, and the file is
    // never written, since the keys nobody could see would be lost. Problem() says why.
    bool Unreadable() const { return !problem_.empty(); }
    const std::string& Problem() const { return problem_; }

    // The value of key in section as UTF-8, blanks around it and enclosing quotes removed;
    // def when the file, the section or the key is missing.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Sets key in section to value and leaves every other line of the file as it is now; creates
    // the file, the section or the key when missing, a new line ending as the file's lines end. The
    // file is replaced whole or left as it was; another tool's save waits until this one is done.
    // False with the reason in *error when it was not written; *lost is set when the file could not
    // be put back as it was either.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                     std::string* error = nullptr, bool* lost = nullptr) const;

private:
    std::string path_;
    std::string text_;     // UTF-8
    std::string problem_;  // empty when read or missing
};

// The log line that tells once that the file could not be read; savedOnExit adds that the tool's
// settings will not be saved into it.
std::string IniReadProblemLine(const IniFile& ini, bool savedOnExit);
// What a failed save left of the file: as it was, or, when the old bytes could not be put back
// either, a file that may be damaged.
std::string FileLeftText(bool lost);
// The message of a save that failed.
std::string IniSaveFailedText(const IniFile& ini, const std::string& reason, bool lost = false);

// Writes Link/COM as the window closes. A file that could not be read is left alone (that was told
// at the start); a failed write is told in a message box.
void WriteComOnExit(const IniFile& ini, int portNumber);
