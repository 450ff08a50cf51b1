// velmora: the metering server. The one window is the whole program; the process ends with it.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "server/core/runtime/server_threads.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "server/core/lifecycle/start_up_line.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/reports/report_mail.h"
#include "server/core/reports/report_mail_queue.h"
#include "server/ui/main_window.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT (a service manager stopping the server, Ctrl+C) close the window as its
// close box does, so the threads are stopped and the traffic log is written out.
void CloseOnStopSignals(CDialogDlg& dlg) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &dlg);
    QObject::connect(notifier, &QSocketNotifier::activated, &dlg, [&dlg] {
        char c;
        [[maybe_unused]] const ssize_t n = read(g_signalPipe[0], &c, 1);
        dlg.RequestStop();
    });
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

class CDialogApp {
public:
    int InitInstance(QApplication& app) {
        CDialogDlg dlg(QSystemTrayIcon::isSystemTrayAvailable());
        int code = 0;
        QObject::connect(&dlg, &CDialogDlg::Ended, &app, [&app] { app.quit(); });
        // Before start-up: once the link's threads run, connections may take every free descriptor,
        // and without its pipe a stop signal would end the server without its shut-down.
        CloseOnStopSignals(dlg);
        if (!dlg.OnInitDialog()) {
            // A stop signal at the data-source prompt: ended as its close box ends it.
            dlg.close();
        } else {
            std::error_code error;
            std::printf("%s\n", StartUpLine(std::filesystem::current_path(error)).c_str());
            std::fflush(stdout);
            code = app.exec();
        }
        if (!dlg.Closed()) {
            // Ended by the tray's "Выход": nothing is shut down in order, so leave at once
            // rather than run destructors under threads that may still be working.
            if (code == 0) code = ShutDownExitStatus();
            std::fflush(nullptr);
            std::_Exit(code);
        }
        if (code == 0) code = ShutDownExitStatus();
        if (DatabaseWorkStillRunning()) {
            // A try or drain still inside a database that hangs: its driver must not see the
            // process's destructors. What it does there is rolled back; its block is in the file.
            std::fflush(nullptr);
            std::_Exit(code);
        }
        return code;
    }
};

// An exit with worker threads still running (the display went away and the toolkit called exit)
// must not destroy the locks and conditions they wait on: write out the traffic log and leave.
void LeaveAtOnceIfThreadsRun() {
    if (RunningServerThreads() == 0 && !ReportMailRunning()) return;
    CloseTrafficLog();
    std::fflush(nullptr);
    std::_Exit(1);
}

int main(int argc, char** argv) {
    // The mail library's global set-up is not thread-safe: done before any thread exists.
    InitReportMail();
    std::atexit(LeaveAtOnceIfThreadsRun);
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("velmora"));
    app.setQuitOnLastWindowClosed(false);
    CDialogApp theApp;
    return theApp.InitInstance(app);
}
