/*
 * Implements the four settings dialogs of the menu: the RS485 port, the terminal clock, the
 * program settings and the terminal list. Each dialog builds its widgets in the constructor and
 * loads its data in showEvent. CComSetting and CTimeTerminalChange fill their terminal lists only
 * on the first show, guarded by filled_, while CProgSetup reads the channel again on every show.
 * Requests go out through core calls whose result text is shown as a dialog message, and
 * CProgSetup writes the global ratios and channel only from closeEvent.
 */
#include "server/ui/terminal_settings_dialogs.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <array>
#include <string_view>
#include <utility>

#include "server/core/config/program_settings.h"
#include "server/core/link/terminal_commands.h"
#include "server/core/answers/status_frames.h"
#include "server/ui/dialog_support.h"

namespace {

template <std::size_t N>
QComboBox* EntryList(const std::array<std::string_view, N>& entries, QWidget* parent) {
    auto* list = new QComboBox(parent);
    // The string_view is not null-terminated, so its size is passed explicitly.
    for (std::string_view e : entries) list->addItem(QString::fromUtf8(e.data(), static_cast<int>(e.size())));
    return list;
}

bool IsEnter(const QKeyEvent* event) { return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter; }

// Kt and Kn accept values from 1 to 65536 inclusive, and these are the bounds passed to
// ReadIntegerField.
constexpr int kMinRatio = 1;
constexpr int kMaxRatio = 65536;

}  // namespace

// ---- CComSetting ------------------------------------------------------------------------------

CComSetting::CComSetting(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Настройка RS485 на VKD"));

    auto* askGroup = new QGroupBox(QStringLiteral("Запрос параметров порта RS485 VKD терминала"), this);
    askButton_ = new QPushButton(QStringLiteral("Запросить"), askGroup);
    // The report current when the dialog is built; a later answer goes to the log pane.
    report_ = new QLabel(QString::fromStdString(Rs485Text()).trimmed(), askGroup);
    report_->setMinimumWidth(380);
    auto* askLayout = new QHBoxLayout(askGroup);
    askLayout->addWidget(askButton_);
    askLayout->addWidget(report_, 1);

    auto* setGroup = new QGroupBox(QStringLiteral("Установка настроек RS485"), this);
    speed_ = EntryList(kSpeedEntries, setGroup);
    parity_ = EntryList(kParityEntries, setGroup);
    dataBits_ = EntryList(kDataBitsEntries, setGroup);
    stopBits_ = EntryList(kStopBitsEntries, setGroup);
    setButton_ = new QPushButton(QStringLiteral("Установить"), setGroup);
    auto* setLayout = new QGridLayout(setGroup);
    const char* labels[] = {"Скорость", "Четность", "Данные", "Стоп - бит"};
    QComboBox* lists[] = {speed_, parity_, dataBits_, stopBits_};
    // Labels and lists pair by index: each label sits in row 0 with its list below it in row 1,
    // and the set button follows in column 4.
    for (int i = 0; i < 4; ++i) {
        setLayout->addWidget(new QLabel(QString::fromUtf8(labels[i]), setGroup), 0, i);
        setLayout->addWidget(lists[i], 1, i);
    }
    setLayout->addWidget(setButton_, 1, 4);

    auto* terminalGroup = new QGroupBox(QStringLiteral("Терминалы VKD"), this);
    terminalList_ = new QComboBox(terminalGroup);
    terminalList_->setMinimumWidth(150);
    auto* terminalLayout = new QHBoxLayout(terminalGroup);
    terminalLayout->addWidget(terminalList_);
    terminalLayout->addStretch(1);

    auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(askGroup);
    layout->addWidget(setGroup);
    layout->addWidget(terminalGroup);
    layout->addLayout(buttons);

    // No button is auto-default, so pressing Enter in a list presses none of them.
    for (QPushButton* b : {askButton_, setButton_, close}) b->setAutoDefault(false);
    connect(askButton_, &QPushButton::clicked, this, &CComSetting::OnAsk);
    connect(setButton_, &QPushButton::clicked, this, &CComSetting::OnSet);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

void CComSetting::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (filled_) return;
    filled_ = true;
    // The port lists start at their default entries only once; later shows keep what the operator
    // picked.
    speed_->setCurrentIndex(kDefaultSpeedEntry);
    parity_->setCurrentIndex(kDefaultParityEntry);
    dataBits_->setCurrentIndex(kDefaultDataBitsEntry);
    stopBits_->setCurrentIndex(kDefaultStopBitsEntry);
    FillTerminalList(terminalList_);
}

void CComSetting::OnAsk() { ShowDialogMessage(this, AskRs485Settings(SelectedTerminal(terminalList_))); }

void CComSetting::OnSet() {
    const auto settings = UartSettingsFromLists(speed_->currentIndex(), parity_->currentIndex(),
                                                dataBits_->currentIndex(), stopBits_->currentIndex());
    // UartSettingsFromLists returns nothing for a combination it does not accept; in that case
    // nothing is sent and no message appears.
    if (!settings) return;
    ShowDialogMessage(this, SetRs485Settings(SelectedTerminal(terminalList_), *settings));
}

// ---- CTimeTerminalChange ----------------------------------------------------------------------

CTimeTerminalChange::CTimeTerminalChange(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Dialog"));
    terminalList_ = new QComboBox(this);
    terminalList_->setMinimumWidth(150);
    correctButton_ = new QPushButton(QStringLiteral("Скорректировать время"), this);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
    for (QPushButton* b : {correctButton_, cancel}) b->setAutoDefault(false);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("№ терминала"), this));
    row->addWidget(terminalList_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(correctButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(buttons);

    connect(correctButton_, &QPushButton::clicked, this, &CTimeTerminalChange::OnCorrect);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CTimeTerminalChange::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (filled_) return;
    filled_ = true;
    FillTerminalList(terminalList_);
}

void CTimeTerminalChange::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTimeTerminalChange::OnCorrect() {
    // The outcome is shown first, then the dialog closes whatever it was.
    ShowDialogMessage(this, CorrectTerminalClock(SelectedTerminal(terminalList_)));
    accept();
}

// ---- CProgSetup -------------------------------------------------------------------------------

CProgSetup::CProgSetup(QWidget* parent) : QDialog(parent), ktValue_(g_kt.load()), knValue_(g_kn.load()) {
    setWindowTitle(QStringLiteral("Настройки"));
    // The fields start from g_kt and g_kn, which are read once at construction.
    kt_ = new QLineEdit(QString::number(ktValue_), this);
    kn_ = new QLineEdit(QString::number(knValue_), this);
    auto* ratios = new QGridLayout;
    ratios->addWidget(new QLabel(QStringLiteral("Kt = "), this), 0, 0);
    ratios->addWidget(kt_, 0, 1);
    ratios->addWidget(new QLabel(QStringLiteral("Kn = "), this), 1, 0);
    ratios->addWidget(kn_, 1, 1);

    auto* channel = new QGroupBox(QStringLiteral("Канал связи"), this);
    rs485_ = new QRadioButton(QStringLiteral("RS485"), channel);
    rs232_ = new QRadioButton(QStringLiteral("RS232"), channel);
    auto* channelLayout = new QVBoxLayout(channel);
    channelLayout->addWidget(rs232_);
    channelLayout->addWidget(rs485_);
    // channel_ still holds its default of 1 here, so RS232 starts checked until showEvent sets the
    // real value.
    rs232_->setChecked(channel_ == 1);

    auto* layout = new QHBoxLayout(this);
    layout->addLayout(ratios);
    layout->addWidget(channel);
}

void CProgSetup::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The channel is read again from g_rs232Channel on each show, and any nonzero value means
    // RS232.
    channel_ = g_rs232Channel.load() != 0 ? 1 : 0;
    (channel_ == 1 ? rs232_ : rs485_)->setChecked(true);
}

bool CProgSetup::ReadRatios() {
    // Kt is read first, and a failing Kt stops the loop before Kn is read; a value that comes back
    // is stored in its member even when a prompt follows.
    for (auto [edit, value] : {std::pair{kt_, &ktValue_}, std::pair{kn_, &knValue_}}) {
        const IntegerRead read = ReadIntegerField(edit->text(), kMinRatio, kMaxRatio);
        if (read.value) *value = *read.value;
        if (!read.prompt.isEmpty()) {
            ShowDialogMessage(this, read.prompt.toStdString());
            return false;
        }
    }
    // The channel is taken only after both ratios pass.
    channel_ = rs232_->isChecked() ? 1 : 0;
    return true;
}

void CProgSetup::closeEvent(QCloseEvent* event) {
    // A failing ratio shows its prompt, but the close still goes through and the globals keep
    // their old values.
    if (ReadRatios()) {
        g_kt = ktValue_;
        g_kn = knValue_;
        g_rs232Channel = channel_;
    }
    QDialog::closeEvent(event);
}

void CProgSetup::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        // The hidden OK: the fields must pass, and nothing is taken over.
        if (ReadRatios()) accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- Cterminals -------------------------------------------------------------------------------

Cterminals::Cterminals(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Терминалы"));
    list_ = new QPlainTextEdit(this);
    list_->setReadOnly(true);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setMinimumSize(420, 220);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
}

void Cterminals::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The text is fetched only while the pane is empty, so the pane shows the states as of the
    // first show; an empty result is fetched again on the next show.
    if (!list_->toPlainText().isEmpty()) return;
    QString text = QString::fromStdString(TerminalStatesText());
    // CRLF pairs become single LF breaks for the plain text pane.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    list_->setPlainText(text);
}

void Cterminals::keyPressEvent(QKeyEvent* event) {
    // Enter closes the list as accepted; every other key, Esc included, goes to QDialog.
    if (IsEnter(event)) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
