#pragma once
// An X server of the tests' own (Xvfb on a display it picks itself), where programs run as
// processes show their windows: the windows of a title can be found and closed as a user closes them.
#include <sys/types.h>

#include <string>
#include <vector>

class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // False when no server could be started; Error() says why.
    bool Ok() const { return !name_.empty(); }
    const std::string& Error() const { return error_; }
    // ":N", for DISPLAY.
    const std::string& Name() const { return name_; }

    // The top-level windows on screen whose title is `title`.
    std::vector<unsigned long> ShownWindows(const std::string& title) const;
    // The titles of the top-level windows on screen.
    std::vector<std::string> Titles() const;
    // Asks `window` to close, as its close button does.
    bool Close(unsigned long window) const;

private:
    void StartOn(int number);

    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};
