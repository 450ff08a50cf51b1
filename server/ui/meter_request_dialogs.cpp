/*
 * Builds the shared meter request dialog from a Form and defines the menu dialogs as fixed Forms.
 * The constructor lays out the controls and seeds the members, and the first showEvent fills the
 * terminal list and reads the controls. Edits in the meter field or the calendar run ReadControls
 * then WriteControls, which keeps the members and the controls in step. OnAsk validates the input,
 * resolves the terminal and the meter, sends the request and shows its outcome.
 */
#include "server/ui/meter_request_dialogs.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "server/core/runtime/local_clock.h"
#include "server/ui/dialog_support.h"

namespace {

// The identifier dialog 168 starts with: the first meter of the example configuration.
constexpr const char* kDefaultEnergyIdentifier = "45";

// Only the date part is kept; the time fields of the LocalDateTime are dropped.
QDate ToQDate(const LocalDateTime& t) { return QDate(t.year, t.month, t.day); }

}  // namespace

MeterRequestDialog::MeterRequestDialog(const Form& form, QWidget* parent) : QDialog(parent), form_(form) {
    setWindowTitle(QString::fromUtf8(form.caption));
    date_ = ToQDate(LocalNow());

    terminalList_ = new QComboBox(this);
    terminalList_->setMinimumWidth(150);
    meterEdit_ = new QLineEdit(QString::fromUtf8(form.startText), this);
    meterEdit_->setMinimumWidth(150);
    // The start text seeds the member this kind uses: an identifier kind keeps the text as it is,
    // and other kinds parse it with toInt, which gives 0 for non-numeric text (for example "2"
    // gives 2).
    if (NamesMeterByIdentifier(form.kind))
        identifier_ = meterEdit_->text();
    else
        meterNumber_ = meterEdit_->text().toInt();

    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel(QStringLiteral("№ терминала"), this), 0, 0);
    fields->addWidget(terminalList_, 0, 1);
    fields->addWidget(new QLabel(QString::fromUtf8(form.meterLabel), this), 1, 0);
    fields->addWidget(meterEdit_, 1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    // Optional controls stay nullptr when the form does not ask for them, and every later use
    // checks the pointer or the matching form flag first.
    if (form.allMeters) {
        allMeters_ = new QCheckBox(QStringLiteral("Все счетчики"), this);
        layout->addWidget(allMeters_);
    }
    if (form.calendar) {
        calendar_ = new QCalendarWidget(this);
        calendar_->setSelectedDate(date_);
        calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        layout->addWidget(calendar_);
        connect(calendar_, &QCalendarWidget::selectionChanged, this, &MeterRequestDialog::OnCalendarSelect);
    }
    if (form.note) {
        auto* note = new QLabel(QString::fromUtf8(form.note), this);
        note->setWordWrap(true);
        note->setMinimumWidth(320);
        layout->addWidget(note);
    }
    askButton_ = new QPushButton(QStringLiteral("опросить"), this);
    // Enter while typing a number sends nothing; only the button asks.
    askButton_->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(askButton_);
    if (form.cancel) {
        auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
        cancel->setAutoDefault(false);
        buttons->addWidget(cancel);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    }
    layout->addLayout(buttons);
    connect(askButton_, &QPushButton::clicked, this, &MeterRequestDialog::OnAsk);
    connect(meterEdit_, &QLineEdit::textChanged, this, &MeterRequestDialog::OnMeterEdited);
}

void MeterRequestDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The terminal list is filled only on the first show, so showing the dialog again keeps the
    // operator's choice; the initial read may already prompt if the start text fails the range.
    if (filled_) return;
    filled_ = true;
    FillTerminalList(terminalList_);
    ReadControls(true);
}

bool MeterRequestDialog::ReadControls(bool prompt) {
    // This is false whenever the form has no all-meters box.
    allMetersChecked_ = allMeters_ && allMeters_->isChecked();
    if (calendar_) date_ = calendar_->selectedDate();
    if (NamesMeterByIdentifier(form_.kind)) {
        identifier_ = meterEdit_->text();
        return true;
    }
    const IntegerRead read = ReadIntegerField(meterEdit_->text(), form_.minNumber, form_.maxNumber);
    // A value is stored whenever one comes back, even alongside a prompt; if no value comes back,
    // the previous number stays.
    if (read.value) meterNumber_ = *read.value;
    if (read.prompt.isEmpty()) return true;
    // When prompt is false the failure is only returned; OnAsk relies on this while all meters are
    // checked.
    if (prompt) ShowDialogMessage(this, read.prompt.toStdString());
    return false;
}

void MeterRequestDialog::WriteControls() {
    WriteBackField(meterEdit_, NamesMeterByIdentifier(form_.kind) ? identifier_ : QString::number(meterNumber_));
    // Signals are blocked while the date is written back so that setSelectedDate cannot re-enter
    // OnCalendarSelect; the date is only written when it differs.
    if (calendar_ && calendar_->selectedDate() != date_) {
        const QSignalBlocker block(calendar_);
        calendar_->setSelectedDate(date_);
    }
    if (allMeters_) allMeters_->setChecked(allMetersChecked_);
}

void MeterRequestDialog::OnMeterEdited() {
    ReadControls(true);
    WriteControls();
}

void MeterRequestDialog::OnCalendarSelect() {
    ReadControls(true);
    WriteControls();
}

// The chosen day at 00:00:00. Without a calendar it is the day taken when the dialog was built.
LocalDateTime MeterRequestDialog::CalendarDate() const { return {date_.year(), date_.month(), date_.day(), 0, 0, 0}; }

void MeterRequestDialog::OnAsk() {
    // With all meters checked the meter field does not matter: ReadControls still runs, but it
    // shows no prompt and its failure does not stop the request.
    const bool all = form_.allMeters && allMeters_->isChecked();
    // A meter number that does not pass is not sent: the dialog stays open for a correction.
    if (!ReadControls(!all) && !all) return;
    const int t = SelectedTerminal(terminalList_);
    // A negative index gets the not-connected message, and the dialog closes anyway.
    if (t < 0) {
        ShowDialogMessage(this, std::string(kNotConnectedText));
        accept();
        return;
    }
    // Only the low byte goes out as the meter, so for example 258 would become 2; the forms that
    // give a range keep the field within 1..255.
    int meter = meterNumber_ & 0xFF;
    if (NamesMeterByIdentifier(form_.kind)) {
        // An identifier that names no meter of the terminal is not asked for in another's place.
        meter = FindMeterSlotByIdentifier(t, identifier_.toStdString());
        // A negative slot means no meter of terminal t carries the identifier; the dialog stays
        // open so it can be corrected.
        if (meter < 0) {
            ShowDialogMessage(this, std::string(kMeterIdNotFoundText));
            return;
        }
    }
    // RequestDate combines the kind, the calendar day at midnight and the current time into the
    // date that is sent.
    const LocalDateTime date = RequestDate(form_.kind, CalendarDate(), LocalNow());
    // The result text of the send call is shown, then the dialog closes whatever the outcome.
    ShowDialogMessage(this, all ? SendAllMetersRequest(form_.kind, t, date)
                                : SendMeterRequest(form_.kind, t, meter, date));
    accept();
}

// The Form fields in order: kind, caption, meter label, calendar, all-meters box, cancel button,
// note, minimum and maximum number, start text.
CDialogCommandLastDay::CDialogCommandLastDay(QWidget* parent)
    : MeterRequestDialog({MeterRequestKind::OldProfile, "Чтение получасового  профиля мощности", "№ счетчика", true,
                          true, true, nullptr, std::nullopt, std::nullopt, "2"},
                         parent) {}

CDialogCommandLastDayNew::CDialogCommandLastDayNew(QWidget* parent)
    : MeterRequestDialog({MeterRequestKind::Profile, "Чтение профиля мощности", "идентификатор счетчика", true, false,
                          true, nullptr, std::nullopt, std::nullopt, "60"},
                         parent) {}

CTotalLastDay::CTotalLastDay(QWidget* parent)
    : MeterRequestDialog({MeterRequestKind::OldYesterday, "Чтение сумарной энергии на вчерашний день", "№ счетчика",
                          false, false, true, "Доступно только для счетчиков серий СЭТ и ПСЧ", 1, 255, "2"},
                         parent) {}

// 256 would go out as meter byte 0, so the range ends at 255.
CTotalCurDay::CTotalCurDay(QWidget* parent)
    : MeterRequestDialog({MeterRequestKind::OldToday, "Чтение ссумарной энергии на сегодняшний день", "№ счетчика",
                          false, true, true, nullptr, 1, 255, "2"},
                         parent) {}

// Starts with kDefaultEnergyIdentifier and has no number range, since the meter is named by
// identifier.
CTotalCurDayNew::CTotalCurDayNew(QWidget* parent)
    : MeterRequestDialog({MeterRequestKind::TodayEnergy, "Чтение ссумарной энергии на сегодняшний день", "№ счетчика",
                          false, false, true, nullptr, std::nullopt, std::nullopt, kDefaultEnergyIdentifier},
                         parent) {}

// The only form with no calendar, no all-meters box and no cancel button.
CTimeMeter::CTimeMeter(QWidget* parent)
    : MeterRequestDialog({MeterRequestKind::MeterClock, "Корректировка времени", "№ счетчика", false, false, false,
                          "Доступно только для счетчиков серии СЭТ и ПСЧ. Время можно скорректировать только на 120 "
                          "секунд вперед или назад. Для того чтобы изменить время на более длительный промежуток "
                          "используйте другую программу.",
                          1, 255, "2"},
                         parent) {}
