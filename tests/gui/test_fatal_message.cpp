// The fatal start-up message: the box when widgets are available, the standard
// error text otherwise.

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
        {"X11 display that is not there", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":97"}}},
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
