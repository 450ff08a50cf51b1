/*
 * Each test starts a window through the fixture's Start and then drives it directly: it triggers
 * menu and tray actions, calls handlers such as OnTimer, OnBnClickedClearLog and OnClose, and sets
 * server globals like g_terminalOnline. It then checks the pane, its QPlainTextEdit, the status
 * label and the console. Text passed to AppendScreenLog reaches the pane only when OnTimer runs,
 * so tests call OnTimer before they read the pane. Tests that start several windows in a loop tear
 * each one down themselves, because SetUp and TearDown run only once per test.
 */
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/text_codec.h"
#include "server/core/lifecycle/open_files.h"
#include "server/core/config/server_settings.h"
#include "server/core/readings/readings_spool.h"
#include "server/core/readings/readings_db.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "server/core/reports/xml80020.h"
#include "server/core/link/stranger_notice.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"
#include "server/ui/tray_icon.h"
#include "window_fixture.h"

namespace {

// Separators come out as "-", so a whole menu, separators included, compares against one expected
// list.
QStringList ActionTexts(const QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

// Matches the exact text, including any trailing space, and returns the first match or null.
QAction* FindAction(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

}  // namespace

TEST_F(WindowTest, CaptionsMenusAndButtons) {
    CDialogDlg& w = Start();
    EXPECT_EQ(w.windowTitle(), "Мониторинг VKD");
    QStringList menus;
    for (QAction* a : w.MenuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"Главное", "команды"}));
    const auto popups = w.MenuBar()->actions();
    EXPECT_EQ(ActionTexts(popups[0]->menu()),
              (QStringList{"Настройки программы", "Настройки RS485", "Терминалы", "Выход"}));
    EXPECT_EQ(ActionTexts(popups[1]->menu()),
              (QStringList{"Коррекция времени счетчиков", "профиль мощности за день",
                           "Суммарная энергия на начало прошлого дня", "Суммарная энергия на начало текущего дня",
                           "Мгновенные значения ", "Коррекция времени терминала", "-",
                           "профили пощности за день (старая прошивка)",
                           "Энергия на начало текущего дня (старая прошивка)"}));
    QStringList buttons;
    for (auto* b : w.findChildren<QPushButton*>()) buttons << b->text();
    EXPECT_EQ(buttons, (QStringList{"Сохранить лог", "Очистить лог"}));
    ASSERT_EQ(w.findChildren<QGroupBox*>().size(), 1);
    EXPECT_EQ(w.findChildren<QGroupBox*>()[0]->title(), "Терминалы VKD");
    // These two entries come from the example files that SetUp copies into the scratch folder.
    EXPECT_EQ(w.TerminalList()->count(), 2);
    EXPECT_EQ(w.TerminalList()->itemText(0), "Устройство №5");
    EXPECT_EQ(w.TerminalList()->itemText(1), "Устройство №300");
    EXPECT_EQ(w.StatusText()->text(), "Disconnected");
    EXPECT_TRUE(w.PaneEdit()->isReadOnly());
    EXPECT_EQ(w.Tray()->Icon()->toolTip(), "VKD Monitor");
    EXPECT_EQ(ActionTexts(w.Tray()->Menu()), (QStringList{"О программе", "-", "Показать", "Выход"}));
    EXPECT_TRUE(w.Timer()->isActive());
    // The interval is in milliseconds, so a tick moves pending screen text to the pane every 10
    // ms.
    EXPECT_EQ(w.Timer()->interval(), 10);
}

TEST_F(WindowTest, HiddenWithATrayShownWithoutOne) {
    // With a tray available the window starts hidden, and "О программе" leaves it hidden; only
    // "Показать" shows it.
    CDialogDlg& w = Start(true);
    EXPECT_FALSE(w.isVisible());
    FindAction(w.Tray()->Menu(), "О программе")->trigger();
    EXPECT_FALSE(w.isVisible());
    FindAction(w.Tray()->Menu(), "Показать")->trigger();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.WindowVisible());

    // Minimising hides it again.
    w.setWindowState(Qt::WindowMinimized);
    // The wait lets the minimise state change be handled before visibility is checked.
    QTest::qWait(20);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.WindowVisible());
    emit w.Tray()->Icon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(w.isVisible());
    // The first window is destroyed before the second is built. The assignment in Start alone
    // would build the new window while the old one still existed.
    window.reset();

    CDialogDlg& shown = Start(false);
    EXPECT_TRUE(shown.isVisible());
}

TEST_F(WindowTest, EscAndEnterDoNotEndTheServer) {
    CDialogDlg& w = Start(false);
    QTest::keyClick(&w, Qt::Key_Escape);
    QTest::keyClick(&w, Qt::Key_Return);
    // Any close that the key clicks might post is handled here, before Closed is checked.
    QApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.Closed());
}

TEST_F(WindowTest, PaneTakesEveryMessageAndTrimsOneLinePerAddition) {
    CDialogDlg& w = Start();
    ResetScreenLog();
    const std::string line(98, 'x');
    for (int i = 0; i < 1000; ++i) AppendScreenLog(std::to_string(1000 + i) + line.substr(4));
    w.OnTimer();
    // Each line is a four-digit number plus 94 'x', which is 98 characters, and CR LF makes 100.
    // The 1000 lines therefore fill exactly 100000.
    EXPECT_EQ(w.Pane().Chars(), 100000u);
    AppendScreenLog("Новая строка " + std::string(135, '-'));
    AppendScreenLog("ещё одна " + std::string(139, '-'));
    w.OnTimer();
    // Two additions: the two oldest lines are gone and the next one is whole.
    EXPECT_EQ(w.Pane().Text().substr(0, 4), "1002");
    // The pane keeps CR LF while the edit shows LF, so the line ends are converted before the two
    // are compared whole.
    QString shown = QString::fromStdString(w.Pane().Text());
    shown.replace("\r\n", "\n");
    EXPECT_EQ(w.PaneEdit()->toPlainText(), shown);
}

TEST_F(WindowTest, ClearAndSave) {
    CDialogDlg& w = Start();
    ResetScreenLog();
    AppendScreenLog("Подключился");
    w.OnTimer();
    AppendScreenLog("pending");
    w.OnBnClickedClearLog();
    EXPECT_EQ(w.PaneEdit()->toPlainText(), "");
    w.OnTimer();
    // Clearing empties what is shown, but text appended before the clear and not yet moved still
    // arrives at the next tick.
    EXPECT_EQ(w.Pane().Text(), "pending\r\n");
    w.OnBnClickedSaveLog();
    AppendScreenLog("Отключился");
    w.OnTimer();
    w.OnBnClickedSaveLog();
    // Two saves leave "pending" only once, so each save writes the pane anew rather than
    // appending. Cyrillic text is stored in CP1251.
    EXPECT_EQ(ReadFileBytes("log_saved.txt"), "pending\r\n" + Utf8ToCp1251("Отключился") + "\r\n");
}

TEST_F(WindowTest, StatusTextFollowsTheChosenTerminal) {
    CDialogDlg& w = Start();
    g_terminalOnline[1] = true;
    w.OnTimer();
    // Terminal 1 is online, but the selection is still index 0, so the label follows terminal 0.
    EXPECT_EQ(w.StatusText()->text(), "Disconnected");
    w.TerminalList()->setCurrentIndex(1);
    // Changing the combo box index sets g_selectedTerminal at once, but the label changes only at
    // the next tick.
    EXPECT_EQ(g_selectedTerminal.load(), 1);
    w.OnTimer();
    EXPECT_EQ(w.StatusText()->text(), "Connected");
    g_terminalOnline[1] = false;
    w.OnTimer();
    EXPECT_EQ(w.StatusText()->text(), "Disconnected");
}

namespace {

// The resident memory, in kB, of this very test process.
long OwnResidentKilobytes() { return ResidentKilobytes(getpid()); }

}  // namespace

// Lines added and removed leave nothing behind: the pane keeps no undo history, holds its cap, and
// the process's memory stays flat however many lines pass through it.
TEST_F(WindowTest, PaneMemoryStaysFlatUnderAnyNumberOfLines) {
    CDialogDlg& w = Start();
    ResetScreenLog();
    const std::string line(90, 'x');
    long rss = 0;
    // Round 0 takes the baseline after 30000 lines. Round 1 must end, after 60000 lines, less than
    // 3 MB (3 * 1024 kB) above it.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 30000; ++i) {
            AppendScreenLog(std::to_string(i) + " " + line);
            // Ticks as the window's loop runs them, with the loop's own work between them.
            if (i % 50 == 49) {
                w.OnTimer();
                QApplication::processEvents();
            }
        }
        w.OnTimer();
        QApplication::processEvents();
        const long now = OwnResidentKilobytes();
        ASSERT_GT(now, 0);
        if (round == 0) rss = now;
        else EXPECT_LT(now - rss, 3 * 1024) << "VmRSS " << rss << " kB after 30000 lines, " << now << " kB after 60000";
    }
    // With undo off, the lines that trimming removes leave no history behind in the document.
    EXPECT_FALSE(w.PaneEdit()->document()->isUndoRedoEnabled());
    EXPECT_EQ(w.PaneEdit()->document()->availableUndoSteps(), 0);
    // The pane may run past its cap by up to kMaxPaneOverrun before it trims.
    EXPECT_LE(w.Pane().Chars(), kMaxPaneChars + kMaxPaneOverrun);
    QString shown = QString::fromStdString(w.Pane().Text());
    shown.replace("\r\n", "\n");
    EXPECT_EQ(w.PaneEdit()->toPlainText(), shown);
}

// Strangers that each send a data frame as fast as they can: the pane tells of them at most every
// 10 s, so the terminal's own event stays on it.
TEST_F(WindowTest, StrangersFloodingTheLinkLeaveTheTerminalsEventsOnThePane) {
    CDialogDlg& w = Start();
    const auto started = std::chrono::steady_clock::now();
    SimConfig config;
    config.terminal = 5;
    config.bindAddress = "127.0.0.2";
    config.serverPort = static_cast<uint16_t>(BoundPort(g_terminalSocket.load()));
    SimTerminal five(config);
    ASSERT_TRUE(five.Connect()) << five.LastError();
    ASSERT_TRUE(five.SendPing(1));
    // Waiting for the echo makes sure terminal 5 is connected before the flood starts.
    ASSERT_TRUE(five.WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01; }, std::chrono::seconds(3)));
    {
        // Four strangers send this frame over and over. The scope ends them before terminal 5's
        // second ping.
        OneFrameStrangers strangers(config.serverPort, 4, {0x0B, 0x00, 0x07, 0x05, 0x00, 0x16, 0x00, 1, 2, 3, 4, 5, 6});
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Ticks and events keep running during the flood, so the pane is updated the way it is in
        // the running window. The loop stops at 1000 frames or after 60 s.
        while (strangers.Sent() < 1000 && std::chrono::steady_clock::now() < bound) {
            w.OnTimer();
            QTest::qWait(10);
        }
        ASSERT_GE(strangers.Sent(), 1000);
    }
    // Once its echo is back, every frame before the terminal's next ping has been handled.
    ASSERT_TRUE(five.SendPing(2));
    // The echo's last byte tells the reply to ping 2 apart from the earlier reply to ping 1.
    ASSERT_TRUE(five.WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01 && f.raw.back() == 2; },
                                  std::chrono::seconds(3)));
    w.OnTimer();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const QStringList lines = w.PaneEdit()->toPlainText().split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.filter("Терминал №5; Подстанция  ПС 110 кВ Северная: Подключился").size(), 1) << lines.join('\n').toStdString();
    const auto told = lines.filter(QString::fromUtf8(kStrangerDataText.data(), kStrangerDataText.size())).size();
    EXPECT_GE(told, 1);
    // One notice is allowed at the start and then one per full 10 s. For example, a 25 s run
    // allows at most 1 + 2 = 3.
    EXPECT_LE(told, 1 + seconds.count() / 10);
}

// A limit of open files below what the slots need is named on the pane with the number needed.
// The tray's "Выход" leaves at once, with no shut-down; a reading held only in memory (no spool file
// could take it) is still written out when its folder is back, and named on the console, with a
// failing exit status, when it is not.
TEST_F(WindowTest, TheTraysExitWritesOutOrNamesReadingsHeldOnlyInMemory) {
    // The same scenario runs twice: once with the spool folder created before the exit, once with
    // it left missing.
    for (const bool folderBack : {true, false}) {
        SCOPED_TRACE(folderBack ? "folder back" : "folder still missing");
        CDialogDlg& w = Start(true);
        const auto folder = dir.path() / (folderBack ? "spool-back" : "spool-gone");
        SetSpoolPath(folder / "readings_spool.txt");
        // The database path is in a folder that does not exist, and the spool folder does not
        // exist yet either. The block can go to neither, which the next assertion confirms.
        g_odbcConnectString = "Driver=SQLite3;Database=/nonexistent-folder/x.db;NoCreat=1;";
        WriteEnergyToDb({1, 1, 1, 1, 1, 1, 1, 1}, 4, 6, 24, 5, 0, "53");
        ASSERT_EQ(BlocksOnlyInMemory(), 1u);
        if (folderBack) std::filesystem::create_directory(folder);
        ::testing::internal::CaptureStdout();
        FindAction(w.Tray()->Menu(), "Выход")->trigger();
        const std::string console = ::testing::internal::GetCapturedStdout();
        if (folderBack) {
            const std::string kept = ReadFileBytes(folder / "readings_spool.txt");
            EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
            EXPECT_EQ(console.find("потерян"), std::string::npos) << console;
            EXPECT_EQ(ShutDownExitStatus(), 0);
        } else {
            // The arguments 4, 6, 24, 5 and "53" given to WriteEnergyToDb come back here as day
            // 2024.6.4, terminal 5 and meter 53.
            EXPECT_NE(console.find("Блок данных потерян: терминал 5, счетчик 53, день 2024.6.4"), std::string::npos)
                << console;
            EXPECT_EQ(ShutDownExitStatus(), 1);
        }
        // Each round closes its own window and clears the in-memory readings, so the next round
        // starts with none held.
        window->OnClose();
        window.reset();
        ResetReadingsSpool();
    }
}

// The tray's "Выход" does not wait for the mail: the one under way is cut short, and every message
// not mailed is named with its file's path on the console and in log.txt, as at SIGTERM.
TEST_F(WindowTest, TheTraysExitNamesEveryMessageNotMailed) {
    // The mail client connects to this socket and is then left waiting for a greeting that never
    // comes.
    const int silent = ListeningTcpSocket("127.0.0.1", 8);  // takes connections, never greets
    ASSERT_GE(silent, 0);
    CDialogDlg& w = Start(true);
    g_sentEmail = true;
    g_mailServer = "127.0.0.1:" + std::to_string(BoundPort(silent));
    g_mailFrom = "velmora@example.ru";
    g_mailSendTo = "reports@example.ru";
    DayProfile p;
    for (auto& r : p.records) r = {0.5f, 0.0f, 0.0f, 0.0f, 1.0f};
    // Four files with the same arguments get the numbers 1000 to 1003, which the loop below
    // expects in their names.
    for (int i = 0; i < 4; ++i) Write80020Xml(p, 4, 6, 24, 5, 0, "45");
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    FindAction(w.Tray()->Menu(), "Выход")->trigger();
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string console = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> logged = Cp1251Lines(dir.path() / "log.txt");
    for (int n = 1000; n < 1004; ++n) {
        const std::string line = "Письмо не отправлено: сервер остановлен. Путь к файлу для ручной отправки:" +
                                 (dir.path() / "макеты" / ("80020_7810123456_20240604_" + std::to_string(n) + ".xml")).string();
        EXPECT_NE(console.find(line + "\n"), std::string::npos) << n << "\n" << console;
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.ends_with(line); }))
            << n;
    }
    // Exit must take less than 3 s, even though the mail server never answers.
    EXPECT_LT(took, std::chrono::seconds(3));
    std::printf("[ measured ] tray exit with 4 messages queued: %.2f s\n", std::chrono::duration<double>(took).count());
    window->OnClose();
    window.reset();
    close(silent);
}

TEST_F(WindowTest, AShortOpenFileLimitIsToldOnThePane) {
    // The example's four slots and the rest need 138 beside the held set's quarter: each limit below
    // that is named, and none at or above it, however high.
    for (long limit : {64L, 137L, 138L, 4096L, 1048576L}) {
        // The limit is injected, so each value is tested without changing the process's real
        // limit.
        SetOpenFileLimitSource([limit] { return limit; });
        CDialogDlg& w = Start();
        w.OnTimer();
        const std::string pane = w.Pane().Text();
        const std::string line = "Мало открытых файлов: предел " + std::to_string(limit) +
                                 ", а для 4 соединений терминалов нужно 138; поднимите предел (ulimit -n, LimitNOFILE)\r\n";
        // The notice is given only below 138; 138 itself counts as enough.
        if (limit < 138)
            EXPECT_NE(pane.find(line), std::string::npos) << limit << "\n" << pane;
        else
            EXPECT_EQ(pane.find("Мало открытых файлов"), std::string::npos) << limit << "\n" << pane;
        // These steps repeat the fixture's TearDown and SetUp reset between rounds, since the
        // fixture runs them only once per test.
        w.OnClose();
        window.reset();
        CloseTrafficLog();
        CloseListenSockets();
        ResetServerModules();
    }
    // The injected limit source is cleared, so later tests do not use the last value set here.
    SetOpenFileLimitSource({});
}
