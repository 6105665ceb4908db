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

#include <chrono>
#include <optional>

#include "core/settings/settings_keys.h"
#include "download_e2e.h"
#include "gui/main_window.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/fake_nntp_reader.h"
#include "support/inn_fetch.h"
#include "support/program_on_x11.h"
#include "support/reply_gate.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::occurrences;

constexpr auto DOWNLOAD_GUARD = 300s;

// The queue file's entries, or an empty array while it is absent or half written.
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
    if (!window.findChild<QPushButton*>("dlStartQueueBtn")) return std::nullopt;
    window.nav_list()->setFocus(Qt::MouseFocusReason);
    return testing::presses_to("dlStartQueueBtn", Qt::Key_Backtab, Qt::ShiftModifier);
}

TEST(DownloadProgramOnX11, CommandLineNzbIsStartedByKeyboardAndTheQueueSurvivesARestart) {
    CORVAN_REQUIRE_INN();
    if (auto why = testing::program_test_missing({"7zz", "par2"}); !why.empty()) GTEST_SKIP() << why;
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
    auto program = [&](std::vector<std::string> args) {
        return std::make_unique<testing::ProgramOnX11>(
            home, x.name().value_or(""),
            testing::ProgramOnX11::Options{.args = std::move(args), .env = {{"SSL_CERT_FILE", test::INN_CA_FILE}}});
    };

    // First run: the NZB on the command line lands in the download queue, not started.
    {
        const auto app = program({nzb.string()});
        ASSERT_TRUE(app->start()) << app->output();
        ASSERT_TRUE(app->log_shows("Page shown: 2")) << "the hand-off did not show the download page";
        ASSERT_TRUE(testing::eventually([&] { return dl_e2e::queue_entries(queue_file).size() == 1; }, 60s))
            << testing::read_file(queue_file);
        EXPECT_FALSE(fs::exists(downloads / "Release"));

        // Sidebar: the first row, then Down twice to the download page (shown a second time).
        ASSERT_TRUE(app->click_sidebar());
        ASSERT_TRUE(app->log_shows("Page shown: 0", 2));
        ASSERT_TRUE(app->key("Down"));
        ASSERT_TRUE(app->log_shows("Page shown: 1"));
        ASSERT_TRUE(app->key("Down"));
        ASSERT_TRUE(app->log_shows("Page shown: 2", 2));
        // Back to the start button and press it.
        ASSERT_TRUE(app->key("shift+Tab", *tabs));
        ASSERT_TRUE(app->key("space"));
        // The engine makes its temporary folder as the download begins.
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(home / "dl_tmp"); }, 60s))
            << "the start button was not pressed";

        // The content arrives byte for byte, and the page records the task as done.
        const auto original = test::tree_contents(release.content);
        EXPECT_TRUE(testing::eventually(
            [&] { return fs::is_directory(downloads / "Release") && test::tree_contents(downloads / "Release") == original; },
            DOWNLOAD_GUARD))
            << app->output();
        ASSERT_TRUE(testing::eventually(
            [&] {
                const Json q = dl_e2e::queue_entries(queue_file);
                return q.size() == 1 && q[0].value("status", "") == "Completed";
            },
            60s))
            << testing::read_file(queue_file);

        // A picture of the page for people to look at (not compared).
        app->screenshot("download_page_x11.png");
        ASSERT_TRUE(app->close()) << app->output();
    }
    const std::string saved_queue = testing::read_file(queue_file);
    const auto delivered = test::tree_contents(downloads / "Release");
    EXPECT_NE(testing::read_file(log).find("Corvan Uploader shut down cleanly."), std::string::npos);

    // Second run without arguments: the queue comes back as it was and nothing is fetched.
    {
        const auto app = program({});
        ASSERT_TRUE(app->start()) << app->output();
        EXPECT_TRUE(app->log_shows("Download queue restored: 1 task(s)."));
        EXPECT_EQ(testing::read_file(queue_file), saved_queue);
        ASSERT_TRUE(app->close()) << app->output();
    }
    EXPECT_EQ(testing::read_file(queue_file), saved_queue);
    EXPECT_TRUE(test::tree_contents(downloads / "Release") == delivered);
    EXPECT_EQ(occurrences(testing::read_file(log), "Corvan Uploader shut down cleanly."), 2u);
}

// The window hidden in the tray, a download running (held by a pause, so it neither ends
// nor fails while the test acts), and the tray menu's "Quit": the program asks, the user
// says yes, and the quit cancels the download, joins its thread and writes the queue with
// the task as not yet downloaded before the process ends with exit code 0.
//
// The tray is the x_tray helper (no desktop runs under Xvfb). The download's source is a
// scripted reader whose replies wait behind a gate: the first requests are held until the
// page's "Pause all" has been handled (a sidebar click after the key press logs its page,
// and X input is handled in order), then answered; the paused run then sends nothing more.
TEST(DownloadProgramOnX11, QuitFromTheTrayWhileHiddenCancelsTheDownloadAndSavesTheQueue) {
    if (auto why = testing::program_test_missing(); !why.empty()) GTEST_SKIP() << why;
    test::FakeNntpReader reader;
    auto gate = std::make_shared<test::ReplyGate>();
    test::GateOpener opener(gate);
    reader.set_script([gate](int, const std::string&, int) {
        test::ReaderAction a;
        a.before_reply = gate->hold();
        return a;
    });
    // Far more articles than the connections ask for before their first answers.
    const test::NzbTestFile file = test::serve_file(reader, "held.bin", test::test_bytes(150 * 1500, 7), 1500);

    testing::ScratchDir home("corvan-dl-tray-x11");
    const fs::path nzb = home.write(fs::path("incoming") / "Held.nzb", test::make_nzb_xml({file}));
    const std::optional<int> tabs = tabs_from_sidebar_to_start_button(nzb);
    ASSERT_TRUE(tabs) << "Shift+Tab never reaches the start button from the sidebar";

    const fs::path data = home / ".corvan-uploader";
    {
        ConfigManager cfg(data);
        dl_e2e::point_downloads_at_inn(cfg, home.path());
        ProviderRecord source;
        source.name = "Held reader";
        source.host = "127.0.0.1";
        source.port = reader.port();
        source.ssl = false;
        source.connections = 2;
        write_providers(cfg, {source});
        settings::set(cfg, settings::MINIMIZE_TO_TRAY, true);
    }
    const fs::path queue_file = data / "dl_queue.json";

    testing::VirtualDisplay x;
    const std::string display = x.name().value_or("");
    testing::TrayOnX11 tray(display, 1500, 0);  // right of the window (1400 wide)
    ASSERT_TRUE(tray.start());
    testing::ProgramOnX11 app(home, display, {.args = {nzb.string()}, .env = {}});
    ASSERT_TRUE(app.start()) << app.output();
    ASSERT_TRUE(tray.docked()) << "the program's icon did not dock in the tray";
    ASSERT_TRUE(app.log_shows("Page shown: 2")) << "the hand-off did not show the download page";
    ASSERT_TRUE(testing::eventually([&] { return dl_e2e::queue_entries(queue_file).size() == 1; }, 60s))
        << testing::read_file(queue_file);

    // To the start button and press it; the first requests reach the reader and wait.
    ASSERT_TRUE(app.click_sidebar());
    ASSERT_TRUE(app.log_shows("Page shown: 0", 2));
    ASSERT_TRUE(app.key("Down", 2));
    ASSERT_TRUE(app.log_shows("Page shown: 2", 2));
    ASSERT_TRUE(app.key("shift+Tab", *tabs));
    ASSERT_TRUE(app.key("space"));
    ASSERT_TRUE(gate->wait_until_holding(1)) << app.output();
    // The same button now pauses all; the sidebar click after it shows it was handled.
    ASSERT_TRUE(app.key("space"));
    ASSERT_TRUE(app.click_sidebar());
    ASSERT_TRUE(app.log_shows("Page shown: 0", 3));
    gate->open();
    ASSERT_TRUE(app.log_shows("Download paused: every request sent has been answered")) << app.output();
    const int asked = reader.total_body_requests();
    ASSERT_LT(asked, static_cast<int>(file.message_ids.size())) << "the whole file was asked for before the pause";

    const auto queue_written = fs::last_write_time(queue_file);

    // Closing the window hides it in the tray; the download goes on (paused). The program's
    // message balloon is mapped before the window is unmapped, so that the wait for the
    // balloon to close (before the icon is clicked) cannot look before the balloon came.
    Process order({.argv = {testing::helper_program("x_window"), "mapfirst", testing::PROGRAM_TITLE,
                            std::to_string(std::chrono::milliseconds(testing::PROGRAM_GUARD).count())},
                   .env_set = {{"DISPLAY", display}},
                   .keep_lines = 10});
    ASSERT_TRUE(order.start());
    ASSERT_TRUE(testing::eventually([&] { return order.last_output(10).find("watching") != std::string::npos; },
                                    testing::PROGRAM_GUARD));
    ASSERT_TRUE(app.ask_to_close());
    ASSERT_TRUE(app.window_gone()) << "the window did not go into the tray";
    const auto shown = order.wait_for(testing::PROGRAM_GUARD);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->status_code(), 0) << "the window was unmapped before the balloon was mapped: "
                                       << order.last_output(10);
    ASSERT_TRUE(app.process().running());

    // The tray menu's last entry is "Quit" (Up from no entry selects it).
    if (const auto menu = tray.open_menu(); !menu) {
        app.screenshot(fs::path("screenshots") / "tray_menu_missing.png");
        FAIL() << "the tray menu did not open: " << menu.message()
               << " (screen: screenshots/tray_menu_missing.png)\n" << app.output();
    }
    app.screenshot(fs::path("screenshots") / "tray_menu_x11.png");
    ASSERT_TRUE(app.keys({"Up", "Return"}));
    // The quit names what it stops and asks first (No is the default).
    ASSERT_TRUE(app.focus("Transfers running")) << "no question before the quit\n" << app.output();
    ASSERT_TRUE(app.key("y"));
    ASSERT_TRUE(app.ended()) << app.output();

    const std::string log = testing::read_file(app.log());
    const auto cancelled = log.find("cancelled for the shutdown; its thread ended.");
    EXPECT_NE(cancelled, std::string::npos) << log;
    EXPECT_EQ(log.find("did not end"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvan Uploader shut down cleanly.", cancelled == std::string::npos ? 0 : cancelled),
              std::string::npos);
    // The queue was written again by the quit, with the task to be fetched again.
    EXPECT_GT(fs::last_write_time(queue_file), queue_written);
    const Json q = dl_e2e::queue_entries(queue_file);
    ASSERT_EQ(q.size(), 1u) << testing::read_file(queue_file);
    EXPECT_EQ(q[0].value("status", ""), "") << q.dump();
    // The cancelled run removed its temporary folder; nothing more was asked of the reader.
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(home / "dl_tmp") || fs::is_empty(home / "dl_tmp", ec)) << "parts left behind";
    EXPECT_EQ(reader.total_body_requests(), asked);
}

}  // namespace
}  // namespace corvan
