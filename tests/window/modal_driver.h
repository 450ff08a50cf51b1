#pragma once
// Drives what a menu command opens modally: each dialog that comes up gets the next step of the
// script, run from inside its own modal loop; every message box is recorded and answered with OK.
// A dialog still up when the bound has passed is closed, so a test never hangs.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

class ModalDriver {
public:
    using Step = std::function<void(QDialog*)>;

    explicit ModalDriver(std::vector<Step> steps, int boundMs = 5000) : steps_(std::move(steps)), boundMs_(boundMs) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    }

    // `open` returns when what it opened has ended.
    void Run(const std::function<void()>& open) {
        clock_.start();
        timer_.start(1);
        open();
        timer_.stop();
    }

    QStringList boxes;     // the texts of the message boxes, in the order they came up
    int dialogs = 0;       // dialogs that came up
    bool timedOut = false;

    struct Outcome {
        QStringList boxes;
        int dialogs;
        bool timedOut;
    };
    Outcome Result() const { return {boxes, dialogs, timedOut}; }

private:
    void Tick() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) return;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            if (!box->isVisible()) return;
            boxes << box->text();
            box->button(QMessageBox::Ok)->click();
            return;
        }
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || !dialog->isVisible()) return;
        if (!seen_.count(dialog)) {
            seen_.insert(dialog);
            ++dialogs;
            const std::size_t index = next_++;
            QPointer<QDialog> guard(dialog);
            // Queued, so the step runs in the dialog's loop and this timer stays free for the
            // boxes the step brings up.
            QMetaObject::invokeMethod(
                dialog,
                [this, guard, index] {
                    if (!guard) return;
                    Screenshot(guard);
                    if (index < steps_.size()) steps_[index](guard);
                },
                Qt::QueuedConnection);
            return;
        }
        if (clock_.elapsed() > boundMs_) {
            timedOut = true;
            dialog->reject();
        }
    }

    // Under a display, VELMORA_DIALOG_SHOTS names a folder for a picture of each dialog's screen.
    static void Screenshot(QDialog* dialog) {
        const char* folder = std::getenv("VELMORA_DIALOG_SHOTS");
        if (!folder) return;
        QElapsedTimer painted;
        painted.start();
        while (painted.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);
        const std::string name = std::string(folder) + "/" + dialog->metaObject()->className() + ".png";
        const std::string command = "import -window root '" + name + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "no screenshot: %s\n", name.c_str());
    }

    std::vector<Step> steps_;
    int boundMs_;
    std::size_t next_ = 0;
    std::set<QDialog*> seen_;
    QTimer timer_;
    QElapsedTimer clock_;
};
