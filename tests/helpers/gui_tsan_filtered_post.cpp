// A program in which a worker's correct hand-over passes the program's application-wide
// input filters, for the check that ThreadSanitizer reports nothing there with
// tests/tsan.supp in force. The interface thread takes the worker's call from the queue
// while it is awake, without reading the event dispatcher's wake-up, as it does whenever
// a call is posted while it delivers others: nothing ThreadSanitizer sees then orders the
// worker's making of the event before the filters' look at it. The two threads meet only
// through relaxed atomics, which order nothing for ThreadSanitizer.
//   signal    the worker emits a queued signal, marked as the program marks it
// (A functor posted with handover::post_to is not a case of its own: its event is made
// under QMetaObject::invokeMethodImpl, which tests/tsan.supp names.)
// Ends with 0 once the worker's call ran (1 when it did not, 2 for a wrong argument).

#include <atomic>
#include <string>
#include <thread>

#include <QApplication>
#include <QObject>

#include "core/system/queued_handover.h"
#include "gui/input_filters.h"

namespace {

class Sender : public QObject {
    Q_OBJECT
signals:
    void ready(int value);
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string kind = argv[1];
    if (kind != "signal") return 2;
    QApplication app(argc, argv);
    corvan::install_input_filters(&app);
    QObject target;
    Sender sender;
    int delivered = 0;
    QObject::connect(&sender, &Sender::ready, &target,
                     [&target, &delivered](int value) {
                         corvan::handover::received(&target);
                         delivered = value;
                     },
                     Qt::QueuedConnection);

    std::atomic<bool> posted{false};
    std::thread worker([&] {
        corvan::handover::emit_marked(&target, &sender, &Sender::ready, 2);
        posted.store(true, std::memory_order_relaxed);
    });
    while (!posted.load(std::memory_order_relaxed)) std::this_thread::yield();
    QCoreApplication::sendPostedEvents();
    const int seen = delivered;
    worker.join();
    return seen != 0 ? 0 : 1;
}

#include "gui_tsan_filtered_post.moc"
