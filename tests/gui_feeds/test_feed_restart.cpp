// Feed hand-offs across the end of a run, wired as the program wires itself: default
// settings in the program's data folder under a temporary HOME, no NZB folder set (the
// feeds' cache is the download page's NZB folder), the real download page, remote input
// page and scheduler polling a loopback HTTPS feed. A run "killed" between two writes is
// the copy of its data folder taken at that moment (the history writer is held on its own
// hook meanwhile); the next run is built from that copy and must queue no release twice.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTextEdit>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app/download/download_queue_file.h"
#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_history.h"
#include "app/feeds/feed_scheduler.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/storage/database.h"
#include "core/system/queued_handover.h"
#include "feeds/feed_server.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/remote/remote_input_tab.h"
#include "gui/tabs/remote/rss_feed_page.h"
#include "gui/tabs/remote/rss_preview_model.h"
#include "i18n/translator.h"
#include "support/packing_paths.h"
#include "support/env_override.h"
#include "support/process_until.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folder as a kill at this moment leaves it, taken while the program still writes in it:
// a file renamed or removed between the listing and its copy (an atomic write's working
// file, a queue file replaced) is what the kill would not have found either.
void copy_as_a_kill_leaves_it(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        // Lexical: the entry may be gone already, and a look at the disk would throw for it.
        const fs::path target = to / it->path().lexically_relative(from);
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) {
            fs::create_directories(target, entry_ec);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, entry_ec);
        }
    }
}

Json rss_feed(const std::string& name, const std::string& url, bool auto_dl = true) {
    return Json{{"name", name}, {"url", url}, {"enabled", true}, {"auto_dl", auto_dl}, {"interval", 5}, {"limit", 500}};
}

// A hook for the history writer that holds every save until released (the run "dies"
// while it holds), or fails it while `failing` is set.
class WriterGate {
public:
    WriterGate() = default;
    // A test that ends early never leaves the writer (and the run's shutdown) waiting.
    ~WriterGate() { release(); }
    std::function<void()> hook() {
        return [this] {
            std::unique_lock lock(_m);
            _cv.wait(lock, [this] { return _released; });
            if (_failing) throw std::runtime_error("No space left on device");
        };
    }
    void release(bool failing = false) {
        {
            std::lock_guard lock(_m);
            _released = true;
            _failing = failing;
        }
        _cv.notify_all();
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _released = false;
    bool _failing = false;
};

// One run of the program over HOME/.corvan-uploader.
struct ProgramRun {
    fs::path data;
    ConfigManager config;
    Database db;
    std::unique_ptr<DownloadTab> page;
    std::unique_ptr<RemoteInputTab> remote;
    std::unique_ptr<feeds::FeedScheduler> scheduler;

    ProgramRun(const fs::path& home, Translator& tr, const std::string& ca, const double& now)
        : data(home / ".corvan-uploader"), config(data), db(data) {
        TabContext ctx;
        ctx.config = &config;
        ctx.database = &db;
        ctx.data_dir = data;
        ctx.tr = &tr;
        ctx.app_root = testing::build_dir();
        page = std::make_unique<DownloadTab>(ctx);
        EXPECT_TRUE(testing::process_until([&] { return page->restore_done(); })) << "the download queue was never read";
        remote = std::make_unique<RemoteInputTab>(ctx);
        remote->set_download_page(page.get());
        remote->set_ca_file(fs::path(ca));
        scheduler = std::make_unique<feeds::FeedScheduler>(
            config, data, [r = remote.get(), d = data](std::vector<feeds::PollEntry> entries) {
                handover::post_to(r, [r, d, entries] { r->take_background_batch(entries, d); });
            });
        scheduler->set_report([r = remote.get()](const feeds::FeedRecord& record,
                                                 const std::vector<feeds::FetchFailure>& failures) {
            const QVariantList items = feeds::given_up_to_variant(record, failures);
            handover::post_to(r, [r, items] { r->show_given_up(items); });
        });
        scheduler->set_ca_file(fs::path(ca));
        scheduler->set_clock([&now] { return now; });
    }
    ~ProgramRun() {
        scheduler->stop(30s);
        remote->shutdown();
        page->shutdown();
    }

    // One scheduler tick whose polls and hand-offs have all ended.
    int tick() {
        const int started = scheduler->tick();
        EXPECT_TRUE(testing::process_until([&] { return scheduler->idle(); }, 60s)) << "a poll did not end";
        QCoreApplication::processEvents();
        EXPECT_TRUE(testing::process_until([&] { return remote->pending_batches() == 0; }, 60s))
            << "the page did not take a batch";
        QCoreApplication::processEvents();
        return started;
    }
    // How many tasks each release has (a second task of one is named "name (1)").
    std::map<std::string, int> tasks_per_release() const {
        std::map<std::string, int> out;
        for (const auto& task : page->dl_queue()) ++out[task.name.substr(0, task.name.find(" ("))];
        return out;
    }
};

class FeedRestart : public ::testing::Test {
protected:
    // Fresh homes per case of a table: the process keeps what it learnt per data folder.
    std::unique_ptr<testing::ScratchDir> first_dir = std::make_unique<testing::ScratchDir>("corvan-feed-restart-a");
    std::unique_ptr<testing::ScratchDir> second_dir = std::make_unique<testing::ScratchDir>("corvan-feed-restart-b");
    const testing::ScratchDir& first_home() const { return *first_dir; }
    const testing::ScratchDir& second_home() const { return *second_dir; }
    std::optional<testing::ScopedEnv> home_env;

    void SetUp() override { use_home(first_home().path()); }
    void use_home(const fs::path& home) {
        home_env.reset();
        home_env.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{{"HOME", home.string()}});
    }
    // New homes for the next case of a table.
    void forget_runs() {
        first_dir = std::make_unique<testing::ScratchDir>("corvan-feed-restart-a");
        second_dir = std::make_unique<testing::ScratchDir>("corvan-feed-restart-b");
        use_home(first_home().path());
    }
    Translator tr{fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    feeds::test::FeedServer srv;
    double now = 2'000'000'000.0;

    // Default settings but a download provider (nothing is downloaded: the tasks wait).
    static void set_up(ConfigManager& config, const Json& rss_feeds) {
        ProviderRecord provider;
        provider.name = "Provider";
        provider.host = "127.0.0.1";
        provider.port = 563;
        provider.ssl = true;
        write_providers(config, {provider});
        config.set("remote_rss_feeds", rss_feeds);
    }
    std::unique_ptr<ProgramRun> start(const fs::path& home) { return std::make_unique<ProgramRun>(home, tr, srv.ca, now); }
    // The second run, on a copy of the first run's data folder as it lies on disk now.
    std::unique_ptr<ProgramRun> restart_from_copy(const ProgramRun& killed) { return restart_from_copy(killed.data); }
    std::unique_ptr<ProgramRun> restart_from_copy(const fs::path& data) {
        fs::copy(data, second_home() / ".corvan-uploader", fs::copy_options::recursive);
        use_home(second_home().path());
        return start(second_home().path());
    }
    static bool seen_on_disk(const fs::path& data, const std::string& guid) {
        std::ifstream in(data / "rss_history.json");
        if (!in) return false;
        const Json doc = Json::parse(in, nullptr, false);
        if (!doc.is_object() || !doc.contains("seen")) return false;
        for (const auto& g : doc["seen"]) {
            if (g == guid) return true;
        }
        return false;
    }
};

std::vector<feeds::test::FeedItemSpec> releases(const std::string& prefix, int count) {
    std::vector<feeds::test::FeedItemSpec> items;
    for (int i = 0; i < count; ++i) {
        items.push_back({prefix + ".Release." + std::to_string(i), prefix + "-guid-" + std::to_string(i),
                         "/nzb/" + prefix + std::to_string(i), 5 << 20});
    }
    return items;
}

// The download queue file is written, then the run ends before the seen list is (its
// writer is held), or its save fails and keeps failing: the next run, built from the files
// on disk, takes the queue's items as seen, and its poll neither fetches nor queues any of
// them again. A failing save is shown on the feed page and tried again until it succeeds.
TEST_F(FeedRestart, ARunEndingBetweenTheQueueFileAndTheSeenListQueuesNothingTwice) {
    constexpr int ITEMS = 40;
    for (const bool save_fails : {false, true}) {
        SCOPED_TRACE(save_fails ? "the seen list's save fails" : "the run ends before the seen list is written");
        const std::string prefix = save_fails ? "Failing" : "Killed";
        srv.feed("/" + prefix, releases(prefix, ITEMS));
        auto first = start(first_home().path());
        set_up(first->config, Json::array({rss_feed(prefix, srv.base() + "/" + prefix)}));
        WriterGate gate;
        first->remote->history_writer().set_before_save(gate.hook());
        first->remote->history_writer().set_retry_pause(10ms);
        if (save_fails) gate.release(true);

        ASSERT_EQ(first->tick(), 1);
        ASSERT_EQ(first->page->dl_queue().size(), static_cast<std::size_t>(ITEMS));
        if (save_fails) {
            const std::string failed = tr.t("feeds.history_save_failed", {{"file", "rss_history.json"},
                                                                         {"reason", "No space left on device"}});
            ASSERT_TRUE(testing::process_until(
                [&] { return first->remote->rss_page()->status_label()->text().toStdString() == failed; }, 30s))
                << "the failed save is not shown: " << first->remote->rss_page()->status_label()->text().toStdString();
        }
        EXPECT_FALSE(seen_on_disk(first->data, prefix + "-guid-0")) << "the seen list was written: no crash window";

        auto second = restart_from_copy(*first);
        if (save_fails) {
            // The first run's writer tries again and, once the disk takes it, writes the list.
            gate.release(false);
            ASSERT_TRUE(first->remote->history_writer().wait_idle(30s));
            EXPECT_TRUE(seen_on_disk(first->data, prefix + "-guid-" + std::to_string(ITEMS - 1)));
        } else {
            gate.release();
        }
        first.reset();

        ASSERT_EQ(second->page->dl_queue().size(), static_cast<std::size_t>(ITEMS)) << "the queue was not restored";
        now += 3600;
        ASSERT_EQ(second->tick(), 1);
        EXPECT_EQ(second->page->dl_queue().size(), static_cast<std::size_t>(ITEMS)) << "releases were queued again";
        for (const auto& [name, times] : second->tasks_per_release()) EXPECT_EQ(times, 1) << name;
        for (int i = 0; i < ITEMS; ++i) {
            EXPECT_EQ(srv.hits("/nzb/" + prefix + std::to_string(i)), 1) << "fetched again: " << i;
        }
        ASSERT_TRUE(second->remote->history_writer().wait_idle(30s));
        EXPECT_TRUE(seen_on_disk(second->data, prefix + "-guid-0")) << "the seen list and the queue still disagree";
        second.reset();
        forget_runs();
    }
}

// One release listed by two feeds under GUIDs of their own, picked by hand with "download
// selected": on both feeds' rows at once and on each feed's row in turn, and again after a
// restart from the files on disk (the seen list never written). The download page queues
// it once, says which NZB it did not add again, and the feed page counts it so.
TEST_F(FeedRestart, OneReleaseOfTwoFeedsPickedByHandIsQueuedOnce) {
    struct Case {
        const char* what;
        bool together;
    };
    int n = 0;
    for (const Case c : {Case{"both rows in one pick", true}, Case{"each feed's row in turn", false}}) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(n++);
        const std::string body = feeds::test::nzb_body("Shared.Release." + tag);
        srv.server.set("/one" + tag, testing::Route(200, feeds::test::rss_body(
                                                             {{"Shared.Release." + tag, "one-" + tag, "/nzb/one" + tag, 5 << 20}},
                                                             srv.base())));
        srv.server.set("/two" + tag, testing::Route(200, feeds::test::rss_body(
                                                             {{"Shared.Release." + tag, "two-" + tag, "/nzb/two" + tag, 5 << 20}},
                                                             srv.base())));
        srv.server.set("/nzb/one" + tag, testing::Route(200, body));
        srv.server.set("/nzb/two" + tag, testing::Route(200, body));
        auto run = start(first_home().path());
        set_up(run->config, Json::array({rss_feed("One", srv.base() + "/one" + tag, false),
                                         rss_feed("Two", srv.base() + "/two" + tag, false)}));
        WriterGate gate;  // never released before the restart: the seen list stays unwritten
        run->remote->history_writer().set_before_save(gate.hook());

        // "Download selected" on the preview's `rows` rows: all at once, or one after another.
        const auto pick = [](ProgramRun& r, bool together, int rows) {
            RssFeedPage* rss = r.remote->rss_page();
            rss->load();
            rss->auto_poll_preview();
            EXPECT_TRUE(testing::process_until(
                [&] { return rss->preview_model()->rowCount() == rows && rss->workers_idle(); }, 60s))
                << "the preview was not filled";
            if (together) {
                rss->select_all_preview();
                rss->download_selected();
            } else {
                for (int turn = 0; turn < rows; ++turn) {
                    rss->set_preview_checked(0, true);
                    rss->download_selected();
                    EXPECT_TRUE(testing::process_until(
                        [&] { return rss->preview_model()->rowCount() == rows - 1 - turn && rss->workers_idle(); }, 60s));
                }
            }
            EXPECT_TRUE(testing::process_until(
                [&] { return rss->preview_model()->rowCount() == 0 && rss->workers_idle(); }, 60s))
                << "the picked rows did not leave the preview";
            QCoreApplication::processEvents();
        };
        pick(*run, c.together, 2);
        ASSERT_EQ(run->page->dl_queue().size(), 1u) << "the release was queued twice";
        const std::string status = run->remote->rss_page()->status_label()->text().toStdString();
        EXPECT_NE(status.find(tr.t("feeds.already_queued", {{"count", 1}, {"list", ""}})), std::string::npos) << status;
        const std::string page_log = run->page->log_output()->toPlainText().toStdString();
        EXPECT_NE(page_log.find("Already in the download queue"), std::string::npos) << page_log;

        auto again = restart_from_copy(*run);
        gate.release();
        run.reset();
        ASSERT_EQ(again->page->dl_queue().size(), 1u);
        // The first feed's item is seen (its task is in the queue); the second's is offered
        // again and refused as the twin of the waiting task.
        pick(*again, c.together, 1);
        EXPECT_EQ(again->page->dl_queue().size(), 1u) << "the release was queued again after the restart";
        again.reset();
        forget_runs();
    }
}

// A feed that lists more than the seen list's bound: what its last poll listed stays in
// the list across a restart, so the next run's poll fetches none of its oldest releases.
TEST_F(FeedRestart, AFeedListingMoreThanTheBoundFetchesNothingAgainAfterARestart) {
    constexpr int OLD = static_cast<int>(feeds::FeedHistory::MAX_ENTRIES);
    constexpr int NEW = 100;
    std::vector<feeds::test::FeedItemSpec> items = releases("Old", OLD);
    std::vector<std::string> old_guids;
    for (const auto& i : items) old_guids.push_back(i.guid);
    srv.feed("/big", items);
    {
        // The earlier runs handled the feed's 5,000 releases.
        fs::create_directories(first_home() / ".corvan-uploader");
        std::ofstream(first_home() / ".corvan-uploader" / "rss_history.json") << feeds::FeedHistory::serialise(old_guids);
    }
    auto first = start(first_home().path());
    set_up(first->config, Json::array({rss_feed("Big", srv.base() + "/big")}));
    ASSERT_EQ(first->tick(), 1);
    EXPECT_TRUE(first->page->dl_queue().empty());

    // The feed grows by 100: 5,100 listed, the new ones queued.
    for (const auto& i : releases("New", NEW)) items.push_back(i);
    srv.feed("/big", items);
    now += 3600;
    ASSERT_EQ(first->tick(), 1);
    ASSERT_EQ(first->page->dl_queue().size(), static_cast<std::size_t>(NEW));
    const fs::path first_data = first->data;
    first.reset();

    // The next run, on the files the first one left.
    auto run = restart_from_copy(first_data);
    for (int poll = 0; poll < 2; ++poll) {
        SCOPED_TRACE(poll);
        now += 3600;
        ASSERT_EQ(run->tick(), 1);
        EXPECT_EQ(run->page->dl_queue().size(), static_cast<std::size_t>(NEW)) << "old releases were queued again";
        for (int i : {0, 1, 99}) EXPECT_EQ(srv.hits("/nzb/Old" + std::to_string(i)), 0) << i;
        const auto history = feeds::FeedHistory::open(run->data / "rss_history.json");
        EXPECT_TRUE(history->contains("Old-guid-0")) << "a listed GUID was evicted";
        EXPECT_EQ(history->size(), static_cast<std::size_t>(OLD + NEW));
    }
}

// An item parked after its NZB failed poll after poll, then retried from the feed page: a
// retry whose fetch fails again, and one the user's quit cuts off mid-fetch, leave it
// parked (with the new reason) in the page and in its file, also for the next run.
TEST_F(FeedRestart, AFailedOrCutRetryKeepsTheItemParked) {
    enum class Retry { Fails, IsCut };
    int n = 0;
    for (const Retry retry : {Retry::Fails, Retry::IsCut}) {
        SCOPED_TRACE(retry == Retry::Fails ? "the retry's fetch fails" : "the quit cuts the retry off");
        const std::string tag = std::to_string(n++);
        const std::string nzb = "/nzb/parked" + tag;
        srv.feed("/parking" + tag, {{"Parked.Release." + tag, "parked-" + tag, nzb, 5 << 20}});
        srv.server.set(nzb, testing::Route(500, "internal error"));
        auto run = start(first_home().path());
        set_up(run->config, Json::array({rss_feed("Parking", srv.base() + "/parking" + tag)}));
        for (int poll = 1; poll <= feeds::PARK_AFTER_POLLS; ++poll) {
            ASSERT_EQ(run->tick(), 1) << poll;
            now += 3600;
        }
        RssFeedPage* rss = run->remote->rss_page();
        ASSERT_FALSE(rss->retry_parked_button()->isHidden()) << "the item was not parked";
        ASSERT_TRUE(fs::exists(run->data / "rss_parked.json"));
        const int asked = srv.hits(nzb);

        if (retry == Retry::Fails) {
            srv.server.set(nzb, testing::Route(503, "busy"));
            rss->retry_parked_button()->click();
            ASSERT_TRUE(testing::process_until([&] { return srv.hits(nzb) == asked + 1 && rss->workers_idle(); }, 60s));
            QCoreApplication::processEvents();
            EXPECT_FALSE(rss->parked_label()->isHidden()) << "the item left the parked list";
            EXPECT_NE(rss->parked_label()->text().toStdString().find("503"), std::string::npos)
                << rss->parked_label()->text().toStdString();
        } else {
            // The NZB's first bytes arrive, then the server holds the rest: the quit comes mid-fetch.
            srv.server.set(nzb, testing::Route(200, feeds::test::nzb_body("parked-" + tag), {}, {}, false, 8));
            rss->retry_parked_button()->click();
            ASSERT_TRUE(testing::process_until([&] { return srv.hits(nzb) == asked + 1; }, 60s)) << "the retry did not start";
        }
        const fs::path data = run->data;
        run.reset();  // the user quits (the held answer is never released: a release holds for later ones too)
        ASSERT_TRUE(fs::exists(data / "rss_parked.json")) << "the parked list's file was removed";

        auto next = restart_from_copy(data);
        const auto parked = feeds::parked_items::list(next->data, feeds::FeedKind::Rss);
        ASSERT_EQ(parked.size(), 1u) << "the item is not parked after the restart";
        EXPECT_EQ(parked.front().item.guid, "parked-" + tag);
        if (retry == Retry::Fails) EXPECT_NE(parked.front().reason.find("503"), std::string::npos) << parked.front().reason;
        EXPECT_FALSE(next->remote->rss_page()->parked_label()->isHidden());
        next.reset();
        forget_runs();
    }
}

// Several parked items retried from the feed page: the first one's NZB arrives, the second's
// server takes the request and says nothing, and the run ends there, by the user's quit or
// by a kill (the copy of the data folder taken once the second request came in, so the first
// item's fetch had ended). Every item is still parked or queued in the next run, none lost,
// and that run's retry queues them all.
TEST_F(FeedRestart, ARetryCutAfterItsFirstNzbLosesNoItem) {
    enum class Cut { Quit, Kill };
    int n = 0;
    for (const int count : {2, 5}) {
        for (const Cut cut : {Cut::Quit, Cut::Kill}) {
            SCOPED_TRACE(std::to_string(count) + (cut == Cut::Quit ? " items, the user quits" : " items, the run is killed"));
            const std::string tag = "cut" + std::to_string(n++);
            const auto items = releases(tag, count);
            srv.feed("/" + tag, items);
            for (const auto& i : items) srv.server.set(i.nzb_path, testing::Route(500, "internal error"));
            auto run = start(first_home().path());
            set_up(run->config, Json::array({rss_feed("Cut", srv.base() + "/" + tag)}));
            for (int poll = 1; poll <= feeds::PARK_AFTER_POLLS; ++poll) {
                ASSERT_EQ(run->tick(), 1) << poll;
                now += 3600;
            }
            RssFeedPage* rss = run->remote->rss_page();
            ASSERT_EQ(feeds::parked_items::list(run->data, feeds::FeedKind::Rss).size(), static_cast<std::size_t>(count));
            ASSERT_FALSE(rss->retry_parked_button()->isHidden());
            // The retry asks the parked items in the order of their GUIDs.
            srv.server.set(items[0].nzb_path, testing::Route(200, feeds::test::nzb_body(items[0].guid)));
            for (int k = 1; k < count; ++k) {
                srv.server.set(items[k].nzb_path, testing::Route(200, feeds::test::nzb_body(items[k].guid), {}, {}, false, 0));
            }
            const int first_asked = srv.hits(items[0].nzb_path);
            const int second_asked = srv.hits(items[1].nzb_path);
            rss->retry_parked_button()->click();
            ASSERT_TRUE(testing::process_until([&] { return srv.hits(items[1].nzb_path) == second_asked + 1; }, 60s))
                << "the retry did not reach the second item";
            ASSERT_EQ(srv.hits(items[0].nzb_path), first_asked + 1);
            testing::ScratchDir killed("corvan-feed-restart-killed");
            const fs::path data = run->data;
            if (cut == Cut::Kill) copy_as_a_kill_leaves_it(data, killed.path() / "data");
            run.reset();

            auto next = restart_from_copy(cut == Cut::Kill ? killed.path() / "data" : data);
            std::set<std::string> parked;
            for (const auto& p : feeds::parked_items::list(next->data, feeds::FeedKind::Rss)) parked.insert(p.item.guid);
            std::set<std::string> queued;
            for (const auto& task : next->page->dl_queue()) queued.insert(task.name);
            for (const auto& i : items) {
                EXPECT_TRUE(parked.count(i.guid) || (queued.count(i.title) && seen_on_disk(next->data, i.guid)))
                    << i.title << " is neither parked nor queued after the restart";
            }
            // The held answer goes on (to nobody): the server serves the next run.
            for (const auto& i : items) srv.server.set(i.nzb_path, testing::Route(200, feeds::test::nzb_body(i.guid)));
            srv.server.release();
            RssFeedPage* again = next->remote->rss_page();
            ASSERT_FALSE(again->retry_parked_button()->isHidden()) << "nothing left to retry";
            again->retry_parked_button()->click();
            ASSERT_TRUE(testing::process_until(
                [&] { return again->retry_parked_button()->isHidden() && again->workers_idle(); }, 60s))
                << "the next run's retry left items parked";
            EXPECT_EQ(next->page->dl_queue().size(), static_cast<std::size_t>(count));
            EXPECT_TRUE(feeds::parked_items::list(next->data, feeds::FeedKind::Rss).empty());
            next.reset();
            forget_runs();
        }
    }
}

// A run that ended mid-poll left the NZBs it had fetched in the NZB folder, without a task.
// The next run removes them (never the file a restored task holds), so its poll queues
// each release under its own name, not as "name (1)" beside a leftover.
TEST_F(FeedRestart, NzbsARunLeftWithoutATaskAreRemovedAtTheNextStart) {
    constexpr int ITEMS = 12;
    const auto items = releases("Leftover", ITEMS);
    srv.feed("/left", items);
    const fs::path data = first_home() / ".corvan-uploader";
    {
        auto run = start(first_home().path());
        set_up(run->config, Json::array({rss_feed("Left", srv.base() + "/left")}));
        // What the killed poll had fetched: every item's NZB, handed over to nobody (the
        // first of them reached the queue).
        std::vector<feeds::NewznabItem> wanted;
        for (const auto& i : items) {
            feeds::NewznabItem item;
            item.title = i.title;
            item.guid = i.guid;
            item.nzb_url = srv.base() + i.nzb_path;
            wanted.push_back(item);
        }
        feeds::FeedNet net;
        net.ca_file = srv.ca;
        const auto fetched = feeds::fetch_items(wanted, feeds::FeedKind::Rss, "", data, net);
        ASSERT_EQ(fetched.size(), static_cast<std::size_t>(ITEMS));
        std::optional<feeds::HandoffResult> taken;
        run->remote->take_background_batch({fetched.front()}, data, [&](const feeds::HandoffResult& r) { taken = r; });
        ASSERT_TRUE(testing::process_until([&] { return taken.has_value(); }, 60s));
        ASSERT_EQ(taken->queued.size(), 1u);
    }
    // Left by an earlier run: older than this one.
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(data / "nzb_cache")) {
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
        ++left;
    }
    ASSERT_EQ(left, static_cast<std::size_t>(ITEMS));

    auto next = start(first_home().path());
    ASSERT_EQ(next->page->dl_queue().size(), 1u);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(data / "nzb_cache")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << "NZBs without a task stayed";
    EXPECT_EQ(kept.front(), next->page->dl_queue().front().nzb) << "the restored task's NZB was removed";

    now += 3600;
    ASSERT_EQ(next->tick(), 1);
    ASSERT_EQ(next->page->dl_queue().size(), static_cast<std::size_t>(ITEMS));
    for (const auto& task : next->page->dl_queue()) {
        EXPECT_EQ(task.name.find(" ("), std::string::npos) << task.name << " was queued beside a leftover";
    }
}

}  // namespace
}  // namespace corvan
