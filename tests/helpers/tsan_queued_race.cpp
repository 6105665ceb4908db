// A program with one real data race in a hand-over through Qt's queue, for the check that
// ThreadSanitizer still reports such a race with tests/tsan.supp in force. A worker thread
// hands work to the interface thread the way the program does, then touches the same
// variable again without any order against the receiving side:
//   functor       a functor posted with invokeMethod writes it, the worker writes it after posting
//   lambda_slot   a lambda connected (queued) to a signal the worker emits
//   member_slot   a receiver's member slot, connected to that signal
//   destructor    an object the worker passes to deleteLater writes it in its destructor
//   shared_report the worker sends a record (its fields, as the program's workers send their
//                 reports) while a third thread still writes that record
//   text_member   two threads append to a text member of one record, no lock and no
//                 hand-over at all: the accesses lie inside Qt's string code
//                 (QArrayData::reallocateUnaligned), the record's code only deeper in the stacks
// The hand-over itself is marked (core/system/queued_handover.h) as the program marks it;
// what races is the worker's access after the hand-over, or for shared_report the third
// thread's write against the worker's reading of the record as it sends it. Without
// ThreadSanitizer the program just runs; it ends with 0 once both sides ran (2 for a wrong
// argument).
//
// The worker's access comes after its post and the receiver's after its delivery, and
// nothing orders the two (the worker is joined only after both), so the race is reported
// whichever of them runs first.

#include <string>
#include <thread>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include "core/system/queued_handover.h"

namespace {

int shared_value = 0;  // the raced variable, deliberately unguarded

// A record like the program's workers report (a backup unit's), deliberately unguarded.
struct Report {
    QString name = QStringLiteral("unit");
    QString path = QStringLiteral("/data/unit");
};
Report shared_report;

class Sender : public QObject {
    Q_OBJECT
signals:
    void value_ready(int value);
    void report_ready(const QString& name, const QString& path);
};

class Receiver : public QObject {
    Q_OBJECT
public slots:
    void take_value(int value) {
        corvan::handover::received(this);
        shared_value = value;
        QCoreApplication::quit();
    }
};

class Doomed : public QObject {
public:
    ~Doomed() override {
        corvan::handover::received(this);
        shared_value = 4;
        QCoreApplication::quit();
    }
};

void worker_writes_again() { shared_value = -1; }

// A record of the program's own with a text member, changed by two threads without a lock.
struct Record {
    QString name = QStringLiteral("unit");
};
Record shared_record;

void append_to_name() {
    for (int i = 0; i < 200; ++i) shared_record.name.append(QLatin1Char('x'));
}

void third_thread_writes_report() {
    shared_report.name = QStringLiteral("renamed");
    shared_report.path = QStringLiteral("/data/renamed");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string kind = argv[1];
    QCoreApplication app(argc, argv);
    QObject target;
    Sender sender;
    Receiver receiver;
    QObject::connect(&sender, &Sender::value_ready, &target,
                     [&target](int value) {
                         corvan::handover::received(&target);
                         shared_value = value;
                         QCoreApplication::quit();
                     },
                     Qt::QueuedConnection);
    std::thread worker;
    std::thread third;
    if (kind == "functor") {
        worker = std::thread([&target] {
            corvan::handover::post_to(&target, [] {
                shared_value = 1;
                QCoreApplication::quit();
            });
            worker_writes_again();
        });
    } else if (kind == "lambda_slot") {
        worker = std::thread([&sender, &target] {
            corvan::handover::emit_marked(&target, &sender, &Sender::value_ready, 2);
            worker_writes_again();
        });
    } else if (kind == "member_slot") {
        QObject::disconnect(&sender, nullptr, &target, nullptr);
        QObject::connect(&sender, &Sender::value_ready, &receiver, &Receiver::take_value, Qt::QueuedConnection);
        worker = std::thread([&sender, &receiver] {
            corvan::handover::emit_marked(&receiver, &sender, &Sender::value_ready, 3);
            worker_writes_again();
        });
    } else if (kind == "destructor") {
        auto* doomed = new Doomed;
        worker = std::thread([doomed] {
            corvan::handover::sent(doomed);
            doomed->deleteLater();
            worker_writes_again();
        });
    } else if (kind == "shared_report") {
        QObject::connect(&sender, &Sender::report_ready, &target,
                         [&target](const QString& name, const QString&) {
                             corvan::handover::received(&target);
                             shared_value = static_cast<int>(name.size());
                             QCoreApplication::quit();
                         },
                         Qt::QueuedConnection);
        worker = std::thread([&sender, &target] {
            corvan::handover::emit_marked(&target, &sender, &Sender::report_ready, shared_report.name,
                                          shared_report.path);
        });
        third = std::thread(third_thread_writes_report);
    } else if (kind == "text_member") {
        std::thread other(append_to_name);
        append_to_name();
        other.join();
        return shared_record.name.isEmpty() ? 1 : 0;
    } else {
        return 2;
    }
    const int code = QCoreApplication::exec();
    worker.join();
    if (third.joinable()) third.join();
    // Read here, so that no store to it is left out as dead.
    return code == 0 && shared_value != 0 ? 0 : 1;
}

#include "tsan_queued_race.moc"
