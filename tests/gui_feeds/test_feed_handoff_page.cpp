// The background feed hand-off into the real download page (offscreen) through the remote
// input page, as the main window wires it, with the scheduler polling a loopback HTTPS
// indexer: one release listed by two feeds is queued once; an entry the page refuses
// keeps its NZB and is handed over again without another request to the indexer; a
// hand-off never touches what the user is typing into the page's NZB and password fields;
// a batch marks in memory and writes the seen list once, off the calling thread; items a
// background poll gave up show on the feed page; a Newznab feed's "start queued
// downloads" box starts the download queue; the feed page's "download selected" hands its
// items over as one batch and goes on before the download page answers, also when one of
// the pages is gone by then. Waits are on the scheduler's threads, the page's queue, the
// history writer's own hook and a queue held by the test; the bounds only guard a hung run.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTextDocument>
#include <QTextEdit>

#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>
#include <map>
#include <mutex>
#include <optional>

#include "app/download/download_queue_file.h"
#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_history.h"
#include "app/feeds/feed_scheduler.h"
#include "core/system/queued_handover.h"
#include "feeds/feed_server.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/newznab_feed_page.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tabs/remote/rss_preview_model.h"
#include "gui_download/dl_fixture.h"
#include "gui_download_e2e/download_e2e.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/inn.h"
#include "support/inn_release.h"
#include "support/process_until.h"
#include "support/refusing_port.h"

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
    std::unique_ptr<RemoteInputTab> remote;
    std::unique_ptr<feeds::FeedScheduler> scheduler;

    void SetUp() override {
        TabContext ctx = rig.context();
        ctx.app_root = testing::build_dir();
        page = std::make_unique<DownloadTab>(ctx);
        EXPECT_TRUE(corvan::testing::process_until([&] { return page->restore_done(); })) << "the download queue was never read";
        page->set_shared_safeguards(&rig.controller->connection_budget(), &rig.controller->sevenz_mutex());
        remote = std::make_unique<RemoteInputTab>(ctx);
        remote->set_download_page(page.get());
        // As the controller and the main window do it: batches and give-ups of the
        // background polls reach the remote input page on the interface thread.
        scheduler = std::make_unique<feeds::FeedScheduler>(
            rig.config, data, [r = remote.get(), d = data](std::vector<feeds::PollEntry> entries) {
                handover::post_to(r, [r, d, entries] { r->take_background_batch(entries, d); });
            });
        scheduler->set_report([r = remote.get()](const feeds::FeedRecord& record,
                                                 const std::vector<feeds::FetchFailure>& failures) {
            const QVariantList items = feeds::given_up_to_variant(record, failures);
            handover::post_to(r, [r, items] { r->show_given_up(items); });
        });
        scheduler->set_ca_file(fs::path(srv.ca));
        scheduler->set_clock([this] { return now; });
    }
    void TearDown() override {
        scheduler->stop(30s);
        if (remote) remote->shutdown();
        if (page) page->shutdown();
    }

    // One scheduler tick whose polls and hand-offs have all ended.
    int tick() {
        const int started = scheduler->tick();
        EXPECT_TRUE(testing::process_until([&] { return scheduler->idle(); }, 60s)) << "a poll did not end";
        QCoreApplication::processEvents();  // the polls' batches reach the page
        EXPECT_TRUE(testing::process_until([&] { return remote->pending_batches() == 0; }, 60s))
            << "the page did not take a batch";
        QCoreApplication::processEvents();
        return started;
    }
    // An RSS feed of `count` items without automatic download, its preview filled by the
    // RSS page and every row ticked, ready for "download selected".
    RssFeedPage* ticked_preview(int count) {
        std::vector<feeds::test::FeedItemSpec> items;
        for (int i = 0; i < count; ++i) {
            items.push_back({"Picked.Release." + std::to_string(i), "picked-" + std::to_string(i),
                             "/nzb/picked" + std::to_string(i), 5 << 20});
        }
        srv.feed("/preview", items);
        Json feed = rss_feed("Preview", srv.base() + "/preview");
        feed["auto_dl"] = false;
        feed["limit"] = count;
        rig.config.set("remote_rss_feeds", Json::array({feed}));
        remote->set_ca_file(fs::path(srv.ca));
        RssFeedPage* rss = remote->rss_page();
        rss->load();
        rss->auto_poll_preview();
        EXPECT_TRUE(testing::process_until([&] { return rss->preview_model()->rowCount() == count; }, 60s))
            << "the preview was not filled";
        rss->select_all_preview();
        return rss;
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

// A Newznab feed of several items while no provider is set up: the page refuses every
// entry, the feed page says so, and the polls that follow hand the kept NZBs over again
// without asking the indexer for any of them once more; once a provider is set up, the
// next poll queues them all, each NZB fetched exactly once.
TEST_F(FeedHandoffPage, RefusedEntriesKeepTheirNzbsAndNoPollFetchesThemAgain) {
    constexpr int ITEMS = 6;
    const std::string feed_path = "/rss?t=-2&dl=1&i=1&r=KEY&num=100";
    std::vector<feeds::test::FeedItemSpec> items;
    for (int i = 0; i < ITEMS; ++i) {
        items.push_back({"Refused.Then.Taken." + std::to_string(i), "refused-" + std::to_string(i),
                         "/nzb/r" + std::to_string(i), 5 << 20});
    }
    srv.feed(feed_path, items);
    rig.config.set("remote_nzn_feeds", Json::array({Json{{"name", "Indexer"}, {"url", srv.base()}, {"api_key", "KEY"},
                                                          {"enabled", true}, {"auto_dl", true}, {"interval", 5},
                                                          {"auto_start", false}}}));

    // No provider yet: three polls, every entry refused each time.
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_EQ(tick(), 1) << poll;
        now += 3600;
    }
    EXPECT_TRUE(page->dl_queue().empty());
    const auto history = feeds::FeedHistory::open(data / "newznab_history.json");
    for (const auto& item : items) {
        EXPECT_FALSE(history->contains(item.guid));
        EXPECT_EQ(srv.hits(item.nzb_path), 1) << item.nzb_path << " was fetched again after its hand-off was refused";
    }
    EXPECT_EQ(srv.hits(feed_path), 3);
    const QString status = remote->newznab_page()->status_label()->text();
    EXPECT_TRUE(status.contains("Refused.Then.Taken.0")) << status.toStdString();
    EXPECT_TRUE(status.contains("no provider")) << status.toStdString();

    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    ASSERT_EQ(tick(), 1);
    ASSERT_EQ(page->dl_queue().size(), static_cast<std::size_t>(ITEMS)) << "the refused entries were never offered again";
    EXPECT_EQ(page->dl_queue().front().name, "Refused.Then.Taken.0");
    for (const auto& item : items) {
        EXPECT_TRUE(history->contains(item.guid));
        EXPECT_EQ(srv.hits(item.nzb_path), 1) << item.nzb_path;
    }
}

// An item whose NZB the indexer no longer has: the background poll gives it up after a few
// polls, and the feed page shows which item and why.
TEST_F(FeedHandoffPage, AnItemABackgroundPollGaveUpIsShownOnTheFeedPage) {
    srv.feed("/rss", {{"Gone.From.The.Indexer", "gone-guid", "/nzb/gone", 5 << 20}});
    srv.server.set("/nzb/gone", testing::Route(404, "not here"));
    rig.config.set("remote_rss_feeds", Json::array({rss_feed("Lost Feed", srv.base() + "/rss")}));
    for (int poll = 0; poll < feeds::MAX_FETCH_FAILURES; ++poll) {
        ASSERT_EQ(tick(), 1) << poll;
        now += 3600;
    }
    QCoreApplication::processEvents();
    const std::string status = remote->rss_page()->status_label()->text().toStdString();
    EXPECT_NE(status.find("Gone.From.The.Indexer"), std::string::npos) << status;
    EXPECT_NE(status.find("404"), std::string::npos) << status;
    EXPECT_NE(status.find("Lost Feed"), std::string::npos) << status;
}

// Several feeds give items up in the same round: the feed page lists every one of them,
// not only the feed that reported last.
TEST_F(FeedHandoffPage, GiveUpsOfSeveralFeedsInOneRoundAreAllListed) {
    srv.feed("/one", {{"First.Lost.Item", "lost-1", "/nzb/lost1", 5 << 20}});
    srv.feed("/two", {{"Second.Lost.Item", "lost-2", "/nzb/lost2", 5 << 20}});
    srv.server.set("/nzb/lost1", testing::Route(404, "not here"));
    srv.server.set("/nzb/lost2", testing::Route(410, "gone"));
    rig.config.set("remote_rss_feeds", Json::array({rss_feed("Lost One", srv.base() + "/one"),
                                                    rss_feed("Lost Two", srv.base() + "/two")}));
    for (int poll = 0; poll < feeds::MAX_FETCH_FAILURES; ++poll) {
        ASSERT_EQ(tick(), 2) << poll;
        now += 3600;
    }
    QCoreApplication::processEvents();
    const std::string status = remote->rss_page()->status_label()->text().toStdString();
    for (const char* part : {"Lost One", "First.Lost.Item", "404", "Lost Two", "Second.Lost.Item", "410"}) {
        EXPECT_NE(status.find(part), std::string::npos) << part << "\n" << status;
    }
}

// How the NZB of item P fails, poll after poll: an answer of its own, or its own host out
// of reach. `url` is its address (empty: "/nzb/p" on the indexer, answered by `route`).
// The silence and whole-request bounds of the failure rows: short, so that a day of polls
// runs in seconds, yet far above what a loopback TLS exchange of the other items takes. A
// sanitizer build runs every exchange several times slower, so its bounds are longer: a
// fixed bound there takes a slowed good answer for a silent host.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int BOUND_SCALE = 5;
#else
constexpr int BOUND_SCALE = 1;
#endif

struct StuckItem {
    std::string name;
    std::string url;
    std::optional<testing::Route> route;
    std::string reason;  // a piece of the reason shown for the parked item (any case)
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class StuckItemFeed : public FeedHandoffPage, public ::testing::WithParamInterface<std::string> {
protected:
    testing::RefusingPort refusing;
    testing::SilentPort silent;

    StuckItem stuck() {
        const std::vector<StuckItem> table = {
            {"answers500", "", testing::Route(500, "internal error"), "500"},
            {"refusedHost", refusing.url("/nzb/p"), {}, "connect"},
            {"unresolvableHost", "http://nzb-host.invalid/nzb/p", {}, "resolve"},
            {"silentHost", silent.url("/nzb/p"), {}, "time"},
        };
        for (const auto& c : table) {
            if (c.name == GetParam()) return c;
        }
        throw std::runtime_error("no such case");
    }
};

// A feed A, P, B, C whose item P always fails, polled by the scheduler at its 30-minute
// interval: B and C arrive in the first poll, every later poll comes at the interval (the
// feed is never backed off for P), and within the bound P is parked and shown on the feed
// page with its reason; when P's failure is an answer of the indexer's, the page's retry
// fetches it once it is served.
TEST_P(StuckItemFeed, IsParkedAndShownWhileTheFeedKeepsItsInterval) {
    const StuckItem c = stuck();
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    // Short bounds for the time-out and the trickle; the program's own are minutes.
    scheduler->set_net_bounds(std::chrono::seconds(1) * BOUND_SCALE, std::chrono::seconds(2) * BOUND_SCALE);
    srv.feed("/rss", {{"A.Release", "a-guid", "/nzb/a", 1 << 20},
                      {"P.Stuck.Release", "p-guid", c.url.empty() ? "/nzb/p" : c.url, 1 << 20},
                      {"B.Release", "b-guid", "/nzb/b", 1 << 20},
                      {"C.Release", "c-guid", "/nzb/c", 1 << 20}});
    if (c.route) srv.server.set("/nzb/p", *c.route);
    Json feed = rss_feed("Stuck Feed", srv.base() + "/rss");
    feed["interval"] = 30;
    rig.config.set("remote_rss_feeds", Json::array({feed}));

    ASSERT_EQ(tick(), 1);
    ASSERT_EQ(page->dl_queue().size(), 3u) << "the items behind the failing one were not fetched in the same poll";
    EXPECT_EQ(srv.hits("/nzb/b"), 1);
    EXPECT_EQ(srv.hits("/nzb/c"), 1);
    EXPECT_EQ(scheduler->backoff_level("rss-Stuck Feed"), 0);
    RssFeedPage* rss = remote->rss_page();
    EXPECT_TRUE(rss->parked_label()->isHidden());
    // The failing fetch shows on the feed page from its first failure on.
    const std::string first = rss->status_label()->text().toStdString();
    EXPECT_NE(first.find("P.Stuck.Release"), std::string::npos) << first;
    EXPECT_NE(lower(first).find(lower(c.reason)), std::string::npos) << first;
    for (int poll = 2; poll <= feeds::PARK_AFTER_POLLS; ++poll) {
        now += 1800;
        ASSERT_EQ(tick(), 1) << "poll " << poll << " did not come at the feed's interval";
        EXPECT_EQ(scheduler->backoff_level("rss-Stuck Feed"), 0) << poll;
    }
    if (c.url.empty()) EXPECT_EQ(srv.hits("/nzb/p"), feeds::PARK_AFTER_POLLS);
    EXPECT_EQ(srv.hits("/rss"), feeds::PARK_AFTER_POLLS) << "a poll did not ask for the feed";
    ASSERT_FALSE(rss->parked_label()->isHidden()) << "the parked item is not shown";
    const std::string shown = rss->parked_label()->text().toStdString();
    for (const std::string& part : {std::string("P.Stuck.Release"), c.reason, std::string("Stuck Feed")}) {
        EXPECT_NE(lower(shown).find(lower(part)), std::string::npos) << part << "\n" << shown;
    }
    ASSERT_FALSE(rss->retry_parked_button()->isHidden());
    // The parked list lies beside the seen list: the program started again on a copy of
    // this data folder lists the item too.
    testing::ScratchDir restarted("corvan-feed-parked-restart");
    fs::copy_file(data / "rss_parked.json", restarted / "rss_parked.json");
    const auto kept = feeds::parked_items::list(restarted.path(), feeds::FeedKind::Rss);
    ASSERT_EQ(kept.size(), 1u) << "the parked item is not kept beside the seen list";
    EXPECT_EQ(kept.front().item.guid, "p-guid");
    EXPECT_EQ(kept.front().feed, "Stuck Feed");
    now += 1800;
    ASSERT_EQ(tick(), 1);
    if (c.url.empty()) EXPECT_EQ(srv.hits("/nzb/p"), feeds::PARK_AFTER_POLLS) << "a parked item was asked for again";
    remote->set_ca_file(fs::path(srv.ca));
    if (!c.url.empty()) {
        // Its host is still out of reach: the retry says the fetch failed, not that the feed
        // had nothing new.
        rss->retry_parked_button()->click();
        ASSERT_TRUE(testing::process_until([&] { return rss->workers_idle(); }, 60s));
        QCoreApplication::processEvents();
        const std::string after = rss->status_label()->text().toStdString();
        EXPECT_EQ(after.rfind(rig.tr.t("feeds.fetch_failed", {{"count", 1}}), 0), 0u) << after;
        return;
    }

    srv.server.set("/nzb/p", testing::Route(200, feeds::test::nzb_body("p-guid")));
    rss->retry_parked_button()->click();
    ASSERT_TRUE(testing::process_until([&] { return page->dl_queue().size() == 4u && rss->workers_idle(); }, 60s))
        << "the retry did not queue the item";
    // The answer comes once the queue file holds the task.
    EXPECT_TRUE(testing::process_until([&] { return rss->parked_label()->isHidden(); }, 60s));
    EXPECT_TRUE(rss->retry_parked_button()->isHidden());
}

INSTANTIATE_TEST_SUITE_P(FeedHandoffPage, StuckItemFeed,
                         ::testing::Values("answers500", "refusedHost", "unresolvableHost", "silentHost"),
                         [](const auto& info) { return info.param; });

// One row per failure class of an NZB fetch and per host of the failing item P: the feed's
// own host or another one. The feed lists A, P, B, C (A, B and C on the host P is not on,
// or B and C on P's host too where the row says so) and, where P's host serves other NZBs,
// D on P's host.
struct DayRow {
    std::string name;
    bool own_host;        // P on the feed's own host
    bool speaks_for_host;  // the failure skips the host's other NZBs for this poll
    bool permanent;       // given up after MAX_FETCH_FAILURES polls instead of parked
    std::string reason;   // a piece of the reason shown (any case)
    bool bc_with_p = false;  // B and C on P's host
};

const DayRow DAY_ROWS[] = {
    {"permanent404_own", true, false, true, "404"},
    {"permanent404_other", false, false, true, "404"},
    {"transient500_own", true, false, false, "500"},
    {"transient500_other", false, false, false, "500"},
    // The feed's own host just served the feed: one silent NZB there is that NZB's failure.
    {"timeout_own", true, false, false, "time", true},
    {"timeout_other", false, true, false, "time"},
    {"trickle_own", true, true, false, "did not arrive within"},
    {"trickle_other", false, true, false, "did not arrive within"},
    {"refused_other", false, true, false, "connect"},
    {"unresolvable_other", false, true, false, "resolve"},
    {"tls_other", false, true, false, "certificate"},
    {"limit429_own", true, true, false, "429"},
    {"limit429_other", false, true, false, "429"},
    {"newznabError_own", true, true, false, "indexer error 100"},
    {"newznabError_other", false, true, false, "indexer error 100"},
};

void PrintTo(const DayRow& row, std::ostream* os) { *os << row.name; }

class FailureDay : public FeedHandoffPage, public ::testing::WithParamInterface<DayRow> {
protected:
    feeds::test::FeedServer own{true};    // the feed's own host (a held request holds no other)
    feeds::test::FeedServer other{true};  // another NZB host, trusted
    feeds::test::FeedServer untrusted;    // a host whose certificate nobody vouches for
    testing::RefusingPort refusing;
};

// A feed A, P, B, C whose item P always fails, polled by the scheduler at its 30-minute
// interval over a whole day, whatever the failure's class and host: all 49 polls come on
// time (no NZB failure backs the feed off), A, B and C arrive in the first poll, a failure
// that speaks for P's host holds that host's D back for that one poll only, and P is
// parked (given up, for a permanent answer) within its bound and shown on the feed page.
TEST_P(FailureDay, EveryPollComesOnTimeAndTheItemIsParkedAndShown) {
    const DayRow& row = GetParam();
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    const fs::path bundle = home / "trusted.pem";
    std::ofstream(bundle) << testing::read_file(own.ca) << testing::read_file(other.ca);
    scheduler->set_ca_file(bundle);
    // Short bounds for the time-out and the trickle; the program's own are minutes.
    scheduler->set_net_bounds(std::chrono::seconds(1) * BOUND_SCALE, std::chrono::seconds(2) * BOUND_SCALE);

    feeds::test::FeedServer& p_server = row.own_host ? own : other;
    feeds::test::FeedServer& rest = row.own_host ? other : own;
    feeds::test::FeedServer& bc_host = row.bc_with_p ? p_server : rest;
    std::string p_url = p_server.base() + "/nzb/p";
    bool serves_others = true;
    const std::string base = row.name.substr(0, row.name.find('_'));
    if (base == "permanent404") p_server.server.set("/nzb/p", testing::Route(404, "no such NZB"));
    if (base == "transient500") p_server.server.set("/nzb/p", testing::Route(500, "internal error"));
    if (base == "timeout") p_server.server.set("/nzb/p", testing::Route(200, feeds::test::nzb_body("p"), {}, {}, false, 0));
    if (base == "trickle") {
        testing::Route trickle(200, feeds::test::nzb_body("p") + std::string(100'000, ' '));
        trickle.trickle = std::chrono::milliseconds(100);
        p_server.server.set("/nzb/p", trickle);
    }
    if (base == "limit429") p_server.server.set("/nzb/p", testing::Route(429, "Request limit reached"));
    if (base == "newznabError") {
        p_server.server.set("/nzb/p", testing::Route(200, R"(<?xml version="1.0"?><error code="100" description="Incorrect user credentials"/>)"));
    }
    if (base == "refused") p_url = refusing.url("/nzb/p"), serves_others = false;
    if (base == "unresolvable") p_url = "https://nzb-host.invalid/nzb/p", serves_others = false;
    if (base == "tls") p_url = untrusted.base() + "/nzb/p", serves_others = false;

    std::vector<feeds::test::FeedItemSpec> items = {{"A.Release", "a-guid", rest.base() + "/nzb/a", 1 << 20},
                                                    {"P.Stuck.Release", "p-guid", p_url, 1 << 20},
                                                    {"B.Release", "b-guid", bc_host.base() + "/nzb/b", 1 << 20},
                                                    {"C.Release", "c-guid", bc_host.base() + "/nzb/c", 1 << 20}};
    if (serves_others) items.push_back({"D.Release", "d-guid", p_server.base() + "/nzb/d", 1 << 20});
    own.server.set("/rss", testing::Route(200, feeds::test::rss_body(items, own.base())));
    rest.server.set("/nzb/a", testing::Route(200, feeds::test::nzb_body("a")));
    for (const char* n : {"b", "c"}) bc_host.server.set(std::string("/nzb/") + n, testing::Route(200, feeds::test::nzb_body(n)));
    if (serves_others) p_server.server.set("/nzb/d", testing::Route(200, feeds::test::nzb_body("d")));
    Json feed = rss_feed("Stuck Feed", own.base() + "/rss");
    feed["interval"] = 30;
    rig.config.set("remote_rss_feeds", Json::array({feed}));
    RssFeedPage* rss = remote->rss_page();

    constexpr int POLLS = 49;  // a day at 30 minutes, both ends counted
    int on_time = 0;
    for (int poll = 1; poll <= POLLS; ++poll) {
        if (poll > 1) now += 1800;
        if (tick() == 1 && scheduler->backoff_level("rss-Stuck Feed") == 0) ++on_time;
        if (poll == 1) {
            EXPECT_EQ(rest.hits("/nzb/a") + bc_host.hits("/nzb/b") + bc_host.hits("/nzb/c"), 3)
                << "A, B and C were not all fetched in the first poll";
            std::set<std::string> queued;
            for (const auto& task : page->dl_queue()) queued.insert(task.name);
            for (const char* title : {"A.Release", "B.Release", "C.Release"}) {
                EXPECT_TRUE(queued.count(title)) << title << " was not queued after the first poll";
            }
            if (serves_others) {
                EXPECT_EQ(p_server.hits("/nzb/d"), row.speaks_for_host ? 0 : 1)
                    << "D on P's host: skipped in this poll exactly when P's failure speaks for its host";
            }
            const std::string first = rss->status_label()->text().toStdString();
            EXPECT_NE(first.find("P.Stuck.Release"), std::string::npos) << first;
            EXPECT_NE(lower(first).find(lower(row.reason)), std::string::npos) << first;
        }
        if (poll == 2 && serves_others) EXPECT_EQ(p_server.hits("/nzb/d"), 1) << "D waited longer than one poll";
        if (row.permanent && poll == feeds::MAX_FETCH_FAILURES) {
            const std::string given_up = rss->status_label()->text().toStdString();
            const std::string line = rig.tr.t("feeds.fetch_given_up", {{"title", "P.Stuck.Release"}, {"reason", "REASON"},
                                                                       {"count", feeds::MAX_FETCH_FAILURES}});
            EXPECT_NE(given_up.find(line.substr(0, line.find("REASON"))), std::string::npos) << given_up;
            EXPECT_NE(given_up.find("P.Stuck.Release"), std::string::npos) << given_up;
        }
    }
    EXPECT_EQ(on_time, POLLS) << "polls that did not come at the feed's interval";
    EXPECT_EQ(own.hits("/rss"), POLLS);
    EXPECT_EQ(page->dl_queue().size(), serves_others ? 4u : 3u);
    if (serves_others) {
        EXPECT_EQ(p_server.hits("/nzb/p"), row.permanent ? feeds::MAX_FETCH_FAILURES : feeds::PARK_AFTER_POLLS)
            << "P was not given up or parked within its bound";
    }
    if (row.permanent) {
        EXPECT_TRUE(feeds::FeedHistory::open(data / "rss_history.json")->contains("p-guid"));
        return;
    }
    ASSERT_FALSE(rss->parked_label()->isHidden()) << "the parked item is not shown";
    const std::string shown = rss->parked_label()->text().toStdString();
    for (const std::string& part : {std::string("P.Stuck.Release"), row.reason, std::string("Stuck Feed")}) {
        EXPECT_NE(lower(shown).find(lower(part)), std::string::npos) << part << "\n" << shown;
    }
    EXPECT_FALSE(rss->retry_parked_button()->isHidden());
}

INSTANTIATE_TEST_SUITE_P(FeedHandoffPage, FailureDay, ::testing::ValuesIn(DAY_ROWS),
                         [](const auto& info) { return info.param.name; });

// A poll hands over what it fetched while a slower fetch of the same poll still runs: A
// reaches the download queue while P's answer is held back by its server, and P follows
// once it arrives.
TEST_F(FeedHandoffPage, FetchedNzbsReachTheQueueWhileTheRestOfThePollRuns) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    srv.feed("/rss", {{"A.Release", "a-guid", "/nzb/a", 1 << 20}, {"P.Slow.Release", "p-guid", "/nzb/p", 1 << 20}});
    const std::string body = feeds::test::nzb_body("p-guid");
    srv.server.set("/nzb/p", testing::Route(200, body, {}, {}, false, body.size() / 2));
    rig.config.set("remote_rss_feeds", Json::array({rss_feed("Slow Feed", srv.base() + "/rss")}));

    ASSERT_EQ(scheduler->tick(), 1);
    ASSERT_TRUE(testing::process_until([&] { return page->dl_queue().size() == 1u; }, 60s))
        << "A waited for the rest of the poll";
    EXPECT_EQ(page->dl_queue().front().name, "A.Release");
    EXPECT_TRUE(scheduler->polling("rss-Slow Feed")) << "the poll ended before P's answer was let through";
    srv.server.release();
    ASSERT_TRUE(testing::process_until([&] { return scheduler->idle() && page->dl_queue().size() == 2u; }, 60s));
    EXPECT_EQ(page->dl_queue().back().name, "P.Slow.Release");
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
    EXPECT_EQ(page->dl_queue()[1].name, "Tagged.Release") << "the password tag reached the task's name";
}

// Counts the replacements of one file in a folder (an atomic write ends in a rename onto
// it); the kernel queues the events as they happen, so reading them afterwards misses none.
class WriteWatch {
public:
    explicit WriteWatch(const fs::path& dir) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(_fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~WriteWatch() { ::close(_fd); }
    int writes_of(const std::string& name) {
        alignas(inotify_event) char buf[64 * 1024];
        for (ssize_t n; (n = ::read(_fd, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                if (ev->len && name == ev->name) ++_count;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return _count;
    }

private:
    int _fd;
    int _count = 0;
};

// A batch of 100 entries over a long seen list: each entry is checked, queued and marked in
// memory, and the list is written once per batch, not once per entry; through the remote
// input page the write happens on its writer thread, after the hand-off has returned.
TEST_F(FeedHandoffPage, ABatchMarksInMemoryAndWritesTheSeenListOnceOffTheCallingThread) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    std::vector<std::string> old_guids;
    for (int i = 0; i < 4900; ++i) old_guids.push_back("old-" + std::to_string(i));
    fs::create_directories(data / "nzb_cache");
    {
        std::ofstream(data / "rss_history.json") << feeds::FeedHistory::serialise(old_guids);
    }
    std::vector<feeds::PollEntry> entries;
    for (int i = 0; i < 100; ++i) {
        feeds::PollEntry e;
        e.guid = "new-" + std::to_string(i);
        e.title = "Batch.Item." + std::to_string(i);
        e.nzb_path = data / "nzb_cache" / (e.title + ".nzb");
        e.kind = feeds::FeedKind::Rss;
        std::ofstream(e.nzb_path) << feeds::test::nzb_body(e.guid);
        entries.push_back(std::move(e));
    }
    const std::vector<feeds::PollEntry> first(entries.begin(), entries.begin() + 50);
    const std::vector<feeds::PollEntry> second(entries.begin() + 50, entries.end());
    WriteWatch watch(data);

    // The plain hand-off, to a queue that takes every entry: one write for the whole batch.
    const auto taken = feeds::hand_off(first, [](const feeds::PollEntry&) { return feeds::QueueOutcome{true, {}}; }, data);
    EXPECT_EQ(taken.queued.size(), 50u);
    EXPECT_EQ(watch.writes_of("rss_history.json"), 1) << "the seen list was written per entry";

    // Through the page: nothing written on the calling thread; the writer writes it once.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    remote->history_writer().set_before_save([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
    });
    WriteWatch queue_watch(data);
    std::optional<feeds::HandoffResult> result;
    remote->take_background_batch(second, data, [&result](const feeds::HandoffResult& r) { result = r; });
    ASSERT_TRUE(testing::process_until([&] { return result.has_value(); }, 60s)) << "the page did not answer";
    EXPECT_EQ(result->queued.size(), 50u);
    EXPECT_EQ(queue_watch.writes_of("dl_queue.json"), 1) << "the download queue file was not written once per batch";
    EXPECT_EQ(watch.writes_of("rss_history.json"), 1) << "the seen list was written on the calling thread";
    const auto history = feeds::FeedHistory::open(data / "rss_history.json");
    EXPECT_TRUE(history->contains("new-99")) << "the mark is in memory at once";
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(remote->history_writer().wait_idle(30s));
    EXPECT_EQ(watch.writes_of("rss_history.json"), 2);
    EXPECT_EQ(page->dl_queue().size(), 50u);
    std::ifstream in(data / "rss_history.json");
    const Json doc = Json::parse(in);
    ASSERT_EQ(doc["seen"].size(), feeds::FeedHistory::MAX_ENTRIES);
    EXPECT_EQ(doc["seen"].back(), "new-99");
    EXPECT_EQ(doc["seen"].front(), "old-0");
}

// "Download selected" of many preview items through the real pages: the download page takes
// them as one batch (checked, parsed and copied on its worker), so its queue file is written
// once and the seen list once, not once per item; the status then lists every item.
TEST_F(FeedHandoffPage, DownloadSelectedHandsItsItemsToTheDownloadPageAsOneBatch) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    constexpr int ITEMS = 30;
    RssFeedPage* rss = ticked_preview(ITEMS);
    fs::create_directories(download_queue_file(data).parent_path());
    WriteWatch queue_watch(download_queue_file(data).parent_path());
    WriteWatch history_watch(data);

    rss->download_selected();
    ASSERT_TRUE(testing::process_until([&] { return rss->preview_model()->rowCount() == 0; }, 60s))
        << "the handed-over items did not leave the preview";
    ASSERT_EQ(page->dl_queue().size(), static_cast<std::size_t>(ITEMS));
    EXPECT_EQ(queue_watch.writes_of(download_queue_file(data).filename().string()), 1)
        << "the download queue file was written per item";
    ASSERT_TRUE(remote->history_writer().wait_idle(30s));
    EXPECT_EQ(history_watch.writes_of("rss_history.json"), 1) << "the seen list was written per item";
    const auto history = feeds::FeedHistory::open(data / "rss_history.json");
    const QString status = rss->status_label()->text();
    for (int i = 0; i < ITEMS; ++i) {
        EXPECT_TRUE(history->contains("picked-" + std::to_string(i))) << i;
        EXPECT_TRUE(status.contains(QStringLiteral("Picked.Release.%1 ").arg(i))) << i << "\n" << status.toStdString();
    }
    EXPECT_TRUE(rss->status_label()->styleSheet().contains("#00e676"));
}

// One picked item's NZB is not there: the status lists what was queued and the failure, and
// shows the whole as a partial result, never in the success line's green.
TEST_F(FeedHandoffPage, AFetchThatFailedBesideQueuedItemsIsShownAsAPartialResult) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    RssFeedPage* rss = ticked_preview(2);
    srv.server.set("/nzb/picked1", testing::Route(404, "no such NZB"));
    rss->download_selected();
    const std::string failed = rig.tr.t("feeds.fetch_item_failed", {{"title", "Picked.Release.1"}, {"reason", "R"}});
    const std::string failed_head = failed.substr(0, failed.find(" \u2014 "));
    ASSERT_TRUE(testing::process_until(
        [&] {
            return page->dl_queue().size() == 1u && rss->workers_idle() &&
                   rss->status_label()->text().toStdString().find(failed_head) != std::string::npos;
        },
        60s))
        << rss->status_label()->text().toStdString();
    const QString status = rss->status_label()->text();
    EXPECT_TRUE(status.contains(QStringLiteral("Picked.Release.0 "))) << status.toStdString();
    EXPECT_FALSE(rss->status_label()->styleSheet().contains("#00e676")) << "a failed fetch shown in green";
    EXPECT_TRUE(rss->status_label()->styleSheet().contains("#ffab00"));
    // The row of the item that did not come stays in the preview and says so; its tip holds why.
    const QAbstractItemModel* rows = rss->preview_table()->model();
    ASSERT_EQ(rows->rowCount(), 1);
    EXPECT_EQ(rows->index(0, RssPreviewModel::TITLE).data().toString(), QStringLiteral("Picked.Release.1"));
    EXPECT_EQ(rows->index(0, RssPreviewModel::STATE).data().toString().toStdString(), rig.tr.t("feeds.preview_not_fetched"));
    EXPECT_TRUE(rows->index(0, RssPreviewModel::STATE).data(Qt::ToolTipRole).toString().contains(QStringLiteral("404")));
}

// A queue that keeps each batch until the test lets the download page have it.
struct HeldQueue {
    std::vector<feeds::PollEntry> entries;
    std::function<void(std::vector<feeds::QueueOutcome>)> answer;
    bool held = false;

    feeds::QueueBatch queue() {
        return [this](const std::vector<feeds::PollEntry>& batch, std::function<void(std::vector<feeds::QueueOutcome>)> a) {
            entries = batch;
            answer = std::move(a);
            held = true;
        };
    }
};

// The action goes back to the event loop with the batch still at the download page: the
// status says the NZBs are being added, nothing is queued or marked yet, and a background
// batch of the same items meanwhile queues none of them a second time. When the page
// answers, the status lists what it queued.
TEST_F(FeedHandoffPage, DownloadSelectedGoesOnBeforeTheDownloadPageAnswers) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    constexpr int ITEMS = 5;
    RssFeedPage* rss = ticked_preview(ITEMS);
    HeldQueue held;
    remote->set_nzb_queue(held.queue());

    rss->download_selected();
    ASSERT_TRUE(testing::process_until([&] { return held.held; }, 60s)) << "nothing was handed over";
    ASSERT_EQ(held.entries.size(), static_cast<std::size_t>(ITEMS));
    EXPECT_EQ(rss->status_label()->text().toStdString(), rig.tr.t("feeds.queueing", {{"count", ITEMS}}));
    EXPECT_TRUE(page->dl_queue().empty());
    EXPECT_FALSE(feeds::FeedHistory::open(data / "rss_history.json")->contains("picked-0"));

    std::optional<feeds::HandoffResult> background;
    remote->take_background_batch(held.entries, data, [&](const feeds::HandoffResult& r) { background = r; });
    ASSERT_TRUE(testing::process_until([&] { return background.has_value(); }, 60s));
    EXPECT_TRUE(background->queued.empty()) << "an item in flight was queued a second time";
    EXPECT_EQ(background->already_seen.size(), static_cast<std::size_t>(ITEMS));
    EXPECT_TRUE(page->dl_queue().empty());

    download_page_batch_queue(page.get())(held.entries, std::move(held.answer));
    ASSERT_TRUE(testing::process_until([&] { return rss->preview_model()->rowCount() == 0; }, 60s))
        << "the answer did not reach the feed page";
    EXPECT_EQ(page->dl_queue().size(), static_cast<std::size_t>(ITEMS));
    const std::string status = rss->status_label()->text().toStdString();
    EXPECT_EQ(status.rfind(rig.tr.t("feeds.queued", {{"count", ITEMS}, {"list", ""}}), 0), 0u) << status;
    EXPECT_NE(status.find("Picked.Release.4"), std::string::npos) << status;
    EXPECT_TRUE(feeds::FeedHistory::open(data / "rss_history.json")->contains("picked-4"));
}

// A batch in flight when one of its pages goes: nothing crashes; what the download page
// took is marked as seen (the feed pages' writer went with them: written at the answer);
// a download page that is gone queues nothing, marks nothing, and the refusal is shown; a
// queue that drops the batch without an answer leaves its items unmarked and free for the
// next hand-off.
TEST_F(FeedHandoffPage, ABatchInFlightOutlivesThePagesThatGo) {
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    enum class Gone { FeedPages, DownloadPage, Answer };
    struct Case {
        const char* what;
        Gone gone;
    };
    for (const Case c : {Case{"the feed pages", Gone::FeedPages}, Case{"the download page", Gone::DownloadPage},
                         Case{"the answer", Gone::Answer}}) {
        SCOPED_TRACE(c.what);
        // Fresh pages over a data folder of their own (seen list, preview, queue file).
        TearDown();
        data = rig.dir / ("data-" + std::to_string(static_cast<int>(c.gone)));
        rig.config.set("data_dir", data.string());
        TabContext ctx = rig.context();
        ctx.app_root = testing::build_dir();
        ctx.data_dir = data;
        page = std::make_unique<DownloadTab>(ctx);
        EXPECT_TRUE(corvan::testing::process_until([&] { return page->restore_done(); })) << "the download queue was never read";
        page->set_shared_safeguards(&rig.controller->connection_budget(), &rig.controller->sevenz_mutex());
        remote = std::make_unique<RemoteInputTab>(ctx);
        remote->set_download_page(page.get());
        constexpr std::size_t ITEMS = 3;
        RssFeedPage* rss = ticked_preview(static_cast<int>(ITEMS));
        HeldQueue held;
        remote->set_nzb_queue(held.queue());
        rss->download_selected();
        ASSERT_TRUE(testing::process_until([&] { return held.held; }, 60s)) << "nothing was handed over";
        const std::vector<feeds::PollEntry> entries = held.entries;
        const auto marked = [&] {
            const auto history = feeds::FeedHistory::open(data / "rss_history.json");
            std::size_t n = 0;
            for (const auto& e : entries) n += history->contains(e.guid) ? 1 : 0;
            return n;
        };

        switch (c.gone) {
            case Gone::FeedPages: {
                remote->shutdown();
                remote.reset();
                download_page_batch_queue(page.get())(held.entries, std::move(held.answer));
                ASSERT_TRUE(testing::process_until([&] { return page->dl_queue().size() == ITEMS; }, 60s));
                // Marked once the queue file holds the tasks.
                EXPECT_TRUE(testing::process_until([&] { return marked() == ITEMS; }, 60s))
                    << "what the download page took was not marked";
                break;
            }
            case Gone::DownloadPage: {
                page->shutdown();
                page.reset();
                download_page_batch_queue(nullptr)(held.entries, std::move(held.answer));
                ASSERT_TRUE(testing::process_until([&] { return rss->workers_idle(); }, 60s));
                QCoreApplication::processEvents();
                const std::string status = rss->status_label()->text().toStdString();
                EXPECT_EQ(status.rfind(rig.tr.t("feeds.queue_failed", {}), 0), 0u) << status;
                EXPECT_NE(status.find(rig.tr.t("feeds.not_queued", {{"title", "Picked.Release.0"},
                                                                    {"reason", "no download page"}})),
                          std::string::npos)
                    << status;
                EXPECT_TRUE(rss->status_label()->styleSheet().contains("#ff5252"));
                EXPECT_EQ(marked(), 0u);
                break;
            }
            case Gone::Answer: {
                held.answer = nullptr;
                EXPECT_EQ(marked(), 0u);
                std::optional<feeds::HandoffResult> again;
                remote->take_background_batch(entries, data, [&](const feeds::HandoffResult& r) { again = r; });
                ASSERT_TRUE(testing::process_until([&] { return again.has_value(); }, 60s));
                EXPECT_EQ(again->queued.size(), ITEMS)
                    << "the items of a dropped batch still counted as taken";
                EXPECT_EQ(page->dl_queue().size(), ITEMS);
                break;
            }
        }
    }
}

// A Newznab feed's "start queued downloads" box: ticked (also when the stored feed lacks
// the key, as its form shows it) the hand-off starts the download queue and the release
// arrives from INN; unticked the entries wait for the user.
TEST_F(FeedHandoffPage, TheStartBoxOfANewznabFeedStartsTheDownloadQueue) {
    CORVAN_REQUIRE_INN();
    // The page's engine trusts INN's test CA through the environment its downloads run in.
    testing::ScopedEnv ca{{"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
    dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
    const fs::path payload = home.write("post/start-box.bin", std::string(120'000, 's'));
    const fs::path nzb = test::post_to_inn({payload}, home / "start-box.nzb");
    const std::string feed_path = "/rss?t=-2&dl=1&i=1&r=KEY&num=100";
    struct Case {
        const char* what;
        Json feed;
        bool starts;
    };
    Json stored_without_key{{"name", "Idx"}, {"url", srv.base()}, {"api_key", "KEY"},
                            {"enabled", true}, {"auto_dl", true}, {"interval", 5}};
    Json unticked = stored_without_key;
    unticked["auto_start"] = false;
    const Case cases[] = {{"unticked", unticked, false}, {"stored without the key", stored_without_key, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string guid = "start-box-" + std::to_string(n++);
        srv.server.set(feed_path, testing::Route(200, feeds::test::rss_body({{"Start.Box." + guid, guid, "/nzb/" + guid, 120'000}},
                                                                            srv.base())));
        // A release of its own per case (the same bytes would be the twin of the waiting task).
        srv.server.set("/nzb/" + guid, testing::Route(200, testing::read_file(nzb) + "<!-- " + guid + " -->\n"));
        rig.config.set("remote_nzn_feeds", Json::array({c.feed}));
        now += 3600;
        ASSERT_EQ(tick(), 1);
        ASSERT_FALSE(page->dl_queue().empty());
        EXPECT_EQ(page->dl_queue().back().name, "Start.Box." + guid);
        EXPECT_EQ(page->dl_active_id().has_value(), c.starts);
        if (!c.starts) {
            EXPECT_TRUE(page->dl_queue().back().status.empty()) << "the entry was started";
            continue;
        }
        ASSERT_TRUE(testing::process_until([&] { return !page->dl_active_id(); }, 300s)) << "the download did not end";
        EXPECT_EQ(page->dl_queue().back().status, "Completed");
    }
}

}  // namespace
}  // namespace corvan

namespace corvan {
namespace {

// Closing the window while the download page takes a feed batch in, with a download
// running: the page stops after the first rows of the batch, before it answered the
// batch, so the batch's GUIDs stay free for the next poll. The queue saved at the close
// leaves those rows out: after a restart the next hand-off of the same releases queues
// each of them once.
TEST(FeedHandoffStop, AStopInTheMiddleOfABatchWithADownloadRunningQueuesNoReleaseTwiceAfterARestart) {
    testing::DlRig rig;
    const fs::path data = rig.dir / "data";
    auto gate = rig.hold_replies();
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("Running", "running.bin", 9000, 7).string()));
    page->start_button()->click();
    ASSERT_TRUE(page->dl_active_id()) << "no download runs";

    // 101 NZBs in the feeds' cache, as a poll leaves them. Those of the second portion
    // are long (many segments): the page's worker is still reading them when the window
    // closes, so it never hands the later portions over.
    std::string segments;
    for (int n = 1; n <= 20000; ++n) {
        segments += "<segment bytes=\"100\" number=\"" + std::to_string(n) + "\">s" + std::to_string(n) + "@x</segment>";
    }
    std::vector<feeds::PollEntry> entries;
    for (int i = 0; i < 101; ++i) {
        const std::string name = "Batch.Release." + std::to_string(i);
        const fs::path nzb = data / "nzb_cache" / (name + ".nzb");
        fs::create_directories(nzb.parent_path());
        std::string body = feeds::test::nzb_body(name);
        if (i >= 20 && i < 40) body.replace(body.find("<segments>") + 10, 0, segments);
        std::ofstream(nzb) << body;
        entries.push_back({nzb, "", name, "1 MB", "batch-guid-" + std::to_string(i), feeds::FeedKind::Rss, ""});
    }
    // The window closes when the page has taken ten rows of the batch (each taken row
    // writes its line into the page log at once).
    DownloadTab* closing = page.get();
    QObject::connect(closing->log_output()->document(), &QTextDocument::contentsChanged, closing, [closing, gate] {
        if (closing->dl_queue().size() == 11 && !closing->stopped()) {
            gate->open();
            closing->shutdown();
        }
    });
    bool first_answered = false;
    feeds::hand_off_batch(entries, download_page_batch_queue(closing), data, {},
                          [&first_answered](const feeds::HandoffResult&) { first_answered = true; });
    ASSERT_TRUE(testing::process_until([&] { return page->stopped(); }, 60s)) << "the page never took the batch";
    page.reset();  // closed: nothing the event loop still held for it runs
    QCoreApplication::processEvents();

    // The restart, then the next poll's hand-off of the same releases.
    auto again = rig.make_page();
    bool answered = false;
    feeds::hand_off_batch(entries, download_page_batch_queue(again.get()), data, {},
                          [&answered](const feeds::HandoffResult&) { answered = true; });
    ASSERT_TRUE(testing::process_until([&] { return answered; }, 60s)) << "the batch was not answered";
    std::map<std::string, int> queued;
    for (const auto& task : again->dl_queue()) ++queued[task.name.substr(0, task.name.find(" ("))];  // a copy: "name (1)"
    for (const auto& [name, times] : queued) EXPECT_EQ(times, 1) << name << " was queued " << times << " times";
    EXPECT_EQ(again->dl_queue().size(), entries.size() + 1) << [&] {
        std::string names;
        for (const auto& task : again->dl_queue()) names += task.name + " ";
        return names;
    }();
    EXPECT_TRUE(feeds::FeedHistory::open(data / "rss_history.json")->contains("batch-guid-100"));
    again->shutdown();
}

}  // namespace
}  // namespace corvan
