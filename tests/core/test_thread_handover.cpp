// The ways the program hands data from a worker thread to the interface thread: a functor
// posted with QMetaObject::invokeMethod, a queued signal with copied arguments, and an object
// deleted later on its own thread. Each hand-over is correct, so a ThreadSanitizer build
// (tests/tsan.supp) must pass these without a report: an entry missing from the suppressions
// fails here first, and an entry too broad hides nothing these tests would show.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>

#include "support/eventually.h"

namespace {

class Sender : public QObject {
    Q_OBJECT
signals:
    void text_ready(const QString& text, const std::vector<int>& numbers);
};

}  // namespace

Q_DECLARE_METATYPE(std::vector<int>)

TEST(ThreadHandOver, FunctorPostedFromAWorkerRunsOnTheReceiverWithItsCaptures) {
    QObject receiver;
    std::string seen;
    std::vector<int> numbers;
    std::thread worker([&receiver, &seen, &numbers] {
        std::string text(4096, 'x');
        std::vector<int> values(1000);
        for (int i = 0; i < 1000; ++i) values[i] = i;
        QMetaObject::invokeMethod(
            &receiver,
            [&seen, &numbers, text = std::move(text), values = std::move(values)] {
                seen = text;
                numbers = values;
            },
            Qt::QueuedConnection);
    });
    worker.join();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return !seen.empty(); }));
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
            got = text;
            got_numbers = numbers;
        },
        Qt::QueuedConnection);
    std::thread worker([&sender] {
        QString text = QString(2048, QLatin1Char('y'));
        emit sender.text_ready(text, std::vector<int>{1, 2, 3});
        text.append(QLatin1Char('z'));  // the worker's copy lives on; the receiver has its own
    });
    worker.join();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return !got.isEmpty(); }));
    EXPECT_EQ(got.size(), 2048);
    EXPECT_EQ(got_numbers, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadHandOver, ObjectMadeOnAWorkerIsDeletedLaterOnTheInterfaceThread) {
    QPointer<QObject> made;
    std::thread worker([&made] {
        auto* object = new QObject;
        object->setObjectName(QStringLiteral("from the worker"));
        object->moveToThread(QCoreApplication::instance()->thread());
        made = object;
        object->deleteLater();
    });
    worker.join();
    // Deferred deletions wait for the event loop's own turn; process them as the loop would.
    ASSERT_TRUE(corvan::testing::eventually_with_events([&made] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return made.isNull();
    }));
}

#include "test_thread_handover.moc"
