/*
 * Shared dialog helpers; where they write into a widget they block its signals, so no slot reacts
 * to their own update.
 */
#include "server/ui/dialog_support.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalBlocker>
#include <climits>

#include "server/core/link/terminal_commands.h"

void FillTerminalList(QComboBox* list) {
    // Without the blocker, clear and refill would fire the change slot with passing indices.
    const QSignalBlocker block(list);
    list->clear();
    for (const std::string& entry : TerminalListEntries()) list->addItem(QString::fromStdString(entry));
    if (list->count() > 0) list->setCurrentIndex(0);
}

int SelectedTerminal(const QComboBox* list) { return TerminalOfListEntry(list->currentIndex()); }

void ShowDialogMessage(QWidget* parent, const std::string& text) {
    if (text.empty()) return;
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), QString::fromStdString(text),
                    QMessageBox::Ok, parent);
    box.exec();
}

IntegerRead ReadIntegerField(const QString& text, std::optional<int> min, std::optional<int> max) {
    // Blanks around the number are allowed, a sign in front; nothing else.
    const QString t = text.trimmed();
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok, 10);
    IntegerRead read;
    // Text that does not parse, or does not fit in int, leaves value empty; 3000000000 fails here.
    if (!ok || v < INT_MIN || v > INT_MAX) {
        read.prompt = QStringLiteral("Enter an integer.");
        return read;
    }
    read.value = static_cast<int>(v);
    // Out of range the value is still set but a prompt is given; a missing bound shows as INT_MIN
    // or INT_MAX.
    if ((min && v < *min) || (max && v > *max))
        read.prompt = QStringLiteral("Enter an integer between %1 and %2.").arg(min.value_or(INT_MIN)).arg(max.value_or(INT_MAX));
    return read;
}

void WriteBackField(QLineEdit* edit, const QString& text) {
    if (edit->text() == text) return;
    const int cursor = edit->cursorPosition();
    const QSignalBlocker block(edit);
    edit->setText(text);
    // The cursor is clamped to the new length, so a shorter value leaves it at the end.
    edit->setCursorPosition(std::min(cursor, static_cast<int>(text.size())));
}
