#pragma once
// Message boxes of the core, shown by the window. A box raised on a worker thread is queued to
// the UI thread, so no worker lock is ever held while it is open; a text whose box is still open
// is not opened a second time, so a terminal cannot pile boxes up on the screen.
#include <QObject>
#include <QSet>
#include <QString>

#include "server/core/runtime/notifier.h"

class WindowNotifier final : public QObject, public Notifier {
    Q_OBJECT
public:
    explicit WindowNotifier(QObject* parent = nullptr);
    ~WindowNotifier() override;

    void ShowMessageBox(const std::string& text) override;
    // The texts whose boxes are open now.
    QSet<QString> OpenTexts() const { return open_; }

private:
    void Show(const QString& text);
    QSet<QString> open_;
};
