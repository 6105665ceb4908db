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

#include <fstream>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gui/main_window.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/program_on_x11.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool file_shows(const fs::path& file, const std::string& needle) {
    return testing::eventually([&] { return testing::read_file(file).find(needle) != std::string::npos; }, 90s);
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
    return testing::presses_to(name);
}

TEST(SupportProgramOnX11, ThePageShowsTheLiveLogAndItsQuickActionsWork) {
    if (auto why = testing::program_test_missing(); !why.empty()) GTEST_SKIP() << why;
    const auto to_path = tabs_to("supPathBtn");
    const auto to_bug = tabs_to("supBugBtn");
    ASSERT_TRUE(to_path && to_bug) << "Tab never reaches the support page's buttons from the sidebar";

    testing::ScratchDir home("corvan-sup-x11");
    const fs::path opened = home / "opened.txt";
    // The desktop opener: records its arguments, one call per line.
    const fs::path bin = home / "bin";
    home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    testing::VirtualDisplay x;
    testing::ProgramOnX11 app(
        home, x.name().value_or(""),
        {.args = {}, .env = {{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}}});
    ASSERT_TRUE(app.start()) << app.output();

    auto to_support = [&](std::size_t visit) {
        ASSERT_TRUE(app.click_sidebar());
        ASSERT_TRUE(app.key("End"));
        ASSERT_TRUE(app.log_shows("Page shown: 11", visit));
    };
    auto press = [&](int tabs) {
        ASSERT_TRUE(app.key("Tab", tabs));
        ASSERT_TRUE(app.key("space"));
    };

    // The log path action writes its line into the very log the page shows.
    to_support(1);
    press(*to_path);
    const fs::path logs_dir = app.data() / "logs";
    ASSERT_TRUE(app.log_shows("Log path copied: " + logs_dir.string())) << app.output();

    // The bug report opens the log folder and the prepared mail: two openers, which run side by
    // side, so their lines may come in either order.
    to_support(2);
    press(*to_bug);
    ASSERT_TRUE(app.log_shows("Bug report initiated."));
    ASSERT_TRUE(file_shows(opened, "mailto:"));
    ASSERT_TRUE(file_shows(opened, logs_dir.string() + "\n"));
    const std::string calls = testing::read_file(opened);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = calls.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(calls.substr(at, end - at));
    }
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u) << calls;
    EXPECT_EQ(lines[0], logs_dir.string()) << calls;
    const std::string& mail = lines[1];
    EXPECT_EQ(mail.rfind("mailto:", 0), 0u) << calls;
    EXPECT_NE(mail.find("?subject=Corvan%20Bug%20Report&body="), std::string::npos) << calls;
    EXPECT_EQ(mail.find(' '), std::string::npos) << "the link is one encoded word";

    // A picture of the page (not compared).
    app.screenshot("support_page_x11.png");
    ASSERT_TRUE(app.close()) << app.output();
}

}  // namespace
}  // namespace corvan
