/*
 * Runs a private Xvfb server for the tests and inspects its screen through short Xlib connections.
 * The constructor tries random display numbers, and StartOn starts the server on one of them and
 * waits on a pipe for the number the server reports once it accepts clients. Only after that
 * report do pid_ and name_ get set, so Ok() is true only for a server that answered. ShownWindows,
 * Titles and Close each open their own connection to name_, work on the root window's viewable
 * children, and close the connection when the handle leaves scope. The destructor terminates the
 * server and reaps it.
 */
#include "x_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

// Passed to posix_spawnp, so Xvfb inherits the test process's environment.
extern char** environ;

namespace {

// Lets unique_ptr close the connection on every return path of the functions that open one.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Reads _NET_WM_NAME, asking for type UTF8_STRING, up to 1024 32-bit units. A window without the
// property, or a failed read, gives an empty title. count is taken as the byte length.
std::string TitleOf(Display* d, Window w) {
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return title;
}

}  // namespace

XDisplay::XDisplay() {
    // A display number far from the ones people and other tests take (:0, :1, :99), tried until one is
    // free; the server writes it back once it takes connections.
    std::random_device seed;
    std::mt19937 pick(seed());
    // The loop stops as soon as StartOn sets name_, or after 10 tries. If every try fails, Ok()
    // stays false and error_ keeps the reason from the last try.
    for (int attempt = 0; attempt < 10 && name_.empty(); ++attempt) {
        // Inclusive range: any number from 200 to 9000 can be drawn.
        const int number = std::uniform_int_distribution<int>(200, 9000)(pick);
        // An existing lock file means a server already holds that number. The skip still uses up
        // one of the 10 tries.
        if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
        StartOn(number);
    }
}

// Xvfb gets the pipe's write end through -displayfd. It writes its display number and a newline
// there once it takes connections.
void XDisplay::StartOn(int number) {
    int fds[2];
    if (::pipe(fds) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    // Never reset: a server that resets as its last client goes refuses the next one meanwhile. Any
    // user may connect: a tool may run as another user.
    std::string program = "Xvfb", display = ":" + std::to_string(number), displayFd = std::to_string(fds[1]);
    std::string a1 = "-displayfd", a2 = "-nolisten", a3 = "tcp", a4 = "-screen", a5 = "0", a6 = "1024x768x24",
                a7 = "-ac", a8 = "-noreset";
    // The pointers refer to the buffers of the local strings above. Those strings outlive the
    // spawn call, and the nullptr ends the list.
    char* argv[] = {program.data(), display.data(), a1.data(), displayFd.data(), a2.data(), a3.data(),
                    a4.data(),      a5.data(),      a6.data(), a7.data(),        a8.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the parent reads the pipe, so the child drops the read end.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The server's stderr goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns its error number directly rather than setting errno,
    // hence strerror(rc) below.
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        error_ = std::string("Xvfb: ") + std::strerror(rc);
        ::close(fds[0]);
        return;
    }
    // Reads one byte at a time until a newline, waiting at most 30 s for each byte. The parent has
    // already closed its copy of the write end, so a server that exits without writing ends the
    // read at end of file. For example, a try on 4821 succeeds when the server writes "4821\n".
    std::string written;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') written += c;
    ::close(fds[0]);
    if (written != std::to_string(number)) {
        // Taken meanwhile, or the server could not start: it is ended and another number tried.
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        error_ = "Xvfb did not start on " + display;
        return;
    }
    // Set only here, so the destructor ends only a server that reported in. A server that failed
    // the check above has already been ended and reaped.
    pid_ = pid;
    name_ = display;
}

XDisplay::~XDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

namespace {

// The top-level windows on screen of display `d`, with their titles.
std::vector<std::pair<Window, std::string>> Shown(Display* d) {
    std::vector<std::pair<Window, std::string>> shown;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // On failure the list is empty, exactly as for a screen with no windows.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return shown;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a{};
        // IsViewable requires the window and all its ancestors to be mapped. Unmapped and
        // withdrawn windows are left out.
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
            shown.emplace_back(children[i], TitleOf(d, children[i]));
    }
    if (children) XFree(children);
    return shown;
}

}  // namespace

// An unopenable display also gives an empty result, the same as no window with that title.
std::vector<unsigned long> XDisplay::ShownWindows(const std::string& title) const {
    std::vector<unsigned long> found;
    const DisplayHandle d(XOpenDisplay(name_.c_str()));
    if (!d) return found;
    for (const auto& [window, t] : Shown(d.get()))
        if (t == title) found.push_back(window);
    return found;
}

std::vector<std::string> XDisplay::Titles() const {
    std::vector<std::string> titles;
    const DisplayHandle d(XOpenDisplay(name_.c_str()));
    // A placeholder entry, so a test that prints the titles shows why none were found.
    if (!d) return {"(the display cannot be opened)"};
    for (const auto& [window, t] : Shown(d.get())) titles.push_back(t);
    return titles;
}

// Sends WM_PROTOCOLS with WM_DELETE_WINDOW straight to the window, as a window manager's close
// button does. The result says only whether XSendEvent succeeded, not whether the window went
// away.
bool XDisplay::Close(unsigned long window) const {
    const DisplayHandle d(XOpenDisplay(name_.c_str()));
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &e) != 0;
    // Pushes the request out before the handle closes the connection.
    XFlush(d.get());
    return sent;
}
