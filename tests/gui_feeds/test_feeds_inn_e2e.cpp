// A feed item end to end against INN: files this program posted to INN are offered by a
// loopback indexer's RSS feed; the background scheduler polls it, fetches the NZB and hands
// it to the real download page with the feed's own output folder; the download delivers
// the original bytes; and the next poll fetches nothing again. Waits are on the page's
// state and the scheduler's threads; the bounds only guard a hung run.

#include <gtest/gtest.h>

#include <QPushButton>

#include <random>

#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_scheduler.h"
#include "feeds/feed_server.h"
#include "gui/tabs/download/download_tab.h"
#include "gui_download_e2e/download_e2e.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/inn_release.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

TEST(FeedsAgainstInn, AFeedItemIsDownloadedByteIdenticalAndTheNextPollFetchesNothing) {
    CORVAN_REQUIRE_INN();
    testing::ScratchDir work("corvan-feeds-inn");
    const fs::path a = work.write("post/feed-e2e-payload.bin", random_bytes(700'000, 23));
    const fs::path b = work.write("post/feed-e2e-notes.txt", "posted by the feed end-to-end test\n");
    const fs::path nzb = test::post_to_inn({a, b}, work / "posted.nzb");

    feeds::test::FeedServer srv;
    const std::string guid = "feeds-inn-e2e-" + work.path().filename().string();
    srv.server.set("/rss", testing::Route(200, feeds::test::rss_body({{"Feed E2E Release", guid, "/nzb/release", 700'035}},
                                                                      srv.base())));
    srv.server.set("/nzb/release", testing::Route(200, testing::read_file(nzb)));

    testing::ScopedEnv env{{"HOME", work.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
    testing::PageRig rig;
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    const fs::path feed_out = rig.dir / "feed_out";
    rig.config.set("remote_rss_feeds", Json::array({Json{{"name", "INN feed"}, {"url", srv.base() + "/rss"},
                                                         {"enabled", true}, {"auto_dl", true},
                                                         {"dl_dir", feed_out.string()}}}));

    TabContext ctx = rig.context();
    ctx.app_root = testing::build_dir();
    DownloadTab page(ctx);
    page.set_shared_safeguards(&rig.controller->connection_budget(), &rig.controller->sevenz_mutex());
    const fs::path data = rig.dir / "data";
    double now = 2'000'000'000.0;
    feeds::FeedScheduler scheduler(rig.config, data, [&page, data](std::vector<feeds::PollEntry> entries) {
        QMetaObject::invokeMethod(&page, [&page, data, entries] {
            feeds::hand_off(entries,
                            [&page](const QString& path, const fs::path& dir) { page.add_nzb_file(path, dir); }, data);
        }, Qt::QueuedConnection);
    });
    scheduler.set_ca_file(fs::path(srv.ca));
    scheduler.set_clock([&now] { return now; });

    ASSERT_EQ(scheduler.tick(), 1);
    ASSERT_TRUE(testing::process_until([&] { return page.dl_queue().size() == 1; }, 60s)) << "nothing was handed off";
    EXPECT_EQ(page.dl_queue().front().output_dir, feed_out);
    ASSERT_TRUE(testing::eventually([&] { return scheduler.idle(); }));

    page.start_button()->click();
    ASSERT_TRUE(page.dl_active_id());
    ASSERT_TRUE(testing::process_until([&] { return !page.dl_active_id(); }, 300s)) << "the download did not end";
    EXPECT_EQ(page.dl_queue().front().status, "Completed");
    std::map<std::string, std::string> delivered;
    for (const auto& e : fs::recursive_directory_iterator(feed_out)) {
        if (e.is_regular_file()) delivered[e.path().filename().string()] = testing::read_file(e.path());
    }
    EXPECT_EQ(delivered["feed-e2e-payload.bin"], testing::read_file(a));
    EXPECT_EQ(delivered["feed-e2e-notes.txt"], testing::read_file(b));

    now += 3600;
    ASSERT_EQ(scheduler.tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return scheduler.idle(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(page.dl_queue().size(), 1u) << "the next poll queued the item again";
    EXPECT_EQ(srv.hits("/nzb/release"), 1) << "the next poll fetched the NZB again";
    EXPECT_EQ(srv.hits("/rss"), 2);
    page.shutdown();
}

}  // namespace
}  // namespace corvan
