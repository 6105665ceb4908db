// A feed item end to end against INN: files this program posted to INN are offered by a
// loopback indexer's RSS feed; the background scheduler polls it, fetches the NZB and hands
// it to the real download page with the feed's own output folder; the download delivers
// the original bytes; and the next poll fetches nothing again. Waits are on the page's
// state and the scheduler's threads; the bounds only guard a hung run.

#include <gtest/gtest.h>

#include <QPushButton>

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "support/process_until.h"
#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_history.h"
#include "app/feeds/feed_scheduler.h"
#include "app/stats/stats_model.h"
#include "core/system/queued_handover.h"
#include "feeds/feed_server.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui_download_e2e/download_e2e.h"
#include "gui_pages/page_fixture.h"
#include "support/env_override.h"
#include "support/eventually.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/inn_release.h"
#include "support/log_capture.h"
#include "support/log_view.h"
#include "utils/nzb_handler.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every "{{" of `text` opens the masked tag "{{ *** }}".
bool only_masked_tags(const std::string& text) {
    for (auto at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) {
        if (text.compare(at, 9, "{{ *** }}") != 0) return false;
    }
    return true;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// The download page and a feed scheduler wired as the program wires them, with one
// auto-download feed whose NZBs land in <rig>/feed_out; `configure` sets what a test needs
// before the page reads the settings. The scheduler's clock reads `now`.
struct FeedToPage {
    testing::PageRig rig;
    fs::path feed_out = rig.dir / "feed_out";
    fs::path data = rig.dir / "data";
    double now = 2'000'000'000.0;
    std::vector<std::pair<std::string, Json>> events;
    std::unique_ptr<DownloadTab> page;
    std::unique_ptr<feeds::FeedScheduler> scheduler;

    FeedToPage(const std::string& feed_name, const feeds::test::FeedServer& srv,
               const std::function<void(testing::PageRig&)>& configure = {}) {
        dl_e2e::point_downloads_at_inn(rig.config, rig.dir.path());
        rig.config.set("remote_rss_feeds", Json::array({Json{{"name", feed_name}, {"url", srv.base() + "/rss"},
                                                             {"enabled", true}, {"auto_dl", true},
                                                             {"dl_dir", feed_out.string()}}}));
        if (configure) configure(rig);
        TabContext ctx = rig.context();
        ctx.app_root = testing::build_dir();
        page = std::make_unique<DownloadTab>(ctx);
        EXPECT_TRUE(corvan::testing::process_until([&] { return page->restore_done(); })) << "the download queue was never read";
        page->set_shared_safeguards(&rig.controller->connection_budget(), &rig.controller->sevenz_mutex());
        page->set_event_notifier([this](const std::string& event, const Json& d) { events.emplace_back(event, d); });
        DownloadTab* to = page.get();
        scheduler = std::make_unique<feeds::FeedScheduler>(
            rig.config, data, [to, d = data](std::vector<feeds::PollEntry> entries) {
                handover::post_to(to, [to, d, entries] {
                    feeds::hand_off_batch(entries, download_page_batch_queue(to), d, {}, {});
                });
            });
        scheduler->set_ca_file(fs::path(srv.ca));
        scheduler->set_clock([this] { return now; });
    }
};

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
    FeedToPage wired("INN feed", srv);
    const fs::path& feed_out = wired.feed_out;
    DownloadTab& page = *wired.page;
    feeds::FeedScheduler& scheduler = *wired.scheduler;
    double& now = wired.now;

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

// With the settings as they come (no NZB folder of its own: the download page keeps its
// NZBs in the feeds' cache folder of the same data folder), one tick of three feeds that
// list one release: A and B with the same GUID, C with a GUID of its own, all with the same
// NZB. Their batches reach the page one after the other, each answered before the next:
// B is not queued again, nor is C (the same NZB waits in the queue already: it counts as
// seen and its own file goes); A downloads byte-identical, with the NZB deleted after the
// download and kept (renamed without a tag) alike; the queued task never loses its NZB.
TEST(FeedsAgainstInn, OneReleaseInSeveralFeedsKeepsEveryQueuedNzbWithTheDefaultNzbFolder) {
    CORVAN_REQUIRE_INN();
    testing::ScratchDir work("corvan-feeds-inn-owner");
    const fs::path a = work.write("post/owner-payload.bin", random_bytes(400'000, 41));
    const fs::path nzb = test::post_to_inn({a}, work / "posted.nzb");

    for (const bool delete_nzb : {false, true}) {
        SCOPED_TRACE(delete_nzb ? "NZB deleted after the download" : "NZB kept after the download");
        feeds::test::FeedServer srv;
        const std::string tag = work.path().filename().string() + (delete_nzb ? "-del" : "-keep");
        const std::string shared = "owner-shared-" + tag;
        srv.server.set("/a", testing::Route(200, feeds::test::rss_body({{"Shared.Release", shared, "/nzb/a", 400'000}},
                                                                       srv.base())));
        srv.server.set("/b", testing::Route(200, feeds::test::rss_body({{"Shared.Release", shared, "/nzb/b", 400'000}},
                                                                       srv.base())));
        srv.server.set("/c", testing::Route(200, feeds::test::rss_body(
                                                     {{"Shared.Release", "owner-other-" + tag, "/nzb/c", 400'000}},
                                                     srv.base())));
        for (const char* path : {"/nzb/a", "/nzb/b", "/nzb/c"}) srv.server.set(path, testing::Route(200, testing::read_file(nzb)));

        testing::ScratchDir home("corvan-feeds-inn-owner-home");
        testing::ScopedEnv env{{"HOME", home.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
        FeedToPage wired("unused", srv, [&](testing::PageRig& r) {
            r.config.set("dl_nzb_dir", "");
            r.config.set("dl_delete_nzb", delete_nzb);
            Json feeds = Json::array();
            for (const char* name : {"a", "b", "c"}) {
                feeds.push_back(Json{{"name", name}, {"url", srv.base() + "/" + name}, {"enabled", true},
                                     {"auto_dl", true}, {"dl_dir", (r.dir / "out" / name).string()}});
            }
            r.config.set("remote_rss_feeds", feeds);
        });
        DownloadTab& page = *wired.page;
        // The polls' batches wait here and go to the page one by one, as the feed page does.
        std::mutex batches_mutex;
        std::map<std::string, std::vector<feeds::PollEntry>> batches;  // by output folder
        wired.scheduler = std::make_unique<feeds::FeedScheduler>(
            wired.rig.config, wired.data, [&](std::vector<feeds::PollEntry> entries) {
                std::lock_guard lock(batches_mutex);
                for (auto& e : entries) batches[fs::path(e.dl_dir).filename().string()].push_back(e);
            });
        wired.scheduler->set_ca_file(fs::path(srv.ca));
        wired.scheduler->set_clock([&] { return wired.now; });

        ASSERT_EQ(wired.scheduler->tick(), 3);
        ASSERT_TRUE(testing::eventually([&] { return wired.scheduler->idle(); }));
        for (const char* name : {"a", "b", "c"}) {
            std::vector<feeds::PollEntry> batch;
            {
                std::lock_guard lock(batches_mutex);
                batch = batches[name];
            }
            ASSERT_EQ(batch.size(), 1u) << name;
            std::optional<feeds::HandoffResult> answer;
            feeds::hand_off_batch(batch, download_page_batch_queue(&page), wired.data, {},
                                  [&answer](const feeds::HandoffResult& r) { answer = r; });
            ASSERT_TRUE(testing::process_until([&] { return answer.has_value(); }, 60s)) << name << " was not answered";
            EXPECT_EQ(answer->queued.size(), std::string(name) == "a" ? 1u : 0u) << name;
            if (std::string(name) == "c") {
                EXPECT_EQ(answer->already_seen.size(), 1u) << "the twin of the waiting task was not counted as such";
                EXPECT_FALSE(fs::exists(batch.front().nzb_path)) << "the twin's own NZB stayed in the cache";
                EXPECT_TRUE(feeds::FeedHistory::open(wired.data / "rss_history.json")->contains("owner-other-" + tag));
            }
        }
        ASSERT_EQ(page.dl_queue().size(), 1u) << "the release was queued more than once";
        for (const auto& task : page.dl_queue()) {
            EXPECT_TRUE(fs::is_regular_file(task.nzb)) << task.nzb << " disappeared before its download";
        }

        page.start_button()->click();
        ASSERT_TRUE(testing::process_until(
            [&] {
                return !page.dl_active_id() &&
                       std::all_of(page.dl_queue().begin(), page.dl_queue().end(),
                                   [](const DownloadTask& t) { return t.status != "Queued" && !t.status.empty(); });
            },
            300s))
            << "the downloads did not end";
        std::string page_text;
        for (const auto& line : testing::log_lines(page.log_output())) page_text += line + "\n";
        for (const auto& task : page.dl_queue()) {
            EXPECT_EQ(task.status, "Completed") << task.output_dir << "\n" << page_text;
            std::string delivered;
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(task.output_dir, ec)) {
                if (e.path().filename() == "owner-payload.bin") delivered = testing::read_file(e.path());
            }
            EXPECT_TRUE(delivered == testing::read_file(a)) << task.output_dir << " holds no identical payload";
            if (delete_nzb) {
                EXPECT_FALSE(fs::exists(task.nzb)) << task.nzb;
            } else {
                EXPECT_TRUE(fs::is_regular_file(task.nzb)) << task.nzb;
                EXPECT_EQ(task.nzb.filename().string().find("{{"), std::string::npos) << task.nzb;
            }
        }
        page.shutdown();
    }
}

// A feed item whose title carries the archive password as "{{password}}": the release this
// program posted with that password reaches the real download page through the feed, is
// extracted and arrives byte for byte; the password is shown nowhere in clear.
TEST(FeedsAgainstInn, APasswordTaggedItemIsExtractedByteIdenticalAndItsPasswordIsShownNowhere) {
    CORVAN_REQUIRE_INN();
    if (find_executable("7zz").empty() || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    const test::PostedRelease& release = dl_e2e::posted_release();
    const std::string password = dl_e2e::ARCHIVE_PASSWORD;

    testing::ScratchDir work("corvan-feeds-inn-pw");
    feeds::test::FeedServer srv;
    const std::string guid = "feeds-inn-pw-" + work.path().filename().string();
    srv.server.set("/rss", testing::Route(200, feeds::test::rss_body({{"Release {{" + password + "}}", guid,
                                                                         "/nzb/protected", 1'000'000}},
                                                                       srv.base())));
    srv.server.set("/nzb/protected", testing::Route(200, testing::read_file(release.nzb)));

    testing::ScopedEnv env{{"HOME", work.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
    testing::LogCapture logs;
    FeedToPage wired("Protected feed", srv);
    const fs::path& feed_out = wired.feed_out;
    DownloadTab& page = *wired.page;
    feeds::FeedScheduler& scheduler = *wired.scheduler;

    ASSERT_EQ(scheduler.tick(), 1);
    ASSERT_TRUE(testing::process_until([&] { return page.dl_queue().size() == 1; }, 60s)) << "nothing was handed off";
    ASSERT_TRUE(testing::eventually([&] { return scheduler.idle(); }));
    const DownloadTask queued = page.dl_queue().front();
    EXPECT_EQ(queued.name, "Release");
    EXPECT_EQ(queued.password, password);

    page.start_button()->click();
    ASSERT_TRUE(page.dl_active_id());
    ASSERT_TRUE(testing::process_until([&] { return !page.dl_active_id(); }, 300s)) << "the download did not end";
    std::string page_text;
    for (const auto& line : testing::log_lines(page.log_output())) page_text += line + "\n";
    EXPECT_EQ(page.dl_queue().front().status, "Completed") << page_text;
    const auto original = test::tree_contents(release.content);
    const auto delivered = test::tree_contents(feed_out / "Release");
    EXPECT_EQ(delivered.size(), original.size()) << page_text;
    for (const auto& [rel, bytes] : original) {
        const auto it = delivered.find(rel);
        ASSERT_NE(it, delivered.end()) << rel << "\n" << page_text;
        EXPECT_TRUE(it->second == bytes) << rel << " differs";
    }

    EXPECT_EQ(page_text.find(password), std::string::npos) << page_text;
    EXPECT_TRUE(logs.never_contains(password)) << "the archive password reached the log";
    EXPECT_TRUE(logs.never_contains("Inn-Test")) << "a part of the archive password reached the log";
    page.shutdown();
}

// A password-tagged release that unpacks to loose files: the download gathers them in a
// folder named after the NZB, and neither that folder, nor the page log, nor the
// download event, nor the history, nor the NZB's new name shows the password; the renamed
// NZB carries its tag once.
TEST(FeedsAgainstInn, ALooseFilesReleaseGetsAFolderWithoutThePasswordAndItsNzbTheTagOnce) {
    CORVAN_REQUIRE_INN();
    if (find_executable("7zz").empty() || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    const std::string password = "Loose pw-42";
    testing::ScratchDir work("corvan-feeds-inn-loose");
    const test::PostedRelease release = test::post_protected_loose_release(work.path(), password, 11);

    feeds::test::FeedServer srv;
    const std::string guid = "feeds-inn-loose-" + work.path().filename().string();
    srv.server.set("/rss", testing::Route(200, feeds::test::rss_body({{"Loose {{" + password + "}}", guid,
                                                                         "/nzb/loose", 500'000}},
                                                                       srv.base())));
    srv.server.set("/nzb/loose", testing::Route(200, testing::read_file(release.nzb)));

    testing::ScopedEnv env{{"HOME", work.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
    testing::LogCapture logs;
    FeedToPage wired("Loose feed", srv);
    testing::PageRig& rig = wired.rig;
    const fs::path& feed_out = wired.feed_out;
    DownloadTab& page = *wired.page;
    feeds::FeedScheduler& scheduler = *wired.scheduler;
    auto& events = wired.events;

    ASSERT_EQ(scheduler.tick(), 1);
    ASSERT_TRUE(testing::process_until([&] { return page.dl_queue().size() == 1; }, 60s)) << "nothing was handed off";
    ASSERT_TRUE(testing::eventually([&] { return scheduler.idle(); }));
    page.start_button()->click();
    ASSERT_TRUE(page.dl_active_id());
    ASSERT_TRUE(testing::process_until([&] { return !page.dl_active_id(); }, 300s)) << "the download did not end";
    std::string page_text;
    for (const auto& line : testing::log_lines(page.log_output())) page_text += line + "\n";
    const DownloadTask done = page.dl_queue().front();
    ASSERT_EQ(done.status, "Completed") << page_text;

    // The loose files arrive byte for byte in a folder named without the tag.
    const auto original = test::tree_contents(release.content);
    const auto delivered = test::tree_contents(feed_out / "Loose");
    EXPECT_EQ(delivered.size(), original.size()) << page_text;
    for (const auto& [rel, bytes] : original) {
        const auto it = delivered.find(rel);
        ASSERT_NE(it, delivered.end()) << rel << "\n" << page_text;
        EXPECT_TRUE(it->second == bytes) << rel << " differs";
    }
    for (const auto& e : fs::recursive_directory_iterator(feed_out)) {
        EXPECT_EQ(e.path().filename().string().find("{{"), std::string::npos) << e.path();
    }

    // The page log names the folder, and no text shows the password or an unmasked tag.
    EXPECT_NE(page_text.find((feed_out / "Loose").string() + "\n"), std::string::npos) << page_text;
    EXPECT_EQ(page_text.find(password), std::string::npos) << page_text;
    EXPECT_TRUE(only_masked_tags(page_text)) << page_text;
    EXPECT_TRUE(logs.never_contains(password)) << "the archive password reached the log";

    // The event sent to outside services and the history name the content "Loose".
    const auto ev = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "download_done"; });
    ASSERT_NE(ev, events.end());
    EXPECT_EQ(ev->second.value("filename", std::string()), "Loose");
    const std::string event_text = ev->second.dump();
    EXPECT_EQ(event_text.find(password), std::string::npos) << event_text;
    EXPECT_TRUE(only_masked_tags(event_text)) << event_text;
    const auto recent = stats::recent_downloads(rig.db);
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().name, "Loose");

    // The NZB is named after the content with the password tag once (default naming).
    EXPECT_EQ(done.nzb.filename().string(), "Loose {{ " + password + " }}.nzb");
    page.shutdown();
}

// Title shapes that once put the password into a name: two tags, a tag after text the
// name sanitises, the password in the NZB's address, a password holding "}}". Each goes
// the real way from the feed through the scheduler and the download page to INN, with the
// NZB's password naming on and off: afterwards no name below the run folder, no event,
// no page-log or log line and no statistics row holds the password, save the one
// deliberate tag of the renamed NZB when the naming asks for it.
TEST(FeedsAgainstInn, NoTitleShapePutsThePasswordIntoANameAnEventALogOrTheStatistics) {
    CORVAN_REQUIRE_INN();
    if (find_executable("7zz").empty() || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    const std::string plain_pw = "Shape pw-55";
    const std::string brace_pw = "Br}}ace pw-55";
    testing::ScratchDir work("corvan-feeds-inn-shapes");
    const test::PostedRelease plain = test::post_protected_loose_release(work / "plain", plain_pw, 31);
    const test::PostedRelease brace = test::post_protected_loose_release(work / "brace", brace_pw, 37);
    // Pieces of the passwords that a cut in the wrong place would leave in clear.
    const std::vector<std::string> secrets = {plain_pw, brace_pw, "Shape pw", "ace pw-55", "Shape_pw", "ace_pw"};

    struct Shape {
        std::string title, nzb_path, password, folder;
    };
    const std::vector<Shape> shapes = {
        {"Two {{" + plain_pw + "}} tags {{" + plain_pw + "}}", "/nzb/two", plain_pw, "Two tags"},
        {"Odd: name/with *marks* {{" + plain_pw + "}}", "/nzb/odd", plain_pw, "Odd_ name_with _marks_"},
        {"Addr {{" + plain_pw + "}}", "/nzb/addr/%7B%7BShape%20pw-55%7D%7D?pass=Shape%20pw-55", plain_pw, "Addr"},
        {"Brace {{" + brace_pw + "}} 1080p", "/nzb/brace", brace_pw, "Brace 1080p"},
    };

    for (const bool naming : {false, true}) {
        SCOPED_TRACE(naming ? "NZB password naming on" : "NZB password naming off");
        feeds::test::FeedServer srv;
        std::vector<feeds::test::FeedItemSpec> items;
        for (const auto& shape : shapes) {
            items.push_back({shape.title, "shape-" + shape.folder + (naming ? "-on" : "-off"), shape.nzb_path, 500'000});
            // Each shape a release of its own: the same bytes twice would be one release.
            srv.server.set(shape.nzb_path,
                           testing::Route(200, testing::read_file(shape.password == brace_pw ? brace.nzb : plain.nzb) +
                                                   "<!-- " + shape.folder + " -->\n"));
        }
        srv.server.set("/rss", testing::Route(200, feeds::test::rss_body(items, srv.base())));

        testing::ScratchDir home("corvan-feeds-inn-shapes-home");
        testing::ScopedEnv env{{"HOME", home.path().string()}, {"SSL_CERT_FILE", std::string(test::INN_CA_FILE)}};
        testing::LogCapture logs;
        FeedToPage wired("Shapes", srv, [&](testing::PageRig& r) { r.config.set("dl_nzb_password", naming); });
        testing::PageRig& rig = wired.rig;
        const fs::path& feed_out = wired.feed_out;
        const fs::path& data = wired.data;
        DownloadTab& page = *wired.page;
        feeds::FeedScheduler& scheduler = *wired.scheduler;
        auto& events = wired.events;

        ASSERT_EQ(scheduler.tick(), 1);
        ASSERT_TRUE(testing::process_until([&] { return page.dl_queue().size() == shapes.size(); }, 60s))
            << "not every item was handed off";
        ASSERT_TRUE(testing::eventually([&] { return scheduler.idle(); }));
        page.start_button()->click();
        ASSERT_TRUE(testing::process_until(
            [&] {
                return !page.dl_active_id() &&
                       std::all_of(page.dl_queue().begin(), page.dl_queue().end(),
                                   [](const DownloadTask& t) { return t.status != "Queued"; });
            },
            600s))
            << "the downloads did not end";
        std::string page_text;
        for (const auto& line : testing::log_lines(page.log_output())) page_text += line + "\n";
        for (const auto& task : page.dl_queue()) EXPECT_EQ(task.status, "Completed") << task.name << "\n" << page_text;
        for (const auto& shape : shapes) {
            EXPECT_TRUE(fs::is_directory(feed_out / shape.folder)) << shape.folder << "\n" << page_text;
        }

        // Names: the renamed NZB may carry its own password once, in its one tag; a password
        // holding "}}" would not read back whole from a name and is never put into one.
        std::map<fs::path, std::string> renamed;
        for (const auto& task : page.dl_queue()) renamed[task.nzb] = task.password;
        for (const auto& e : fs::recursive_directory_iterator(rig.dir.path())) {
            std::string name = e.path().filename().string();
            if (naming && renamed.count(e.path())) {
                const std::string stem = NZBHandler::without_password(e.path().stem().string());
                const bool nameable = renamed[e.path()].find("}}") == std::string::npos;
                EXPECT_EQ(NZBHandler::hide_password(name), stem + (nameable ? " {{ *** }}.nzb" : ".nzb")) << name;
                name = stem;
            }
            for (const auto& secret : secrets) EXPECT_EQ(name.find(secret), std::string::npos) << e.path();
            EXPECT_EQ(name.find("{{"), std::string::npos) << e.path();
        }
        // The NZB folder keeps one copy per item; the feeds' cache gives its copies up.
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(data / "nzb_cache", ec) || fs::is_empty(data / "nzb_cache", ec))
            << "feed copies stayed in the cache";

        for (const auto& secret : secrets) {
            EXPECT_EQ(page_text.find(secret), std::string::npos) << secret << "\n" << page_text;
            EXPECT_TRUE(logs.never_contains(secret)) << secret << " reached the log";
            for (const auto& [event, fields] : events) EXPECT_EQ(fields.dump().find(secret), std::string::npos) << event;
            for (const auto& row : stats::recent_downloads(rig.db)) EXPECT_EQ(row.name.find(secret), std::string::npos);
        }
        EXPECT_TRUE(only_masked_tags(page_text)) << page_text;
        EXPECT_EQ(events.size(), shapes.size());
        page.shutdown();
    }
}

}  // namespace
}  // namespace corvan
