// velmora: the metering server. The one window is the whole program; the process ends with it.
#include <QApplication>
#include <QSystemTrayIcon>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "server/ui/main_window.h"

class CDialogApp {
public:
    int InitInstance(QApplication& app) {
        CDialogDlg dlg(QSystemTrayIcon::isSystemTrayAvailable());
        int code = 0;
        QObject::connect(&dlg, &CDialogDlg::Ended, &app, [&app] { app.quit(); });
        dlg.OnInitDialog();
        code = app.exec();
        if (!dlg.Closed()) {
            // Ended by the tray's "Выход": nothing is shut down in order, so leave at once
            // rather than run destructors under threads that may still be working.
            std::fflush(nullptr);
            std::_Exit(code);
        }
        return code;
    }
};

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("velmora"));
    app.setQuitOnLastWindowClosed(false);
    CDialogApp theApp;
    return theApp.InitInstance(app);
}
