#pragma once

// The application of the widget benchmarks that times every event the loop hands out (the
// outermost delivery; sends made inside it belong to the same turn): the longest such
// "GUI turn" is the longest time the window could not react.

#include <QCoreApplication>
#if __has_include(<QApplication>)
#include <QApplication>
#define CORVAN_BENCH_WIDGETS 1
#endif
#include <QElapsedTimer>
#include <QString>

namespace corvan::bench {

// `App`: QApplication for the widget benchmarks, QCoreApplication for those without widgets.
template <class App>
class TimedApplication : public App {
public:
    using App::App;
    bool notify(QObject* receiver, QEvent* event) override {
        if (_depth++ > 0) {
            const bool r = App::notify(receiver, event);
            --_depth;
            return r;
        }
        // Named before the delivery: the receiver may be gone after it (a deferred delete).
        const char* receiver_class = receiver->metaObject()->className();
        const int event_type = int(event->type());
        QElapsedTimer turn;
        turn.start();
        const bool r = App::notify(receiver, event);
        --_depth;
        const double ms = turn.nsecsElapsed() / 1e6;
        if (ms > longest_ms) {
            longest_ms = ms;
            longest_what = QString("%1 (event %2)").arg(receiver_class).arg(event_type);
        }
        if (ms > 50.0) ++over_50;
        return r;
    }
    void reset() {
        longest_ms = 0.0;
        longest_what.clear();
        over_50 = 0;
    }
    double longest_ms = 0.0;
    QString longest_what;  // receiver class and event type of the longest turn
    long over_50 = 0;

private:
    int _depth = 0;
};

#ifdef CORVAN_BENCH_WIDGETS
using TimedApp = TimedApplication<QApplication>;
#endif
using TimedCoreApp = TimedApplication<QCoreApplication>;

}  // namespace corvan::bench
