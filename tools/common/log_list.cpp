#include "tools/common/log_list.h"

#include <QAction>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/text_codec.h"
#include "tools/common/tool_dialogs.h"

LogList::LogList(QWidget* parent) : QListWidget(parent) {}

void LogList::Add(const QString& line) { addItem(line); }

QStringList LogList::Lines() const {
    QStringList lines;
    for (int i = 0; i < count(); ++i) lines << item(i)->text();
    return lines;
}

bool LogList::SaveTo(const QString& path, QString* error) const {
    std::ofstream f(path.toStdString(), std::ios::binary | std::ios::trunc);
    if (f) {
        for (const QString& line : Lines()) f << Utf8ToCp1251(line.toStdString()) << "\r\n";
        f.flush();
    }
    if (!f) {
        if (error) *error = QStringLiteral("Cannot create file \"%1\". %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void LogList::SaveAs() {
    const QString path = AskSaveFileName();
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
