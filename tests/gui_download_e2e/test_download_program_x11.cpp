// The real program on an X server of its own (Xvfb, xcb) against INN: started with an NZB
// on its command line, it queues the NZB on the download page; the queue is started with
// the keyboard alone, the content arrives in the download folder, and after the program
// was closed and started again without arguments the queue is as it was left.
//
// Keyboard route to the start button: a click into the sidebar's first row gives the
// sidebar the keyboard and Down walks to the download page (as the window test does);
// from there a fixed number of Shift+Tab presses walks the focus chain backwards, from the
// end of the page (log pane, the queue card's buttons) to the start button, and Space
// presses it. Backwards, because forwards the chain runs into the queue table, which keeps
// Tab for moving between its cells and wraps around. The number of presses is not written
// down here: it is counted on the same window built offscreen in this test program with
// the same NZB queued, sending real key events until the button named "dlStartQueueBtn"
// has the focus, so a changed layout changes the count in both places alike.
//
// Every wait is on an event the program leaves behind (a log line, the queue file, the
// delivered files); the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "download_e2e.h"
#include "gui/main_window.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/inn_fetch.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::xdotool;

constexpr const char* TITLE = "Corvan Uploader";
constexpr auto DOWNLOAD_GUARD = 300s;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Waits until the program log holds `needle` at least `times` times.
bool log_shows(const fs::path& log, const std::string& needle, std::size_t times = 1) {
    return testing::eventually([&] { return occurrences(testing::read_file(log), needle) >= times; }, 90s);
}

// The queue file's entries, or an empty array while it is absent or half written.
Json queue_entries(const fs::path& file) {
    const Json parsed = Json::parse(testing::read_file(file), nullptr, false);
    return parsed.is_array() ? parsed : Json::array();
}

// Shift+Tab presses from the sidebar to the download page's start button (see the top
// of the file), counted on the window built offscreen with `nzb` handed over as on the command line.
std::optional<int> tabs_from_sidebar_to_start_button(const fs::path& nzb) {
    testing::ScratchDir home("corvan-dl-x11-count");
    const testing::EnvOverride home_env("HOME", home.path().string());
    testing::PageRig rig;
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.show();
    window.open_nzb_files({QString::fromStdString(nzb.string())});
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return std::nullopt;
    const auto* start = window.findChild<QPushButton*>("dlStartQueueBtn");
    if (!start) return std::nullopt;
    window.nav_list()->setFocus(Qt::MouseFocusReason);
    for (int presses = 1; presses <= 80; ++presses) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) return std::nullopt;
        QTest::keyClick(focus, Qt::Key_Backtab, Qt::ShiftModifier);
        if (QApplication::focusWidget() == start) return presses;
    }
    return std::nullopt;
}

TEST(DownloadProgramOnX11, CommandLineNzbIsStartedByKeyboardAndTheQueueSurvivesARestart) {
    CORVAN_REQUIRE_INN();
    for (const char* tool : {"Xvfb", "xdotool", "7zz", "par2"}) {
        if (find_executable(tool).empty()) GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
    }
    const fs::path program = testing::build_dir() / "corvan";
    ASSERT_TRUE(fs::exists(program)) << "build the program first: " << program;
    const test::PostedRelease& release = dl_e2e::posted_release();

    testing::ScratchDir home("corvan-dl-x11");
    const fs::path nzb = home.write(fs::path("incoming") / dl_e2e::NZB_NAME, testing::read_file(release.nzb));
    const std::optional<int> tabs = tabs_from_sidebar_to_start_button(nzb);
    ASSERT_TRUE(tabs) << "Shift+Tab never reaches the start button from the sidebar";

    // The settings the program finds in its data folder at start.
    const fs::path data = home / ".corvan-uploader";
    {
        ConfigManager cfg(data);
        dl_e2e::point_downloads_at_inn(cfg, home.path());
    }
    const fs::path downloads = home / "downloads";
    const fs::path queue_file = data / "dl_queue.json";
    const fs::path log = data / "logs" / "corvan.log";

    testing::VirtualDisplay x;
    const auto display = x.name();
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto options = [&](std::vector<std::string> args) {
        ProcessOptions opts;
        opts.argv = {program.string()};
        opts.argv.insert(opts.argv.end(), args.begin(), args.end());
        opts.env_set = {{"DISPLAY", *display},
                        {"HOME", home.path().string()},
                        {"XDG_RUNTIME_DIR", runtime.string()},
                        {"QT_QPA_PLATFORM", "xcb"},
                        {"SSL_CERT_FILE", test::INN_CA_FILE}};
        opts.env_unset = {"WAYLAND_DISPLAY"};
        opts.keep_lines = 200;
        return opts;
    };
    auto close_and_wait = [&](Process& app) {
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
    };

    // First run: the NZB on the command line lands in the download queue, not started.
    {
        Process app(options({nzb.string()}));
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(log_shows(log, "GUI launched")) << app.last_output(40);
        ASSERT_TRUE(log_shows(log, "Page shown: 2")) << "the hand-off did not show the download page";
        ASSERT_TRUE(testing::eventually([&] { return queue_entries(queue_file).size() == 1; }, 60s))
            << testing::read_file(queue_file);
        EXPECT_FALSE(fs::exists(downloads / "Release"));
        ASSERT_TRUE(xdotool(*display, {"search", "--sync", "--name", TITLE}).ok());

        // Sidebar: the first row, then Down twice to the download page (shown a second time).
        ASSERT_TRUE(xdotool(*display, {"mousemove", "--sync", "100", "140", "click", "1"}).ok());
        ASSERT_TRUE(log_shows(log, "Page shown: 0", 2));
        ASSERT_TRUE(xdotool(*display, {"key", "Down"}).ok());
        ASSERT_TRUE(log_shows(log, "Page shown: 1"));
        ASSERT_TRUE(xdotool(*display, {"key", "Down"}).ok());
        ASSERT_TRUE(log_shows(log, "Page shown: 2", 2));
        // Back to the start button and press it.
        for (int i = 0; i < *tabs; ++i) ASSERT_TRUE(xdotool(*display, {"key", "shift+Tab"}).ok());
        ASSERT_TRUE(xdotool(*display, {"key", "space"}).ok());
        // The engine makes its temporary folder as the download begins.
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(home / "dl_tmp"); }, 60s))
            << "the start button was not pressed";

        // The content arrives byte for byte, and the page records the task as done.
        const auto original = test::tree_contents(release.content);
        EXPECT_TRUE(testing::eventually(
            [&] { return fs::is_directory(downloads / "Release") && test::tree_contents(downloads / "Release") == original; },
            DOWNLOAD_GUARD))
            << app.last_output(60);
        ASSERT_TRUE(testing::eventually(
            [&] {
                const Json q = queue_entries(queue_file);
                return q.size() == 1 && q[0].value("status", "") == "Completed";
            },
            60s))
            << testing::read_file(queue_file);

        // A picture of the page for the lead (not compared).
        run_process([&] {
            ProcessOptions o;
            o.argv = {"import", "-window", "root", (testing::build_dir() / "download_page_x11.png").string()};
            o.env_set = {{"DISPLAY", *display}};
            o.timeout = 30s;
            return o;
        }());
        close_and_wait(app);
        if (HasFatalFailure()) return;
    }
    const std::string saved_queue = testing::read_file(queue_file);
    const auto delivered = test::tree_contents(downloads / "Release");
    EXPECT_NE(testing::read_file(log).find("Corvan Uploader shut down cleanly."), std::string::npos);

    // Second run without arguments: the queue comes back as it was and nothing is fetched.
    {
        Process app(options({}));
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(log_shows(log, "GUI launched", 2)) << app.last_output(40);
        EXPECT_TRUE(log_shows(log, "Download queue restored: 1 task(s)."));
        EXPECT_EQ(testing::read_file(queue_file), saved_queue);
        close_and_wait(app);
    }
    EXPECT_EQ(testing::read_file(queue_file), saved_queue);
    EXPECT_TRUE(test::tree_contents(downloads / "Release") == delivered);
    EXPECT_EQ(occurrences(testing::read_file(log), "Corvan Uploader shut down cleanly."), 2u);
}

}  // namespace
}  // namespace corvan
