// The real program on an X server of its own (Xvfb, xcb): a user adds a Newznab feed and an
// RSS feed on the remote input page with the keyboard alone (fills the editor, saves), polls the RSS feed into the
// preview, ticks one item and downloads it; the NZB lands in the download queue with the
// feed's folder, the queue is started, and the files this program posted to INN arrive
// byte for byte.
//
// Keyboard route: the sidebar takes the keyboard after a click into its first row and Down
// walks the pages. On the page, each step tabs from the widget that has the focus to a
// named widget and types or presses Space there. The number of Tab presses of each step is
// not written down here: it is counted on the same window built offscreen in this test
// program, doing the same steps with real key events, so a changed layout changes the
// counts in both places alike (the download page's start button is reached backwards with
// Shift+Tab the same way). The feeds are served over plain HTTP on loopback, since the
// program trusts only its shipped CA bundle.
//
// Every wait is on an event the program leaves behind (a log line, the preview file, the
// queue file, the delivered files); the bounds only guard a hung program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <optional>
#include <random>

#include "feeds/feed_server.h"
#include "gui/main_window.h"
#include "gui_download_e2e/download_e2e.h"
#include "support/http_server.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/file_walk.h"
#include "support/inn_fetch.h"
#include "support/inn_release.h"
#include "support/program_on_x11.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int REMOTE_PAGE = 6;
constexpr int REMOTE_DOWNS = 6;  // sidebar rows from the dashboard to the remote input page

// One keyboard step on the remote input page: Tab to `target`, then type `text` there or
// (when empty) press Space; `down` times Down first (a row of a table).
struct Step {
    const char* target;
    std::string text;
    int down = 0;
};

Json json_file(const fs::path& file) { return Json::parse(testing::read_file(file), nullptr, false); }

// The Tab counts of `steps`, done on the window built offscreen against the same servers.
std::optional<std::vector<int>> count_steps(const std::vector<Step>& steps, const std::string& poll_step) {
    testing::ScratchDir home("corvan-feeds-x11-count");
    const testing::EnvOverride home_env("HOME", home.path().string());
    testing::PageRig rig;
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.resize(1400, 900);
    window.show();
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return std::nullopt;
    window.nav_list()->setFocus(Qt::MouseFocusReason);
    window.nav_list()->setCurrentRow(0);
    // Down as in the program: the sidebar's separator rows are skipped.
    for (int i = 0; i < REMOTE_DOWNS; ++i) QTest::keyClick(window.nav_list(), Qt::Key_Down);
    if (window.pages()->currentIndex() != REMOTE_PAGE) {
        ADD_FAILURE() << "Down x" << REMOTE_DOWNS << " shows page " << window.pages()->currentIndex();
        return std::nullopt;
    }
    std::vector<int> counts;
    for (const Step& s : steps) {
        const auto n = testing::presses_to(s.target, Qt::Key_Backtab, Qt::ShiftModifier, 120);
        if (!n) {
            ADD_FAILURE() << "Shift+Tab never reaches " << s.target;
            return std::nullopt;
        }
        counts.push_back(*n);
        QWidget* focus = QApplication::focusWidget();
        for (int i = 0; i < s.down; ++i) QTest::keyClick(focus, Qt::Key_Down);
        if (s.text.empty()) {
            QTest::keyClick(focus, Qt::Key_Space);
        } else {
            QTest::keyClicks(focus, QString::fromStdString(s.text));
        }
        if (s.target == poll_step) {
            // The preview rows arrive from the poll worker.
            if (!testing::eventually_with_events(
                    [&] {
                        auto* preview = window.findChild<QAbstractItemView*>("rss_preview_table");
                        return preview && preview->model()->rowCount() > 0;
                    },
                    30s)) {
                ADD_FAILURE() << "the offscreen poll brought no preview";
                return std::nullopt;
            }
        }
    }
    return counts;
}

// Shift+Tab presses from the sidebar to the download page's start button with one NZB queued.
std::optional<int> backtabs_to_start(const fs::path& nzb) {
    testing::ScratchDir home("corvan-feeds-x11-count2");
    const testing::EnvOverride home_env("HOME", home.path().string());
    testing::PageRig rig;
    MainWindow window(testing::build_dir(), rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    window.set_controller(rig.controller.get());
    window.show();
    window.open_nzb_files({QString::fromStdString(nzb.string())});
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window)) return std::nullopt;
    window.nav_list()->setFocus(Qt::MouseFocusReason);
    return testing::presses_to("dlStartQueueBtn", Qt::Key_Backtab, Qt::ShiftModifier, 120);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

TEST(FeedsProgramOnX11, AUserAddsFeedsPreviewsPicksAnItemAndGetsTheFiles) {
    CORVAN_REQUIRE_INN();
    if (auto why = testing::program_test_missing({"import"}); !why.empty()) GTEST_SKIP() << why;

    testing::ScratchDir home("corvan-feeds-x11");
    const fs::path payload = home.write("post/feed-x11-payload.bin", random_bytes(400'000, 41));
    const fs::path nzb = test::post_to_inn({payload}, home / "posted.nzb");
    testing::HttpServer srv;
    const std::string guid = "feeds-x11-" + home.path().filename().string();
    // Shift+Tab reaches the last preview row's box first: the release to fetch is the last item.
    srv.set("/rss", testing::Route(200, feeds::test::rss_body({{"Other Release", guid + "-2", "/nzb/other", 5},
                                                               {"Feed X11 Release", guid, "/nzb/x11", 400'000}},
                                                              srv.url(""))));
    srv.set("/nzb/x11", testing::Route(200, testing::read_file(nzb)));
    srv.set("/api?t=caps&apikey=X11KEY", testing::Route(200, R"(<caps><server title="X11 Indexer"/></caps>)"));

    const fs::path feed_out = home / "feed_downloads";
    const std::vector<Step> steps = {
        {"remote_subpage_newznab", ""},  {"nzn_name", "Loop indexer"},    {"nzn_url", srv.url("")},
        {"nzn_api_key", "X11KEY"},       {"nznSaveBtn", ""},              {"remote_subpage_rss", ""},
        {"rss_name", "Loop shows"},      {"rss_url", srv.url("/rss")},    {"rss_dl_dir", feed_out.string()},
        {"rssSaveBtn", ""},              {"rssPollBtn", ""},              {"rss_preview_table", "", 1},
        {"rssDlSelBtn", ""},
    };
    const auto counts = count_steps(steps, "rssPollBtn");
    ASSERT_TRUE(counts);
    const auto backtabs = backtabs_to_start(nzb);
    ASSERT_TRUE(backtabs) << "Shift+Shift+Tab never reaches the start button from the sidebar";

    const fs::path data = home / ".corvan-uploader";
    {
        ConfigManager cfg(data);
        dl_e2e::point_downloads_at_inn(cfg, home.path());
    }
    testing::VirtualDisplay x;
    testing::ProgramOnX11 app(home, x.name().value_or(""), {.args = {}, .env = {{"SSL_CERT_FILE", test::INN_CA_FILE}}});
    ASSERT_TRUE(app.start()) << app.output();

    // Sidebar: the first row, then Down to the remote input page.
    ASSERT_TRUE(app.click_sidebar());
    // The program starts on the dashboard; the first Down shows that the sidebar has the keyboard.
    ASSERT_TRUE(app.key("Down"));
    ASSERT_TRUE(app.log_shows("Page shown: 1")) << "the sidebar did not take the keyboard";
    ASSERT_TRUE(app.key("Down", REMOTE_DOWNS - 1));
    ASSERT_TRUE(app.log_shows("Page shown: " + std::to_string(REMOTE_PAGE)));

    auto shot = [&](const char* name) { app.screenshot(name); };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_TRUE(app.key("shift+Tab", (*counts)[i]));
        if (steps[i].down > 0) ASSERT_TRUE(app.key("Down", steps[i].down));
        if (steps[i].text.empty()) {
            ASSERT_TRUE(app.key("space"));
        } else {
            ASSERT_TRUE(testing::xdotool(app.display(), {"type", "--delay", "15", steps[i].text}).ok());
        }
        const std::string target = steps[i].target;
        if (target == "rssPollBtn") {
            const bool previewed = testing::eventually([&] { return fs::exists(data / "rss_preview.json"); }, 60s);
            if (!previewed) shot("remote_page_x11_failed.png");
            ASSERT_TRUE(previewed) << "the poll brought no preview\n" << app.output();
        }
    }
    // The picked item is in the download queue, for the feed's folder.
    const fs::path queue_file = data / "dl_queue.json";
    const bool queued = testing::eventually(
        [&] {
            const Json q = json_file(queue_file);
            return q.is_array() && q.size() == 1;
        },
        60s);
    if (!queued) shot("remote_page_x11_failed.png");
    ASSERT_TRUE(queued) << app.output();
    EXPECT_EQ(srv.hits("/nzb/other"), 0) << "only the ticked item is fetched";
    shot("remote_page_x11.png");

    // To the download page and start the queue.
    ASSERT_TRUE(app.click_sidebar());
    ASSERT_TRUE(app.log_shows("Page shown: 0", 2));
    ASSERT_TRUE(app.key("Down", 2));
    ASSERT_TRUE(app.log_shows("Page shown: 2"));
    ASSERT_TRUE(app.key("shift+Tab", *backtabs));
    ASSERT_TRUE(app.key("space"));
    EXPECT_TRUE(testing::eventually(
        [&] {
            return testing::any_entry_under(feed_out, [&](const fs::path& p) {
                return p.filename() == "feed-x11-payload.bin" && testing::read_file(p) == testing::read_file(payload);
            });
        },
        300s))
        << app.output();
    // The files are in place before the download's last steps end: the window is closed
    // once the task has reached its end state, or the program rightly asks first.
    ASSERT_TRUE(testing::eventually([&] { return dl_e2e::queue_ended(queue_file, 1); }, 120s))
        << testing::read_file(queue_file) << app.output();

    ASSERT_TRUE(app.close()) << app.output();
}

}  // namespace
}  // namespace corvan
