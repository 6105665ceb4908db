// A second program instance for the single-instance tests.
//
//   single_instance_peer <socket> send [args...]
//       becomes a secondary: prints "secondary" and sends the args (exit 0), or
//       prints "primary" when no other instance runs (exit 3).
//   single_instance_peer <socket> primary [count]
//       becomes the primary, prints "ready", prints every received message as one
//       JSON line and ends after `count` messages (default 1).
//   single_instance_peer <socket> crash
//       becomes the primary, prints "ready" and dies without closing its server.

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include "core/system/single_instance.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList all = app.arguments();
    if (all.size() < 3) return 2;
    const QString name = all[1];
    const QString mode = all[2];
    const QStringList rest = all.mid(3);

    corvan::SingleInstanceGuard guard(name, &app);
    if (mode == "send") {
        if (guard.try_lock()) {
            std::puts("primary");
            return 3;
        }
        std::puts("secondary");
        std::fflush(stdout);
        return guard.send_args(rest) ? 0 : 4;
    }
    if (!guard.try_lock()) return 5;
    if (mode == "crash") {
        std::puts("ready");
        std::fflush(stdout);
        std::_Exit(9);
    }
    int remaining = rest.isEmpty() ? 1 : rest[0].toInt();
    QObject::connect(&guard, &corvan::SingleInstanceGuard::message_received, [&](const QStringList& args) {
        const QByteArray line = QJsonDocument(QJsonArray::fromStringList(args)).toJson(QJsonDocument::Compact);
        std::printf("%s\n", line.constData());
        std::fflush(stdout);
        if (--remaining <= 0) QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
    });
    std::puts("ready");
    std::fflush(stdout);
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(6); });  // never hang a test run
    const int rc = app.exec();
    guard.cleanup();
    return rc;
}
