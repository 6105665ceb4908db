#pragma once

// Waiting on an event in tests: `eventually` checks a condition until it holds. The
// bound is only a guard that fails the test when the event never comes; no outcome
// depends on it. `eventually_with_events` also runs the Qt event loop of the calling
// thread while it waits (for code that needs its signals delivered).

#include <chrono>
#include <thread>

#include <QCoreApplication>

namespace corvan::testing {

inline constexpr std::chrono::milliseconds EVENT_GUARD{20000};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = EVENT_GUARD) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <class Condition>
bool eventually_with_events(Condition condition, std::chrono::milliseconds bound = EVENT_GUARD) {
    return eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return condition();
        },
        bound);
}

}  // namespace corvan::testing
