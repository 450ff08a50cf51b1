#include "server/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <clocale>

#include "platform/text_codec.h"
#include "server/core/answers/auto_poll.h"
#include "server/core/config/com_port_settings.h"
#include "server/core/config/mail_settings.h"
#include "server/core/answers/meter_answers.h"
#include "server/core/answers/old_form_answers.h"
#include "server/core/answers/status_frames.h"
#include "server/core/readings/readings_db.h"
#include "server/core/runtime/run_flags.h"
#include "server/core/logs/screen_log.h"
#include "server/core/config/server_settings.h"
#include "platform/odbc/odbc.h"
#include "server/core/lifecycle/open_files.h"
#include "server/core/lifecycle/server_shutdown.h"
#include "server/core/readings/station_registration.h"
#include "server/core/link/stranger_notice.h"
#include "server/core/link/terminal_link.h"
#include "server/core/link/terminal_socket.h"
#include "server/core/config/terminal_table.h"
#include "server/core/logs/traffic_log.h"
#include "server/core/relay/transparent_channel.h"
#include "server/core/config/udp_addresses.h"
#include "server/ui/data_source_dialog.h"
#include "server/ui/dialog_support.h"
#include "server/ui/message_boxes.h"
#include "server/ui/operator_menu.h"
#include "server/ui/program_icon.h"
#include "server/ui/tray_icon.h"

bool g_windowVisible = false;

namespace {

// The pane keeps CR LF lines; the widget shows plain line ends.
QString DisplayText(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.remove(QChar('\r'));
    return s;
}

// Wide enough for the entry of any terminal number, whatever the font, so that the window's size
// does not depend on when the list is filled.
int TerminalListWidth(const QComboBox* list) {
    const QFontMetrics metrics = list->fontMetrics();
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.frame = list->hasFrame();
    const QSize text(metrics.horizontalAdvance(QStringLiteral("Устройство №65535")), metrics.height());
    return list->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, list).width();
}

// The pane as the window starts on a screen with room for it, and the least it gives way to.
constexpr QSize kPaneStartSize(840, 270);
constexpr QSize kPaneMinimum(400, 200);
// Title bar and borders, which the window system adds outside the window.
constexpr QSize kFrameAllowance(16, 48);

}  // namespace

CDialogDlg::CDialogDlg(bool trayAvailable, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      trayAvailable_(trayAvailable) {
    setWindowTitle(QStringLiteral("Мониторинг VKD"));
    BuildControls();
    BuildMenu();
    FitToScreen();
    ConnectOperatorCommands(menuBar_, this);
    timer_ = new QTimer(this);
    timer_->setInterval(10);
    connect(timer_, &QTimer::timeout, this, &CDialogDlg::OnTimer);
    dataSourcePrompt_ = [this] { return PromptForDataSource(this); };
}

CDialogDlg::~CDialogDlg() {
    // A window that goes away without the close request still leaves no thread behind.
    if (!closed_ && tray_) OnClose();
    delete notifier_;
}

void CDialogDlg::BuildControls() {
    paneEdit_ = new QPlainTextEdit(this);
    paneEdit_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Every line added and removed would stay in the undo history, and the pane's memory with it.
    paneEdit_->setUndoRedoEnabled(false);
    paneEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    paneEdit_->setMinimumSize(kPaneMinimum);

    auto* group = new QGroupBox(QStringLiteral("Терминалы VKD"), this);
    terminalList_ = new QComboBox(group);
    terminalList_->setMinimumWidth(TerminalListWidth(terminalList_));
    statusText_ = new QLabel(QStringLiteral("Disconnected"), group);
    statusText_->setAlignment(Qt::AlignCenter);
    statusText_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    statusText_->setMinimumHeight(22);
    statusShown_ = statusText_->text();
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(terminalList_);
    groupLayout->addWidget(statusText_);
    connect(terminalList_, &QComboBox::currentIndexChanged, this, &CDialogDlg::OnSelChangeTerminal);

    saveButton_ = new QPushButton(QStringLiteral("Сохранить лог"), this);
    clearButton_ = new QPushButton(QStringLiteral("Очистить лог"), this);
    for (QPushButton* b : {saveButton_, clearButton_}) b->setAutoDefault(false);
    connect(saveButton_, &QPushButton::clicked, this, &CDialogDlg::OnBnClickedSaveLog);
    connect(clearButton_, &QPushButton::clicked, this, &CDialogDlg::OnBnClickedClearLog);

    auto* top = new QHBoxLayout;
    top->addWidget(paneEdit_, 1);
    auto* side = new QVBoxLayout;
    side->addWidget(group);
    side->addStretch(1);
    top->addLayout(side);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(saveButton_);
    buttons->addWidget(clearButton_);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(buttons);
}

void CDialogDlg::FitToScreen() {
    // The pane at its full starting size, unless the screen is too small for the window: then the
    // pane gives way, so that the terminal list beside it is never past the screen's edge.
    paneEdit_->setMinimumSize(kPaneStartSize);
    layout()->activate();
    QSize size = sizeHint();
    paneEdit_->setMinimumSize(kPaneMinimum);
    layout()->activate();
    if (const QScreen* s = screen()) size = size.boundedTo(s->availableGeometry().size() - kFrameAllowance);
    resize(size.expandedTo(minimumSizeHint()));
}

void CDialogDlg::BuildMenu() {
    menuBar_ = new QMenuBar(this);
    // Above the pane, as a dialog's menu stands, so neither covers the other.
    layout()->setMenuBar(menuBar_);
    QMenu* main = menuBar_->addMenu(QStringLiteral("Главное"));
    main->addAction(QStringLiteral("Настройки программы"));
    main->addAction(QStringLiteral("Настройки RS485"));
    main->addAction(QStringLiteral("Терминалы"));
    connect(main->addAction(QStringLiteral("Выход")), &QAction::triggered, this, &CDialogDlg::OnMenuExit);

    QMenu* commands = menuBar_->addMenu(QStringLiteral("команды"));
    commands->addAction(QStringLiteral("Коррекция времени счетчиков"));
    commands->addAction(QStringLiteral("профиль мощности за день"));
    commands->addAction(QStringLiteral("Суммарная энергия на начало прошлого дня"));
    commands->addAction(QStringLiteral("Суммарная энергия на начало текущего дня"));
    commands->addAction(QStringLiteral("Мгновенные значения "));
    commands->addAction(QStringLiteral("Коррекция времени терминала"));
    commands->addSeparator();
    commands->addAction(QStringLiteral("профили пощности за день (старая прошивка)"));
    commands->addAction(QStringLiteral("Энергия на начало текущего дня (старая прошивка)"));
}

bool CDialogDlg::OnInitDialog() {
    // 1. Hidden until the operator opens it from the tray, unless there is no tray.
    g_windowVisible = !trayAvailable_;
    setWindowIcon(ProgramIcon());
    // 2. The tray icon.
    tray_ = new CTrayIcon(ProgramIcon(), this);
    connect(tray_, &CTrayIcon::ShowRequested, this, &CDialogDlg::OnTrayShow);
    connect(tray_, &CTrayIcon::ExitRequested, this, &CDialogDlg::OnTrayExit);
    if (trayAvailable_) tray_->ShowIcon();
    // 3. Texts in the user's language, numbers always with a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    // 4. The pane is read-only; the menu is in place.
    paneEdit_->setReadOnly(true);
    notifier_ = new WindowNotifier;
    // 5. The one ODBC environment of the process, before any thread.
    OdbcEnvironment::Init();
    // 6. The traffic log, then the terminal table and the server settings.
    OpenTrafficLog();
    LoadTerminalTable();
    LoadServerSettings();
    // 8. The terminal list.
    FillTerminalList(terminalList_);
    g_selectedTerminal = 0;
    // 9. Every terminal offline.
    ClearTerminalStates();
    // 11. Mail settings and the UDP addresses (which also build the UDP peers).
    LoadMailSettings();
    LoadUdpAddresses();
    // The open files the slots need; the pane says when the system's limit falls short of them.
    SecureOpenFiles(LinkSlotCount());
    // 13. Database mode: every substation is registered.
    if (g_sqlMode) RegisterStationsAtStartUp(dataSourcePrompt_);
    if (g_stopRequested) return false;
    // Database mode: readings kept from an earlier run start on their way.
    if (g_sqlMode) StartReadingsSpool(RunSpooledBlock);
    // 15. Database mode: automatic polling.
    if (g_sqlMode) StartAutoPoll();
    // 16. The window timer.
    timer_->start();
    // 17. The local COM port's settings, read in every mode; relay-to-COM mode opens the port here.
    LoadComPortSettings();
    if (g_comMode) OpenLocalComPort();
    // 18. The terminal socket. Relay-client mode listens on the relay port whatever became of it,
    // and before the link's threads start: their connections must not take its descriptor.
    OpenTerminalSocket();
    if (!g_comMode) OpenRelayListenSocket();
    // 20. The link threads: per slot an accept thread (TCP) and a receive thread.
    InstallMeterAnswerHandlers();
    InstallOldFormAnswerHandlers();
    InstallStatusFrameHandlers();
    InstallTransparentDataHandler();
    StartLinkThreads();
    // 21. The relay threads start last.
    StartRelayThreads();
    // 22. The boxes of start-up stay on top of the window shown after them: with no window manager
    // to keep a modal box above, the window would cover them.
    if (g_windowVisible) show();
    notifier_->RaiseOpenBoxes();
    started_ = true;
    return true;
}

void CDialogDlg::RequestStop() {
    if (started_) {
        close();
        return;
    }
    g_stopRequested = true;
    // As if cancelled: start-up returns from the prompt and goes no further.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QDialog*>(w); box && box->isVisible()) box->reject();
}

void CDialogDlg::OnTimer() {
    if (g_udpMode) AgeUdpTerminals();
    TellIgnoredStrangers();
    AdvanceIdleCounter();
    for (const std::string& message : TakeScreenLog()) AddToPane(message);
    const int selected = g_selectedTerminal.load();
    const bool online = selected >= 0 && selected < kMaxTerminals && g_terminalOnline[selected].load();
    const QString status = online ? QStringLiteral("Connected") : QStringLiteral("Disconnected");
    RotateTrafficLog();
    if (status != statusShown_) {
        statusShown_ = status;
        statusText_->setText(status);
    }
}

void CDialogDlg::AddToPane(const std::string& message) {
    const std::string removed = pane_.Append(message);
    QScrollBar* bar = paneEdit_->verticalScrollBar();
    const int scroll = bar->value();
    QTextCursor end(paneEdit_->document());
    end.movePosition(QTextCursor::End);
    end.insertText(DisplayText(message));
    if (!removed.empty()) {
        // The removed line may hold line ends of its own; drop as many shown lines as it had.
        const int lines = static_cast<int>(DisplayText(removed).count(QChar('\n')));
        QTextCursor start(paneEdit_->document());
        start.movePosition(QTextCursor::Start);
        start.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, lines);
        start.removeSelectedText();
    }
    bar->setValue(scroll);
}

void CDialogDlg::OnSelChangeTerminal(int index) { g_selectedTerminal = index < 0 ? 0 : index; }

void CDialogDlg::OnBnClickedClearLog() {
    pane_.Clear();
    paneEdit_->clear();
}

void CDialogDlg::OnBnClickedSaveLog() {
    QFile file(QStringLiteral("log_saved.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Cannot open file <log_saved.txt>"));
        return;
    }
    const std::string bytes = Utf8ToCp1251(pane_.Text());
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Cannot write file <log_saved.txt>"));
}

void CDialogDlg::OnTrayShow() {
    g_windowVisible = true;
    showNormal();
    raise();
    activateWindow();
}

void CDialogDlg::OnTrayExit() {
    // Ends the dialog without the close request; readings held only in memory and the traffic log
    // are still written out.
    KeepReadingsBeforeLeaving();
    CloseTrafficLog();
    timer_->stop();
    hide();
    emit Ended();
}

void CDialogDlg::OnMenuExit() { close(); }

void CDialogDlg::OnClose() {
    if (closed_) return;
    closed_ = true;
    timer_->stop();
    ShutDownServer();
    if (tray_) tray_->RemoveIcon();
}

void CDialogDlg::closeEvent(QCloseEvent* event) {
    OnClose();
    event->accept();
    emit Ended();
}

void CDialogDlg::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Without a notification area nothing could bring a hidden window back: minimise stays a
    // plain minimise there.
    if (trayAvailable_ && event->type() == QEvent::WindowStateChange && isMinimized()) {
        // Minimising hides the window and its task-bar button; the tray brings it back.
        g_windowVisible = false;
        setWindowState(windowState() & ~Qt::WindowMinimized);
        QTimer::singleShot(0, this, &QWidget::hide);
    }
}

void CDialogDlg::keyPressEvent(QKeyEvent* event) {
    // A stray Esc or Enter must not stop data collection.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter: event->accept(); return;
    default: QWidget::keyPressEvent(event);
    }
}
