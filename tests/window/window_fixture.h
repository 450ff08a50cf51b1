/*
 * SetUp resets the server modules, copies each example file into the scratch folder and then puts
 * kTestConf over the example conf.txt. Start builds and initialises the window. TearDown closes
 * message boxes, the window, the traffic log and the listening sockets, in that order.
 */
#pragma once
// A started server window in a scratch folder with the example configuration, on free ports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <filesystem>
#include <memory>

#include "reset_server.h"
#include "server/core/config/com_port_settings.h"
#include "server/core/config/mail_settings.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "server/core/runtime/server_threads.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/reports/report_files.h"
#include "server/core/config/udp_addresses.h"
#include "server/ui/main_window.h"
#include "test_support.h"

// Port 0 for terminals and relay lets the system pick a free port each time; tests read the chosen
// port back from the bound socket.
inline const char* kTestConf =
    "AcceptPollMs 0\r\nMode NoSQL\r\nReportDir ./\r\nODBC # Driver=SQLite3;Database=velmora.db #\r\n"
    "TerminalPort 0\r\nComPort 1\r\nRelayPort 0\r\nRelayTo Client\r\nWrite80020 Yes\r\n";

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetServerModules();
        for (const auto& f : std::filesystem::directory_iterator(VELMORA_EXAMPLES_DIR))
            std::filesystem::copy_file(f.path(), dir.path() / f.path().filename());
        dir.Write("conf.txt", kTestConf);
        // 80020 writing is on: its folder is the scratch folder, not the one beside the test program.
        SetProgramFolderForTests(dir.path());
    }
    void TearDown() override {
        CloseBoxes();
        // A window that the test has already closed is not given OnClose a second time.
        if (window && !window->Closed()) window->OnClose();
        window.reset();
        CloseTrafficLog();
        CloseListenSockets();
        SetProgramFolderForTests({});
    }

    CDialogDlg& Start(bool trayAvailable = true) {
        window = std::make_unique<CDialogDlg>(trayAvailable);
        window->OnInitDialog();
        // Processing events here lets boxes raised during start-up appear before a test reads
        // BoxTexts.
        QApplication::processEvents();
        return *window;
    }

    // Only visible boxes are listed, so a box that is closed but still alive is left out.
    static QStringList BoxTexts() {
        QStringList texts;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) texts << box->text();
        return texts;
    }
    static void CloseBoxes() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
        QApplication::processEvents();
        // Boxes scheduled for deletion are deleted here, so they no longer show up among top-level
        // widgets.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ScratchDir dir;
    std::unique_ptr<CDialogDlg> window;
};
