#include "gui/fatal_message.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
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
            own_app = std::make_unique<QApplication>(argc, argv);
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
