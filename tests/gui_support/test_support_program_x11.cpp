// The real program on an X server of its own (Xvfb, xcb): the support page is reached
// from the sidebar, shows the program's own log, and its quick actions work — the log
// path action writes its log line, the bug report hands the log folder and a mailto:
// link to the desktop opener (a recording stand-in for xdg-open on PATH).
//
// The keyboard route: a click into the sidebar's first row gives it the keyboard, End
// walks to the last row (support); from there a number of Tab presses reaches a button,
// and Space presses it. The numbers are counted on the same window built offscreen in
// this test program, sending real key events until the named button has the focus.
//
// Every wait is on an event the program leaves behind (a log line, the opener's record);
// the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "gui/main_window.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::xdotool;

constexpr const char* TITLE = "Corvan Uploader";

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool file_shows(const fs::path& file, const std::string& needle, std::size_t times = 1) {
    return testing::eventually([&] { return occurrences(testing::read_file(file), needle) >= times; }, 90s);
}

// Tab presses from the sidebar (support row current) to the button named `name`,
// counted on the window built offscreen.
std::optional<int> tabs_to(const char* name) {
    testing::ScratchDir home("corvan-sup-x11-count");
    const testing::EnvOverride home_env("HOME", home.path().string());
    testing::PageRig rig;
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return std::nullopt;
    const auto* target = window.findChild<QPushButton*>(name);
    if (!target) return std::nullopt;
    window.nav_list()->setFocus(Qt::MouseFocusReason);
    window.nav_list()->setCurrentRow(window.nav_list()->count() - 1);
    for (int presses = 1; presses <= 80; ++presses) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) return std::nullopt;
        QTest::keyClick(focus, Qt::Key_Tab);
        if (QApplication::focusWidget() == target) return presses;
    }
    return std::nullopt;
}

TEST(SupportProgramOnX11, ThePageShowsTheLiveLogAndItsQuickActionsWork) {
    for (const char* tool : {"Xvfb", "xdotool"}) {
        if (find_executable(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
    const fs::path program = testing::build_dir() / "corvan";
    ASSERT_TRUE(fs::exists(program)) << "build the program first: " << program;
    const auto to_path = tabs_to("supPathBtn");
    const auto to_bug = tabs_to("supBugBtn");
    ASSERT_TRUE(to_path && to_bug) << "Tab never reaches the support page's buttons from the sidebar";

    testing::ScratchDir home("corvan-sup-x11");
    const fs::path data = home / ".corvan-uploader";
    const fs::path log = data / "logs" / "corvan.log";
    const fs::path opened = home / "opened.txt";
    // The desktop opener: records its arguments, one call per line.
    const fs::path bin = home / "bin";
    home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    testing::VirtualDisplay x;
    const auto display = x.name();
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ProcessOptions opts;
    opts.argv = {program.string()};
    opts.env_set = {{"DISPLAY", *display},
                    {"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"QT_QPA_PLATFORM", "xcb"},
                    {"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    opts.env_unset = {"WAYLAND_DISPLAY"};
    opts.keep_lines = 200;
    Process app(opts);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(file_shows(log, "GUI launched")) << app.last_output(40);
    ASSERT_TRUE(xdotool(*display, {"search", "--sync", "--name", TITLE}).ok());

    auto to_support = [&](std::size_t visit) {
        ASSERT_TRUE(xdotool(*display, {"mousemove", "--sync", "100", "140", "click", "1"}).ok());
        ASSERT_TRUE(xdotool(*display, {"key", "End"}).ok());
        ASSERT_TRUE(file_shows(log, "Page shown: 11", visit));
    };
    auto press = [&](int tabs) {
        for (int i = 0; i < tabs; ++i) ASSERT_TRUE(xdotool(*display, {"key", "Tab"}).ok());
        ASSERT_TRUE(xdotool(*display, {"key", "space"}).ok());
    };

    // The log path action writes its line into the very log the page shows.
    to_support(1);
    press(*to_path);
    const fs::path logs_dir = data / "logs";
    ASSERT_TRUE(file_shows(log, "Log path copied: " + logs_dir.string())) << app.last_output(40);

    // The bug report: the log folder, then the prepared mail.
    to_support(2);
    press(*to_bug);
    ASSERT_TRUE(file_shows(log, "Bug report initiated."));
    ASSERT_TRUE(file_shows(opened, "mailto:"));
    const std::string calls = testing::read_file(opened);
    EXPECT_EQ(calls.rfind(logs_dir.string() + "\nmailto:", 0), 0u) << calls;
    EXPECT_NE(calls.find("?subject=Corvan%20Bug%20Report&body="), std::string::npos) << calls;
    EXPECT_EQ(calls.find(' ', logs_dir.string().size() + 1), std::string::npos) << "the link is one encoded word";

    // A picture of the page (not compared).
    run_process([&] {
        ProcessOptions o;
        o.argv = {"import", "-window", "root", (testing::build_dir() / "support_page_x11.png").string()};
        o.env_set = {{"DISPLAY", *display}};
        o.timeout = 30s;
        return o;
    }());
    const ProcessResult closed = run_process([&] {
        ProcessOptions o;
        o.argv = {testing::helper_program("x_window"), "close", TITLE};
        o.env_set = {{"DISPLAY", *display}};
        o.timeout = 30s;
        return o;
    }());
    ASSERT_TRUE(closed.ok()) << closed.describe();
    const auto result = app.wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the program did not end";
    EXPECT_EQ(result->status_code(), 0) << result->tail(30);
}

}  // namespace
}  // namespace corvan
