// The operator's dialogs opened from the main menu, filled in and pressed as an operator would,
// against simulated terminals on the window's own link: the bytes a terminal gets over TCP and
// UDP, the traffic-log lines, the pane and the boxes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QAction>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include "modal_driver.h"
#include "platform/text_codec.h"
#include "server/core/config/program_settings.h"
#include "server/core/link/connection_slots.h"
#include "server/core/runtime/local_clock.h"
#include "server/ui/meter_request_dialogs.h"
#include "server/ui/terminal_settings_dialogs.h"
#include "tests/sim/sim_frames.h"
#include "tests/sim/vkd_sim.h"
#include "tests/support/velmora_process.h"
#include "window_fixture.h"

using namespace std::chrono_literals;

namespace {

// The bound for each wait on a tie or a frame.
constexpr auto kWait = 3000ms;
// Installed as the clock in SetUp, so stamps read kStamp unless a test replaces the source.
constexpr LocalDateTime kNow{2026, 3, 5, 10, 20, 30};
// The prefix a log line gets at kNow: fields are not zero-padded and a space follows.
constexpr const char* kStamp = "2026:3:5:10:20:30 ";

// Terminal 5 with three СЭТ-4ТМ.03 meters (numbers 5, 7, 9, as their identifiers begin), terminal
// 300 with a ЦЭ6850 and terminal 5 once more.
std::string Meter(const std::string& type, const std::string& id) {
    // The identifier goes both into the channel name after "M" and after "id", which is how the
    // pane names a meter, e.g. "M5" for id 5.
    return "meter # M" + id + " # type " + type + " id " + id + " mcode 1 kn 1 kt 1 ";
}
// The meter count is written separately from the meter text, so callers must keep the two in step.
std::string Entry(int number, const std::string& meters, int count) {
    return "terminal " + std::to_string(number) + " # ПС " + std::to_string(number) + " # " + std::to_string(count) +
           " SenderName # s # SenderInn 1 AreaName # a # AreaInn 2 " + meters;
}
// Written as conf_adr.txt in SetUp: a header line, then one CR LF line per entry. Terminal 5
// appears twice, and the second entry holds a single meter.
const std::string kTable = "Терминалы VKD\r\n" +
                           Entry(5, Meter("СЕТ4ТМ-03", "5") + Meter("СЕТ4ТМ-03", "7") + Meter("СЕТ4ТМ-03", "9"), 3) +
                           "\r\n" + Entry(300, Meter("ЦЭ6850", "0099"), 1) + "\r\n" +
                           Entry(5, Meter("МЕРКУРИЙ", "1"), 1) + "\r\n";

using Lines = std::vector<std::string>;

// Looks in every top-level menu. If the text is missing, it records a failure and returns nullptr.
QAction* MenuCommand(CDialogDlg& w, const QString& text) {
    for (QAction* popup : w.MenuBar()->actions())
        for (QAction* a : popup->menu()->actions())
            if (a->text() == text) return a;
    ADD_FAILURE() << "no menu command " << text.toStdString();
    return nullptr;
}

// A template, so it also finds labels by their text, as one test does to check that a note is
// present.
template <typename T>
T* Button(QWidget* parent, const QString& text) {
    for (T* b : parent->findChildren<T*>())
        if (b->text() == text) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Replaces the text key by key, so validators and key handlers see each character as a user's
// typing would produce it.
void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

void Click(QWidget* parent, const QString& text) { QTest::mouseClick(Button<QAbstractButton>(parent, text), Qt::LeftButton); }

// Everything a user must read is shown, inside the dialog, and not cut off.
void ExpectReadable(QDialog* d) {
    // The dialog takes its size hint first, and pending layout events run before the geometry is
    // read.
    d->adjustSize();
    QApplication::processEvents();
    const QRect inside = d->rect();
    for (QWidget* w : d->findChildren<QWidget*>()) {
        // isVisibleTo judges visibility relative to the dialog.
        if (!w->isVisibleTo(d)) continue;
        bool inCalendar = false;
        // Any widget below a calendar is skipped; only its outer frame is checked.
        for (QWidget* p = w->parentWidget(); p && p != d; p = p->parentWidget())
            inCalendar = inCalendar || qobject_cast<QCalendarWidget*>(p);
        if (inCalendar) continue;
        const QRect r(w->mapTo(d, QPoint(0, 0)), w->size());
        EXPECT_TRUE(inside.contains(r)) << w->metaObject()->className();
        QString text;
        // By default a widget's text must fit its full width. Buttons get less room: 8 px less for
        // push buttons, 20 px less for other buttons.
        int room = w->width();
        if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap()) text = l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            text = b->text();
            room = w->width() - (qobject_cast<QPushButton*>(w) ? 8 : 20);
        }
        // A group box is measured by its title; word-wrapped labels are checked by height below
        // instead of by width.
        if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
        if (!text.isEmpty()) {
            EXPECT_LE(w->fontMetrics().horizontalAdvance(text), room) << text.toStdString() << " is cut off";
        }
        if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap()) {
            EXPECT_GE(l->height(), l->heightForWidth(l->width())) << "note cut off";
        }
    }
}

class DialogTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Written before Start in Open, so the window reads this table when it starts.
        dir.Write("conf_adr.txt", kTable);
        SetLocalNowSource([] { return kNow; });
    }
    void TearDown() override {
        // Order: the simulators go first, then the window, and the clock source is reset last.
        sims.clear();
        WindowTest::TearDown();
        SetLocalNowSource({});
    }

    // The window, in UDP mode when asked: terminal 5 at 127.0.0.2, 300 at 127.0.0.3.
    CDialogDlg& Open(bool udp = false) {
        // Only UDP mode gets this file: it gives each terminal its loopback address.
        if (udp) dir.Write("UDP_con.txt", "terminal 5 IP 127.0.0.2 TNum 1\r\nterminal 300 IP 127.0.0.3 TNum 2\r\n");
        CDialogDlg& w = Start();
        // The listening port is known only after Start, so every simulator created later reads it
        // from here.
        port = static_cast<uint16_t>(BoundPort(g_terminalSocket.load()));
        return w;
    }

    // Terminal 5 over TCP, tied to its connection.
    SimTerminal& Tied() {
        // Connects, pings, waits until slot 0 is tied and the 0x01 frame arrives, then clears what
        // was received, so Got sees only later frames.
        SimConfig c;
        c.terminal = 5;
        c.serverPort = port;
        sims.push_back(std::make_unique<SimTerminal>(c));
        SimTerminal& sim = *sims.back();
        EXPECT_TRUE(sim.Connect()) << sim.LastError();
        EXPECT_TRUE(sim.SendPing());
        EXPECT_TRUE(WaitUntil([] { return TerminalTied(0); }, kWait));
        EXPECT_TRUE(sim.WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01; }, kWait));
        sim.ClearReceived();
        return sim;
    }
    // Terminal t's UDP end: the server writes to its address, here at the simulator's port.
    SimTerminal& UdpEnd(int t, const char* address) {
        SimConfig c;
        // The terminal number comes from the window's own table entry t.
        c.terminal = static_cast<uint16_t>(g_terminalNumbers[t]);
        c.transport = SimTransport::Udp;
        c.bindAddress = address;
        c.serverPort = port;
        sims.push_back(std::make_unique<SimTerminal>(c));
        SimTerminal& sim = *sims.back();
        EXPECT_TRUE(sim.Connect()) << sim.LastError();
        // Redirects the server's datagrams for terminal t to this simulator's socket.
        g_terminalPeers[t]->sin_port = htons(sim.LocalPort());
        return sim;
    }

    // What the terminal got, as hex, once `count` frames are in; nothing more comes meanwhile.
    static Lines Got(const SimTerminal& sim, std::size_t count) {
        // With count 0 it waits only 200 ms, to show that nothing arrived. It returns every frame
        // received, which can be more than count.
        WaitUntil([&] { return sim.Received().size() >= count; }, count ? kWait : 200ms);
        Lines out;
        for (const SimFrame& f : sim.Received()) out.push_back(ToHex(f.raw));
        return out;
    }

    // Runs a menu command with one step per dialog it opens.
    ModalDriver::Outcome Run(const QString& command, std::vector<ModalDriver::Step> steps) {
        ModalDriver driver(std::move(steps));
        driver.Run([&] { MenuCommand(*window, command)->trigger(); });
        // The driver closes a dialog still up after its 5 s default bound; a timeout fails the
        // test.
        EXPECT_FALSE(driver.timedOut) << command.toStdString();
        return driver.Result();
    }

    // The send records of log.txt (the link's own records left out); closes the log.
    Lines SentRecords() {
        // The log is closed before reading so its file is complete, and its lines are read as
        // Windows-1251.
        CloseTrafficLog();
        Lines lines;
        for (const std::string& line : Cp1251Lines(dir.path() / "log.txt"))
            if (line.find("Send") != std::string::npos && line.find("Recv") == std::string::npos) lines.push_back(line);
        return lines;
    }
    // The pane's send lines.
    Lines PaneSends() {
        // The window's timer runs once before the pane is read. Text after the last CR LF is not
        // taken as a line.
        window->OnTimer();
        Lines lines;
        const std::string text = window->Pane().Text();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = text.substr(start, end - start);
            // Time-correction lines carry no "Send", so they are matched by their own word.
            if (line.find("Send") != std::string::npos || line.find("корректировка") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    // Zero until Open sets it.
    uint16_t port = 0;
    std::vector<std::unique_ptr<SimTerminal>> sims;
};

// ---- meter requests over TCP -------------------------------------------------------------------

TEST_F(DialogTest, OldProfileOfMeter3On5March2026) {
    Open();
    SimTerminal& sim = Tied();
    // Moved after Open and Tied, so the dialog opens on 1 June and the log stamp uses that date,
    // while the request itself is for 5 March.
    SetLocalNowSource([] { return LocalDateTime{2026, 6, 1, 10, 20, 30}; });
    const auto run = Run("профили пощности за день (старая прошивка)", {[](QDialog* d) {
        auto* dialog = qobject_cast<CDialogCommandLastDay*>(d);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(d->windowTitle(), "Чтение получасового  профиля мощности");
        ExpectReadable(d);
        EXPECT_EQ(dialog->TerminalList()->count(), 3);
        EXPECT_EQ(dialog->TerminalList()->currentText(), "Устройство №5");
        // The field starts at 2 and the typed 3 replaces it.
        EXPECT_EQ(dialog->MeterField()->text(), "2");
        EXPECT_EQ(dialog->Calendar()->selectedDate(), QDate(2026, 6, 1));
        EXPECT_FALSE(dialog->AllMeters()->isChecked());
        Type(dialog->MeterField(), "3");
        dialog->Calendar()->setSelectedDate(QDate(2026, 3, 5));
        EXPECT_EQ(dialog->Date(), QDate(2026, 3, 5));
        EXPECT_EQ(dialog->MeterNumber(), 3);
        Click(d, "опросить");
    }});
    EXPECT_EQ(run.boxes, QStringList{"Запрос отправлен"});
    EXPECT_EQ(Got(sim, 1), Lines{"0B 00 01 05 00 08 03 05 03 26 01 1E 11"});
    EXPECT_EQ(PaneSends(), Lines{"2026:6:1:10:20:30 Send to GPRS-modem b 0 1 5 0 8 3 5 3 26 1 1e 11 "});
    EXPECT_EQ(SentRecords(), Lines{"2026:6:1:10:20:30 Send to GPRS-modem b 0 1 5 0 8 3 5 3 26 1 1e 11 "});
}

TEST_F(DialogTest, YesterdayPressedOnNewYearsDay) {
    Open();
    SimTerminal& sim = Tied();
    // One second into the year, so "yesterday" falls in the previous year.
    SetLocalNowSource([] { return LocalDateTime{2027, 1, 1, 0, 0, 1}; });
    const auto run = Run("Суммарная энергия на начало прошлого дня", {[](QDialog* d) {
        ASSERT_TRUE(qobject_cast<CTotalLastDay*>(d));
        EXPECT_EQ(d->windowTitle(), "Чтение сумарной энергии на вчерашний день");
        EXPECT_TRUE(Button<QLabel>(d, "Доступно только для счетчиков серий СЭТ и ПСЧ"));
        ExpectReadable(d);
        Click(d, "опросить");
    }});
    EXPECT_EQ(run.boxes, QStringList{"Запрос отправлен"});
    EXPECT_EQ(Got(sim, 1), Lines{"0B 00 01 05 00 0E 02 31 12 26 01 1E 11"});
    EXPECT_EQ(SentRecords(), Lines{"2027:1:1:0:0:1 Send to GPRS-modem b 0 1 5 0 e 2 31 12 26 1 1e 11 "});
}

// The frame takes the time of the press; both logs share one later reading.
TEST_F(DialogTest, MeterClockAtSecond59) {
    Open();
    SimTerminal& sim = Tied();
    const auto run = Run("Коррекция времени счетчиков", {[](QDialog* d) {
        ASSERT_TRUE(qobject_cast<CTimeMeter*>(d));
        EXPECT_EQ(d->windowTitle(), "Корректировка времени");
        EXPECT_EQ(d->findChildren<QPushButton*>().size(), 1);  // no "Отмена"
        ExpectReadable(d);
        Type(qobject_cast<CTimeMeter*>(d)->MeterField(), "12");
        // Counts clock reads. The first read gives 23:15:59, and later reads give 23:16:00,
        // 23:16:01 and so on, so the pane and log stamps come from the second read.
        auto reads = std::make_shared<int>(0);
        SetLocalNowSource([reads] {
            const int n = (*reads)++;
            return n == 0 ? LocalDateTime{2026, 3, 5, 23, 15, 59} : LocalDateTime{2026, 3, 5, 23, 16, n - 1};
        });
        Click(d, "опросить");
    }});
    EXPECT_EQ(run.boxes, QStringList{"Запрос отправлен"});
    EXPECT_EQ(Got(sim, 1), Lines{"09 00 01 05 00 0C 0C 01 60 15 23"});
    EXPECT_EQ(PaneSends(), Lines{"2026:3:5:23:16:0 корректировка времени 9 0 1 5 0 c c 1 60 15 23 "});
    EXPECT_EQ(SentRecords(), Lines{"2026:3:5:23:16:0 Send to GPRS-modem 9 0 1 5 0 c c 1 60 15 23 "});
}

TEST_F(DialogTest, TodayForAllMetersSendsOneFramePerMeterAndNoBox) {
    Open();
    SimTerminal& sim = Tied();
    const auto run = Run("Энергия на начало текущего дня (старая прошивка)", {[](QDialog* d) {
        auto* dialog = qobject_cast<CTotalCurDay*>(d);
        ASSERT_TRUE(dialog);
        ExpectReadable(d);
        // With every meter chosen, terminal 5's three meters from the table's first entry are
        // asked in table order, 5, 7 and 9, with no box.
        dialog->AllMeters()->click();
        Click(d, "опросить");
    }});
    EXPECT_TRUE(run.boxes.isEmpty());
    const Lines frames = {"0B 00 01 05 00 10 05 05 03 26 01 1E 11", "0B 00 01 05 00 10 07 05 03 26 01 1E 11",
                          "0B 00 01 05 00 10 09 05 03 26 01 1E 11"};
    EXPECT_EQ(Got(sim, 3), frames);
    EXPECT_EQ(SentRecords(), (Lines{std::string(kStamp) + "Send to GPRS-modem b 0 1 5 0 10 5 5 3 26 1 1e 11 ",
                                    std::string(kStamp) + "Send to GPRS-modem b 0 1 5 0 10 7 5 3 26 1 1e 11 ",
                                    std::string(kStamp) + "Send to GPRS-modem b 0 1 5 0 10 9 5 3 26 1 1e 11 "}));
}

// The first send fails and unties the terminal: the next meter finds it untied and the walk ends.
// The winter flag follows the date, as for one meter (1 March is winter, 1 July summer).
TEST_F(DialogTest, OldProfileForAllMetersStopsAtALostTie) {
    Open();
    Tied();
    // The slot index is the low byte of the terminal's slot value. Shutting the write side makes
    // the window's next send on this connection fail.
    const auto conn = g_slotSockets[static_cast<int>(g_terminalSlot[0].load() & 0xFF)].Current();
    ASSERT_TRUE(conn);
    ASSERT_EQ(shutdown(conn->fd, SHUT_WR), 0);
    const auto run = Run("профили пощности за день (старая прошивка)", {[](QDialog* d) {
        auto* dialog = qobject_cast<CDialogCommandLastDay*>(d);
        dialog->AllMeters()->click();
        dialog->Calendar()->setSelectedDate(QDate(2026, 7, 1));
        Click(d, "опросить");
    }});
    // One box and one log record: the walk does not try meters 7 and 9.
    EXPECT_EQ(run.boxes, QStringList{"клиент не подключен"});
    EXPECT_EQ(SentRecords(), Lines{std::string(kStamp) + "Send to GPRS-modem b 0 1 5 0 8 5 1 7 26 0 1e 11 "});
    EXPECT_FALSE(TerminalTied(0));
    EXPECT_FALSE(g_terminalOnline[0]);
}

TEST_F(DialogTest, InstantValuesGoOnlyToATiedFirstTerminal) {
    // Before any tie, the command opens nothing, shows no box and adds nothing to the pane.
    Open();
    window->OnTimer();
    const std::string paneBefore = window->Pane().Text();
    ModalDriver untied({});
    untied.Run([&] { MenuCommand(*window, "Мгновенные значения ")->trigger(); });
    EXPECT_EQ(untied.dialogs, 0);
    EXPECT_TRUE(untied.boxes.isEmpty());
    window->OnTimer();
    EXPECT_EQ(window->Pane().Text(), paneBefore);

    // Once tied, the same command sends at once without a dialog. The pane gets a line, but the
    // log gets no Send record.
    SimTerminal& sim = Tied();
    MenuCommand(*window, "Мгновенные значения ")->trigger();
    EXPECT_EQ(Got(sim, 1), Lines{"21 00 01 00 00 18 11 00 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                 "01 02 03 01 1E 2F 36"});
    window->OnTimer();
    EXPECT_NE(window->Pane().Text().find("10:20:30 Терминал №5; Подстанция  ПС 5; Счетчик 5, канал  M5: Отправлен "
                                         "запрос на получение показаний счетчика на 1.2.3 \r\n"),
              std::string::npos);
    EXPECT_TRUE(SentRecords().empty());
}

// ---- meter requests over UDP -------------------------------------------------------------------

TEST_F(DialogTest, ProfileByIdentifierOverUdp) {
    Open(true);
    SimTerminal& sim = UdpEnd(0, "127.0.0.2");
    const auto run = Run("профиль мощности за день", {[](QDialog* d) {
        auto* dialog = qobject_cast<CDialogCommandLastDayNew*>(d);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(d->windowTitle(), "Чтение профиля мощности");
        // This dialog's field starts at 60.
        EXPECT_EQ(dialog->MeterField()->text(), "60");
        ExpectReadable(d);
        Type(dialog->MeterField(), "7");
        dialog->Calendar()->setSelectedDate(QDate(2026, 3, 5));
        Click(d, "опросить");
    }});
    EXPECT_EQ(run.boxes, QStringList{"Запрос отправлен"});
    const std::string data = "11 00 37 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 03 1A 01 1E 2F 36";
    EXPECT_EQ(Got(sim, 1), Lines{"16 16 23 00 01 05 00 00 00 13 " + data + " FF FF"});
    EXPECT_EQ(sim.Received()[0].raw.size(), 41u);
    // The log record is built with TrafficLogBytes from the same data text, so both checks rest on
    // one byte list.
    EXPECT_EQ(SentRecords(), Lines{std::string(kStamp) + "Send to GPRS-modem 21 0 1 5 0 13 " +
                                   TrafficLogBytes(ParseHex(data))});
}

struct UdpRefusalCase {
    const char* name;
    const char* command;
};

class DialogUdpRefusal : public DialogTest, public ::testing::WithParamInterface<UdpRefusalCase> {};

// Each old-form command is refused over UDP with the same box and sends nothing.
TEST_P(DialogUdpRefusal, OldFormRequestsHaveNoDatagram) {
    Open(true);
    SimTerminal& sim = UdpEnd(0, "127.0.0.2");
    const auto run = Run(QString::fromUtf8(GetParam().command), {[](QDialog* d) { Click(d, "опросить"); }});
    EXPECT_EQ(run.boxes, QStringList{"клиент не подключен"});
    EXPECT_TRUE(Got(sim, 0).empty());
    EXPECT_TRUE(SentRecords().empty());
}

// Each case's name becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Dialogs, DialogUdpRefusal,
                         ::testing::Values(UdpRefusalCase{"OldProfile", "профили пощности за день (старая прошивка)"},
                                           UdpRefusalCase{"MeterClock", "Коррекция времени счетчиков"},
                                           UdpRefusalCase{"OldYesterday", "Суммарная энергия на начало прошлого дня"},
                                           UdpRefusalCase{"OldToday",
                                                          "Энергия на начало текущего дня (старая прошивка)"}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- what the operator types -------------------------------------------------------------------

// A number past its range is told while typing and again on the press; it is not sent, and the
// dialog waits for a correction.
TEST_F(DialogTest, MeterNumberOutOfRangeIsNotSent) {
    Open();
    SimTerminal& sim = Tied();
    bool stayedOpen = false;
    const auto run = Run("Энергия на начало текущего дня (старая прошивка)", {[&](QDialog* d) {
        auto* dialog = qobject_cast<CTotalCurDay*>(d);
        // Typing 300 raises a box at once, and each press raises another. The typed 300, the
        // press, the typed 256 and its press give four range boxes, and only 255 is sent.
        Type(dialog->MeterField(), "300");
        EXPECT_EQ(dialog->MeterField()->text(), "300");
        Click(d, "опросить");
        stayedOpen = d->isVisible();
        Type(dialog->MeterField(), "256");
        Click(d, "опросить");
        Type(dialog->MeterField(), "255");
        Click(d, "опросить");
    }});
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(run.boxes, (QStringList{"Enter an integer between 1 and 255.", "Enter an integer between 1 and 255.",
                                      "Enter an integer between 1 and 255.", "Enter an integer between 1 and 255.",
                                      "Запрос отправлен"}));
    EXPECT_EQ(Got(sim, 1), Lines{"0B 00 01 05 00 10 FF 05 03 26 01 1E 11"});
}

// What cannot be read as a number is told and the last number comes back, the cursor where it was.
TEST_F(DialogTest, UnreadableMeterNumberIsToldAndWrittenBack) {
    Open();
    SimTerminal& sim = Tied();
    const auto run = Run("профили пощности за день (старая прошивка)", {[](QDialog* d) {
        auto* dialog = qobject_cast<CDialogCommandLastDay*>(d);
        QLineEdit* field = dialog->MeterField();
        Type(field, "47");
        // The "x" goes in at position 1 and is refused. The text returns to 47 with the cursor at
        // 2, and one box says so.
        field->setCursorPosition(1);
        QTest::keyClicks(field, "x");
        EXPECT_EQ(field->text(), "47");
        EXPECT_EQ(field->cursorPosition(), 2);
        EXPECT_EQ(dialog->MeterNumber(), 47);
        Click(d, "опросить");
    }});
    EXPECT_EQ(run.boxes, (QStringList{"Enter an integer.", "Запрос отправлен"}));
    EXPECT_EQ(Got(sim, 1), Lines{"0B 00 01 05 00 08 2F 05 03 26 01 1E 11"});
}

// An identifier that names no meter of the terminal is refused; the dialog waits for another.
TEST_F(DialogTest, UnknownIdentifierIsRefused) {
    Open();
    SimTerminal& sim = Tied();
    bool stayedOpen = false;
    const auto run = Run("Суммарная энергия на начало текущего дня", {[&](QDialog* d) {
        auto* dialog = qobject_cast<CTotalCurDayNew*>(d);
        ASSERT_TRUE(dialog);
        ExpectReadable(d);
        // The default identifier 45 names no meter of terminal 5, so the first press is refused. 9
        // is one of its meters.
        EXPECT_EQ(dialog->MeterField()->text(), "45");
        Click(d, "опросить");
        stayedOpen = d->isVisible();
        Type(dialog->MeterField(), "9");
        Click(d, "опросить");
    }});
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(run.boxes, (QStringList{"Счетчик с таким идентификатором не найден", "Запрос отправлен"}));
    EXPECT_EQ(Got(sim, 1), Lines{"21 00 01 05 00 15 11 00 39 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                 "05 03 1A 01 1E 2F 36"});
}

TEST_F(DialogTest, UntiedTerminalGetsNothing) {
    Open();
    // Nothing is tied here, so both commands end in the same box and nothing is logged.
    for (const char* command : {"профиль мощности за день", "Суммарная энергия на начало прошлого дня"}) {
        const auto run = Run(QString::fromUtf8(command), {[](QDialog* d) {
            Type(d->findChild<QLineEdit*>(), "9");
            Click(d, "опросить");
        }});
        EXPECT_EQ(run.boxes, QStringList{"клиент не подключен"}) << command;
    }
    EXPECT_TRUE(SentRecords().empty());
}

// ---- terminal settings -------------------------------------------------------------------------

TEST_F(DialogTest, Rs485SetWithDefaultsAndWithChosenEntries) {
    Open();
    SimTerminal& sim = Tied();
    const auto run = Run("Настройки RS485", {[](QDialog* d) {
        auto* dialog = qobject_cast<CComSetting*>(d);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(d->windowTitle(), "Настройка RS485 на VKD");
        ExpectReadable(d);
        EXPECT_EQ(dialog->SpeedList()->currentText(), "9600");
        EXPECT_EQ(dialog->ParityList()->currentText(), "нечет");
        EXPECT_EQ(dialog->DataBitsList()->currentText(), "8 бит");
        EXPECT_EQ(dialog->StopBitsList()->currentText(), "1 бит");
        EXPECT_EQ(dialog->ReportText()->text(), "Скорость: 9600, Четность: нечет, Данные: 8 бит, Стоп-бит: 1");
        // The first set sends the defaults and leaves the dialog open. The chosen values, the ask
        // and the close follow, giving three frames in press order.
        Click(d, "Установить");
        EXPECT_TRUE(d->isVisible());
        dialog->SpeedList()->setCurrentText("57600");
        dialog->ParityList()->setCurrentText("чет");
        dialog->DataBitsList()->setCurrentText("7 бит");
        dialog->StopBitsList()->setCurrentText("2 бит");
        Click(d, "Установить");
        Click(d, "Запросить");
        Click(d, "Закрыть");
    }});
    EXPECT_EQ(run.boxes, (QStringList{"Запрос отправлен", "Запрос отправлен", "Запрос отправлен"}));
    EXPECT_EQ(Got(sim, 3), (Lines{"06 00 00 05 00 07 2F 36", "06 00 00 05 00 07 07 2C", "04 00 00 05 00 05"}));
    EXPECT_EQ(SentRecords(), (Lines{std::string(kStamp) + "Send parameters COM 6 0 0 5 0 7 2f 36 ",
                                    std::string(kStamp) + "Send parameters COM 6 0 0 5 0 7 7 2c ",
                                    std::string(kStamp) + "Send GETparameters COM 4 0 0 5 0 5 "}));
}

// A send on a connection that has gone: the ask and the set each tell it in their own words, and
// the terminal is untied afterwards.
TEST_F(DialogTest, Rs485FailuresOverTcp) {
    Open();
    // Ties a fresh simulator and breaks the window's sending side of that connection.
    const auto breakTie = [this] {
        Tied();
        const auto conn = g_slotSockets[static_cast<int>(g_terminalSlot[0].load() & 0xFF)].Current();
        ASSERT_TRUE(conn);
        ASSERT_EQ(shutdown(conn->fd, SHUT_WR), 0);
    };
    breakTie();
    const auto run = Run("Настройки RS485", {[&](QDialog* d) {
        Click(d, "Запросить");
        Click(d, "Установить");
        breakTie();
        Click(d, "Установить");
        d->reject();
    }});
    // In press order: the ask on the broken link, the set on the now untied terminal, and the set
    // on a newly broken tie.
    EXPECT_EQ(run.boxes, (QStringList{"Терминал не доступен по неизвестным причинам", "клиент не подключен",
                                      "терминал в данный момент не доступен"}));
    EXPECT_FALSE(TerminalTied(0));
}

TEST_F(DialogTest, Rs485AskOverUdpOfATerminalThatNeverAnnouncedItself) {
    Open(true);
    SimTerminal& sim = UdpEnd(0, "127.0.0.2");
    // Over UDP the ask goes out even though the terminal never announced itself.
    ASSERT_FALSE(g_terminalOnline[0]);
    const auto run = Run("Настройки RS485", {[](QDialog* d) {
        Click(d, "Запросить");
        d->reject();
    }});
    EXPECT_EQ(run.boxes, QStringList{"Запрос отправлен"});
    EXPECT_EQ(Got(sim, 1), Lines{"16 16 06 00 00 05 00 00 00 05 FF FF"});
    EXPECT_EQ(SentRecords(), Lines{std::string(kStamp) + "Send GETparameters COM 4 0 0 5 0 5 "});
}

class TerminalClockTest : public DialogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TerminalClockTest, SendsTheLocalTimeOnceAndCloses) {
    const bool udp = GetParam();
    Open(udp);
    SimTerminal& sim = udp ? UdpEnd(0, "127.0.0.2") : Tied();
    // Set after Open, so both the frame's clock and the log stamp use this time.
    SetLocalNowSource([] { return LocalDateTime{2024, 3, 5, 7, 8, 9}; });
    bool closed = false;
    const auto run = Run("Коррекция времени терминала", {[&](QDialog* d) {
        ASSERT_TRUE(qobject_cast<CTimeTerminalChange*>(d));
        EXPECT_EQ(d->windowTitle(), "Dialog");
        ExpectReadable(d);
        Click(d, "Скорректировать время");
        // The dialog closes itself after the one send.
        closed = !d->isVisible();
    }});
    EXPECT_TRUE(closed);
    EXPECT_EQ(run.boxes, QStringList{"Запрос отправлен"});
    const std::string clock = "1B FF E8 07 03 05 07 08 09";
    EXPECT_EQ(Got(sim, 1), Lines{udp ? "16 16 0E 00 01 05 00 00 00 " + clock + " FF FF" : "0C 00 01 05 00 " + clock});
    EXPECT_EQ(SentRecords(), Lines{"2024:3:5:7:8:9 Send to GPRS-modem c 0 1 5 0 1b ff e8 7 3 5 7 8 9 "});
}

TEST_F(DialogTest, TerminalClockEnterEndsWithoutASend) {
    Open();
    SimTerminal& sim = Tied();
    const auto run = Run("Коррекция времени терминала",
                         {[](QDialog* d) { QTest::keyClick(d->findChild<QComboBox*>(), Qt::Key_Return); }});
    EXPECT_EQ(run.dialogs, 1);
    EXPECT_TRUE(run.boxes.isEmpty());
    EXPECT_TRUE(Got(sim, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, TerminalClockTest, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "Udp" : "Tcp"); });

TEST_F(DialogTest, NoTerminalConfigured) {
    // A table with only its header line: no terminal exists.
    dir.Write("conf_adr.txt", "Терминалы VKD\r\n");
    Open();
    for (const char* command : {"Настройки RS485", "Коррекция времени терминала", "Суммарная энергия на начало прошлого дня"}) {
        const auto run = Run(QString::fromUtf8(command), {[](QDialog* d) {
            // A button is pressed only while the dialog is still up. A dialog left open is
            // rejected so the command returns.
            for (const char* b : {"Запросить", "Установить", "Скорректировать время", "опросить"})
                for (QPushButton* p : d->findChildren<QPushButton*>())
                    if (p->text() == b && d->isVisible()) QTest::mouseClick(p, Qt::LeftButton);
            if (d->isVisible()) d->reject();
        }});
        EXPECT_FALSE(run.boxes.isEmpty()) << command;
        for (const QString& box : run.boxes) EXPECT_EQ(box, "клиент не подключен") << command;
    }
    EXPECT_TRUE(SentRecords().empty());
}

// ---- program settings and the terminal list ---------------------------------------------------

struct RatioCase {
    const char* name;
    const char* kt;
    const char* kn;
    bool rs232;
    // The boxes expected on close, then g_kt, g_kn and the RS-232 channel afterwards.
    QStringList boxes;
    int32_t ktAfter, knAfter;
    int channelAfter;
};

class ProgramSettingsOnClose : public DialogTest, public ::testing::WithParamInterface<RatioCase> {};

// Closing takes the values over only when both ratios pass. Kt 0 and 70000 fall outside 1 to
// 65536, while Kn 65536 is accepted.
TEST_P(ProgramSettingsOnClose, TakesTheValuesOverOnlyWhenBothRatiosPass) {
    const RatioCase& c = GetParam();
    Open();
    const auto run = Run("Настройки программы", {[&](QDialog* d) {
        auto* dialog = qobject_cast<CProgSetup*>(d);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(d->windowTitle(), "Настройки");
        ExpectReadable(d);
        EXPECT_EQ(dialog->KtField()->text(), "1");
        EXPECT_TRUE(dialog->Rs485()->isChecked());
        Type(dialog->KtField(), c.kt);
        Type(dialog->KnField(), c.kn);
        if (c.rs232) dialog->Rs232()->click();
        d->close();
    }});
    EXPECT_EQ(run.boxes, c.boxes);
    EXPECT_EQ(g_kt.load(), c.ktAfter);
    EXPECT_EQ(g_kn.load(), c.knAfter);
    EXPECT_EQ(g_rs232Channel.load(), c.channelAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, ProgramSettingsOnClose,
    ::testing::Values(RatioCase{"Kt0", "0", "5", true, {"Enter an integer between 1 and 65536."}, 1, 1, 0},
                      RatioCase{"Kt70000", "70000", "5", true, {"Enter an integer between 1 and 65536."}, 1, 1, 0},
                      RatioCase{"KnNotANumber", "40", "x", true, {"Enter an integer."}, 1, 1, 0},
                      RatioCase{"Rs232", "40", "65536", true, {}, 40, 65536, 1},
                      RatioCase{"Rs485", "1", "2", false, {}, 1, 2, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DialogTest, ProgramSettingsEnterAndEscChangeNothing) {
    Open();
    // Preset so the dialog opens showing them. Both Esc and Return must leave them as they are
    // despite the edits.
    g_rs232Channel = 1;
    g_kt = 3;
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        const auto run = Run("Настройки программы", {[&](QDialog* d) {
            auto* dialog = qobject_cast<CProgSetup*>(d);
            EXPECT_TRUE(dialog->Rs232()->isChecked());
            EXPECT_EQ(dialog->KtField()->text(), "3");
            Type(dialog->KtField(), "50");
            dialog->Rs485()->click();
            QTest::keyClick(dialog->KtField(), key);
        }});
        EXPECT_TRUE(run.boxes.isEmpty());
        EXPECT_EQ(g_kt.load(), 3);
        EXPECT_EQ(g_rs232Channel.load(), 1);
    }
    // Enter with a ratio that fails keeps the dialog open.
    bool stayedOpen = false;
    // Kn 0 fails its range, so Return raises a box and the dialog stays up.
    const auto run = Run("Настройки программы", {[&](QDialog* d) {
        auto* dialog = qobject_cast<CProgSetup*>(d);
        Type(dialog->KnField(), "0");
        QTest::keyClick(dialog->KnField(), Qt::Key_Return);
        stayedOpen = d->isVisible();
        d->reject();
    }});
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(run.boxes, QStringList{"Enter an integer between 1 and 65536."});
}

// The list is the state when it opened; the server goes on meanwhile: a terminal that announces
// itself is answered and the pane takes its line while the dialog is open.
TEST_F(DialogTest, TerminalListHasALinePerEntry) {
    Open();
    Tied();
    const auto run = Run("Терминалы", {[this](QDialog* d) {
        auto* dialog = qobject_cast<Cterminals*>(d);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(d->windowTitle(), "Терминалы");
        ExpectReadable(d);
        EXPECT_TRUE(dialog->List()->isReadOnly());
        const QString shown = " ПС 5 Терминал № 5 подключен\n ПС 300 Терминал № 300 не подключен\n"
                              " ПС 5 Терминал № 5 подключен\n";
        EXPECT_EQ(dialog->List()->toPlainText(), shown);

        // This simulator lives only inside the step and disconnects when the step returns.
        SimConfig c;
        c.terminal = 300;
        c.serverPort = port;
        SimTerminal other(c);
        ASSERT_TRUE(other.Connect());
        ASSERT_TRUE(other.SendPing());
        EXPECT_TRUE(other.WaitForFrame([](const SimFrame& f) { return f.cmd == 0x01; }, kWait));
        const std::string connected = "10:20:30 Терминал №300; Подстанция  ПС 300: Подключился \r\n";
        const auto paneHas = [&] { return window->Pane().Text().find(connected) != std::string::npos; };
        QElapsedTimer waited;
        waited.start();
        while (!paneHas() && waited.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(paneHas());
        // The list keeps the state from when it opened: terminal 300 still shows as not connected.
        EXPECT_EQ(dialog->List()->toPlainText(), shown);
        d->reject();
    }});
    EXPECT_TRUE(run.boxes.isEmpty());
}

}  // namespace
