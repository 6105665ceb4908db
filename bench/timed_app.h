#pragma once

// The application of the widget benchmarks that times every event the loop hands out (the
// outermost delivery; sends made inside it belong to the same turn): the longest such
// "GUI turn" is the longest time the window could not react.

#include <QApplication>
#include <QElapsedTimer>
#include <QString>

namespace corvan::bench {

class TimedApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (_depth++ > 0) {
            const bool r = QApplication::notify(receiver, event);
            --_depth;
            return r;
        }
        QElapsedTimer turn;
        turn.start();
        const bool r = QApplication::notify(receiver, event);
        --_depth;
        const double ms = turn.nsecsElapsed() / 1e6;
        if (ms > longest_ms) {
            longest_ms = ms;
            longest_what = QString("%1 (event %2)").arg(receiver->metaObject()->className()).arg(int(event->type()));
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

}  // namespace corvan::bench
