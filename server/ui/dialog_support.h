#pragma once
// What the operator's dialogs share: the terminal list (the main window's too), the modal message
// box, and the integer fields that are checked as they are typed.
#include <QString>
#include <optional>
#include <string>

class QComboBox;
class QLineEdit;
class QWidget;

// The terminal list of a window: "Устройство №%d" per configured terminal in table order, the
// first selected.
void FillTerminalList(QComboBox* list);
// The terminal the list's selection stands for; -1 when there is none.
int SelectedTerminal(const QComboBox* list);

// A modal box with OK only; returns once the operator has dismissed it. Empty texts show nothing.
void ShowDialogMessage(QWidget* parent, const std::string& text);

// An integer field as the dialogs read it: a whole number, optionally within min..max.
struct IntegerRead {
    std::optional<int> value;  // the number, when the text reads as one
    QString prompt;            // empty when the field passes
};
IntegerRead ReadIntegerField(const QString& text, std::optional<int> min = {}, std::optional<int> max = {});

// Writes a value back into its field only when the text differs, without a change signal and
// with the cursor kept where it was.
void WriteBackField(QLineEdit* edit, const QString& text);
