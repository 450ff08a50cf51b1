/*
 * Shows the core's messages as modeless-to-the-caller Qt message boxes on this object's thread.
 * Construction registers the object as the notifier and destruction clears it. Show records each
 * box in open_, and the box's destroyed signal removes it again, so OpenTexts and RaiseOpenBoxes
 * only see live boxes.
 */
#include "server/ui/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

WindowNotifier::WindowNotifier(QObject* parent) : QObject(parent) { SetNotifier(this); }

WindowNotifier::~WindowNotifier() { SetNotifier(nullptr); }

void WindowNotifier::ShowMessageBox(const std::string& text) {
    const QString qtext = QString::fromStdString(text);
    if (QThread::currentThread() == thread()) {
        Show(qtext);
        return;
    }
    // The lambda holds its own copy of the QString, so the caller's std::string may be gone before
    // the queued Show runs.
    QMetaObject::invokeMethod(this, [this, qtext] { Show(qtext); }, Qt::QueuedConnection);
}

QSet<QString> WindowNotifier::OpenTexts() const {
    QSet<QString> texts;
    for (const auto& [text, box] : open_) texts.insert(text);
    return texts;
}

void WindowNotifier::Show(const QString& text) {
    if (OpenTexts().contains(text)) return;
    // Not run in a nested loop: start-up and the timer go on while the box waits for OK.
    auto* box = new QMessageBox(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
    open_.append({text, box});
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(true);
    connect(box, &QObject::destroyed, this,
            [this, text] { open_.removeIf([&](const auto& open) { return open.first == text; }); });
    box->show();
}

void WindowNotifier::RaiseOpenBoxes() const {
    for (const auto& [text, box] : open_)
        if (box) box->raise();
}
