#include "tools/kv19conf/main_form.h"

#include <QAction>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <iterator>

#include "tools/common/log_list.h"
#include "tools/common/send_byte.h"
#include "tools/common/tool_dialogs.h"
#include "tools/common/tool_port.h"
#include "tools/kv19conf/kv19_exchange.h"
#include "tools/kv19conf/link_settings.h"

namespace {

struct EditSpec {
    LinkField field;
    const char* name;
    const char* initial;
};
// Object names and initial texts of the settings edits; the operator defaults are one mobile
// operator's access point and a server of the site.
constexpr EditSpec kEdits[] = {
    {LinkField::Id, "Eid", "00000033"},
    {LinkField::Apn, "Eapn", "internet.mts.ru"},
    {LinkField::User, "Euser", "mts"},
    {LinkField::Psw, "Epsw", "zqj"},
    {LinkField::Ip, "EIP", "metering.example.ru"},
    {LinkField::Port, "EPORT", "80"},
    {LinkField::T1, "EdT1", "+79000000001"},
    {LinkField::T2, "Edt2", "+79000000002"},
    {LinkField::T3, "EdT3", "+79000000003"},
    {LinkField::T4, "edT4", "+79000000004"},
    {LinkField::Transit, "Edcsd", kDefaultTransitText},
};

}  // namespace

TForm1::TForm1(Kv19Options options, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      options_(std::move(options)), ini_(options_.configIni), port_(new ToolPort(this)) {
    setWindowTitle(QStringLiteral("Конфигуратор KV19-GSM V1.09"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    SetToolDialogParent(this);

    // TForm1.FormCreate: the port number and HOST are read once and kept as text.
    g_comText = QString::fromStdString(ini_.ReadString("Link", "COM", "0"));
    host_ = QString::fromStdString(ini_.ReadString("Link", "HOST", kDefaultHost));

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    central->setFixedSize(900, 382);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* panel = new QWidget(central);
    panel->setObjectName(QStringLiteral("Panel1"));
    BuildPanel(panel);
    layout->addWidget(panel);
    log_ = new LogList(central);
    log_->setObjectName(QStringLiteral("ListBox2"));
    layout->addWidget(log_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    clear_ = MakeClearButton(log_, central);
    clear_->setObjectName(QStringLiteral("Button2"));
    bottom->addWidget(clear_);
    exit_ = new QPushButton(QStringLiteral("Выход"), central);
    exit_->setObjectName(QStringLiteral("BitBtn6"));
    connect(exit_, &QPushButton::clicked, this, &QWidget::close);
    bottom->addWidget(exit_);
    layout->addLayout(bottom);
    setCentralWidget(central);

    if (ini_.Unreadable()) log_->AddUtf8(IniReadProblemLine(ini_, true));

    exchange_ = std::make_unique<Kv19Exchange>(*port_, [this](const std::string& line) { log_->AddUtf8(line); });
    exchange_->SetByteTap([this](std::uint8_t c) {
        if (!Monitoring()) return;
        if (auto line = monitor_.Take(c)) log_->AddUtf8(*line);
    });
    connect(port_, &ToolPort::DataAvailable, exchange_.get(), &Kv19Exchange::OnDataAvailable);
    connect(port_, &ToolPort::Opened, this, [this] { activationOpenHeld_ = false; });

    udp_ = new UdpChannelCheck(host_, options_.udpListenPort, options_.udpProbePort, this);
    connect(udp_, &UdpChannelCheck::Line, log_, &LogList::Add);

    BuildMenus();
    setFixedSize(sizeHint());
}

TForm1::~TForm1() {
    SetToolDialogParent(nullptr);
    // A window destroyed without being closed still writes its port.
    if (!closing_) WriteComOnExit(ini_, port_->Number());
    port_->Close();
}

void TForm1::closeEvent(QCloseEvent* e) {
    // TForm1.FormDestroy's write, the port's number now (0 unless the port is open), made while the
    // window is still up: the box of a failed save then stays until dismissed, and the program ends
    // after it. Written once, also when a close comes while the box is open.
    if (!closing_) {
        closing_ = true;
        WriteComOnExit(ini_, port_->Number());
    }
    QMainWindow::closeEvent(e);
}

void TForm1::BuildPanel(QWidget* panel) {
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    auto add = [&](const EditSpec& def, int row, int col, int span = 1) {
        auto* label = new QLabel(QString::fromStdString(LinkFieldLabel(def.field)), panel);
        auto* edit = new QLineEdit(QString::fromUtf8(def.initial), panel);
        edit->setObjectName(QString::fromUtf8(def.name));
        label->setBuddy(edit);
        grid->addWidget(label, row, col, Qt::AlignRight);
        grid->addWidget(edit, row, col + 1, 1, span);
        edits_[static_cast<int>(def.field)] = edit;
    };
    // Four label-edit pairs a row; the transit text, last, takes the rest of its row.
    constexpr int kLast = std::size(kEdits) - 1;
    for (int i = 0; i <= kLast; ++i) add(kEdits[i], i / 4, i % 4 * 2, i == kLast ? 3 : 1);
    for (int c : {1, 3, 5, 7}) grid->setColumnStretch(c, 1);
    Edit(LinkField::Psw)->setEchoMode(QLineEdit::Password);
}

void TForm1::BuildMenus() {
    auto item = [this](QMenu* menu, const char* name, const QString& caption, void (TForm1::*slot)()) {
        auto* a = new QAction(caption, this);
        a->setObjectName(QString::fromUtf8(name));
        connect(a, &QAction::triggered, this, slot);
        if (menu) menu->addAction(a);
        return a;
    };
    QMenu* file = menuBar()->addMenu(QStringLiteral("Файл"));
    item(file, "N3", QStringLiteral("Сохранить как..."), &TForm1::N3Click);
    // Not in the menu: reached only by its shortcut.
    QAction* active = item(nullptr, "active1", QStringLiteral("active"), &TForm1::active1Click);
    active->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
    active->setShortcutContext(Qt::WindowShortcut);
    addAction(active);

    QMenu* view = menuBar()->addMenu(QStringLiteral("Просмотр"));
    item(view, "N4", QStringLiteral("Версия ПО"), &TForm1::N4Click);

    QMenu* settings = menuBar()->addMenu(QStringLiteral("Настройки"));
    item(settings, "N10", QStringLiteral("Открыть конфигурацию приборов учета из файла"), &TForm1::N10Click);
    item(settings, "G1", QStringLiteral("Просмотр подготовленной конфигурации приборов учета"), &TForm1::G1Click);
    item(settings, "N13", QStringLiteral("Считать конфигурацию приборов учета из терминала"), &TForm1::N13Click);
    item(settings, "N14", QStringLiteral("Загрузить подготовленную конфигурацию приборов учета в терминал"),
         &TForm1::N14Click);
    item(settings, "GSM1", QStringLiteral("Считать настройки GSM из терминала"), &TForm1::GSM1Click);
    item(settings, "GSM2", QStringLiteral("Загрузить настройки GSM в терминал"), &TForm1::GSM2Click);
    item(settings, "CSD1", QStringLiteral("Считать настройки транзитного соединения из терминала"), &TForm1::CSD1Click);
    item(settings, "CSD2", QStringLiteral("Загрузить настройки транзитного соединения в терминал"), &TForm1::CSD2Click);
    item(settings, "Ethernet1", QStringLiteral("Контроль канала Ethernet"), &TForm1::Ethernet1Click);

    QMenu* link = menuBar()->addMenu(QStringLiteral("Связь"));
    RS2321 = item(link, "RS2321", QStringLiteral("Вкл\\Выкл RS232"), &TForm1::RS2321Click);
    N15 = item(link, "N15", QStringLiteral("Включить мониторинг"), &TForm1::N15Click);
}

QLineEdit* TForm1::Edit(LinkField f) const { return edits_[static_cast<int>(f)]; }

QAction* TForm1::Action(const char* name) const { return findChild<QAction*>(QString::fromUtf8(name)); }

bool TForm1::Monitoring() const { return N15->text() == QStringLiteral("Выключить мониторинг"); }

Kv19Ui TForm1::Ui() {
    return Kv19Ui{
        .text = [this](LinkField f) { return Edit(f)->text().toStdString(); },
        .setText = [this](LinkField f, const std::string& t) { Edit(f)->setText(QString::fromStdString(t)); },
        .log = [this](const std::string& line) { log_->AddUtf8(line); },
        .message = [](const std::string& text) { ShowToolMessage(QString::fromStdString(text)); },
    };
}

bool TForm1::event(QEvent* e) {
    const bool handled = QMainWindow::event(e);
    if (e->type() == QEvent::WindowActivate) FormActivate();
    return handled;
}

void TForm1::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    if (shown_) return;
    shown_ = true;
    // The port is taken when the window first appears as well: without a window manager (a bare X
    // server) the window is never activated. Queued, so the window is drawn before any message box.
    QTimer::singleShot(0, this, &TForm1::FormActivate);
}

void TForm1::FormActivate() {
    // The window that gets its activation back when the box of a failed save closes is going: a
    // freed port stays free, and no "Select Port" comes up.
    if (closing_) return;
    if (port_->IsOpen()) {
        RS2321->setText(QStringLiteral("Освободить COM-порт"));
        return;
    }
    if (activationOpenHeld_) return;
    activationOpenHeld_ = true;  // also while the open's own dialogs are up
    if (!OpenPortNumbered(*port_, g_comText)) return;
    activationOpenHeld_ = false;
    RS2321->setText(QStringLiteral("Освободить COM-порт"));
}

void TForm1::RS2321Click() {
    if (port_->IsOpen()) {
        port_->Close();
        port_->SetNumber(0);
        RS2321->setText(QStringLiteral("Подключить COM-порт"));
        return;
    }
    activationOpenHeld_ = true;
    if (!OpenPortNumbered(*port_, g_comText)) return;
    activationOpenHeld_ = false;
    RS2321->setText(QStringLiteral("Освободить COM-порт"));
}

void TForm1::N15Click() {
    N15->setText(Monitoring() ? QStringLiteral("Включить мониторинг") : QStringLiteral("Выключить мониторинг"));
}

void TForm1::SendTextCommand(std::uint8_t code) {
    const std::uint8_t command[] = {'$', code, 0};
    SendEachByte(*port_, command);
}

void TForm1::N3Click() { log_->SaveAs(); }
void TForm1::active1Click() { SendTextCommand(0x12); }
void TForm1::N4Click() { SendTextCommand(':'); }
void TForm1::N10Click() { ImportMeterTableFile(AskOpenFileName().toStdString(), Ui()); }
void TForm1::G1Click() { ListPreparedMeterTable(Ui()); }
void TForm1::N13Click() { ReadTerminalMeterTable(*exchange_, options_.dataDir, Ui()); }
void TForm1::N14Click() { UploadMeterTable(*exchange_, Ui()); }
void TForm1::GSM1Click() { ReadLinkSettings(*exchange_, Ui()); }
void TForm1::GSM2Click() { WriteLinkSettings(*exchange_, Ui()); }
void TForm1::CSD1Click() { ReadTransitPort(*exchange_, Ui()); }
void TForm1::CSD2Click() { WriteTransitPort(*exchange_, Ui()); }

void TForm1::Ethernet1Click() {
    QString error;
    if (udp_->Probe(&error)) return;
    // Without its port the check cannot hear an answer; the rest of the tool works on.
    if (!udp_->Listening()) log_->Add(error);
    else ShowToolMessage(error);
}
