/*
 * Keeps the tools' log as the items of the list widget, and Lines() reads them back in order.
 * SaveTo converts each line and replaces the file in one step. SaveAs gets the file name and
 * reports errors through the shared dialog functions, so test hooks can answer for it. The Make
 * functions connect a button and a menu item to the slots.
 */
#include "tools/common/log_list.h"

#include <QAction>
#include <QPushButton>
#include <cstring>

#include "platform/text_codec.h"
#include "platform/whole_files.h"
#include "tools/common/tool_dialogs.h"

LogList::LogList(QWidget* parent) : QListWidget(parent) {}

void LogList::Add(const QString& line) { addItem(line); }

QStringList LogList::Lines() const {
    QStringList lines;
    for (int i = 0; i < count(); ++i) lines << item(i)->text();
    return lines;
}

bool LogList::SaveTo(const QString& path, QString* error) const {
    std::string bytes;
    // toStdString gives UTF-8, which is converted to Windows-1251; every line, the last one
    // included, ends with CR LF, so an empty log writes an empty file.
    for (const QString& line : Lines()) bytes += Utf8ToCp1251(line.toStdString()) + "\r\n";
    // An earlier file of that name stays whole when the disk takes only part of the new one.
    if (const int e = ReplaceKeepingMode(path.toStdString(), bytes); e != 0) {
        // ReplaceKeepingMode returns an errno value; strerror turns it into the system's text,
        // read in the local 8-bit encoding.
        if (error) *error = QStringLiteral("Cannot create file \"%1\". %2").arg(path, QString::fromLocal8Bit(std::strerror(e)));
        return false;
    }
    return true;
}

void LogList::SaveAs() {
    const QString path = AskSaveFileName();
    // An empty name means the dialog was cancelled.
    if (path.isEmpty()) return;
    QString error;
    if (!SaveTo(path, &error)) ShowToolMessage(error);
}

QPushButton* MakeClearButton(LogList* log, QWidget* parent) {
    auto* button = new QPushButton(QStringLiteral("Очистить"), parent);
    QObject::connect(button, &QPushButton::clicked, log, &LogList::ClearLines);
    return button;
}

QAction* MakeSaveAsAction(LogList* log, QObject* parent) {
    auto* action = new QAction(QStringLiteral("Сохранить как..."), parent);
    QObject::connect(action, &QAction::triggered, log, &LogList::SaveAs);
    return action;
}
