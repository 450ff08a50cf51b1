#pragma once
// The meter request dialogs of the "команды" menu: the operator picks the terminal, names the
// meter (by number or by identifier), where asked picks a date or all meters, and presses
// "опросить"; the request goes out, its outcome is told in a box, and the dialog closes.
#include <QDate>
#include <QDialog>
#include <QString>
#include <optional>

#include "server/core/answers/meter_requests.h"

class QCalendarWidget;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class MeterRequestDialog : public QDialog {
    Q_OBJECT
public:
    QComboBox* TerminalList() const { return terminalList_; }
    QLineEdit* MeterField() const { return meterEdit_; }
    QCalendarWidget* Calendar() const { return calendar_; }
    QCheckBox* AllMeters() const { return allMeters_; }
    QPushButton* AskButton() const { return askButton_; }

    // The members bound to the controls.
    int MeterNumber() const { return meterNumber_; }
    QString Identifier() const { return identifier_; }
    QDate Date() const { return date_; }

    // "опросить".
    void OnAsk();
    // The calendar's date notification: the controls into the members and back.
    void OnCalendarSelect();

protected:
    struct Form {
        MeterRequestKind kind;
        const char* caption;
        const char* meterLabel;
        bool calendar;
        bool allMeters;
        bool cancel;
        const char* note;  // nullptr for none
        std::optional<int> minNumber, maxNumber;
        const char* startText;  // the meter field's first text
    };
    MeterRequestDialog(const Form& form, QWidget* parent);
    void showEvent(QShowEvent* event) override;

private:
    // The controls into the members; the first field that fails shows its prompt (when asked to)
    // and false comes back.
    bool ReadControls(bool prompt);
    void WriteControls();
    void OnMeterEdited();
    LocalDateTime CalendarDate() const;

    Form form_;
    bool filled_ = false;
    int meterNumber_ = 2;
    QString identifier_;
    QDate date_;
    bool allMetersChecked_ = false;
    QComboBox* terminalList_ = nullptr;
    QLineEdit* meterEdit_ = nullptr;
    QCalendarWidget* calendar_ = nullptr;
    QCheckBox* allMeters_ = nullptr;
    QPushButton* askButton_ = nullptr;
};

// 154: the old-form half-hour profile of a day.
class CDialogCommandLastDay final : public MeterRequestDialog {
    Q_OBJECT
public:
    explicit CDialogCommandLastDay(QWidget* parent = nullptr);
};

// 167: the profile of a day, meter by identifier.
class CDialogCommandLastDayNew final : public MeterRequestDialog {
    Q_OBJECT
public:
    explicit CDialogCommandLastDayNew(QWidget* parent = nullptr);
};

// 165: yesterday's energy, old form.
class CTotalLastDay final : public MeterRequestDialog {
    Q_OBJECT
public:
    explicit CTotalLastDay(QWidget* parent = nullptr);
};

// 166: today's energy, old form.
class CTotalCurDay final : public MeterRequestDialog {
    Q_OBJECT
public:
    explicit CTotalCurDay(QWidget* parent = nullptr);
};

// 168: today's energy, meter by identifier.
class CTotalCurDayNew final : public MeterRequestDialog {
    Q_OBJECT
public:
    explicit CTotalCurDayNew(QWidget* parent = nullptr);
};

// 164: the meter clock correction.
class CTimeMeter final : public MeterRequestDialog {
    Q_OBJECT
public:
    explicit CTimeMeter(QWidget* parent = nullptr);
};
