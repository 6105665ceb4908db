#include "gui/fatal_message.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include <QApplication>
#include <QMessageBox>

namespace corvan {

namespace {

void write_to_stderr(const QString& title, const QString& message) {
    const QByteArray text = ("FATAL: " + title + "\n" + message + "\n").toUtf8();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    std::fflush(stderr);
}

// Creating a widget application without any display ends the process inside Qt;
// this tells that case apart beforehand.
bool display_available() {
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#endif
}

// While our own application object is being made: Qt ends the process from inside the
// constructor (qFatal, then abort) when the platform cannot start. This handler turns that
// into the message on standard error and the start-up's exit code 1; Qt's other complaints
// about the platform during the attempt are not shown.
struct PendingMessage {
    QString title;
    QString message;
};
std::mutex g_pending_lock;
const PendingMessage* g_pending = nullptr;

void platform_failure_handler(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type != QtFatalMsg) return;
    if (g_pending) write_to_stderr(g_pending->title, g_pending->message);
    std::_Exit(1);
}

// Makes the widget application; a platform that cannot start ends the process as above.
std::unique_ptr<QApplication> make_application(int& argc, char** argv, const PendingMessage& pending) {
    std::lock_guard lock(g_pending_lock);
    g_pending = &pending;
    const QtMessageHandler previous = qInstallMessageHandler(platform_failure_handler);
    struct Restore {
        QtMessageHandler previous;
        ~Restore() {
            qInstallMessageHandler(previous);
            g_pending = nullptr;
        }
    } restore{previous};
    return std::make_unique<QApplication>(argc, argv);
}

std::string program_name() {
#ifdef __linux__
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    if (!first.empty()) return first;
#endif
    return "corvan";
}

}  // namespace

QString fatal_window_title(const QString& title) { return QStringLiteral("Corvan \u2014 ") + title; }

void _show_fatal_error(const QString& title, const QString& message) {
    try {
        std::unique_ptr<QApplication> own_app;
        std::string arg0;
        char* argv[] = {nullptr, nullptr};
        int argc = 1;
        if (!QCoreApplication::instance()) {
            if (!display_available()) {
                write_to_stderr(title, message);
                return;
            }
            arg0 = program_name();
            argv[0] = arg0.data();
            own_app = make_application(argc, argv, PendingMessage{title, message});
        } else if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            // A console application object cannot show widgets.
            write_to_stderr(title, message);
            return;
        }
        QMessageBox box(QMessageBox::Critical, fatal_window_title(title), message, QMessageBox::Ok);
        box.exec();
    } catch (...) {
        write_to_stderr(title, message);
    }
}

}  // namespace corvan
