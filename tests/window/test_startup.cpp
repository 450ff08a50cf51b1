#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>
#include <filesystem>

#include "server/core/runtime/server_threads.h"
#include "window_fixture.h"

TEST_F(WindowTest, MissingConfigurationFileIsReportedAndStartUpGoesOn) {
    std::filesystem::remove("conf_email.txt");
    CDialogDlg& w = Start();
    EXPECT_EQ(BoxTexts(), QStringList{"Cannot open file <conf_email.txt>"});
    EXPECT_TRUE(w.Timer()->isActive());
    EXPECT_GE(g_terminalSocket.load(), 0);
    EXPECT_TRUE(TrafficLogOpen());
    EXPECT_TRUE(std::filesystem::exists("log.txt"));
}

// A folder where a configuration file goes is a file that cannot be opened: its box, its defaults, and
// start-up goes on (before, the library's exception ended the program). conf.txt, whose defaults
// are the database and port 65500, is left to the process test.
struct ConfigFolderCase {
    const char* name;
    const char* box;  // none for UDP_con.txt: its absence is a setting, TCP mode
};
class ConfigFolderTest : public WindowTest, public ::testing::WithParamInterface<ConfigFolderCase> {};

TEST_P(ConfigFolderTest, IsAFileThatCannotBeOpened) {
    const ConfigFolderCase c = GetParam();
    std::filesystem::remove(c.name);
    std::filesystem::create_directory(c.name);
    CDialogDlg& w = Start();
    EXPECT_EQ(BoxTexts(), c.box ? QStringList{c.box} : QStringList{});
    EXPECT_TRUE(w.Timer()->isActive());
    EXPECT_GE(g_terminalSocket.load(), 0);
    EXPECT_FALSE(g_udpMode);
    if (std::string(c.name) == "conf_adr.txt") {
        EXPECT_EQ(g_terminalCount, 0);
    }
    EXPECT_TRUE(std::filesystem::is_directory(c.name));
}

INSTANTIATE_TEST_SUITE_P(EachFile, ConfigFolderTest,
                         ::testing::Values(ConfigFolderCase{"conf_adr.txt", "Cannot open file <conf_adr.txt>"},
                                           ConfigFolderCase{"conf_email.txt", "Cannot open file <conf_email.txt>"},
                                           ConfigFolderCase{"ComSetup.txt", "Cannot open file <ComSetup.txt>"},
                                           ConfigFolderCase{"UDP_con.txt", nullptr}),
                         [](const auto& param) {
                             std::string n = param.param.name;
                             return n.substr(0, n.find('.'));
                         });

TEST_F(WindowTest, BusyTerminalPortShowsOneBoxAndTheWindowStillWorks) {
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    dir.Write("conf.txt", "a 0 b NoSQL c ./ d # x # e " + std::to_string(ntohs(addr.sin_port)) + " f 1 g 0 h COM i No");

    CDialogDlg& w = Start();
    EXPECT_EQ(BoxTexts(), QStringList{"Cannot bind socket"});
    EXPECT_EQ(g_terminalSocket.load(), -1);
    AppendScreenLog("still here");
    QTest::qWait(50);
    EXPECT_TRUE(w.Pane().Text().ends_with("still here\r\n"));
    close(busy);
}

TEST_F(WindowTest, RepeatedBoxTextsNeverStack) {
    Start();
    ShowMessageBox("клиент не подключен");
    std::thread worker([] { ShowMessageBox("клиент не подключен"); });
    worker.join();
    QApplication::processEvents();
    EXPECT_EQ(BoxTexts(), QStringList{"клиент не подключен"});
    CloseBoxes();
    ShowMessageBox("клиент не подключен");
    EXPECT_EQ(BoxTexts(), QStringList{"клиент не подключен"});
}

TEST_F(WindowTest, ExitFromTheMenuJoinsEveryThread) {
    CDialogDlg& w = Start();
    QSignalSpy ended(&w, &CDialogDlg::Ended);
    // A worker blocked in accept on the terminal socket, as the link's threads are.
    std::atomic<bool> woke{false};
    StartServerThread([&woke] {
        while (g_acceptRunning) accept(g_terminalSocket.load(), nullptr, nullptr);
        woke = true;
    });
    QTest::qWait(20);
    QMenu* main = w.MenuBar()->actions()[0]->menu();
    main->actions().back()->trigger();  // "Выход"
    QApplication::processEvents();
    EXPECT_TRUE(w.Closed());
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(woke);
    EXPECT_EQ(RunningServerThreads(), 0);
    EXPECT_FALSE(TrafficLogOpen());
    EXPECT_EQ(g_terminalSocket.load(), -1);
    EXPECT_FALSE(g_serverRunning);
}

TEST_F(WindowTest, WrongConnectionTextPromptsForADataSourceAndGoesOn) {
    dir.Write("conf.txt", "a 0 b SQL c ./ d # Driver=NoSuchDriver;Pwd=hidden # e 0 f 1 g 0 h Client i No");
    window = std::make_unique<CDialogDlg>(true);
    int prompts = 0;
    window->SetDataSourcePrompt([&] {
        ++prompts;
        return std::optional<std::string>("DSN=meters;UID=op;PWD=secret;");
    });
    window->OnInitDialog();
    QApplication::processEvents();
    EXPECT_EQ(prompts, 1);
    const QStringList boxes = BoxTexts();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes.contains("DSN=meters;UID=op;PWD=;"));
    for (const QString& box : boxes) EXPECT_FALSE(box.contains("hidden") || box.contains("secret"));
    EXPECT_TRUE(window->Timer()->isActive());
    EXPECT_GE(g_terminalSocket.load(), 0);
}

// A stop request while the data-source prompt is open (a stop signal arrives in the prompt's loop): the
// prompt's boxes close, start-up goes no further (no box of the chosen source, no timer, no terminal
// socket), and OnInitDialog says so.
TEST_F(WindowTest, AStopAtTheDataSourcePromptEndsStartUpThere) {
    dir.Write("conf.txt", "a 0 b SQL c ./ d # Driver=NoSuchDriver # e 0 f 1 g 0 h Client i No");
    window = std::make_unique<CDialogDlg>(true);
    window->SetDataSourcePrompt([&] {
        QMessageBox box(QMessageBox::NoIcon, "velmora", "prompt", QMessageBox::Ok);
        QTimer::singleShot(0, window.get(), [&] { window->RequestStop(); });
        box.exec();
        return std::optional<std::string>();
    });
    EXPECT_FALSE(window->OnInitDialog());
    QApplication::processEvents();
    EXPECT_TRUE(BoxTexts().isEmpty()) << BoxTexts().join("|").toStdString();
    EXPECT_FALSE(window->Timer()->isActive());
    EXPECT_LT(g_terminalSocket.load(), 0);
    window->close();
    EXPECT_TRUE(window->Closed());
}

// conf_email.txt with mailing on and an empty SendTo: the pane names the key, and mailing is off.
TEST_F(WindowTest, EmptySendToIsNamedOnThePaneAndMailingGoesOff) {
    dir.Write("conf_email.txt", "SentEmail Yes\r\nFrom velmora@example.ru\r\nLogin\r\nPassword\r\n"
                                "ServerSMTP smtp.example.ru\r\nSendTo\r\n");
    CDialogDlg& w = Start();
    const std::string line = "conf_email.txt: нет значения SendTo, письма не отправляются\r\n";
    // The window's timer moves the pending text to the pane.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Pane().Text().find(line) != std::string::npos; }, 5000))
        << w.Pane().Text();
    EXPECT_FALSE(g_sentEmail);
}
