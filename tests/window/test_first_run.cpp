// What a new user meets first: the window's layout at its starting size, minimising without a
// notification area, the console line and the data-source prompt on a machine with no source.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "server/core/lifecycle/start_up_line.h"
#include "server/ui/data_source_dialog.h"
#include "window_fixture.h"

namespace {

// Maps a child widget's rectangle into a window's coordinates, moving its top-left corner there
// and keeping its size, so widgets with different parents can be compared for overlap and
// containment.
QRect InWindow(const QWidget* widget, const QWidget* window) {
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// The part of a closed drop-down list that shows the chosen entry's text.
QRect ComboTextField(const QComboBox* list) {
    // Asks the list's own style for the edit-field sub-rectangle, using an option filled from the
    // list's frame and editable flags, so the width left for text excludes whatever frame and
    // arrow that style draws.
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.frame = list->hasFrame();
    option.editable = list->isEditable();
    return list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list);
}

// A port that a socket of this test holds, as another server would.
struct BusyPort {
    // The port is read back from the socket rather than chosen here, so the test uses whichever
    // port the socket actually holds.
    BusyPort() : fd(ListeningTcpSocket("0.0.0.0", 1)), port(BoundPort(fd)) {}
    // Closing on destruction holds the port exactly as long as this object lives, which in the
    // test below spans the start-up and every check.
    ~BusyPort() { close(fd); }
    int fd = -1;
    int port = 0;
};

}  // namespace

TEST_F(WindowTest, MenuBarStandsAboveThePaneWithBothMenusShown) {
    CDialogDlg& w = Start(false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QMenuBar* bar = w.MenuBar();
    const QRect barRect = InWindow(bar, &w);
    const QRect pane = InWindow(w.PaneEdit(), &w);
    // The bar must lie wholly inside the window and end strictly above the pane's top row.
    EXPECT_TRUE(w.rect().contains(barRect));
    EXPECT_FALSE(barRect.intersects(pane)) << "the menu bar covers the pane's first line";
    EXPECT_LT(barRect.bottom(), pane.top());
    // Exactly two menus are expected, and each title must be non-empty, inside the bar, and at
    // least as wide as its text in the bar's font.
    ASSERT_EQ(bar->actions().size(), 2);
    for (QAction* menu : bar->actions()) {
        const QRect title = bar->actionGeometry(menu);
        EXPECT_FALSE(title.isEmpty()) << menu->text().toStdString();
        EXPECT_TRUE(bar->rect().contains(title)) << menu->text().toStdString();
        EXPECT_GE(title.width(), bar->fontMetrics().horizontalAdvance(menu->text())) << menu->text().toStdString();
    }
    // No menu is left to an overflow chevron.
    for (auto* more : bar->findChildren<QToolButton*>()) EXPECT_FALSE(more->isVisible());
}

TEST_F(WindowTest, TerminalListShowsItsLongestEntryWhole) {
    CDialogDlg& w = Start(false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QComboBox* list = w.TerminalList();
    EXPECT_TRUE(w.rect().contains(InWindow(list, &w)));
    const QRect field = ComboTextField(list);
    // The list's entries are confirmed before a wider one is appended; each entry must then fit
    // the style's text field, which is narrower than the whole widget.
    ASSERT_EQ(list->itemText(1), "Устройство №300");
    list->addItem(QStringLiteral("Устройство №65535"));  // the widest a terminal number makes it
    for (int i = 0; i < list->count(); ++i)
        EXPECT_LE(list->fontMetrics().horizontalAdvance(list->itemText(i)), field.width())
            << list->itemText(i).toStdString() << " is cut";
    EXPECT_FALSE(InWindow(list, &w).intersects(InWindow(w.PaneEdit(), &w)));
}

// The test screen (800x600) is smaller than the window's starting size: the window starts within
// it, and the pane gives way rather than the terminal list beside it.
TEST_F(WindowTest, WindowStartsWithinASmallScreen) {
    CDialogDlg& w = Start(false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QRect screen = w.screen()->availableGeometry();
    // The assertion stops the test on a screen 1024 or wider, where fitting inside it would prove
    // nothing about giving way.
    ASSERT_LT(screen.width(), 1024);
    EXPECT_LE(w.width(), screen.width());
    EXPECT_LE(w.height(), screen.height());
    const QRect list = InWindow(w.TerminalList(), &w);
    EXPECT_TRUE(w.rect().contains(list));
    // The pane keeps at least 400 pixels and ends left of the list, so shrinking takes width from
    // the pane without hiding either widget.
    EXPECT_GE(w.PaneEdit()->width(), 400);
    EXPECT_LT(InWindow(w.PaneEdit(), &w).right(), list.left());
}

TEST_F(WindowTest, WithoutATrayMinimiseIsAPlainMinimise) {
    CDialogDlg& w = Start(false);
    w.setWindowState(Qt::WindowMinimized);
    // The 20 ms wait lets the event loop handle the state change before it is checked.
    QTest::qWait(20);
    EXPECT_TRUE(w.isMinimized());
    EXPECT_TRUE(w.isVisible()) << "hidden with nothing to bring it back";
    // WindowVisible must agree with Qt that the window is still shown while minimised.
    EXPECT_TRUE(w.WindowVisible());
    w.showNormal();
    EXPECT_FALSE(w.isMinimized());
    EXPECT_TRUE(w.isVisible());
}

TEST_F(WindowTest, BusyPortIsNamedOnThePaneAndInTheConsoleLine) {
    // The socket holds the port before Start, and the config written next carries that same
    // number, so the server's bind is refused.
    const BusyPort busy;
    dir.Write("conf.txt", "a 0 b NoSQL c ./ d # x # e " + std::to_string(busy.port) + " f 1 g 0 h COM i No");
    CDialogDlg& w = Start();
    // Start-up raises a single box with the short text; the full reason reaches the pane only
    // after OnTimer runs, ending in CR LF.
    EXPECT_EQ(BoxTexts(), QStringList{"Cannot bind socket"});
    w.OnTimer();
    EXPECT_EQ(w.Pane().Text(),
              "Cannot bind socket: TCP port " + std::to_string(busy.port) + ": Address already in use\r\n");
    const std::string folder = dir.path().string();
    EXPECT_EQ(StartUpLine(dir.path()), "velmora: terminal port " + std::to_string(busy.port) +
                                           " (TCP) not bound, folder " + folder + ", no database, traffic log " +
                                           folder + "/log.txt");
}

TEST_F(WindowTest, ConsoleLineNamesThePortFolderDatabaseAndTrafficLog) {
    Start();
    // The globals are set after Start and read directly by StartUpLine; the expected line drops
    // the surrounding spaces and empties the PWD value, leaving "PWD=;".
    g_sqlMode = true;
    g_odbcConnectString = " Driver=SQLite3;Database=velmora.db;PWD=secret; ";
    const std::string folder = dir.path().string();
    EXPECT_EQ(StartUpLine(dir.path()), "velmora: terminal port " + std::to_string(BoundPort(g_terminalSocket)) +
                                           " (TCP), folder " + folder +
                                           ", database Driver=SQLite3;Database=velmora.db;PWD=;, traffic log " +
                                           folder + "/log.txt");
    // Once the traffic log is closed, the line reports it as not open.
    CloseTrafficLog();
    EXPECT_TRUE(StartUpLine(dir.path()).ends_with("/log.txt not open"));
    // g_sqlMode is global, so it is reset for the tests that follow.
    g_sqlMode = false;
}

TEST_F(WindowTest, DataSourcePromptTakesATypedConnectionWhenNoSourceIsListed) {
    const std::vector<std::pair<std::string, std::string>> none;
    // PromptForDataSource blocks in the dialog's own loop, so a zero-delay timer acts on the
    // dialog once it is the active modal widget.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto* text = dialog->findChild<QLineEdit*>("connectionText");
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->isVisible());
        EXPECT_TRUE(dialog->rect().contains(InWindow(text, dialog)));
        QTest::keyClicks(text, "Driver=SQLite3;Database=/srv/meters.db");
        dialog->accept();
    });
    // With no listed source, the typed text comes back unchanged.
    EXPECT_EQ(PromptForDataSource(nullptr, none), std::optional<std::string>("Driver=SQLite3;Database=/srv/meters.db"));

    QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
    // Closing the dialog without accepting yields no value.
    EXPECT_EQ(PromptForDataSource(nullptr, none), std::nullopt);

    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // With a source listed, the text field is absent, and accepting builds "DSN=meters;" from
        // the listed name.
        EXPECT_EQ(dialog->findChild<QLineEdit*>("connectionText"), nullptr);
        dialog->accept();
    });
    EXPECT_EQ(PromptForDataSource(nullptr, {{"meters", "SQLite3"}}), std::optional<std::string>("DSN=meters;"));
}
