#pragma once

// Runs the Qt event loop until a condition holds, for tests that wait on an event the
// loop delivers (a queued signal, a timer). The bound is only a guard against a hang:
// false means the event never came.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace corvan::testing {

inline bool process_until(const std::function<bool()>& pred, std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > guard.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace corvan::testing
