// The background feed hand-off into the real download page (offscreen), with the scheduler
// polling a loopback HTTPS indexer: one release listed by two feeds is queued once, an
// entry the page refuses is offered again by a later poll, and a hand-off never touches
// what the user is typing into the page's NZB and password fields. Waits are on the
// scheduler's threads and the page's queue; the bounds only guard a hung run.

#include <gtest/gtest.h>

#include <QLineEdit>

#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_history.h"
#include "app/feeds/feed_scheduler.h"
#include "feeds/feed_server.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui_download_e2e/download_e2e.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/process_until.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json rss_feed(const std::string& name, const std::string& url) {
    return Json{{"name", name}, {"url", url}, {"enabled", true}, {"auto_dl", true}, {"interval", 5}};
}

class FeedHandoffPage : public ::testing::Test {
protected:
    testing::ScratchDir home{"corvan-feed-handoff-home"};
    testing::ScopedEnv env{{"HOME", home.path().string()}};
    testing::PageRig rig;
    feeds::test::FeedServer srv;
    fs::path data = rig.dir / "data";
    double now = 2'000'000'000.0;
    std::unique_ptr<DownloadTab> page;
    std::unique_ptr<feeds::FeedScheduler> scheduler;

    void SetUp() override {
        TabContext ctx = rig.context();
        ctx.app_root = testing::build_dir();
        page = std::make_unique<DownloadTab>(ctx);
        scheduler = std::make_unique<feeds::FeedScheduler>(
            rig.config, data, [p = page.get(), d = data](std::vector<feeds::PollEntry> entries) {
                QMetaObject::invokeMethod(p, [p, d, entries] { feeds::hand_off(entries, download_page_queue(p), d); },
                                          Qt::QueuedConnection);
            });
        scheduler->set_ca_file(fs::path(srv.ca));
        scheduler->set_clock([this] { return now; });
    }
    void TearDown() override {
        scheduler->stop(30s);
        page->shutdown();
    }

    // One scheduler tick whose polls and hand-offs have all ended.
    int tick() {
        const int started = scheduler->tick();
        EXPECT_TRUE(testing::process_until([&] { return scheduler->idle(); }, 60s)) << "a poll did not end";
        QCoreApplication::processEvents();
        return started;
    }
    std::vector<fs::path> cached_nzbs() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "nzb_cache", ec)) out.push_back(e.path());
        return out;
    }
};

TEST_F(FeedHandoffPage, OneReleaseInTwoFeedsOfOneTickIsQueuedOnce) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    srv.feed("/a", {{"Shared.Release.1080p", "shared-guid", "/nzb/a", 5 << 20}});
    srv.feed("/b", {{"Shared.Release.1080p", "shared-guid", "/nzb/b", 5 << 20}});
    rig.config.set("remote_rss_feeds", Json::array({rss_feed("A", srv.base() + "/a"), rss_feed("B", srv.base() + "/b")}));

    ASSERT_EQ(tick(), 2);
    ASSERT_EQ(page->dl_queue().size(), 1u) << "the release was queued more than once";
    EXPECT_TRUE(feeds::FeedHistory::open(data / "rss_history.json")->contains("shared-guid"));
    EXPECT_LE(cached_nzbs().size(), 1u) << "a duplicate's NZB stayed in the feeds' cache";
}

TEST_F(FeedHandoffPage, AnEntryThePageRefusedIsOfferedAgainByTheNextPoll) {
    srv.feed("/rss", {{"Refused.Then.Taken", "refused-guid", "/nzb/r", 5 << 20}});
    rig.config.set("remote_rss_feeds", Json::array({rss_feed("Feed", srv.base() + "/rss")}));

    // No provider yet: the page refuses the entry, which therefore stays unseen.
    ASSERT_EQ(tick(), 1);
    EXPECT_TRUE(page->dl_queue().empty());
    EXPECT_FALSE(feeds::FeedHistory::open(data / "rss_history.json")->contains("refused-guid"));
    EXPECT_TRUE(cached_nzbs().empty()) << "the refused entry's NZB stayed in the feeds' cache";

    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    now += 3600;
    ASSERT_EQ(tick(), 1);
    ASSERT_EQ(page->dl_queue().size(), 1u) << "the refused entry was never offered again";
    EXPECT_EQ(page->dl_queue().front().name, "Refused.Then.Taken");
    EXPECT_TRUE(feeds::FeedHistory::open(data / "rss_history.json")->contains("refused-guid"));
    EXPECT_EQ(srv.hits("/nzb/r"), 2);
}

TEST_F(FeedHandoffPage, ABackgroundHandOffLeavesTheTypedFieldsAlone) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    srv.feed("/rss", {{"Plain.Release", "plain-guid", "/nzb/p", 5 << 20},
                      {"Tagged.Release {{feed pw}}", "tagged-guid", "/nzb/t", 5 << 20}});
    rig.config.set("remote_rss_feeds", Json::array({rss_feed("Feed", srv.base() + "/rss")}));
    page->nzb_input()->setText("/home/user/half-typed.nz");
    page->password_input()->setText("typed secret");

    ASSERT_EQ(tick(), 1);
    ASSERT_EQ(page->dl_queue().size(), 2u);
    EXPECT_EQ(page->nzb_input()->text(), "/home/user/half-typed.nz");
    EXPECT_EQ(page->password_input()->text(), "typed secret");
    EXPECT_EQ(page->dl_queue()[0].password, "") << "the typed password was given to a feed's task";
    EXPECT_EQ(page->dl_queue()[1].password, "feed pw");
    EXPECT_EQ(page->dl_queue()[1].name, "Tagged.Release {{ *** }}");
}

}  // namespace
}  // namespace corvan
