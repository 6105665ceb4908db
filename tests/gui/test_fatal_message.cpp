// The fatal start-up message: the box when widgets are available, the standard
// error text otherwise.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "gui/fatal_message.h"
#include "support/packing_paths.h"
#include "utils/process.h"

using corvan::_show_fatal_error;
using corvan::fatal_window_title;

TEST(FatalMessage, WindowTitle) {
    EXPECT_EQ(fatal_window_title("Startup Error").toStdString(), "Corvan \xE2\x80\x94 Startup Error");
    EXPECT_EQ(fatal_window_title("").toStdString(), "Corvan \xE2\x80\x94 ");  // trailing space kept
}

namespace {

// An X display number no server answers on this machine: neither its socket file, its
// lock file nor its abstract socket exists. A fixed number would show the box on a
// machine where an X server happens to run on it, and the probe would wait for a click.
std::string absent_x_display() {
    std::string abstract_sockets;
    if (std::ifstream unix_sockets("/proc/net/unix"); unix_sockets) {
        abstract_sockets.assign(std::istreambuf_iterator<char>(unix_sockets), std::istreambuf_iterator<char>());
    }
    for (int n = 97; n < 1000; ++n) {
        const std::string num = std::to_string(n);
        std::error_code ec;
        const bool socket_file = std::filesystem::exists("/tmp/.X11-unix/X" + num, ec);
        const bool lock_file = std::filesystem::exists("/tmp/.X" + num + "-lock", ec);
        const std::string abstract_name = "@/tmp/.X11-unix/X" + num;
        bool abstract = false;
        for (auto at = abstract_sockets.find(abstract_name); at != std::string::npos && !abstract;
             at = abstract_sockets.find(abstract_name, at + 1)) {
            const auto end = at + abstract_name.size();
            abstract = end == abstract_sockets.size() || abstract_sockets[end] == '\n';
        }
        if (!socket_file && !lock_file && !abstract) return ":" + num;
    }
    return ":999";
}

}  // namespace

// Start-up's own situation, in a process of its own: no application object yet, and a
// display setting under which no box can be shown. The two lines reach standard error
// and nothing else does; the process ends with start-up's code 1, never by abort.
TEST(FatalMessage, WithoutWidgetsWritesTwoLinesToStandardError) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"no display at all", {}},
        {"platform that does not exist", {{"QT_QPA_PLATFORM", "no-such-platform"}}},
        {"X11 display that is not there", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", absent_x_display()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvan::ProcessOptions opts;
        opts.argv = {corvan::testing::helper_program("gui_fatal_message_probe")};
        opts.env_unset = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
        opts.env_set = c.env;
        opts.capture_stderr = true;
        const auto result = corvan::run_process(std::move(opts));
        ASSERT_TRUE(result.started) << result.start_error;
        EXPECT_EQ(result.status_code(), 1) << result.describe();
        EXPECT_EQ(result.stderr_text, "FATAL: Startup Error\nMISSING BINARY: 7zz\n  Expected at: /opt/x/7zz\n");
    }
}

TEST(FatalMessage, WithWidgetsShowsCriticalBoxAndNothingOnStandardError) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        GTEST_SKIP() << "needs a widget application object";
    }
    QString seen_title, seen_text;
    int seen_buttons = 0;
    QMessageBox::Icon seen_icon = QMessageBox::NoIcon;
    // Closes the box as soon as it is up, noting what it showed.
    std::function<void()> close_box = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, close_box);
            return;
        }
        seen_title = box->windowTitle();
        seen_text = box->text();
        seen_icon = box->icon();
        seen_buttons = static_cast<int>(box->standardButtons());
        box->accept();
    };
    QTimer::singleShot(0, close_box);
    ::testing::internal::CaptureStderr();
    _show_fatal_error("Startup Error", "Something is missing.");
    // The offscreen platform may print its own notes; the fatal text must not appear.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("FATAL:"), std::string::npos);
    EXPECT_EQ(seen_title.toStdString(), "Corvan \xE2\x80\x94 Startup Error");
    EXPECT_EQ(seen_text.toStdString(), "Something is missing.");
    EXPECT_EQ(seen_icon, QMessageBox::Critical);
    EXPECT_EQ(seen_buttons, static_cast<int>(QMessageBox::Ok));
}
