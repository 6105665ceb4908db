// The ways the program hands data from a worker thread to the interface thread: a functor
// posted with QMetaObject::invokeMethod, a queued signal with copied arguments, and an object
// deleted later on its own thread, each marked as the program marks it
// (core/system/queued_handover.h). Each hand-over is correct, so a ThreadSanitizer build
// (tests/tsan.supp) must pass these without a report: an entry or a mark missing fails here
// first. That the entries hide no real race is test_tsan_suppressions.cpp's part.
//
// Each worker stays alive, blocked, until the receiver has seen what it sent: had it ended
// first, joining it would order its writes before the receiver's reads by itself and the
// hand-over through Qt's queue would not be what these tests look at.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>

#include "core/system/queued_handover.h"
#include "support/eventually.h"

namespace {

class Sender : public QObject {
    Q_OBJECT
signals:
    void text_ready(const QString& text, const std::vector<int>& numbers);
};

// A thread that runs `send`, then waits until release() before it ends. Releasing orders the
// receiver's work before the worker's end, never the worker's sending before the receiver.
class HeldWorker {
public:
    explicit HeldWorker(std::function<void()> send)
        : _thread([this, send = std::move(send)] {
              send();
              std::unique_lock lock(_mutex);
              _released_cv.wait(lock, [this] { return _released; });
          }) {}
    ~HeldWorker() {
        release();
        _thread.join();
    }
    void release() {
        std::lock_guard lock(_mutex);
        _released = true;
        _released_cv.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _released_cv;
    bool _released = false;
    std::thread _thread;
};

}  // namespace

Q_DECLARE_METATYPE(std::vector<int>)

TEST(ThreadHandOver, FunctorPostedFromAWorkerRunsOnTheReceiverWithItsCaptures) {
    QObject receiver;
    std::string seen;
    std::vector<int> numbers;
    HeldWorker worker([&receiver, &seen, &numbers] {
        std::string text(4096, 'x');
        std::vector<int> values(1000);
        for (int i = 0; i < 1000; ++i) values[i] = i;
        corvan::handover::post_to(&receiver, [&seen, &numbers, text = std::move(text), values = std::move(values)] {
            seen = text;
            numbers = values;
        });
    });
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return !seen.empty(); }));
    worker.release();
    EXPECT_EQ(seen.size(), 4096u);
    ASSERT_EQ(numbers.size(), 1000u);
    EXPECT_EQ(numbers[999], 999);
}

TEST(ThreadHandOver, QueuedSignalCopiesItsArgumentsForTheReceiver) {
    qRegisterMetaType<std::vector<int>>();
    Sender sender;
    QObject receiver;
    QString got;
    std::vector<int> got_numbers;
    QObject::connect(
        &sender, &Sender::text_ready, &receiver,
        [&](const QString& text, const std::vector<int>& numbers) {
            corvan::handover::received(&receiver);
            got = text;
            got_numbers = numbers;
        },
        Qt::QueuedConnection);
    HeldWorker worker([&sender, &receiver] {
        QString text = QString(2048, QLatin1Char('y'));
        const std::vector<int> numbers{1, 2, 3};
        corvan::handover::sent(&receiver);
        emit sender.text_ready(text, numbers);
        text.append(QLatin1Char('z'));  // the worker's copy lives on; the receiver has its own
    });
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return !got.isEmpty(); }));
    worker.release();
    EXPECT_EQ(got.size(), 2048);
    EXPECT_EQ(got_numbers, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadHandOver, ObjectMadeOnAWorkerIsDeletedLaterOnTheInterfaceThread) {
    bool deleted = false;  // written on the interface thread only, where the object is deleted
    HeldWorker worker([&deleted] {
        auto* object = new QObject;
        object->setObjectName(QStringLiteral("from the worker"));
        // The receiving side's mark comes first in the destruction, before anything is freed.
        QObject::connect(object, &QObject::destroyed, [&deleted](QObject* gone) {
            corvan::handover::received(gone);
            deleted = true;
        });
        object->moveToThread(QCoreApplication::instance()->thread());
        corvan::handover::sent(object);
        object->deleteLater();
    });
    // Deferred deletions wait for the event loop's own turn; process them as the loop would.
    ASSERT_TRUE(corvan::testing::eventually_with_events([&deleted] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return deleted;
    }));
    worker.release();
}

#include "test_thread_handover.moc"
