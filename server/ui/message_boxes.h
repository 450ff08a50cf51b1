#pragma once
// Message boxes of the core, shown by the window. A box raised on a worker thread is queued to
// the UI thread, so no worker lock is ever held while it is open; a text whose box is still open
// is not opened a second time, so a terminal cannot pile boxes up on the screen.
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>

#include "server/core/runtime/notifier.h"

class QWidget;

class WindowNotifier final : public QObject, public Notifier {
    Q_OBJECT
public:
    explicit WindowNotifier(QObject* parent = nullptr);
    ~WindowNotifier() override;

    void ShowMessageBox(const std::string& text) override;
    // The texts whose boxes are open now.
    QSet<QString> OpenTexts() const;
    // Puts the open boxes back on top of the windows shown after them, the last one opened, which
    // takes the input, on top.
    void RaiseOpenBoxes() const;

private:
    void Show(const QString& text);
    QList<QPair<QString, QPointer<QWidget>>> open_;  // in the order opened
};
