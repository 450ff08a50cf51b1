// The kv19conf window offscreen against a simulated KV19 terminal on a pseudo-terminal.
#include <sys/stat.h>

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QUdpSocket>
#include <fstream>
#include <iostream>

#include "file_faults.h"
#include "kv19_window_fixture.h"
#include "platform/text_codec.h"
#include "tools/kv19conf/kv19_frame.h"
#include "tools/kv19conf/link_settings.h"

namespace PM = ParameterMemoryMap;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Collects a menu's action texts in menu order, so one list comparison checks the labels, their
// order and their count together; a separator would show up as an empty string.
QStringList ActionTexts(const QMenu* menu) {
    QStringList texts;
    for (QAction* a : menu->actions()) texts << a->text();
    return texts;
}

// Inside the window, not covered by a sibling, and its text not cut off.
void ExpectShown(QWidget* w, const QString& text) {
    // Every failure below is tagged with the widget's text, so a failure inside the loop over the
    // edit fields can be told apart from the others.
    SCOPED_TRACE(text.toStdString());
    // ASSERT only returns from this helper, so the test goes on; a hidden widget would make the
    // geometry checks below meaningless.
    ASSERT_TRUE(w->isVisible());
    QWidget* top = w->window();
    // Maps the widget's origin into the top-level window's coordinates, so its rectangle can be
    // compared with the window's own rect.
    const QRect inTop(w->mapTo(top, QPoint(0, 0)), w->size());
    EXPECT_TRUE(top->rect().contains(inTop));
    const int needed = w->fontMetrics().horizontalAdvance(text);
    if (qobject_cast<QLabel*>(w)) {
        // For a label, the text must fit the contents rect, which excludes the frame and margins.
        EXPECT_LE(needed, w->contentsRect().width());
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        // Buttons and edits must leave at least 8 pixels beyond the text's advance width.
        EXPECT_LE(needed + 8, b->width());
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        // A password edit shows mask characters rather than its text, so the real text's width is
        // only checked in Normal echo mode.
        if (e->echoMode() == QLineEdit::Normal) {
            EXPECT_LE(needed + 8, e->width());
        }
    }
    // The widget must be at least one font line tall, or its text would be clipped vertically.
    EXPECT_GE(w->height(), w->fontMetrics().height());
    // Only the widget's direct siblings are compared: their geometry() is in the same parent
    // coordinates as the widget's, and hidden siblings cannot cover it.
    for (QWidget* other : w->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (other == w || !other->isVisible()) continue;
        EXPECT_FALSE(other->geometry().intersects(w->geometry())) << other->objectName().toStdString();
    }
}

}  // namespace

TEST_F(Kv19WindowTest, CaptionMenusAndPanel) {
    // Start() returns the window under test with the port already taken, which the Communication
    // menu texts and Port().IsOpen() below confirm.
    TForm1& w = Start();
    EXPECT_EQ(w.windowTitle(), "Конфигуратор KV19-GSM V1.09");
    // The central widget's size is checked exactly, so any change to the layout shows up here.
    EXPECT_EQ(w.centralWidget()->size(), QSize(900, 382));
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    QStringList menus;
    for (QAction* a : w.menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, (QStringList{"Файл", "Просмотр", "Настройки", "Связь"}));
    // Indexed in the order that the menu bar check above proves: File, View, Settings,
    // Communication.
    const auto popups = w.menuBar()->actions();
    EXPECT_EQ(ActionTexts(popups[0]->menu()), (QStringList{"Сохранить как..."}));
    EXPECT_EQ(ActionTexts(popups[1]->menu()), (QStringList{"Версия ПО"}));
    EXPECT_EQ(ActionTexts(popups[2]->menu()),
              (QStringList{"Открыть конфигурацию приборов учета из файла",
                           "Просмотр подготовленной конфигурации приборов учета",
                           "Считать конфигурацию приборов учета из терминала",
                           "Загрузить подготовленную конфигурацию приборов учета в терминал",
                           "Считать настройки GSM из терминала", "Загрузить настройки GSM в терминал",
                           "Считать настройки транзитного соединения из терминала",
                           "Загрузить настройки транзитного соединения в терминал", "Контроль канала Ethernet"}));
    // Activation took the port.
    EXPECT_EQ(ActionTexts(popups[3]->menu()), (QStringList{"Освободить COM-порт", "Включить мониторинг"}));
    EXPECT_TRUE(w.Port().IsOpen());
    // Each top-level menu title must be at least as wide as its text and must lie wholly inside
    // the menu bar.
    for (QAction* a : w.menuBar()->actions()) {
        const QRect r = w.menuBar()->actionGeometry(a);
        EXPECT_GE(r.width(), w.menuBar()->fontMetrics().horizontalAdvance(a->text())) << a->text().toStdString();
        EXPECT_TRUE(w.menuBar()->rect().contains(r));
    }

    // Each row pairs a link field with the object name of its edit and the text of the label whose
    // buddy it is.
    struct Edit { LinkField f; const char* name; const char* label; };
    const Edit edits[] = {
        {LinkField::Id, "Eid", "ID"}, {LinkField::Apn, "Eapn", "APN"}, {LinkField::User, "Euser", "USER"},
        {LinkField::Psw, "Epsw", "PSW"}, {LinkField::Ip, "EIP", "IP-S"}, {LinkField::Port, "EPORT", "PORT"},
        {LinkField::T1, "EdT1", "T1"}, {LinkField::T2, "Edt2", "T2"}, {LinkField::T3, "EdT3", "T3"},
        {LinkField::T4, "edT4", "T4"}, {LinkField::Transit, "Edcsd", "Транзитное соединение"},
    };
    for (const Edit& e : edits) {
        QLineEdit* edit = w.Edit(e.f);
        EXPECT_EQ(edit->objectName(), e.name);
        ExpectShown(edit, edit->text());
        QLabel* label = nullptr;
        // The label is found through its buddy rather than by name; if several labels share the
        // buddy, the last one found is taken.
        for (QLabel* l : w.findChildren<QLabel*>())
            if (l->buddy() == edit) label = l;
        // A missing label makes the rest of the loop meaningless, so the test stops here.
        ASSERT_NE(label, nullptr) << e.name;
        EXPECT_EQ(label->text(), e.label);
        ExpectShown(label, label->text());
    }
    // These are the texts the window shows before any read; the ID is zero-padded to eight digits
    // here, while a value read from the terminal is shown without padding.
    EXPECT_EQ(EditText(LinkField::Id), "00000033");
    EXPECT_EQ(EditText(LinkField::Port), "80");
    EXPECT_EQ(EditText(LinkField::Psw), "zqj");
    // Password mode is why ExpectShown skips the width check for this field.
    EXPECT_EQ(w.Edit(LinkField::Psw)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(EditText(LinkField::Transit), "RS485,9600,Odd,1,8,71,0,0,120000");
    ExpectShown(w.ClearButton(), "Очистить");
    ExpectShown(w.ExitButton(), "Выход");
    // With empty text the needed width is 0, so only the log's visibility, its place in the window
    // and the overlap checks apply.
    ExpectShown(w.Log(), "");
    EXPECT_GE(w.Log()->height(), 150);
}

TEST_F(Kv19WindowTest, ReadWordOfTheTerminalNumber) {
    TForm1& w = Start();
    // The word is stored low byte first: 0x21, 0x00 reads as 0x0021, which is 33.
    sim.SetMemory(1408, Bytes{0x21, 0x00});
    EXPECT_EQ(w.Exchange().ReadWord(1408), 33);
    // A word read costs exactly one request on the line.
    ASSERT_EQ(sim.requests.size(), 1u);
    EXPECT_EQ(sim.requests[0], (Bytes{0x16, 0x16, 0x0A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x81, 0x80, 0x05, 0x10,
                                      0x00, 0x39, 0x5B}));
    // A page read is a separate request and is appended after the word read.
    EXPECT_TRUE(w.Exchange().ReadPage(1));
    EXPECT_EQ(sim.requests[1], (Bytes{0x16, 0x16, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x84, 0x01, 0x00, 0xE2, 0x1C}));
    // The shared reply state is back at 0 once each exchange ends, so the next request starts
    // clean.
    EXPECT_EQ(g_replyState, 0);
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(Kv19WindowTest, NoAnswerAfterOneSecondThenTheNextRequestWorks) {
    TForm1& w = Start();
    // The reply timer's interval is the one-second limit that the test name refers to.
    EXPECT_EQ(w.Exchange().Timer1.interval(), 1000);
    sim.silent = true;
    QElapsedTimer t;
    t.start();
    // With no answer the byte read returns 255, all bits set.
    EXPECT_EQ(w.Exchange().ReadByte(1306), 255);
    // The lower bound allows 10 ms of timer slack below the 1000 ms interval.
    EXPECT_GE(t.elapsed(), 990);
    EXPECT_EQ(Log(), (QStringList{"Нет ответа"}));
    EXPECT_EQ(w.Exchange().LastStatus(), RequestStatus::NoAnswer);
    // The timer must be stopped after the timeout, or it could fire during the next request and
    // cut it short.
    EXPECT_FALSE(w.Exchange().Timer1.isActive());
    sim.silent = false;
    sim.SetMemory(1306, Bytes{47});
    EXPECT_EQ(w.Exchange().ReadByte(1306), 47);
    // A successful read adds nothing to the log, so the single line is still the earlier timeout.
    EXPECT_EQ(Log().size(), 1);
}

TEST_F(Kv19WindowTest, ALateAnswerChangesNothing) {
    TForm1& w = Start();
    // A 50 ms limit against a 300 ms delay makes the first read time out while its answer is still
    // on the way.
    SetTimeout(50);
    sim.lateMs = 300;
    sim.SetText(640, "late");
    EXPECT_EQ(w.Exchange().ReadString(640), "");
    PauseMs(400);  // the late answer arrives while nothing waits: dropped
    // The state must still be 0 after the late answer arrives, so it was not taken up as a reply.
    EXPECT_EQ(g_replyState, 0);
    sim.lateMs = 0;
    sim.SetText(640, "now");
    // The next read gets "now", not "late", so the dropped answer was not kept and handed to the
    // next request.
    EXPECT_EQ(w.Exchange().ReadString(640), "now");
    // Only the first read's timeout is logged; the late answer leaves no line of its own.
    EXPECT_EQ(Log(), (QStringList{"Нет ответа"}));
}

TEST_F(Kv19WindowTest, ARequestDuringAWaitFailsAtOnce) {
    TForm1& w = Start();
    // The 40 ms delay keeps the outer word read waiting when the 10 ms single shot fires inside
    // its wait.
    sim.lateMs = 40;
    sim.SetMemory(1408, Bytes{7, 0});
    std::string inner = "x";
    RequestStatus innerStatus = RequestStatus::Ok;
    std::size_t sentBefore = 0;
    // The lambda must run during ReadWord; otherwise inner would still be "x" when it is checked
    // after ReadWord returns.
    QTimer::singleShot(10, [&] {
        sentBefore = sim.requests.size();
        inner = w.Exchange().ReadString(640);
        innerStatus = w.Exchange().LastStatus();
    });
    EXPECT_EQ(w.Exchange().ReadWord(1408), 7);
    EXPECT_EQ(inner, "");
    EXPECT_EQ(innerStatus, RequestStatus::Refused);
    // The refused inner read sends nothing: the request count it saw is the count afterwards, and
    // only the outer request was sent.
    EXPECT_EQ(sim.requests.size(), sentBefore);
    EXPECT_EQ(sim.requests.size(), 1u);
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(Kv19WindowTest, ReadAndWriteStrings) {
    TForm1& w = Start();
    sim.SetText(640, "ABC");
    EXPECT_EQ(w.Exchange().ReadString(640), "ABC");
    // 32 'Z' bytes at 128 followed by '!' at 160: the read returns exactly the 32 characters and
    // does not take the byte after them.
    const std::string full(32, 'Z');
    sim.SetMemory(128, Bytes(full.begin(), full.end()));
    sim.SetMemory(160, Bytes{'!', 0});
    EXPECT_EQ(w.Exchange().ReadString(128), full);

    // Even an empty string is written. Address 768 is 0x0300, sent low byte first as 0x00, 0x03,
    // and the third byte is the length plus one, here 1.
    EXPECT_TRUE(w.Exchange().WriteString(768, ""));
    EXPECT_EQ(sim.LastRequestCmd(), 0x83);
    EXPECT_EQ(sim.LastRequestData(), (Bytes{0x00, 0x03, 0x01, 0x00, 0x00}));

    const std::size_t sent = sim.requests.size();
    // 255 characters would need 256 in the length byte, so the write is refused before anything is
    // sent and the reply state stays at 0.
    EXPECT_FALSE(w.Exchange().WriteString(768, std::string(255, 'a')));
    EXPECT_EQ(w.Exchange().LastStatus(), RequestStatus::TooLong);
    EXPECT_EQ(g_replyState, 0);
    EXPECT_EQ(sim.requests.size(), sent);
    // 254 characters fit: the length byte is 255, and the data is the characters plus 5 more
    // bytes.
    EXPECT_TRUE(w.Exchange().WriteString(768, std::string(254, 'a')));
    EXPECT_EQ(sim.LastRequestData().size(), 254u + 5);
    EXPECT_EQ(sim.LastRequestData()[2], 255);
}

TEST_F(Kv19WindowTest, FaultsOnTheLine) {
    TForm1& w = Start();
    sim.SetMemory(1408, Bytes{0x21, 0x00});
    // Each row sets one fault on the simulator and gives the word the read should return (65535
    // when it fails) and the log lines it should add.
    struct Row { const char* name; void (*set)(Kv19Sim&); std::uint16_t result; QStringList lines; };
    const Row rows[] = {
        {"junk first", [](Kv19Sim& s) { s.junkFirst = {0x00, 0xFF, 0x41}; }, 33, {}},
        {"bad crc", [](Kv19Sim& s) { s.badCrc = true; }, 65535, {"crc error", "Нет ответа"}},
        {"16 41", [](Kv19Sim& s) { s.wrongSecondSync = true; }, 65535, {"stALL", "Нет ответа"}},
        {"short answer", [](Kv19Sim& s) { s.shortBy = 15; }, 65535, {"Нет ответа"}},
        {"over-long length first", [](Kv19Sim& s) { s.overLongFirst = true; }, 33, {}},
        {"silence", [](Kv19Sim& s) { s.silent = true; }, 65535, {"Нет ответа"}},
    };
    for (const Row& r : rows) {
        // All faults are reset first, so each row runs with only its own fault.
        sim.junkFirst.clear();
        sim.badCrc = sim.wrongSecondSync = sim.overLongFirst = sim.silent = false;
        sim.shortBy = 0;
        r.set(sim);
        // The log position is taken before the read, so LogSince below sees only this row's lines.
        const auto from = static_cast<int>(Log().size());
        g_frameData.fill(0x21);  // stale bytes a short answer must not pass on
        // Failing rows wait only 50 ms to keep the test short; rows that succeed keep the normal
        // reply timeout.
        SetTimeout(r.result == 65535 ? 50 : Kv19Exchange::kReplyTimeoutMs);
        EXPECT_EQ(w.Exchange().ReadWord(1408), r.result) << r.name;
        // Lets any trailing bytes of a faulty answer arrive before the log and the receiver state
        // are checked.
        Settle();
        EXPECT_EQ(LogSince(from), r.lines) << r.name;
        // After every fault the receiver is back to waiting for the sync bytes, so the next row's
        // answer is parsed from its start.
        EXPECT_EQ(g_rxState, RxState::WaitSync) << r.name;
    }
}

TEST_F(Kv19WindowTest, LinkSettingsRoundTrip) {
    TForm1& w = Start();
    const std::pair<int, std::string> texts[] = {
        {PM::User, "usr"}, {PM::Apn, "apn.example"}, {PM::Password, "secret"}, {PM::ServerAddress, "10.1.2.3"},
        {PM::ServerPort, "65500"}, {PM::Phone1, "+7111"}, {PM::Phone2, "+7222"}, {PM::Phone3, "+7333"},
        {PM::Phone4, Utf8ToCp1251("Тел")},
    };
    // Each text is placed in terminal memory at its parameter address; Phone4 is stored as CP1251
    // bytes.
    for (const auto& [a, t] : texts) sim.SetText(a, t);
    // 0x34, 0x12 is the word 0x1234, low byte first, which is 4660 shown in the ID field.
    sim.SetMemory(PM::TerminalNumber, Bytes{0x34, 0x12});
    w.Action("GSM1")->trigger();
    // GSM1 issues ten reads, one per field; its first request carries 0x81 at index 9, the same
    // byte as the single word read's frame.
    ASSERT_EQ(sim.requests.size(), 10u);
    EXPECT_EQ(sim.requests[0][9], 0x81);
    EXPECT_EQ(EditText(LinkField::Id), "4660");
    EXPECT_EQ(EditText(LinkField::User), "usr");
    EXPECT_EQ(EditText(LinkField::Apn), "apn.example");
    EXPECT_EQ(EditText(LinkField::Psw), "secret");
    EXPECT_EQ(EditText(LinkField::Ip), "10.1.2.3");
    EXPECT_EQ(EditText(LinkField::Port), "65500");
    EXPECT_EQ(EditText(LinkField::T1), "+7111");
    // T1 to T4 show Phone1 to Phone4, and the CP1251 name is shown decoded as UTF-8.
    EXPECT_EQ(EditText(LinkField::T4), "Тел");

    // The zero-padded ID, a new APN and an emptied T2 are written by GSM2.
    SetEdit(LinkField::Id, "00000033");
    SetEdit(LinkField::Apn, "internet");
    SetEdit(LinkField::T2, "");
    w.Action("GSM2")->trigger();
    // The write costs ten more requests, one per field.
    EXPECT_EQ(sim.requests.size(), 20u);
    EXPECT_EQ(sim.WordAt(PM::TerminalNumber), 33);
    EXPECT_EQ(sim.TextAt(PM::Apn), "internet");
    EXPECT_EQ(sim.TextAt(PM::Phone2), "");
    EXPECT_EQ(sim.TextAt(PM::Phone4), Utf8ToCp1251("Тел"));
    // Fields that were not edited are written back unchanged, including the CP1251 text.
    EXPECT_EQ(sim.TextAt(PM::User), "usr");
    w.Action("GSM1")->trigger();
    // Read back, the ID is shown as "33", without the padding it was entered with.
    EXPECT_EQ(EditText(LinkField::Id), "33");
    EXPECT_TRUE(Log().isEmpty());
    // messages collects the dialog texts of the test's message hook; a clean round trip raises
    // none.
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(Kv19WindowTest, AFailedReadLeavesTheFieldsSoAWriteCannotWipeTheTerminal) {
    TForm1& w = Start();
    sim.silent = true;
    SetTimeout(20);
    w.Action("GSM1")->trigger();
    // A failed read leaves the fields at their start values instead of 65535 and empty texts.
    EXPECT_EQ(EditText(LinkField::Id), "00000033");
    EXPECT_EQ(EditText(LinkField::Apn), "internet.mts.ru");
    const QStringList log = Log();
    // Ten reads each log the exchange's timeout and then the field's own error, 10 × 2 = 20 lines,
    // with the ID's pair first and USER's second.
    ASSERT_EQ(log.size(), 20);
    EXPECT_EQ(log[0], "Нет ответа");
    EXPECT_EQ(log[1], "Ошибка при чтении ID: нет ответа");
    EXPECT_EQ(log[3], "Ошибка при чтении USER: нет ответа");

    // A short answer fails the same way.
    sim.silent = false;
    // The answer comes one byte short, so it can never be completed.
    sim.shortBy = 1;
    sim.SetText(PM::Apn, "stale?");
    SetTimeout(300);  // the short answer comes well inside it and is not taken
    // goodRequests counts answers the simulator sent; one more shows that an answer came and was
    // still rejected.
    const auto answersBefore = sim.goodRequests;
    EXPECT_EQ(w.Exchange().ReadString(PM::Apn), "");
    EXPECT_EQ(sim.goodRequests, answersBefore + 1);
    sim.shortBy = 0;

    // A read refused because another waits leaves its field too.
    SetTimeout(Kv19Exchange::kReplyTimeoutMs);
    // The 30 ms delay keeps ReadWord(0) waiting when GSM1 fires at 5 ms, so GSM1's reads are
    // refused while it waits.
    sim.lateMs = 30;
    QTimer::singleShot(5, [&] { w.Action("GSM1")->trigger(); });
    w.Exchange().ReadWord(0);
    EXPECT_EQ(EditText(LinkField::Id), "00000033");
    // The refusal is logged with the field's name, and the field keeps its text.
    EXPECT_TRUE(Log().contains("Ошибка при чтении PSW: ждет ответа другой запрос"));
    sim.lateMs = 0;
    // Lets the delayed answer pass before the write, so it cannot disturb the write's exchanges.
    Settle(60);

    // The write then sends what the fields hold, not 65535 and empty texts.
    w.Action("GSM2")->trigger();
    // The write sends the field texts, the start values kept by every failed read above.
    EXPECT_EQ(sim.WordAt(PM::TerminalNumber), 33);
    EXPECT_EQ(sim.TextAt(PM::Apn), "internet.mts.ru");
    EXPECT_EQ(sim.TextAt(PM::Password), "zqj");
}

TEST_F(Kv19WindowTest, WriteRefusesWhatWouldDamageTheTerminal) {
    TForm1& w = Start();
    struct Row { const char* name; LinkField f; QString text; QString message; };
    const Row rows[] = {
        {"id not a number", LinkField::Id, "12a", "'12a' is not a valid integer value"},
        {"id above 65535", LinkField::Id, "65536", "'65536' is not a valid integer value"},
        {"id negative", LinkField::Id, "-1", "'-1' is not a valid integer value"},
        {"128 characters", LinkField::Ip, QString(128, 'h'),
         "Текст поля IP-S длиннее 127 символов и не помещается в память терминала. Настройки не записаны."},
    };
    // Each row enters one bad value, expects exactly one message and no request at all, then
    // restores the field so the next row fails only on its own field.
    for (const Row& r : rows) {
        const QString old = EditText(r.f);
        SetEdit(r.f, r.text);
        messages.clear();
        w.Action("GSM2")->trigger();
        EXPECT_EQ(messages, QStringList{r.message}) << r.name;
        // The request list stays empty from Start on, so the whole write is refused before any
        // field is sent, not only the bad one.
        EXPECT_TRUE(sim.requests.empty()) << r.name;
        SetEdit(r.f, old);
    }
    // 32 to 127 characters are written, with a warning that they will not read back whole.
    SetEdit(LinkField::Ip, QString(127, 'h'));
    // 127 characters fit in the terminal's memory; the write goes ahead and warns only in the log.
    w.Action("GSM2")->trigger();
    EXPECT_EQ(Log(), QStringList{"Внимание: текст поля IP-S длиннее 31 символа и не будет считан из терминала целиком"});
    EXPECT_EQ(sim.TextAt(PM::ServerAddress), std::string(127, 'h'));
    // All ten fields were written.
    EXPECT_EQ(sim.requests.size(), 10u);
}

TEST_F(Kv19WindowTest, TransitPort) {
    TForm1& w = Start();
    // Writing the default transit text stores this word at TransitBaud.
    w.Action("CSD2")->trigger();
    EXPECT_EQ(sim.WordAt(PM::TransitBaud), 0x362F);
    SetEdit(LinkField::Transit, "");
    // Reading rebuilds the default text from the terminal's memory into the emptied field.
    w.Action("CSD1")->trigger();
    EXPECT_EQ(EditText(LinkField::Transit), "RS485,9600,Odd,1,8,71,0,0,120000");

    // A six-field text with a trailing "x" is still written, and it gives a different word.
    SetEdit(LinkField::Transit, "RS485,115200,Even,2,7,x");
    w.Action("CSD2")->trigger();
    EXPECT_EQ(sim.WordAt(PM::TransitBaud), 0x2C2F);

    const std::size_t sent = sim.requests.size();
    // Five fields are refused with a message, and nothing is sent.
    SetEdit(LinkField::Transit, "RS485,9600,Odd,1,8");
    w.Action("CSD2")->trigger();
    EXPECT_EQ(messages, QStringList{"Ошибка в данных  ввода"});
    EXPECT_EQ(sim.requests.size(), sent);

    sim.SetMemory(PM::TransitBaud, Bytes{47, 0x16});
    w.Action("CSD1")->trigger();
    EXPECT_EQ(EditText(LinkField::Transit), "RS485,96001,8,71,0,0,120000");

    // Failed reads leave the text as it was.
    SetTimeout(50);
    sim.silent = true;
    w.Action("CSD1")->trigger();
    EXPECT_EQ(EditText(LinkField::Transit), "RS485,96001,8,71,0,0,120000");
    EXPECT_TRUE(Log().contains("Ошибка при чтении Транзитное соединение: нет ответа"));
}

namespace {
// Builds CRLF-ended table lines "n,Mn,1,2,3,1,type" for every n from `from` to `to` inclusive;
// Records(1, 2) gives "1,M1,1,2,3,1,0\r\n2,M2,1,2,3,1,0\r\n".
std::string Records(int from, int to, int type = 0) {
    std::string text;
    for (int n = from; n <= to; ++n)
        text += std::to_string(n) + ",M" + std::to_string(n) + ",1,2,3,1," + std::to_string(type) + "\r\n";
    return text;
}
}  // namespace

TEST_F(Kv19WindowTest, UploadStopsAtAGapAndSaysSo) {
    TForm1& w = Start();
    // Records 1–10 and 20–25 leave a gap, with nothing from 11 to 19.
    WriteFile("table.txt", Records(1, 10) + Records(20, 25));
    fileAnswer = QString::fromStdString((dir / "table.txt").string());
    w.Action("N10")->trigger();
    EXPECT_TRUE(messages.isEmpty());
    w.Action("G1")->trigger();
    // G1 lists the prepared table: 10 + 6 = 16 lines.
    ASSERT_EQ(Log().size(), 16);
    EXPECT_EQ(Log()[0], "Line: 1 | Counter:M1  | Ki=1  | Ku=2  | K=3  |  А+  |   | СЭТ  | Adr=33");
    w.Log()->ClearLines();

    w.Action("N14")->trigger();
    EXPECT_EQ(Log(), (QStringList{"Страница 1 загружена", "Завершено", "Данные загружены",
                                  "Записи 20-25 не загружены: нет записи 17 в начале страницы 2"}));
    // Only two pages are written: page 1 with records 1–10 and page 2 blanked.
    ASSERT_EQ(sim.requests.size(), 2u);
    // Each slot is 33 bytes and starts with its record number: record 10 is at slot 9 (offset
    // 297), and slot 10 starts with 0xFF, which ends the table.
    EXPECT_EQ(sim.pages[1][0], 1);
    EXPECT_EQ(sim.pages[1][9 * 33], 10);
    EXPECT_EQ(sim.pages[1][10 * 33], 0xFF);
    // Page 2 would have to begin with record 17, so records 20–25 are left out and the page is all
    // 0xFF.
    for (std::uint8_t b : sim.pages[2]) ASSERT_EQ(b, 0xFF);
}

TEST_F(Kv19WindowTest, UploadRightAfterStart) {
    TForm1& w = Start();
    // Zeroed pages show which pages the upload overwrites.
    for (auto& p : sim.pages) p.fill(0);
    w.Action("N14")->trigger();
    EXPECT_EQ(Log(), (QStringList{"Страница 1 загружена", "Завершено", "Данные загружены"}));
    // With nothing prepared, pages 1 and 2 are written blank and page 3 is left untouched.
    for (int p : {1, 2})
        for (std::uint8_t b : sim.pages[p]) ASSERT_EQ(b, 0xFF);
    EXPECT_EQ(sim.pages[3][0], 0);
}

TEST_F(Kv19WindowTest, FullTableUploadThenReadIntoCounterreadCfg) {
    TForm1& w = Start();
    // 256 records are offered to the import.
    WriteFile("table.txt", Records(1, 256));
    fileAnswer = QString::fromStdString((dir / "table.txt").string());
    w.Action("N10")->trigger();
    w.Action("N14")->trigger();
    QStringList expected{"Страница 1 загружена"};
    for (int p = 2; p <= 16; ++p) expected << QString("Страница%1загружена").arg(p);
    expected << "Завершено";
    EXPECT_EQ(Log(), expected);
    // 16 pages of records plus page 17 written blank are 17 requests.
    EXPECT_EQ(sim.requests.size(), 17u);
    for (std::uint8_t b : sim.pages[17]) ASSERT_EQ(b, 0xFF);
    // Page 16 holds records from 241 on, so slot 13 is record 254, the last one written; slot 14
    // ends the table.
    EXPECT_EQ(sim.pages[16][13 * 33], 254);
    EXPECT_EQ(sim.pages[16][14 * 33], 0xFF);

    w.Log()->ClearLines();
    w.Action("N13")->trigger();
    const QStringList log = Log();
    // N13 lists every record read, 254 lines here.
    ASSERT_EQ(log.size(), 254);
    EXPECT_EQ(log[253], "Line: 254 | Counter:M254  | Ki=1  | Ku=2  | K=3  |  А+  |   | СЭТ  | Adr=15719");
    const std::string cfg = ReadFile("counterread.cfg");
    // counterread.cfg writes each record as the import line plus ';' and CRLF.
    EXPECT_EQ(cfg.substr(0, 32), "1,M1,1,2,3,1,0;\r\n2,M2,1,2,3,1,0;");
    // One CRLF per record: 254.
    EXPECT_EQ(std::count(cfg.begin(), cfg.end(), '\n'), 254);
}

TEST_F(Kv19WindowTest, ReadingTheTable) {
    TForm1& w = Start();
    // Page 1: a record with number 0 still takes its position; a Cyrillic name.
    WriteFile("table.txt", "1,A,1,1,1,0,1\r\n" + Utf8ToCp1251("3,Ввод,5,6,7,2,4\r\n") + Records(17, 40));
    fileAnswer = QString::fromStdString((dir / "table.txt").string());
    w.Action("N10")->trigger();
    w.Action("N14")->trigger();
    // The first slot's number becomes 0: that record is not listed, yet record 3 is still read
    // from its own slot.
    sim.pages[1][0] = 0;
    sim.pages[4] = sim.pages[2];  // the read never gets there
    w.Log()->ClearLines();
    // The simulator answers only two page requests, so the read gets pages 1 and 2 and fails on
    // page 3.
    sim.answerLimit = 2;
    w.Action("N13")->trigger();
    const QStringList log = Log();
    // One record from page 1, 16 from page 2 (17–32), then the two failure lines.
    ASSERT_EQ(log.size(), 1 + 16 + 2);
    EXPECT_EQ(log[0], "Line: 3 | Counter:Ввод  | Ki=5  | Ku=6  | K=7  |  А-  |   | Меркурий  | Adr=157");
    EXPECT_EQ(log[17], "Нет ответа");
    EXPECT_EQ(log[18], "Нет ответа от устройства");
    const std::string cfg = ReadFile("counterread.cfg");
    EXPECT_EQ(cfg.substr(0, 22), Utf8ToCp1251("3,Ввод,5,6,7,2,4;\r\n17,"));
    // 1 + 16 = 17 records are kept in the file even though the third page failed.
    EXPECT_EQ(std::count(cfg.begin(), cfg.end(), '\n'), 17);

    // A table whose first page starts with 0xFF: nothing listed, an empty file.
    sim.answerLimit = -1;
    sim.pages[1].fill(0xFF);
    w.Log()->ClearLines();
    w.Action("N13")->trigger();
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_EQ(ReadFile("counterread.cfg"), "");
}

TEST_F(Kv19WindowTest, NamesWithSeparatorsReadIntoCounterreadCfgAndBack) {
    TForm1& w = Start();
    for (auto& page : sim.pages) page.fill(0xFF);
    // Encodes a record with number slot + 1 straight into slot `slot` of page 1.
    const auto put = [&](int slot, const char* name) {
        MeterConfigRecord r;
        r.name = name;
        r.Ki = 1;
        r.Ku = 2;
        r.K = 3;
        r.kind = 1;
        EncodeRecord(r, static_cast<std::uint8_t>(slot + 1),
                     std::span<std::uint8_t, kRecordSize>(sim.pages[1].data() + slot * kRecordSize, kRecordSize));
    };
    put(0, "A,B;C");
    put(1, "Q\r\nR");
    put(2, "Plain");
    w.Action("N13")->trigger();
    // Each ',', ';', CR or LF in a name becomes one space: "A,B;C" gives "A B C", and "Q\r\nR"
    // gives "Q  R" with two spaces.
    EXPECT_EQ(ReadFile("counterread.cfg"), "1,A B C,1,2,3,1,0;\r\n2,Q  R,1,2,3,1,0;\r\n3,Plain,1,2,3,1,0;\r\n");
    const QStringList log = Log();
    // Three listed records, each changed one followed by its warning, so the warnings are the
    // second and fourth lines.
    ASSERT_EQ(log.size(), 5);
    EXPECT_EQ(log[1], "Запись 1: знаки , ; CR LF в имени счетчика записаны в counterread.cfg пробелом");
    EXPECT_EQ(log[3], "Запись 2: знаки , ; CR LF в имени счетчика записаны в counterread.cfg пробелом");

    fileAnswer = QString::fromStdString((dir / "counterread.cfg").string());
    w.Action("N10")->trigger();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    // Importing drops the spaces: "A B C" becomes "ABC" and "Q  R" becomes "QR"; prepared records
    // are indexed by their number from 1.
    EXPECT_EQ(g_preparedMeters[1].name, "ABC");  // the import drops blanks
    EXPECT_EQ(g_preparedMeters[2].name, "QR");
    EXPECT_EQ(g_preparedMeters[3].name, "Plain");
    EXPECT_EQ(g_preparedMeters[3].K, 3);
}

namespace {
// The terminal's table: `count` records "Feeder" at the start of page 1, nothing after them.
void FeedersOnly(Kv19Sim& sim, int count) {
    // Every page is blanked first, so the table ends right after the last record written.
    for (auto& page : sim.pages) page.fill(0xFF);
    MeterConfigRecord r;
    r.name = "Feeder";
    r.Ki = 1;
    r.kind = 1;
    for (int slot = 0; slot < count; ++slot)
        EncodeRecord(r, static_cast<std::uint8_t>(slot + 1),
                     std::span<std::uint8_t, kRecordSize>(sim.pages[1].data() + slot * kRecordSize, kRecordSize));
}
}  // namespace

// counterread.cfg in a folder its user may not write (an installed layout): with no file there the
// read is refused at once, before the terminal is asked (before, the whole table was read and only
// then the write failed); a file there that the user may write takes the table where it is. A FIFO
// picked for import is no file to read: told at once, never waited on.
TEST_F(Kv19WindowTest, CounterreadCfgInAFolderTheUserMayNotWrite) {
    // The data folder is a separate directory, so its permissions can be changed without touching
    // the fixture's own files.
    const auto folder = dir / "installed";
    std::filesystem::create_directory(folder);
    // The trailing slash lets file names be appended to dataDir directly.
    options.dataDir = folder.string() + "/";
    const auto cfg = folder / "counterread.cfg";
    TForm1& w = Start();
    FeedersOnly(sim, 1);
    const auto readTable = [&] {
        // Read and execute only, so no file can be created in the folder; a root process would
        // ignore this, hence the override is dropped before the read.
        std::filesystem::permissions(folder, std::filesystem::perms(0555));
        NoRootOverride asAnyUser;
        if (!asAnyUser.Ok()) return false;
        w.Action("N13")->trigger();
        return true;
    };

    const std::size_t asked = sim.requests.size();
    // The permission check cannot be lowered on every host, so the test is skipped there.
    if (!readTable()) GTEST_SKIP() << "capabilities cannot be lowered";
    EXPECT_EQ(messages, QStringList{"Ошибка открытия файла counterread.cfg"});
    // The read is refused before a single request goes to the terminal.
    EXPECT_EQ(sim.requests.size(), asked);
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_FALSE(std::filesystem::exists(cfg));

    messages.clear();
    // The folder is opened briefly to create a writable counterread.cfg; readTable makes the
    // folder read-only again.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::ofstream(cfg, std::ios::binary) << "1,Old1,1,1,1,1,0;\r\n2,Old2,1,1,1,1,0;\r\n";
    std::filesystem::permissions(cfg, std::filesystem::perms(0666));
    ASSERT_TRUE(readTable());
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
    // The existing file is rewritten in place with the one record; Ku and K are 0 because
    // FeedersOnly sets only Ki and kind.
    EXPECT_EQ(ReadFileBytes(cfg), "1,Feeder,1,0,0,1,0;\r\n");
    // The folder holds only the file itself, with no temporary or backup copy beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    // Write permission is restored so the fixture can remove the folder.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));

    messages.clear();
    // Opening a FIFO for reading blocks until a writer appears, so the import must reject it
    // without opening it that way.
    ASSERT_EQ(::mkfifo((dir / "table.fifo").c_str(), 0666), 0);
    fileAnswer = QString::fromStdString((dir / "table.fifo").string());
    w.Action("N10")->trigger();
    EXPECT_EQ(messages, QStringList{"Ошибка открытия файла"});
}

// counterread.cfg on a disk with no room left: the read is listed, the failure told, and the file of an
// earlier read stays as it was (before, it was left at 0 bytes without a word).
TEST_F(Kv19WindowTest, CounterreadCfgOnAFullDiskIsToldAndKeptAsItWas) {
    // SmallDisk needs a tmpfs mount; without one the test is skipped.
    SmallDisk disk(dir / "disk");
    if (!disk.Ok()) GTEST_SKIP() << "no tmpfs mount";
    options.dataDir = disk.Path().string() + "/";
    const std::string old = "1,Old1,1,1,1,1,0;\r\n2,Old2,1,1,1,1,0;\r\n";
    const auto cfg = disk.Path() / "counterread.cfg";
    std::ofstream(cfg, std::ios::binary) << old;
    // The old file is written first, then the rest of the disk is used up.
    ASSERT_TRUE(disk.Fill());
    TForm1& w = Start();
    FeedersOnly(sim, 3);
    w.Action("N13")->trigger();
    // The three records are still listed even though saving them fails.
    EXPECT_EQ(Log().size(), 3);
    EXPECT_EQ(messages, QStringList{QString::fromStdString("Не удалось записать " + cfg.string() +
                                                           ": No space left on device; файл оставлен как был")});
    const std::string now = ReadFileBytes(cfg);
    // Prints both sizes to the test output, so the sizes can be seen on any run.
    std::cout << "counterread.cfg before " << old.size() << " bytes; after the read on a full disk " << now.size()
              << " bytes\n";
    EXPECT_EQ(now, old);
    // Nothing left beside it: the filler and the file only.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.Path()), {}), 2);
}

// A table that holds the zero bytes a cut write leaves is refused: the prepared table stays.
TEST_F(Kv19WindowTest, ADamagedTableIsNotImported) {
    TForm1& w = Start();
    WriteFile("table.txt", Records(1, 3));
    fileAnswer = QString::fromStdString((dir / "table.txt").string());
    w.Action("N10")->trigger();
    // Record 3 must be prepared, so any damage to the prepared table would show.
    ASSERT_TRUE(g_preparedMeters[3].Present());
    struct Row { const char* name; std::string bytes; };
    const Row rows[] = {
        {"zeros.cfg", std::string(4096, '\0')},
        {"cut.cfg", "1,M1,1,2,3,1,0;\r\n2,M" + std::string(100, '\0')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        messages.clear();
        WriteFile(row.name, row.bytes);
        const std::string path = (dir / row.name).string();
        fileAnswer = QString::fromStdString(path);
        w.Action("N10")->trigger();
        EXPECT_EQ(messages, QStringList{QString::fromStdString(
                                "Файл " + path +
                                " не загружен: файл поврежден (в нем нулевые байты); подготовленная конфигурация не изменена")});
        // The prepared table keeps its three records after each refusal.
        for (int n = 1; n <= 3; ++n) EXPECT_EQ(g_preparedMeters[n].name, "M" + std::to_string(n));
    }
    // A folder picked as the file: as a file that cannot be opened.
    messages.clear();
    // A directory picked as the import file gets the same message as a file that cannot be opened.
    std::filesystem::create_directory(dir / "folder.cfg");
    fileAnswer = QString::fromStdString((dir / "folder.cfg").string());
    w.Action("N10")->trigger();
    EXPECT_EQ(messages, QStringList{"Ошибка открытия файла"});
    EXPECT_TRUE(g_preparedMeters[3].Present());
}

// A terminal whose table is empty (page 1 starts with 0xFF) leaves counterread.cfg empty; imported, it
// empties the prepared table, and the next upload writes that empty table over another terminal's.
// A file of comments only is such a table too. (Before, both were refused and the upload wrote the
// earlier table.)
TEST_F(Kv19WindowTest, AnEmptyTableIsCarriedToAnotherTerminal) {
    TForm1& w = Start();
    const struct {
        const char* name;
        std::string bytes;  // empty: counterread.cfg as the read of the empty terminal left it
    } rows[] = {{"counterread.cfg", ""}, {"comments.cfg", "; only a comment\r\n  \r\n;2,M2,1,1,1,1,0\r\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The earlier terminal's table, prepared and written to the terminal.
        WriteFile("table.txt", Records(1, 20));
        fileAnswer = QString::fromStdString((dir / "table.txt").string());
        w.Action("N10")->trigger();
        w.Action("N14")->trigger();
        // Record 17 at the start of page 2 shows the twenty records are in the terminal.
        ASSERT_EQ(sim.pages[2][0], 17);
        if (row.bytes.empty()) {
            // The next terminal's table is empty.
            for (auto& page : sim.pages) page.fill(0xFF);
            w.Log()->ClearLines();
            w.Action("N13")->trigger();
            EXPECT_TRUE(Log().isEmpty());
            ASSERT_EQ(ReadFile("counterread.cfg"), "");
            // The earlier table goes back into the terminal the empty table is now carried to.
            w.Action("N14")->trigger();
        } else {
            WriteFile(row.name, row.bytes);
        }
        const std::string path = (dir / row.name).string();
        messages.clear();
        w.Log()->ClearLines();
        fileAnswer = QString::fromStdString(path);
        w.Action("N10")->trigger();
        EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
        EXPECT_EQ(Log(), QStringList{QString::fromStdString(
                             "В файле " + path + " нет ни одной записи прибора учета: подготовленная конфигурация пуста")});
        // Every table position is empty after the import, not only the ones the file named.
        for (int n = 1; n <= kTablePositions; ++n) ASSERT_FALSE(g_preparedMeters[n].Present()) << n;
        w.Log()->ClearLines();
        w.Action("G1")->trigger();
        EXPECT_TRUE(Log().isEmpty());

        const std::size_t before = sim.requests.size();
        w.Action("N14")->trigger();
        EXPECT_EQ(Log(), (QStringList{"Страница 1 загружена", "Завершено", "Данные загружены"}));
        // The empty table is written as two blank pages, overwriting the twenty records.
        EXPECT_EQ(sim.requests.size() - before, 2u);
        for (int p : {1, 2})
            for (std::uint8_t b : sim.pages[p]) ASSERT_EQ(b, 0xFF) << "page " << p;
        w.Log()->ClearLines();
    }
}

// Without a window manager the window is never activated: it takes its port when first shown.
TEST_F(Kv19WindowTest, TheConfiguredPortIsTakenWhenTheWindowIsFirstShown) {
    int prompts = 0;
    // The port prompt counts its calls and answers as if cancelled, so any prompt would show up in
    // the count.
    SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                        .selectPort = [&] { ++prompts; return std::optional<int>(); }});
    // Returning true for WindowActivate swallows every activation, as on a display without a
    // window manager.
    struct NoActivation : QObject {
        bool eventFilter(QObject*, QEvent* e) override { return e->type() == QEvent::WindowActivate; }
    } noWindowManager;
    // The form is built here instead of through Start(), so the filter is installed before the
    // first show.
    form = std::make_unique<TForm1>(options);
    simLoop = std::make_unique<Kv19SimOnLoop>(sim, pty.Master());
    form->installEventFilter(&noWindowManager);
    form->show();
    // Lets the events from showing the window run, so the port is taken before the read.
    ProcessPendingEvents();
    sim.SetMemory(1306, Bytes{23});
    EXPECT_EQ(form->Exchange().ReadByte(1306), 23);
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(messages.isEmpty());
    // The port is the one from the configuration, taken without a prompt.
    EXPECT_EQ(form->Port().Number(), kTestCom);
    EXPECT_EQ(form->Action("RS2321")->text(), "Освободить COM-порт");
    // The filter is a local object, so it is removed before it goes out of scope.
    form->removeEventFilter(&noWindowManager);
}

TEST_F(Kv19WindowTest, ImportMessagesAndCancel) {
    TForm1& w = Start();
    // An empty answer stands for a cancelled file dialog: nothing is imported and nothing is said.
    fileAnswer = "";
    w.Action("N10")->trigger();
    EXPECT_TRUE(messages.isEmpty());
    fileAnswer = QString::fromStdString((dir / "missing.txt").string());
    w.Action("N10")->trigger();
    EXPECT_EQ(messages, QStringList{"Ошибка открытия файла"});
    // Record 11 with kind 0 and type 3 is rejected, and the import's reason is the last message.
    WriteFile("bad.txt", "11,P,1,1,1,0,3\r\n");
    fileAnswer = QString::fromStdString((dir / "bad.txt").string());
    w.Action("N10")->trigger();
    EXPECT_EQ(messages.last(), "Ошибка \\ индекс не для импульсного");
}

TEST_F(Kv19WindowTest, TextCommandsAndMonitoring) {
    TForm1& w = Start();
    w.Action("N4")->trigger();
    Settle();
    // The text commands are no frames: the simulator's frame reader sees junk, the bytes are on the line.
    EXPECT_TRUE(sim.requests.empty());
    // Ctrl+Alt+S: the hidden "active".
    QAction* active = w.Action("active1");
    ASSERT_NE(active, nullptr);
    // The hidden action is not in the File menu; its shortcut is the only way to reach it.
    EXPECT_FALSE(w.menuBar()->actions()[0]->menu()->actions().contains(active));
    EXPECT_EQ(active->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));

    // Monitoring off: the terminal's text leaves no line.
    simLoop->Send({'V', '1', '$'});
    Settle();
    EXPECT_TRUE(Log().isEmpty());
    w.Action("N15")->trigger();
    EXPECT_EQ(w.Action("N15")->text(), "Выключить мониторинг");
    // With monitoring on, each '$' closes the line collected so far: "$V1$" logs an empty line and
    // then "V1".
    simLoop->Send({'$', 'V', '1', '$'});
    Settle();
    EXPECT_EQ(Log(), (QStringList{"", "V1"}));
    const std::string text = std::string(130, 'x') + "a\nb\r\n";
    simLoop->Send(Bytes(text.begin(), text.end()));
    Settle();
    // 130 'x' characters are cut after 121 into one line; the remaining 9 'x' and "a\nb\r\n" form
    // the next line, with the line breaks inside it.
    EXPECT_EQ(LogSince(2), (QStringList{QString(121, 'x'), "xxxxxxxxxa\nb\r\n"}));
    w.Action("N15")->trigger();
    EXPECT_EQ(w.Action("N15")->text(), "Включить мониторинг");
}

TEST_F(Kv19WindowTest, TextCommandBytesOnTheLine) {
    TForm1& w = Start();
    // With the simulator gone, the test reads the bytes the window wrote straight from the
    // pseudo-terminal.
    simLoop.reset();  // read the line directly
    w.Action("N4")->trigger();
    // Ctrl+Alt+S fires the hidden "active" action after the N4 command.
    QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
    Settle();
    // The two commands' bytes appear in the order they were triggered, three bytes each.
    EXPECT_EQ(pty.ReadAll(), (Bytes{'$', ':', 0, '$', 0x12, 0}));
}

TEST_F(Kv19WindowTest, EthernetCheckAgainstALocalPeer) {
    QUdpSocket peer;
    // The peer listens on an ephemeral loopback port, and the UDP probe is pointed at it.
    ASSERT_TRUE(peer.bind(QHostAddress("127.0.0.1"), 0));
    options.udpProbePort = peer.localPort();
    TForm1& w = Start();
    ASSERT_TRUE(w.UdpCheck().Listening());
    w.Action("Ethernet1")->trigger();
    ASSERT_TRUE(peer.waitForReadyRead(2000));
    QHostAddress from;
    quint16 fromPort = 0;
    // The buffer is sized for the largest datagram expected, then shrunk to the length actually
    // received.
    QByteArray probe(16, 0);
    probe.resize(peer.readDatagram(probe.data(), probe.size(), &from, &fromPort));
    EXPECT_EQ(probe, QByteArray("\x16\x16\x00", 3));
    // Answers must go back to the port the check sent its probe from.
    EXPECT_EQ(fromPort, w.UdpCheck().LocalPort());

    // An answer from another address is not HOST's: ignored.
    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress("127.0.0.2"), 0));
    stranger.writeDatagram(QByteArray("\x16\x16\x00" "999", 6), QHostAddress("127.0.0.1"), fromPort);
    peer.writeDatagram(QByteArray("\x16\x16\x00" "000000000000033", 18), QHostAddress("127.0.0.1"), fromPort);
    WaitUntil([&] { return !Log().isEmpty(); });
    // Settling after the first line gives the ignored answer a chance to show up if it were
    // accepted.
    Settle();
    EXPECT_EQ(Log(), QStringList{"Терминал № <000000000000033> исправен при работе по каналу UDP"});
}

TEST_F(Kv19WindowTest, EthernetCheckWithItsPortTaken) {
    QUdpSocket holder;
    // The holder takes the UDP listen port first, so the window cannot bind it.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0));
    options.udpListenPort = holder.localPort();
    TForm1& w = Start();
    EXPECT_FALSE(w.UdpCheck().Listening());
    w.Action("Ethernet1")->trigger();
    // The failure is logged once as a busy-port line and raises no message box.
    ASSERT_EQ(Log().size(), 1);
    EXPECT_TRUE(Log()[0].contains("занят")) << Log()[0].toStdString();
    EXPECT_TRUE(messages.isEmpty());
    // The rest of the tool works on.
    sim.SetMemory(1306, Bytes{23});
    EXPECT_EQ(w.Exchange().ReadByte(1306), 23);
}

TEST_F(Kv19WindowTest, FreeingAndTakingThePort) {
    TForm1& w = Start();
    QAction* rs = w.Action("RS2321");
    EXPECT_EQ(rs->text(), "Освободить COM-порт");
    rs->trigger();
    EXPECT_FALSE(w.Port().IsOpen());
    // Freeing the port also clears its number.
    EXPECT_EQ(w.Port().Number(), 0);
    EXPECT_EQ(rs->text(), "Подключить COM-порт");
    // Switching away and back takes the port again.
    QWidget other;
    other.show();
    // Activating another window and then this one takes the port again.
    Activate(other);
    Activate(w);
    EXPECT_TRUE(w.Port().IsOpen());
    EXPECT_EQ(rs->text(), "Освободить COM-порт");
    // Two triggers free the port and take it again, with the same port number.
    rs->trigger();
    rs->trigger();
    EXPECT_TRUE(w.Port().IsOpen());
    EXPECT_EQ(w.Port().Number(), kTestCom);
    // Destroying the window writes Config.ini with the COM line ended by CRLF.
    form.reset();
    EXPECT_NE(ReadFile("Config.ini").find("COM=51\r\n"), std::string::npos);
}

TEST_F(Kv19WindowTest, ClosedPortWritesComZero) {
    TForm1& w = Start();
    w.Action("RS2321")->trigger();
    w.ExitButton()->click();
    EXPECT_FALSE(w.isVisible());
    form.reset();
    // The whole file is checked, so a closed port is saved as COM=0 and nothing else changes.
    EXPECT_EQ(ReadFile("Config.ini"), "[Link]\r\nCOM=0\r\nHOST=127.0.0.1\r\n");
}

// The save at close fails and its box is up; dismissed, it gives the window its activation back: the
// port freed before the close stays free and nothing asks for a port.
TEST_F(Kv19WindowTest, TheActivationAfterAFailedSaveAtCloseTakesNoPort) {
    SmallDisk disk(dir / "disk");
    if (!disk.Ok()) GTEST_SKIP() << "no tmpfs mount";
    // The settings file lives on the small disk, so saving it at close fails with no space left.
    options.configIni = (disk.Path() / "Config.ini").string();
    const std::string ini = "[Link]\r\nCOM=" + std::to_string(kTestCom) + "\r\n";
    std::ofstream(options.configIni, std::ios::binary) << ini;
    ASSERT_TRUE(disk.Fill());
    int prompts = 0;
    // The box takes the activation, and gives it back as it is dismissed.
    QWidget box;
    // The message hook acts as a modal box: it takes the activation and gives it back to the
    // window while the close is running.
    SetToolDialogHooks({.message =
                            [&](const QString& t) {
                                messages << t;
                                box.show();
                                Activate(box);
                                box.hide();
                                Activate(*form);
                            },
                        .selectPort = [&] { ++prompts; return std::optional<int>(); }});
    TForm1& w = Start();
    ASSERT_TRUE(w.Port().IsOpen());
    // The port is freed before the close; the activation that the box gives back must not take it
    // again.
    w.Action("RS2321")->trigger();
    ASSERT_FALSE(w.Port().IsOpen());
    w.close();
    EXPECT_EQ(messages, QStringList{QString::fromStdString("Не удалось сохранить настройки в " + options.configIni +
                                                           ": No space left on device; файл оставлен как был")});
    EXPECT_FALSE(w.Port().IsOpen());
    EXPECT_EQ(prompts, 0);
    form.reset();
    // Destroying the window adds no second message.
    EXPECT_EQ(messages.size(), 1);
    // The settings file keeps its earlier bytes.
    EXPECT_EQ(ReadFileBytes(options.configIni), ini);
}

TEST_F(Kv19WindowTest, AFailedOpenIsNotRetriedByActivation) {
    // The COM52 environment variable points port 52 at a device that does not exist, so opening it
    // fails.
    setenv("COM52", "/dev/velmora-no-such-port", 1);
    WriteFile("Config.ini", "[Link]\r\nCOM=52\r\n");
    TForm1& w = Start();
    EXPECT_FALSE(w.Port().IsOpen());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("Unable to open COM52"));
    QWidget other;
    other.show();
    Activate(other);
    Activate(w);
    // The activation does not retry a failed open, so no second error appears.
    EXPECT_EQ(messages.size(), 1);
    EXPECT_EQ(w.Action("RS2321")->text(), "Вкл\\Выкл RS232");
    // The user asks: it is tried again.
    w.Action("RS2321")->trigger();
    EXPECT_EQ(messages.size(), 2);
    // Once the port has been taken, activation opens it again as before.
    setenv("COM52", pty.SlavePath().c_str(), 1);
    w.Action("RS2321")->trigger();
    EXPECT_TRUE(w.Port().IsOpen());
    // Once the port has been opened, freeing it and switching windows takes it again on
    // activation.
    w.Action("RS2321")->trigger();
    Activate(other);
    Activate(w);
    EXPECT_TRUE(w.Port().IsOpen());
}

TEST_F(Kv19WindowTest, CancelledSelectPortIsNotRetriedByActivation) {
    // An empty Config.ini names no port, so the start asks once.
    WriteFile("Config.ini", "");
    int prompts = 0;
    SetToolDialogHooks({.message = [this](const QString& t) { messages << t; },
                        .selectPort = [&] { ++prompts; return std::optional<int>(); }});
    TForm1& w = Start();
    EXPECT_EQ(prompts, 1);
    QWidget other;
    other.show();
    Activate(other);
    Activate(w);
    // The cancelled prompt is not repeated on activation, and the port stays closed.
    EXPECT_EQ(prompts, 1);
    EXPECT_FALSE(w.Port().IsOpen());
}

TEST_F(Kv19WindowTest, ClearAndSaveTheLog) {
    TForm1& w = Start();
    w.Log()->Add("Нет ответа");
    fileAnswer = QString::fromStdString((dir / "saved.txt").string());
    w.Action("N3")->trigger();
    // The saved log is written in CP1251 with a CRLF after each line.
    EXPECT_EQ(ReadFile("saved.txt"), Utf8ToCp1251("Нет ответа") + "\r\n");
    w.ClearButton()->click();
    EXPECT_EQ(w.Log()->count(), 0);
}
