#pragma once
// The server's one window, "Мониторинг VKD": the log pane, the terminal list with its status
// text, the two pane buttons and the main menu. Its 10 ms timer is the UI thread's heartbeat.
#include <QWidget>

#include "server/core/logs/log_pane.h"
#include "server/core/readings/station_registration.h"

class QComboBox;
class QLabel;
class QMenuBar;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class CTrayIcon;
class WindowNotifier;

// The operator wants the window shown; written on the UI thread only.
extern bool g_windowVisible;

class CDialogDlg final : public QWidget {
    Q_OBJECT
public:
    // trayAvailable: where no notification area exists the window starts shown, so the server
    // is never out of reach.
    explicit CDialogDlg(bool trayAvailable, QWidget* parent = nullptr);
    ~CDialogDlg() override;

    // Start-up, in the server's fixed order. False when a stop request ended it early: nothing
    // after the data-source prompt has started, and the window is to be closed.
    bool OnInitDialog();
    // A stop signal: closes the window as its close box does, or, while start-up still runs (inside
    // the data-source prompt), closes its boxes and ends start-up there.
    void RequestStop();
    // The close request's shut-down; runs once.
    void OnClose();
    bool Closed() const { return closed_; }

    void OnTimer();
    void OnSelChangeTerminal(int index);
    void OnBnClickedClearLog();
    void OnBnClickedSaveLog();
    void OnTrayShow();
    void OnTrayExit();
    void OnMenuExit();

    // Replaces the data-source prompt of start-up (tests).
    void SetDataSourcePrompt(DataSourcePrompt prompt) { dataSourcePrompt_ = std::move(prompt); }

    // The operator wants the window shown.
    bool WindowVisible() const { return g_windowVisible; }
    const LogPane& Pane() const { return pane_; }
    QMenuBar* MenuBar() const { return menuBar_; }
    QPlainTextEdit* PaneEdit() const { return paneEdit_; }
    QComboBox* TerminalList() const { return terminalList_; }
    QLabel* StatusText() const { return statusText_; }
    CTrayIcon* Tray() const { return tray_; }
    QTimer* Timer() const { return timer_; }

signals:
    // The dialog has ended: the program ends with it.
    void Ended();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildControls();
    void BuildMenu();
    void FitToScreen();
    void AddToPane(const std::string& message);

    bool trayAvailable_;
    DataSourcePrompt dataSourcePrompt_;
    bool closed_ = false;
    bool started_ = false;
    LogPane pane_;
    QString statusShown_;
    QPlainTextEdit* paneEdit_ = nullptr;
    QComboBox* terminalList_ = nullptr;
    QLabel* statusText_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    QTimer* timer_ = nullptr;
    CTrayIcon* tray_ = nullptr;
    WindowNotifier* notifier_ = nullptr;
};
