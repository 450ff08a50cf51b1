#include "tools/common/event_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>

#include "tools/common/tool_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// Handles events until done() holds or the steady clock reaches end. A precise timer still rounds
// to whole milliseconds, so it is started again for what is left until end has truly passed.
bool WaitUntilTime(const std::function<bool()>& done, Clock::time_point end) {
    bool over = false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    const auto arm = [&] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            over = true;
            return;
        }
        timer.start(left);
    };
    QObject::connect(&timer, &QTimer::timeout, arm);
    arm();
    WaitUntil([&] { return over || done(); });
    return done();
}

}  // namespace

void WaitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
    return WaitUntilTime(done, Clock::now() + std::chrono::milliseconds(ms));
}

void ProcessPendingEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void PauseMs(int ms) {
    ToolPort::DrainAll();
    WaitUntilTime([] { return false; }, Clock::now() + std::chrono::milliseconds(ms));
}
