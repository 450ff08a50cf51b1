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
#include <fstream>
#include <sstream>

#include "platform/text_codec.h"
#include "server/ui/tray_icon.h"
#include "window_fixture.h"

namespace {

QStringList ActionTexts(const QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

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
    EXPECT_EQ(w.TerminalList()->count(), 2);
    EXPECT_EQ(w.TerminalList()->itemText(0), "Устройство №5");
    EXPECT_EQ(w.TerminalList()->itemText(1), "Устройство №300");
    EXPECT_EQ(w.StatusText()->text(), "Disconnected");
    EXPECT_TRUE(w.PaneEdit()->isReadOnly());
    EXPECT_EQ(w.Tray()->Icon()->toolTip(), "VKD Monitor");
    EXPECT_EQ(ActionTexts(w.Tray()->Menu()), (QStringList{"О программе", "-", "Показать", "Выход"}));
    EXPECT_TRUE(w.Timer()->isActive());
    EXPECT_EQ(w.Timer()->interval(), 10);
}

TEST_F(WindowTest, HiddenWithATrayShownWithoutOne) {
    CDialogDlg& w = Start(true);
    EXPECT_FALSE(w.isVisible());
    FindAction(w.Tray()->Menu(), "О программе")->trigger();
    EXPECT_FALSE(w.isVisible());
    FindAction(w.Tray()->Menu(), "Показать")->trigger();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.WindowVisible());

    // Minimising hides it again.
    w.setWindowState(Qt::WindowMinimized);
    QTest::qWait(20);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.WindowVisible());
    emit w.Tray()->Icon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(w.isVisible());
    window.reset();

    CDialogDlg& shown = Start(false);
    EXPECT_TRUE(shown.isVisible());
}

TEST_F(WindowTest, EscAndEnterDoNotEndTheServer) {
    CDialogDlg& w = Start(false);
    QTest::keyClick(&w, Qt::Key_Escape);
    QTest::keyClick(&w, Qt::Key_Return);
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
    EXPECT_EQ(w.Pane().Chars(), 100000u);
    AppendScreenLog("Новая строка " + std::string(135, '-'));
    AppendScreenLog("ещё одна " + std::string(139, '-'));
    w.OnTimer();
    // Two additions: the two oldest lines are gone and the next one is whole.
    EXPECT_EQ(w.Pane().Text().substr(0, 4), "1002");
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
    EXPECT_EQ(w.Pane().Text(), "pending\r\n");
    w.OnBnClickedSaveLog();
    AppendScreenLog("Отключился");
    w.OnTimer();
    w.OnBnClickedSaveLog();
    EXPECT_EQ(ReadFileBytes("log_saved.txt"), "pending\r\n" + Utf8ToCp1251("Отключился") + "\r\n");
}

TEST_F(WindowTest, StatusTextFollowsTheChosenTerminal) {
    CDialogDlg& w = Start();
    g_terminalOnline[1] = true;
    w.OnTimer();
    EXPECT_EQ(w.StatusText()->text(), "Disconnected");
    w.TerminalList()->setCurrentIndex(1);
    EXPECT_EQ(g_selectedTerminal.load(), 1);
    w.OnTimer();
    EXPECT_EQ(w.StatusText()->text(), "Connected");
    g_terminalOnline[1] = false;
    w.OnTimer();
    EXPECT_EQ(w.StatusText()->text(), "Disconnected");
}
