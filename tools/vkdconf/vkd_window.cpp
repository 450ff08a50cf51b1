/*
 * Runs the VKD configurator's window: a form of terminal settings, a serial port opened and closed
 * from one button, and a log of the terminal's output. Settings() reads the form into
 * LinkSettings. WriteToTerminal and SendFreeText have everything checked and built into bytes
 * before any byte is sent, and the View menu and a hidden shortcut send single query commands.
 * Incoming bytes pass through a line splitter into the log, and the port number is written back to
 * the ini file once, at close or else on destruction.
 */
#include "tools/vkdconf/vkd_window.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/text_codec.h"
#include "tools/common/config_ini.h"
#include "tools/common/event_wait.h"
#include "tools/common/log_list.h"
#include "tools/common/send_byte.h"
#include "tools/common/tool_dialogs.h"
#include "tools/common/tool_port.h"

namespace {

// Captions of the port button: the first while the port is closed, the second while it is open.
const char* const kStart = "Старт приема";
const char* const kActive = "Активно";

// The "Терминал" edits in form order: object name, label and the setting each one holds.
const struct {
    const char* name;
    const char* label;
    // The same table builds the edits and is read back by Settings, so a row here is both shown
    // and written to the terminal.
    std::string vkd::LinkSettings::*value;
} kLinkFields[] = {
    {"Edit1", "ID", &vkd::LinkSettings::id},
    {"Edit3", "APN", &vkd::LinkSettings::apn},
    {"Edit5", "USERNAME", &vkd::LinkSettings::user},
    {"Edit6", "PASSWORD", &vkd::LinkSettings::password},
    {"Edit7", "ARD_IP", &vkd::LinkSettings::serverAddress},
    {"Edit8", "PORT_IP", &vkd::LinkSettings::serverPort},
};

}  // namespace

// Field and Settings find the edit by its object name, so each name must be unique within the
// window.
QLineEdit* VkdWindow::AddField(const char* name, const QString& text) {
    auto* edit = new QLineEdit(text, this);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QLineEdit* VkdWindow::Field(const char* objectName) const {
    return findChild<QLineEdit*>(QString::fromLatin1(objectName));
}

VkdWindow::VkdWindow(QString iniPath, QWidget* parent)
    : QMainWindow(parent), ini_(iniPath.toStdString()), port_(new ToolPort(this)), log_(new LogList(this)) {
    setWindowTitle(QStringLiteral("Конфигуратор VKD V2.03"));
    SetToolDialogParent(this);
    comText_ = QString::fromStdString(ini_.ReadString("Link", "COM", "0"));
    log_->setObjectName(QStringLiteral("ListBox2"));
    if (ini_.Unreadable()) log_->AddUtf8(IniReadProblemLine(ini_, true));

    auto* central = new QWidget(this);
    auto* top = new QHBoxLayout(central);
    auto* left = new QVBoxLayout;

    auto* link = new QGroupBox(QStringLiteral("Терминал"), central);
    auto* grid = new QGridLayout(link);
    // The form starts from the values a fresh LinkSettings holds.
    const vkd::LinkSettings defaults;
    int row = 0;
    for (const auto& f : kLinkFields) {
        grid->addWidget(new QLabel(QString::fromUtf8(f.label), link), row, 0);
        grid->addWidget(AddField(f.name, QString::fromStdString(defaults.*f.value)), row, 1);
        ++row;
    }
    // Edit6 is the PASSWORD row of kLinkFields.
    Field("Edit6")->setEchoMode(QLineEdit::Password);
    left->addWidget(link);

    auto* phones = new QGroupBox(QStringLiteral("Авторизированные номера"), central);
    auto* phoneGrid = new QGridLayout(phones);
    for (int i = 0; i < 4; ++i) {
        phoneGrid->addWidget(new QLabel(QString::number(i + 1), phones), i, 0);
        // The phone edits are Edn0 to Edn3, and Settings reads them back under the same names.
        phoneGrid->addWidget(AddField(("Edn" + std::to_string(i)).c_str(), QStringLiteral("+7900000000%1").arg(i + 1)),
                             i, 1);
    }
    left->addWidget(phones);

    auto* inputs = new QGroupBox(QStringLiteral("Фильтры входов"), central);
    auto* inGrid = new QGridLayout(inputs);
    inGrid->addWidget(new QLabel(QStringLiteral("INV"), inputs), 0, 3);
    for (int i = 0; i < 4; ++i) {
        inGrid->addWidget(new QLabel(QStringLiteral("DIN №%1").arg(i + 1), inputs), i + 1, 0);
        // The filter edits are Edit9 to Edit12 for DIN 1 to 4; inv_[i] holds the matching INV box.
        inGrid->addWidget(AddField(("Edit" + std::to_string(9 + i)).c_str(),
                                   QString::fromStdString(defaults.inputs[i].filterMs)),
                          i + 1, 1);
        inGrid->addWidget(new QLabel(QStringLiteral("mc"), inputs), i + 1, 2);
        inv_[i] = new QCheckBox(inputs);
        inv_[i]->setObjectName(QStringLiteral("CheckBox%1").arg(i + 1));
        inGrid->addWidget(inv_[i], i + 1, 3);
    }
    left->addWidget(inputs);

    auto* write = new QPushButton(QStringLiteral("Записать в терминал"), central);
    connect(write, &QPushButton::clicked, this, &VkdWindow::WriteToTerminal);
    left->addWidget(write);
    auto* sendRow = new QHBoxLayout;
    sendRow->addWidget(AddField("Edit2", QStringLiteral("OK")));
    auto* send = new QPushButton(QStringLiteral("Послать"), central);
    connect(send, &QPushButton::clicked, this, &VkdWindow::SendFreeText);
    sendRow->addWidget(send);
    left->addLayout(sendRow);
    left->addStretch();
    top->addLayout(left);

    auto* right = new QVBoxLayout;
    right->addWidget(log_, 1);
    auto* buttons = new QHBoxLayout;
    toggle_ = new QPushButton(QString::fromUtf8(kStart), central);
    connect(toggle_, &QPushButton::clicked, this, &VkdWindow::TogglePort);
    buttons->addWidget(toggle_);
    buttons->addWidget(MakeClearButton(log_, central));
    right->addLayout(buttons);
    top->addLayout(right, 1);
    setCentralWidget(central);

    QMenu* file = menuBar()->addMenu(QStringLiteral("Файл"));
    file->addAction(MakeSaveAsAction(log_, this));
    // "active" is not shown; only its shortcut reaches it.
    auto* active = new QAction(QStringLiteral("active"), this);
    active->setObjectName(QStringLiteral("active1"));
    active->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
    // Sends three bytes: "$", 0x12 and a zero.
    connect(active, &QAction::triggered, this, [this] { SendCommand(vkd::QueryCommand(0x12)); });
    addAction(active);
    QMenu* view = menuBar()->addMenu(QStringLiteral("Просмотр"));
    const struct {
        const char* text;
        char code;
    } queries[] = {{"Версия ПО", ':'}, {"ID", '1'},       {"GPRS, IP", '4'}, {"Указатели", ';'},
                   {"Выходов", '<'},   {"Авторизированные номера", '='}, {"Фильтров входов", 'A'}};
    for (const auto& q : queries) {
        // The code is copied into each lambda, so every menu item keeps its own code.
        const char code = q.code;
        view->addAction(QString::fromUtf8(q.text), this, [this, code] { SendCommand(vkd::QueryCommand(code)); });
    }

    connect(port_, &ToolPort::DataAvailable, this, &VkdWindow::OnData);
    resize(760, 520);
}

VkdWindow::~VkdWindow() {
    // Dialogs stop using this window as their parent before it goes.
    SetToolDialogParent(nullptr);
    // A window destroyed without being closed still writes its port.
    if (!comWritten_) WriteComOnExit(ini_, port_->Number());
}

void VkdWindow::closeEvent(QCloseEvent* e) {
    // The number at the end of the run: 0 unless the port is open, so the next start asks for one.
    // Written while the window is still up, so that the box of a failed save stays until dismissed
    // and the program ends after it; once, also when a close comes while the box is open.
    if (!comWritten_) {
        // The flag is set before writing, so a second close that comes while the write's message
        // box is open does not write again.
        comWritten_ = true;
        WriteComOnExit(ini_, port_->Number());
    }
    QMainWindow::closeEvent(e);
}

vkd::LinkSettings VkdWindow::Settings() const {
    // The texts are taken as typed, with no checking here; WriteSequence refuses what the terminal
    // cannot take.
    vkd::LinkSettings s;
    const auto text = [this](const char* name) { return Field(name)->text().toStdString(); };
    for (const auto& f : kLinkFields) s.*f.value = text(f.name);
    for (int i = 0; i < 4; ++i) {
        s.phones[i] = text(("Edn" + std::to_string(i)).c_str());
        s.inputs[i] = {text(("Edit" + std::to_string(9 + i)).c_str()), inv_[i]->isChecked()};
    }
    return s;
}

void VkdWindow::SendCommand(const vkd::Bytes& bytes) { SendEachByte(*port_, bytes); }

void VkdWindow::WriteToTerminal() {
    // Every field is checked before the first command, so a terminal is never left half configured.
    const auto sequence = vkd::WriteSequence(Settings());
    if (const auto* refused = std::get_if<vkd::Refusal>(&sequence)) {
        ShowToolMessage(QString::fromStdString(refused->message));
        return;
    }
    const auto& commands = std::get<std::vector<vkd::Bytes>>(sequence);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // A failed send ends the sequence, and the commands after it are not sent.
        if (!SendEachByte(*port_, commands[i])) return;
        // The terminal takes its time to store each setting; its answers are listed meanwhile.
        if (i + 1 < commands.size()) PauseMs(100);
    }
}

void VkdWindow::SendFreeText() {
    const auto command = vkd::FreeTextCommand(Field("Edit2")->text().toStdString());
    if (const auto* refused = std::get_if<vkd::Refusal>(&command)) {
        ShowToolMessage(QString::fromStdString(refused->message));
        return;
    }
    SendEachByte(*port_, std::get<vkd::Bytes>(command));
}

void VkdWindow::TogglePort() {
    if (port_->IsOpen()) {
        port_->Close();
        // Number 0 after a close, so the number written at exit is 0 unless the port is open then.
        port_->SetNumber(0);
        toggle_->setText(QString::fromUtf8(kStart));
        return;
    }
    // The caption changes only when the port opens.
    if (OpenPortNumbered(*port_, comText_)) toggle_->setText(QString::fromUtf8(kActive));
}

void VkdWindow::OnData(int count) {
    const std::vector<uint8_t> bytes = port_->TakeBytes(count);
    // The splitter holds a partial line between reads; each finished line is converted from
    // Windows-1251 for the log.
    for (const std::string& line : lines_.Feed(bytes.data(), bytes.size()))
        log_->AddUtf8(Cp1251ToUtf8(line));
}
