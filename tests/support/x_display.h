#pragma once
// A private X server (Xvfb) for programs run as processes, and what a user of it would see: which
// top-level windows are on screen under which title, a window closed as a window manager's close box
// closes it. No window manager runs, so the programs' windows are the root's own children.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct _XDisplay;

class XDisplay {
public:
    // Starts Xvfb on a display number it picks itself; Ok() is false when it cannot start, and
    // Error() says why. Any user may connect: a program may run as another user.
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool Ok() const { return display_ != nullptr; }
    const std::string& Error() const { return error_; }
    // ":N", for a program's DISPLAY.
    const std::string& Name() const { return name_; }

    struct Window {
        unsigned long id = 0;
        std::string title;  // UTF-8
        bool viewable = false;
    };
    // The top-level windows now, viewable or not, from the bottom of the stack to its top.
    std::vector<Window> TopLevel() const;
    // The viewable top-level windows whose title is `title`.
    std::vector<unsigned long> Shown(const std::string& title) const;
    // The titles of the viewable top-level windows.
    std::vector<std::string> Titles() const;
    // Waits until one window titled `title` is viewable; its id, or 0 after `bound`.
    unsigned long WaitShown(const std::string& title, std::chrono::milliseconds bound) const;
    // Both windows are on screen and `upper` stands above `lower`.
    bool StandsAbove(unsigned long upper, unsigned long lower) const;
    // Asks the window to close (WM_DELETE_WINDOW), as a window manager's close box does.
    bool Close(unsigned long window) const;
    // The whole screen as a PNG file, or false (needs ImageMagick's import).
    bool Screenshot(const std::string& path) const;

private:
    pid_t server_ = -1;
    std::string name_;
    std::string error_;
    _XDisplay* display_ = nullptr;
};

// A program run on the display, in `folder` (its runtime folder too, its output in stdout.txt and
// stderr.txt there), with `environment` (NAME=value) over the test's own; killed at the end unless it
// has ended.
class XProgram {
public:
    XProgram(const XDisplay& x, const std::string& program, const std::string& folder,
             const std::vector<std::string>& environment = {});
    ~XProgram();
    XProgram(const XProgram&) = delete;
    XProgram& operator=(const XProgram&) = delete;

    bool Started() const { return pid_ > 0 || status_ != -1; }
    pid_t Pid() const { return pid_; }
    // Its wait status once it has ended within `bound`; -1 while it runs.
    int WaitEnd(std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};
