/*
 * Starts a private Xvfb server and holds one Xlib connection to it, through which the test reads
 * which top-level windows are shown, their titles and stacking, and sends close requests. The
 * constructor forks Xvfb with a pipe as its descriptor 3, reads the display number it writes there
 * up to a newline, and only then opens the display. TopLevel is the one query of the X server;
 * Shown, Titles, WaitShown and StandsAbove filter its list. XProgram forks a program onto that
 * display with its own environment and output files, and WaitEnd reaps it. Both destructors kill
 * and reap their child.
 */
#include "tests/support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// The test's own environment: Xvfb gets it unchanged, and XProgram builds on it.
extern char** environ;

namespace {

// Starts argv[0] (looked up in PATH) with envp; `prepare` runs in the child first (system calls
// only). The child is killed when the test ends, however it ends, so none is left behind.
template <typename Prepare>
pid_t StartTiedToTest(char* const* argv, char* const* envp, Prepare prepare) {
    const pid_t pid = fork();
    // The parent returns the child's pid, or -1 when fork failed; callers test for that.
    if (pid != 0) return pid;
    // The child gets SIGKILL when the test process dies, so even a crashed test leaves no Xvfb or
    // program running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prepare();
    execvpe(argv[0], argv, envp);
    // Reached only when exec failed; _exit runs none of the test's exit handlers in the copy of
    // the test.
    _exit(127);
}

// A window that goes away while it is looked at is no error of the test's.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplay::XDisplay() {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of Xvfb, except the write end that the child makes
    // into descriptor 3.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    // Never reset: a server that resets as its last client goes refuses the next one meanwhile.
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-screen"),
                    const_cast<char*>("0"), const_cast<char*>("1024x768x24"), const_cast<char*>("-ac"),
                    const_cast<char*>("-noreset"), nullptr};
    server_ = StartTiedToTest(argv, environ, [&] {
        // dup2 of a descriptor onto itself leaves its close-on-exec flag set, so when the write
        // end already is 3 the flag is cleared instead; dup2 onto another number gives a 3 without
        // the flag.
        if (pipeFds[1] == 3) fcntl(3, F_SETFD, 0);
        else dup2(pipeFds[1], 3);
        const int null = open("/dev/null", O_WRONLY);
        // Xvfb's own messages go to /dev/null instead of the test output.
        dup2(null, 2);
    });
    // With the parent's write end closed, an Xvfb that exits before writing makes read return 0
    // and ends the loop at once.
    close(pipeFds[1]);
    if (server_ < 0) {
        error_ = std::string("Xvfb: ") + std::strerror(errno);
        close(pipeFds[0]);
        return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{pipeFds[0], POLLIN, 0};
    // Each byte is waited for up to 30 seconds; a timeout leaves the number empty or partial.
    while (poll(&p, 1, 30000) > 0) {
        char c;
        if (read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(pipeFds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not start (is it installed?)";
        return;
    }
    name_ = ":" + number;
    // The handler is process-wide and is in place before the display opens, so errors on windows
    // that vanish mid-query are ignored.
    XSetErrorHandler(IgnoreXErrors);
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) error_ = "cannot open display " + name_;
}

XDisplay::~XDisplay() {
    if (display_) XCloseDisplay(display_);
    if (server_ > 0) {
        kill(server_, SIGTERM);
        // Reaping after SIGTERM leaves no zombie behind.
        waitpid(server_, nullptr, 0);
    }
}

std::vector<XDisplay::Window> XDisplay::TopLevel() const {
    std::vector<Window> windows;
    if (!display_) return windows;
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    // The root's children come bottom to top in stacking order; with no window manager these are
    // the programs' own windows.
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return windows;
    const Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count; ++i) {
        Window w;
        w.id = children[i];
        XWindowAttributes a;
        // A window gone since XQueryTree is skipped rather than listed.
        if (!XGetWindowAttributes(display_, children[i], &a)) continue;
        w.viewable = a.map_state == IsViewable;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // Up to 1024 32-bit units of _NET_WM_NAME are asked for as UTF8_STRING; with format 8,
        // items is the byte count. A window without the property keeps an empty title.
        if (XGetWindowProperty(display_, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success &&
            data) {
            w.title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
        windows.push_back(std::move(w));
    }
    if (children) XFree(children);
    return windows;
}

std::vector<unsigned long> XDisplay::Shown(const std::string& title) const {
    std::vector<unsigned long> ids;
    for (const Window& w : TopLevel())
        if (w.viewable && w.title == title) ids.push_back(w.id);
    return ids;
}

unsigned long XDisplay::WaitShown(const std::string& title, std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Exactly one match is required: two viewable windows with the same title keep it waiting
        // until the bound passes and it returns 0.
        if (const auto ids = Shown(title); ids.size() == 1) return ids.front();
        if (std::chrono::steady_clock::now() >= end) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool XDisplay::StandsAbove(unsigned long upper, unsigned long lower) const {
    // Positions follow the bottom-to-top order, so a higher index stands higher: for [A, B, C],
    // upper C at 2 and lower A at 0 gives true. A window missing or not viewable stays at -1 and
    // makes it false.
    int at = 0, upperAt = -1, lowerAt = -1;
    for (const Window& w : TopLevel()) {
        if (w.id == upper && w.viewable) upperAt = at;
        if (w.id == lower && w.viewable) lowerAt = at;
        ++at;
    }
    return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
}

std::vector<std::string> XDisplay::Titles() const {
    std::vector<std::string> titles;
    for (const Window& w : TopLevel())
        if (w.viewable) titles.push_back(w.title);
    return titles;
}

bool XDisplay::Close(unsigned long window) const {
    if (!display_) return false;
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW; format 32 makes data.l hold the
    // atom and the time.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the client that created the window.
    const bool sent = XSendEvent(display_, window, False, NoEventMask, &e) != 0;
    // The request is flushed now, since no later Xlib call may flush it.
    XFlush(display_);
    return sent;
}

bool XDisplay::Screenshot(const std::string& path) const {
    if (!display_) return false;
    const std::string command = "import -display " + name_ + " -window root '" + path + "' 2>/dev/null";
    // The path is quoted for the shell; only an exit status of 0 from import counts as success.
    return std::system(command.c_str()) == 0;
}

XProgram::XProgram(const XDisplay& x, const std::string& program, const std::string& folder,
                   const std::vector<std::string>& environment) {
    // The given variables come first; the test's own entry of the same name is then left out, so
    // these win.
    std::vector<std::string> vars = {"DISPLAY=" + x.Name(), "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + folder};
    vars.insert(vars.end(), environment.begin(), environment.end());
    std::vector<std::string> env = vars;
    for (char** e = environ; *e; ++e) {
        // WAYLAND_DISPLAY is dropped so the program does not get the test's Wayland display.
        bool replaced = std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0;
        // The compared prefix includes the '=': "DISPLAY=" matches DISPLAY but not a name such as
        // DISPLAYX.
        for (const std::string& v : vars) replaced = replaced || std::strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
        if (!replaced) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    // envp points into env's strings, so env must live until the fork below.
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const std::string out = folder + "/stdout.txt", err = folder + "/stderr.txt";
    pid_ = StartTiedToTest(argv, envp.data(), [&] {
        if (chdir(folder.c_str()) != 0) _exit(127);
        // Output files are truncated at each start.
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    });
}

XProgram::~XProgram() {
    // pid_ is not positive when fork failed or WaitEnd has already reaped the program.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

int XProgram::WaitEnd(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
        // WNOHANG polls every 20 ms; once reaped, pid_ becomes -1, so Started stays true through
        // status_ and later calls return the stored wait status.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}
