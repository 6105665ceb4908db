// The real program on an X server of its own (Xvfb, xcb): with a filled database, an NZB
// of a release on INN on its command line and the speed test's endpoint table pointed at
// a loopback server, the dashboard's download controls start the download by keyboard,
// the statistics page draws its charts, and the speed test window measures the loopback
// server. Screenshots of both pages are left in the build folder.
//
// Keyboard routes (sidebar to the dashboard's buttons, the speed-test window's focus
// chain) are counted on the same widgets built offscreen in this test program, by sending
// real key events until the named widget has the focus, as the download page's X test
// does. Every wait is on an event the program leaves behind (a log line, a delivered
// file, the loopback server's counters); the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <optional>

#include "gui/dialogs/speedtest_dialog.h"
#include "gui/main_window.h"
#include "gui_download_e2e/download_e2e.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/inn_fetch.h"
#include "support/program_on_x11.h"
#include "support/speed_server.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Tab presses (forwards) from `from` until the widget named `name` has the focus.
std::optional<int> tabs_to(QWidget* from, const char* name) {
    from->setFocus(Qt::MouseFocusReason);
    return testing::presses_to(name);
}

struct Routes {
    int sidebar_to_download_tab = 0;  // on the dashboard
    int download_tab_to_start = 0;    // after switching the queue card to its download view
    int download_tab_to_speedtest = 0;
    int dialog_to_start = 0;
    QPoint speedtest_at;  // centre of the dashboard's speed-test button in window coordinates
};

// `watch` holds the settings that change the dashboard's focus chain (the folder switches).
std::optional<Routes> count_routes(const Json& watch) {
    testing::ScratchDir home("corvan-dash-x11-count");
    const testing::EnvOverride home_env("HOME", home.path().string());
    testing::PageRig rig;
    rig.config.update(watch);
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return std::nullopt;
    Routes r;
    auto* dl_tab = window.findChild<QPushButton*>("dashDownloadTabBtn");
    if (!dl_tab) return std::nullopt;
    const auto a = tabs_to(window.nav_list(), "dashDownloadTabBtn");
    if (!a) return std::nullopt;
    r.sidebar_to_download_tab = *a;
    QTest::keyClick(dl_tab, Qt::Key_Space);
    const auto b = tabs_to(dl_tab, "dashDlStartBtn");
    const auto c = tabs_to(dl_tab, "dashSpeedtestBtn");
    if (!b || !c) return std::nullopt;
    r.download_tab_to_start = *b;
    r.download_tab_to_speedtest = *c;
    // The program's window on the 1600x1000 display has its full size; the offscreen screen is
    // smaller, so the window is given that size before the button's place is read.
    window.resize(1400, 900);
    QApplication::processEvents();
    auto* speed_btn = window.findChild<QPushButton*>("dashSpeedtestBtn");
    r.speedtest_at = speed_btn->mapTo(&window, speed_btn->rect().center());
    SpeedtestDialog dialog;
    dialog.show();
    dialog.activateWindow();
    if (!QTest::qWaitForWindowActive(&dialog)) return std::nullopt;
    QWidget* first = QApplication::focusWidget();
    if (!first) return std::nullopt;
    dialog.start_button()->setObjectName("speedStart");
    const auto d = tabs_to(first, "speedStart");
    if (!d) return std::nullopt;
    r.dialog_to_start = *d;
    return r;
}

void fill_history(const fs::path& data) {
    Database db(data);
    const QDate today = QDate::currentDate();
    db._cursor([&](Database::Cursor& cur) {
        for (int d = 0; d < 400; ++d) {
            const std::int64_t gb = std::int64_t(1) << 30;
            cur.execute(
                "INSERT INTO stats (date, bytes_uploaded, files_uploaded, files_failed, bytes_downloaded, "
                "files_downloaded, upload_seconds, timed_bytes_uploaded, download_seconds, timed_bytes_downloaded) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {today.addDays(-d).toString(Qt::ISODate).toStdString(), gb * (1 + (d * 7) % 13) / 2,
                 std::int64_t(1 + d % 5), std::int64_t(d % 9 == 0), gb * (1 + (d * 5) % 11) / 3, std::int64_t(1 + d % 3),
                 60.0 + d % 40, gb * (1 + (d * 7) % 13) / 2, 45.0 + d % 30, gb * (1 + (d * 5) % 11) / 3});
        }
    });
    const char* names[] = {"Holiday.Videos.2024", "Project-Backup", "Photos RAW March", "Linux ISO collection",
                           "Music Archive FLAC", "Documents 2023"};
    for (int i = 0; i < 12; ++i) {
        const auto id = db.add_upload(names[i % 6] + std::string(" #") + std::to_string(i), (i + 1) * 734003200LL,
                                      "hash" + std::to_string(i));
        db.update_upload_status(id, i % 5 == 3 ? "failed" : "completed");
        db.record_download(names[(i + 2) % 6] + std::string(" #") + std::to_string(i), "x.nzb", (i + 2) * 524288000LL,
                           i % 4 == 1 ? "failed" : "completed");
    }
}

TEST(DashboardProgramOnX11, DownloadStartsFromTheDashboardStatisticsChartAndSpeedTest) {
    CORVAN_REQUIRE_INN();
    if (auto why = testing::program_test_missing({"7zz", "par2", "import"}); !why.empty()) GTEST_SKIP() << why;
    testing::ScratchDir home("corvan-dash-x11");
    const Json watch{{"watch_folders", {(home / "watch/Series").string(), (home / "watch/Movies").string()}},
                     {"watch_folders_disabled", {(home / "watch/Movies").string()}}};
    // The folder switches' focus depends on whether their folders exist: the count sees the
    // same folders as the program.
    fs::create_directories(home / "watch/Series");
    const std::optional<Routes> routes = count_routes(watch);
    ASSERT_TRUE(routes) << "the keyboard never reaches the dashboard's buttons";
    const test::PostedRelease& release = dl_e2e::posted_release();

    const fs::path nzb = home.write(fs::path("incoming") / dl_e2e::NZB_NAME, testing::read_file(release.nzb));
    corvan::testing::SpeedServer speed;
    speed.throttle_bps = 8 * 1048576;
    const fs::path data = home / ".corvan-uploader";
    {
        ConfigManager cfg(data);
        dl_e2e::point_downloads_at_inn(cfg, home.path());
        cfg.update(Json{{"speedtest_servers", Json::array({Json{{"label", "Loopback test server"},
                                                                 {"download", speed.url("/file")},
                                                                 {"upload", speed.url("/upload")}}})}});
        cfg.update(watch);
    }
    fill_history(data);
    const fs::path downloads = home / "downloads";

    testing::VirtualDisplay x;
    testing::ProgramOnX11 app(home, x.name().value_or(""),
                              {.args = {nzb.string()}, .env = {{"SSL_CERT_FILE", test::INN_CA_FILE}}});
    ASSERT_TRUE(app.start()) << app.output();
    ASSERT_TRUE(app.log_shows("Page shown: 2")) << "the hand-off did not show the download page";

    // Dashboard: the sidebar's first row, then the queue card's download view and its start button.
    ASSERT_TRUE(app.click_sidebar());
    ASSERT_TRUE(app.log_shows("Page shown: 0", 2));
    ASSERT_TRUE(app.key("Tab", routes->sidebar_to_download_tab));
    ASSERT_TRUE(app.key("space"));
    ASSERT_TRUE(app.key("Tab", routes->download_tab_to_start));
    ASSERT_TRUE(app.key("space"));
    ASSERT_TRUE(app.log_shows("Download queue toggled from the dashboard.")) << app.output();
    const auto original = test::tree_contents(release.content);
    EXPECT_TRUE(testing::eventually(
        [&] { return fs::is_directory(downloads / "Release") && test::tree_contents(downloads / "Release") == original; },
        300s))
        << app.output();
    // The content is in place before the download's last steps end; the rest of the test
    // (and its close) goes on once the task has reached its end state.
    ASSERT_TRUE(testing::eventually([&] { return dl_e2e::queue_ended(data / "dl_queue.json", 1); }, 120s))
        << testing::read_file(data / "dl_queue.json") << app.output();
    // A picture of the dashboard, for people to look at: nothing is compared with it and
    // no outcome depends on it (its download list follows on its own 2 s refresh, so the
    // finished download may or may not be in it yet).
    app.screenshot("dashboard_x11.png");

    // Speed test: a click on the dashboard's button (where the same window shows it offscreen;
    // the finished download changes the keyboard route), then the window's start button.
    ASSERT_TRUE(app.click(routes->speedtest_at.x(), routes->speedtest_at.y()));
    ASSERT_TRUE(app.focus("Speedtest"));
    ASSERT_TRUE(app.key("Tab", routes->dialog_to_start));
    ASSERT_TRUE(app.key("space"));
    ASSERT_TRUE(app.log_shows("Speed test started: Loopback test server")) << app.output();
    ASSERT_TRUE(app.log_shows("Speed test ended: Download: ")) << app.output();
    EXPECT_GT(speed.sent.load(), 0);
    EXPECT_GT(speed.received.load(), 0);
    app.screenshot("speedtest_x11.png");
    ASSERT_TRUE(app.key("Escape"));

    // Statistics page: four rows down the sidebar (its first row, the dashboard's, is current).
    ASSERT_TRUE(app.click_sidebar());
    ASSERT_TRUE(app.key("Down", 4));
    ASSERT_TRUE(app.log_shows("Page shown: 4")) << app.output();
    // A picture of the shown page only: nothing is compared with it.
    app.screenshot("statistics_x11.png");

    ASSERT_TRUE(app.close()) << app.output();
}

}  // namespace
}  // namespace corvan
