#pragma once

// DeferredRelease: lets go of large batches of objects a portion per turn of the owner's
// event loop. Freeing tens of thousands of records (each with its strings, paths and JSON)
// costs tens of milliseconds; a removal that hands its removed records here instead keeps
// its own turn short, and each later turn frees for at most PORTION before it yields.
//
// Threads: the owner's thread only (the thread of `context`). What is still held when the
// object is destroyed is freed then.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace corvan {

class DeferredRelease {
public:
    static constexpr std::chrono::milliseconds PORTION{8};
    // Objects freed between two looks at the clock.
    static constexpr std::size_t STEP = 128;
    // A smaller batch is freed at once: it costs less than setting it aside.
    static constexpr std::size_t AT_ONCE = 256;

    explicit DeferredRelease(QObject* context) : _context(context) {}
    DeferredRelease(const DeferredRelease&) = delete;
    DeferredRelease& operator=(const DeferredRelease&) = delete;

    // Takes the objects; they are destroyed on later turns, in steps of STEP.
    template <typename T>
    void release(std::vector<T> items) {
        if (items.size() < AT_ONCE) return;
        auto held = std::make_shared<std::vector<T>>(std::move(items));
        // From the back, so each step only shortens the vector.
        _steps.push_back([held] {
            const std::size_t keep = held->size() > STEP ? held->size() - STEP : 0;
            held->erase(held->begin() + static_cast<std::ptrdiff_t>(keep), held->end());
            return held->empty();
        });
        _schedule();
    }

    bool idle() const { return _steps.empty(); }

private:
    void _schedule() {
        if (_posted || !_context) return;
        _posted = true;
        QTimer::singleShot(0, _context.data(), [this] { _run(); });
    }

    void _run() {
        _posted = false;
        QElapsedTimer spent;
        spent.start();
        while (!_steps.empty() && spent.elapsed() < PORTION.count()) {
            if (_steps.front()()) _steps.pop_front();
        }
        if (!_steps.empty()) _schedule();
    }

    QPointer<QObject> _context;
    // Each step frees a part of one batch; true once the batch is gone.
    std::deque<std::function<bool()>> _steps;
    bool _posted = false;
};

}  // namespace corvan
