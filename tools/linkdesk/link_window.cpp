/*
 * Runs the connection manager's window. It turns button clicks, modem bytes and timer ticks into
 * calls on the dial machine, and Carry performs the actions each call returns, in order. Modem
 * bytes go from OnModemData into modemIn_, and DrainModem splits them into lines for the machine;
 * while the relay is on, it also copies them to the relay port. Relay bytes take the reverse path
 * through DrainRelay. Sends and pauses let other events run, so carrying_ and the draining flags
 * keep a line from being handled inside an action. escapeSent_, escapeAnswered_ and escapeTail_
 * carry the modem's answer to "+++" from OnModemData to AwaitEscapeOk.
 */
#include "tools/linkdesk/link_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

#include "platform/text_codec.h"
#include "tools/common/config_ini.h"
#include "tools/common/event_wait.h"
#include "tools/common/log_list.h"
#include "tools/common/send_byte.h"
#include "tools/common/tool_dialogs.h"
#include "tools/common/tool_port.h"
#include "tools/linkdesk/phone_list.h"

using linkdesk::Action;

namespace {

using Clock = std::chrono::steady_clock;

// The button's caption is the dial state the window acts on: DialOrHangUp hangs up when it reads
// kHangUp, and the CallUp and CallDown actions set it.
const char* const kDial = "Соединить";
const char* const kHangUp = "Разъединить";

// The modem's guard time around "+++".
constexpr int kGuardMs = 800;

}  // namespace

LinkWindow::LinkWindow(QString iniPath, QWidget* parent)
    : QMainWindow(parent), modem_(new ToolPort(this)), relay_(new ToolPort(this)), log_(new LogList(this)) {
    setWindowTitle(QStringLiteral("Диспетчер соединений V1.25"));
    SetToolDialogParent(this);
    log_->setObjectName(QStringLiteral("ListBox1"));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* top = new QHBoxLayout;
    phones_ = new QComboBox(central);
    phones_->setObjectName(QStringLiteral("ComboBox1"));
    phones_->setEditable(true);
    phones_->setMinimumContentsLength(32);
    top->addWidget(phones_, 1);
    dial_ = new QPushButton(QString::fromUtf8(kDial), central);
    connect(dial_, &QPushButton::clicked, this, &LinkWindow::DialOrHangUp);
    top->addWidget(dial_);
    auto* reset = new QPushButton(QStringLiteral("Сброс Реле"), central);
    connect(reset, &QPushButton::clicked, this, &LinkWindow::RelayReset);
    top->addWidget(reset);
    layout->addLayout(top);

    auto* portRow = new QHBoxLayout;
    auto* connectVkd = new QPushButton(QStringLiteral("Подключить VKD"), central);
    connect(connectVkd, &QPushButton::clicked, this, &LinkWindow::ConnectVkd);
    portRow->addWidget(connectVkd);
    status_ = new QLabel(QStringLiteral("Не подключен"), central);
    status_->setObjectName(QStringLiteral("StaticText1"));
    portRow->addWidget(status_, 1);
    layout->addLayout(portRow);

    auto* commandRow = new QHBoxLayout;
    command_ = new QLineEdit(QStringLiteral("AT+"), central);
    command_->setObjectName(QStringLiteral("Edit1"));
    commandRow->addWidget(command_, 1);
    auto* send = new QPushButton(QStringLiteral("------>"), central);
    connect(send, &QPushButton::clicked, this, &LinkWindow::SendCommand);
    commandRow->addWidget(send);
    layout->addLayout(commandRow);

    layout->addWidget(log_, 1);
    auto* bottom = new QHBoxLayout;
    auto* clear = new QToolButton(central);
    clear->setObjectName(QStringLiteral("SpeedButton1"));
    clear->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));
    clear->setToolTip(QStringLiteral("Очистить"));
    connect(clear, &QToolButton::clicked, log_, &LogList::ClearLines);
    bottom->addWidget(clear);
    bottom->addStretch();
    auto* save = new QPushButton(QStringLiteral("Сохранить"), central);
    connect(save, &QPushButton::clicked, log_, &LogList::SaveAs);
    bottom->addWidget(save);
    layout->addLayout(bottom);
    setCentralWidget(central);

    connect(modem_, &ToolPort::DataAvailable, this, &LinkWindow::OnModemData);
    connect(relay_, &ToolPort::DataAvailable, this, &LinkWindow::OnRelayData);
    timer_.setInterval(linkdesk::kTimeoutMs);
    // A modem gets its whole wait: a coarse timer may end it up to 5% early.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { Carry(machine_.Timeout()); });

    const IniFile ini(iniPath.toStdString());
    if (ini.Unreadable()) log_->AddUtf8(IniReadProblemLine(ini, false));
    // A missing key gives "0". comText_ is the modem port for ConnectVkd, and comVirtText_ is the
    // relay port opened on CallUp.
    comText_ = QString::fromStdString(ini.ReadString("Link", "COM", "0"));
    comVirtText_ = QString::fromStdString(ini.ReadString("Link", "COMVIRT", "0"));
    const auto list = linkdesk::ReadPhoneList([&](const std::string& key) { return ini.ReadString("PHONE", key, ""); });
    for (const std::string& item : list.items) phones_->addItem(QString::fromStdString(item));
    // On failure the entries read before the gap stay in the box. Otherwise item 0 is PH00's
    // entry, or the list's leading empty item when PH00 is missing.
    if (list.failed)
        ShowToolMessage(QString::fromUtf8(linkdesk::kUnableToInsert));
    else
        phones_->setEditText(phones_->itemText(0));
    timer_.start();  // its first tick only stops it
    resize(640, 460);
}

void LinkWindow::ConnectVkd() {
    // The status line changes only when the port opens; a failed open leaves it as it was.
    if (OpenPortNumbered(*modem_, comText_)) status_->setText(QStringLiteral("VKD link COM") + comText_);
}

void LinkWindow::DialOrHangUp() {
    if (dial_->text() == QString::fromUtf8(kHangUp))
        Carry(machine_.Disconnect());
    else
        Carry(machine_.Connect(Utf8ToCp1251(phones_->currentText().toStdString())));
}

void LinkWindow::RelayReset() {
    // The name starts at the 14th character; the entry is counted in the terminal's one-byte characters.
    const std::string entry = Utf8ToCp1251(phones_->currentText().toStdString());
    const QString name = QString::fromStdString(Cp1251ToUtf8(linkdesk::ObjectName(entry)));
    if (!AskConfirmation(QStringLiteral("Вы уверены что необходимо произвести сброс питания на объекте : ") + name))
        return;
    Carry(machine_.RelayReset(entry));
}

void LinkWindow::SendCommand() { SendText(Utf8ToCp1251(command_->text().toStdString()) + "\r\n"); }

void LinkWindow::SendText(const std::string& text) { SendEachByte(*modem_, text); }

void LinkWindow::Carry(const std::vector<Action>& actions) {
    // While carrying_ is above zero, DrainModem returns at once. A line that arrives during a send
    // or a pause then waits in modemIn_ rather than starting a second action list in the middle of
    // this one; nested Carry calls each add one.
    ++carrying_;
    for (const Action& a : actions) {
        switch (a.kind) {
        case Action::Send: SendText(a.text); break;
        case Action::Log: log_->AddUtf8(a.text); break;
        case Action::RestartTimer:
            timer_.stop();
            // The wait length is read from the machine at this moment, so it follows the state the
            // machine entered before returning this list.
            timer_.start(machine_.timeoutMs());
            break;
        case Action::StopTimer: timer_.stop(); break;
        case Action::Escape: Escape(); break;
        case Action::Pause800: PauseMs(kGuardMs); break;
        case Action::AwaitEscapeOk: {
            // The answer time counts from when "+++" went, so waiting already done counts against
            // it: if 800 ms have passed since then, about 1700 of the 2500 ms are left.
            const auto left = escapeSent_ + std::chrono::milliseconds(linkdesk::kEscapeAnswerMs) - Clock::now();
            // OnModemData sets escapeAnswered_ during this wait; the line path cannot, because
            // carrying_ holds it back. The wait ends at the answer or when the time is up.
            WaitUntil([this] { return escapeAnswered_; },
                      static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            break;
        }
        case Action::CallUp:
            dial_->setText(QString::fromUtf8(kHangUp));
            // The relay port is opened once and kept open across calls. If it cannot be opened,
            // the machine drops the relay, so modem lines are logged instead of passed on, and the
            // message below is skipped.
            if (!relay_->IsOpen() && !OpenPortNumbered(*relay_, comVirtText_)) {
                machine_.DropRelay();
                break;
            }
            log_->Add(QStringLiteral("Трансляция данных на порт №") + comVirtText_ + QStringLiteral(" включена"));
            break;
        case Action::CallDown: dial_->setText(QString::fromUtf8(kDial)); break;
        }
    }
    // Lines that came during a pause or a send are taken now, in order, not inside the actions.
    if (--carrying_ == 0 && !modemIn_.empty()) DrainModem();
}

void LinkWindow::Escape() {
    // The modem takes "+++" as the escape only after a quiet line; anything sent meanwhile restarts it.
    for (;;) {
        modem_->Drain();
        // Each round waits only for what is left of kEscapeQuietMs since the line went quiet, then
        // checks again, because bytes during the pause restart the count. With the last byte 300
        // ms ago, it pauses 700 ms.
        const auto quiet = Clock::now() - modem_->QuietSince();
        const auto left = std::chrono::milliseconds(linkdesk::kEscapeQuietMs) - quiet;
        if (left <= Clock::duration::zero()) break;
        PauseMs(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    // Reset before "+++" goes, so an "OK" to an earlier command cannot count as the answer.
    escapeAnswered_ = false;
    escapeTail_.clear();
    escapeSent_ = Clock::now();
    SendText("+++");
}

void LinkWindow::OnModemData(int count) {
    const std::vector<uint8_t> bytes = modem_->TakeBytes(count);
    // The modem's answer to "+++" is looked for here, since the lines may be waiting behind a pause.
    if (!escapeAnswered_) {
        // Only the last three bytes are kept between arrivals, which is enough to find an "OK\r\n"
        // split across reads: "OK\r" in one read and "\n" in the next still match.
        escapeTail_.append(bytes.begin(), bytes.end());
        if (escapeTail_.find("OK\r\n") != std::string::npos) escapeAnswered_ = true;
        if (escapeTail_.size() > 3) escapeTail_.erase(0, escapeTail_.size() - 3);
    }
    // Queued before draining so that bytes from a nested arrival keep their order; if a drain or
    // Carry is under way, they are taken later.
    modemIn_.insert(modemIn_.end(), bytes.begin(), bytes.end());
    DrainModem();
}

void LinkWindow::DrainModem() {
    // An outer call is taking the bytes in order, or actions are under way that the lines wait for.
    if (drainingModem_ || carrying_ > 0) return;
    drainingModem_ = true;
    // Bytes for the relay port go straight into its output buffer and are gathered to be written
    // together. A full buffer holds the modem's bytes back rather than losing them.
    std::vector<uint8_t> relayed;
    // Writes relayed in pieces as the relay port frees room. A negative PutBytes result ends the
    // write and drops the rest, and a closed port also ends the wait.
    const auto passOn = [&] {
        std::size_t done = 0;
        while (done < relayed.size()) {
            const int n = relay_->PutBytes(relayed.data() + done, static_cast<int>(relayed.size() - done));
            if (n < 0) break;
            done += static_cast<std::size_t>(n);
            if (done < relayed.size()) WaitUntil([this] { return !relay_->IsOpen() || relay_->OutFree() > 0; });
        }
        relayed.clear();
    };
    while (!modemIn_.empty()) {
        // Copied out and emptied, so bytes arriving while a line's actions run are appended for
        // the next round, after this run.
        const std::vector<uint8_t> run(modemIn_.begin(), modemIn_.end());
        modemIn_.clear();
        for (const uint8_t b : run) {
            // relayOn is read for every byte, so a line that turns the relay on or off changes
            // where the very next byte goes.
            if (machine_.relayOn()) relayed.push_back(b);
            if (auto line = lines_.Feed(b)) {
                if (!machine_.relayOn()) log_->AddUtf8(Cp1251ToUtf8(*line));
                const auto actions = machine_.Line(*line);
                if (!actions.empty()) {
                    // Bytes already relayed are written before the line's actions, keeping the
                    // relay output in step with the modem's byte order.
                    passOn();
                    Carry(actions);
                }
            }
        }
        passOn();
    }
    drainingModem_ = false;
}

void LinkWindow::OnRelayData(int count) {
    const std::vector<uint8_t> bytes = relay_->TakeBytes(count);
    // Only a standing call carries the local side's bytes.
    if (machine_.relayOn()) relayIn_.insert(relayIn_.end(), bytes.begin(), bytes.end());
    DrainRelay();
}

void LinkWindow::DrainRelay() {
    if (drainingRelay_) return;
    drainingRelay_ = true;
    while (!relayIn_.empty()) {
        // Bytes that arrive while this run waits for room join the queue behind it.
        const std::vector<uint8_t> run(relayIn_.begin(), relayIn_.end());
        relayIn_.clear();
        // A failed send ends the run and empties the queue, which also drops bytes that arrived
        // during the send.
        if (!SendBytes(*modem_, run.data(), static_cast<int>(run.size()))) {
            relayIn_.clear();
            break;
        }
    }
    drainingRelay_ = false;
}

void LinkWindow::closeEvent(QCloseEvent* event) {
    if (modem_->IsOpen()) {
        Carry(machine_.Disconnect());
        PauseMs(kGuardMs);  // the guard time again, after "ATH" has gone, before the port goes
    }
    event->accept();
}
