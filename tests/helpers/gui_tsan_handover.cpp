// A program with correct hand-overs through Qt's queue, marked as the program marks them,
// that ThreadSanitizer must not report with tests/tsan.supp in force. In each, the
// interface thread takes the worker's call from the queue while it is awake, without
// reading the event dispatcher's wake-up, as it does whenever a call is posted while it
// delivers others: nothing ThreadSanitizer sees then orders the two sides but the marks.
// The threads meet only through relaxed atomics, which order nothing for ThreadSanitizer.
//   signal           a worker's queued signal with a text: Qt makes the event and the
//                    copy of the text inside the emit, after the mark before it, and the
//                    receiving thread reads the copy and frees both
//   filtered_signal  the same signal passes the program's application-wide input filters,
//                    which look at the event before any receiver's mark
// Ends with 0 once the worker's call ran (1 when it did not, 2 for a wrong argument).

#include <atomic>
#include <string>
#include <thread>

#include <QApplication>
#include <QObject>
#include <QString>

#include "core/system/queued_handover.h"
#include "gui/input_filters.h"

namespace {

class Sender : public QObject {
    Q_OBJECT
signals:
    void ready(const QString& text);
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string kind = argv[1];
    if (kind != "signal" && kind != "filtered_signal") return 2;
    QApplication app(argc, argv);
    if (kind == "filtered_signal") corvan::install_input_filters(&app);
    QObject target;
    Sender sender;
    qsizetype delivered = 0;
    QObject::connect(&sender, &Sender::ready, &target,
                     [&target, &delivered](const QString& text) {
                         corvan::handover::received(&target);
                         delivered = text.size();
                     },
                     Qt::QueuedConnection);

    std::atomic<bool> posted{false};
    std::thread worker([&] {
        corvan::handover::emit_marked(&target, &sender, &Sender::ready, QStringLiteral("made on the worker"));
        posted.store(true, std::memory_order_relaxed);
    });
    while (!posted.load(std::memory_order_relaxed)) std::this_thread::yield();
    QCoreApplication::sendPostedEvents();
    const qsizetype seen = delivered;
    worker.join();
    return seen != 0 ? 0 : 1;
}

#include "gui_tsan_handover.moc"
