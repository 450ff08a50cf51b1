// vkdconf's window against a simulated VKD terminal on a pseudo-terminal cable.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pty_pair.h"
#include "wait_for.h"
#include "window_checks.h"
#include "tests/test_support.h"
#include "tools/common/event_wait.h"
#include "tools/common/log_list.h"
#include "tools/common/tool_dialogs.h"
#include "tools/common/tool_port.h"
#include "tools/vkdconf/vkd_window.h"
#include "vkd_terminal_sim.h"

namespace {

class VkdWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        pty.BindCom(7);
        std::ofstream(ini) << "[Link]\r\nCOM=7\r\n";
        SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                            .selectPort = [this] { ++prompts; return std::optional<int>(7); }});
        window = std::make_unique<VkdWindow>(QString::fromStdString(ini.string()));
        window->show();
    }
    void TearDown() override {
        window.reset();
        SetToolDialogHooks({});
    }
    // Waits, keeping the window alive, until the terminal has taken n commands.
    bool WaitForCommands(const VkdTerminalSim& sim, std::size_t n) {
        return WaitFor([&] { return sim.CommandCount() >= n; });
    }
    QPushButton* Button(const QString& text) {
        for (auto* b : window->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }

    PtyPair pty;
    ScratchDir scratch;
    std::filesystem::path ini = scratch.path() / "Config.ini";
    QStringList messages;
    int prompts = 0;
    std::unique_ptr<VkdWindow> window;
};

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST_F(VkdWindowTest, DefaultWriteSendsTwelveCommandsInOrder) {
    VkdTerminalSim sim(pty);
    window->Field("Edn1")->clear();  // an empty field goes out as the bare command
    QTest::mouseClick(Button("Записать в терминал"), Qt::LeftButton);
    ASSERT_TRUE(WaitForCommands(sim, 12));
    const auto cmds = sim.Commands();
    ASSERT_EQ(cmds.size(), 12u);
    const std::string z(1, '\0');
    const std::vector<std::vector<uint8_t>> expected = {
        Text("$8127.0.0.1" + z),      Text("\xC5$7zqj" + z),         Text("$2696" + z),
        Text("$6zqj" + z),            Text("$5internet" + z),        Text("$965500" + z),
        Text("$>0+79000000001" + z),  Text("$>1" + z),               Text("$>2+79000000003" + z),
        Text("$>3+79000000004" + z),  Text("$@\xFF\xFF\xC8\x80\xC8\x80\xC8\x80\xC8\x80" + z),
        Text("$B\xFF\x2D\x81" + z),
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(HexOf(cmds[i]), HexOf(expected[i])) << i;
    EXPECT_EQ(window->Log().count(), 0);  // the sequence itself lists nothing
    EXPECT_TRUE(messages.isEmpty());
}

// The terminal stores each setting before it takes the next: the line is quiet at least 100 ms
// between two commands of the write sequence. A pseudo-terminal hands bytes to its far end through a
// kernel worker, now and then a little late, and a command that arrives late shortens the gap
// measured after it. So the sequence runs five times and each gap counts with its median: a pause
// that is short in most runs (a timer that fires early) shows, a rare late hand-over does not.
TEST_F(VkdWindowTest, PausesBetweenCommandsAreAtLeast100Ms) {
    VkdTerminalSim sim(pty);
    window->TogglePort();
    QTest::qWait(50);  // the terminal's reader is up and waiting, so it sees the first command on time
    constexpr std::size_t kRuns = 5, kCommands = 12;
    for (std::size_t run = 1; run <= kRuns; ++run) {
        window->WriteToTerminal();
        ASSERT_TRUE(WaitForCommands(sim, run * kCommands));
    }
    const auto times = sim.CommandTimes();
    ASSERT_EQ(times.size(), kRuns * kCommands);
    for (std::size_t i = 0; i + 1 < kCommands; ++i) {
        std::vector<double> gaps;
        for (std::size_t run = 0; run < kRuns; ++run) {
            const std::size_t at = run * kCommands + i;
            gaps.push_back(std::chrono::duration<double, std::milli>(times[at + 1].first - times[at].second).count());
        }
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps[kRuns / 2], 100.0) << "after command " << i + 1;
    }
}

TEST_F(VkdWindowTest, InvertedInputsAndFilterTimes) {
    VkdTerminalSim sim(pty);
    window->Inv(0)->setChecked(true);
    window->Field("Edit9")->setText("0");
    window->Field("Edit10")->setText("2560");
    window->Field("Edit11")->setText("2000");
    window->WriteToTerminal();
    ASSERT_TRUE(WaitForCommands(sim, 12));
    EXPECT_EQ(HexOf(sim.Commands()[10]), "24 40 FE FF 01 80 01 81 C8 80 C8 80 00");
}

TEST_F(VkdWindowTest, BadFilterFieldSendsNothing) {
    VkdTerminalSim sim(pty);
    window->Field("Edit12")->setText("20x0");
    window->WriteToTerminal();
    PauseMs(100);
    EXPECT_TRUE(sim.Bytes().empty());
    EXPECT_EQ(messages, QStringList{"'20x0' is not a valid integer value"});
    messages.clear();
    window->Field("Edit7")->setText("10.0.0.1$2");
    window->WriteToTerminal();
    PauseMs(50);
    EXPECT_TRUE(sim.Bytes().empty());
    EXPECT_EQ(messages, QStringList{"Недопустимый символ в поле \"ARD_IP\""});
}

TEST_F(VkdWindowTest, AnswersAreListedLineByLine) {
    VkdTerminalSim sim(pty);
    window->TogglePort();
    EXPECT_EQ(window->ToggleButton()->text(), "Активно");
    pty.Write(Text("$OK$"));
    WaitFor([&] { return window->Log().count() >= 1; });
    EXPECT_EQ(window->Log().Lines(), QStringList{" OK"});
    pty.Write(Text(std::string(300, 'x')));
    WaitFor([&] { return window->Log().count() >= 2; });
    ASSERT_EQ(window->Log().count(), 2);
    EXPECT_EQ(window->Log().Lines()[1].size(), 201);
}

TEST_F(VkdWindowTest, FreeTextAndViewCommands) {
    VkdTerminalSim sim(pty);
    sim.AnswerWith("OK");
    window->Field("Edit2")->setText("AT");
    QTest::mouseClick(Button("Послать"), Qt::LeftButton);
    ASSERT_TRUE(WaitForCommands(sim, 1));
    EXPECT_EQ(HexOf(sim.Commands()[0]), "24 45 41 54 0D 0A 00");
    QMenu* view = nullptr;
    for (QAction* a : window->menuBar()->actions())
        if (a->text() == "Просмотр") view = a->menu();
    ASSERT_NE(view, nullptr);
    QStringList items;
    for (QAction* a : view->actions()) items << a->text();
    EXPECT_EQ(items, (QStringList{"Версия ПО", "ID", "GPRS, IP", "Указатели", "Выходов", "Авторизированные номера",
                                  "Фильтров входов"}));
    view->actions()[0]->trigger();
    ASSERT_TRUE(WaitForCommands(sim, 2));
    EXPECT_EQ(HexOf(sim.Commands()[1]), "24 3A 00");
    QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(WaitForCommands(sim, 3));
    EXPECT_EQ(HexOf(sim.Commands()[2]), "24 12 00");
    // The answer to the first command is listed once the next "$" arrives.
    WaitFor([&] { return window->Log().count() >= 2; });
    EXPECT_EQ(window->Log().Lines().mid(0, 2), (QStringList{" OK", " OK"}));
}

TEST_F(VkdWindowTest, ComWrittenBackAsThePortStandsAtTheEnd) {
    window->TogglePort();
    ASSERT_TRUE(window->Port().IsOpen());
    window.reset();
    EXPECT_NE(ReadFileBytes(ini).find("COM=7"), std::string::npos);

    window = std::make_unique<VkdWindow>(QString::fromStdString(ini.string()));
    window->TogglePort();
    window->TogglePort();  // off again: the number goes to 0
    EXPECT_EQ(window->ToggleButton()->text(), "Старт приема");
    window.reset();
    EXPECT_NE(ReadFileBytes(ini).find("COM=0"), std::string::npos);
    EXPECT_EQ(prompts, 0);
}

TEST_F(VkdWindowTest, EverythingUserMustSeeIsVisible) {
    QApplication::processEvents();
    ExpectEverythingVisible(window.get());
}
