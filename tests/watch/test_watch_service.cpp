// The controller's watch-folder service: reload with seen sets, newsgroups by path
// components, watchdog_new only for created tasks, folder removal and rescan.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <fstream>
#include <thread>
#include <future>

#include "app/notify/webhook_dispatcher.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_paths.h"
#include "app/watch/watch_service.h"
#include "app/watch/watchdog_manager.h"
#include "app/size_measurer.h"
#include "core/storage/database.h"
#include "core/system/tls_setup.h"
#include "engine/tasks/queue_manager.h"
#include "utils/fingerprint.h"
#include "../app/controller_rig.h"
#include "support/http_server.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "data"; }

// A controller whose watch service is driven by hand (the engine is not started).
struct WatchRig : ControllerRig {
    fs::path up = dir / "up";
    fs::path upload = dir / "upload";
    std::vector<std::string> fired;  // events the dispatcher handled

    WatchRig() {
        fs::create_directories(up);
        fs::create_directories(upload);
        // One webhook subscribed to watchdog_new; its address refuses at once, the sent
        // hook records each notification.
        config->set("webhooks", Json::array({Json{{"id", "w1"},
                                                  {"name", "w"},
                                                  {"provider", "Custom"},
                                                  {"events", Json::array({"watchdog_new"})},
                                                  {"data_fields", Json::array({"filename", "filesize"})},
                                                  {"url", "https://127.0.0.1:1/x"}}}));
        // Entries are measured at once (the settling wait has a test of its own).
        controller->watch_service()->set_settle(nullptr);
        controller->webhooks()->set_sent_hook(
            [this](const Json&, const std::string& e, const WebhookDispatcher::SendResult&) {
                std::lock_guard lock(mu);
                fired.push_back(e);
            });
    }
    // The sent hook writes into this rig: no send may outlive it.
    ~WatchRig() { controller->webhooks()->stop(std::chrono::seconds(10)); }
    WatchService& watch() { return *controller->watch_service(); }
    void set_folders(const std::vector<std::string>& folders) {
        settings::set(*config, settings::WATCH_FOLDERS, folders);
    }
    // Reloads and waits for the `reloaded` signal.
    int reload() {
        QSignalSpy spy(&watch(), &WatchService::reloaded);
        watch().reload_watchdog();
        EXPECT_TRUE(process_until([&] { return spy.count() > 0; }));
        return spy.count() ? spy.takeFirst().at(0).toInt() : -1;
    }
    std::vector<std::string> sources() const {
        std::vector<std::string> out;
        for (const auto& t : controller->queue().get_all_tasks()) out.push_back(t->source_path.string());
        return out;
    }
    std::size_t fired_count() {
        controller->webhooks()->stop(std::chrono::seconds(10));  // drains what was fired
        std::lock_guard lock(mu);
        return fired.size();
    }
    std::mutex mu;
};

}  // namespace

TEST(WatchPaths, ComponentMatchingTable) {
    struct Case {
        const char* folder;
        const char* item;
        bool within;
    };
    const std::vector<Case> cases{
        {"/data/up", "/data/up/a.bin", true},     {"/data/up/", "/data/up/a.bin", true},
        {"/data/up", "/data/upload/a.bin", false}, {"/data/up", "/data/up2", false},
        {"/data/up", "/data/up", true},            {"/data/up", "/data", false},
        {"/data/./up", "/data/up/x", true},        {"/", "/x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(watch::path_within(c.folder, c.item), c.within) << c.folder << " " << c.item;

    Json map = Json::object();
    map["/data/up"] = Json::array({"a.b"});
    map["/data/upload"] = Json::array({"c.d"});
    map["/data/upload/deep"] = Json::array();
    EXPECT_EQ(watch::newsgroups_for(map, "/data/upload/f.bin"), (std::vector<std::string>{"c.d"}));
    EXPECT_EQ(watch::newsgroups_for(map, "/data/up/f.bin"), (std::vector<std::string>{"a.b"}));
    EXPECT_EQ(watch::newsgroups_for(map, "/data/upload/deep/f"), std::vector<std::string>{});  // empty, not none
    EXPECT_EQ(watch::newsgroups_for(map, "/data/other/f"), std::nullopt);
    Json reversed = Json::object();  // the stored order plays no part
    reversed["/data/upload"] = Json::array({"c.d"});
    reversed["/data/up"] = Json::array({"a.b"});
    EXPECT_EQ(watch::newsgroups_for(reversed, "/data/upload/f.bin"), (std::vector<std::string>{"c.d"}));
}

TEST(WatchService, ReloadHandlesOnlyNewEntries) {
    WatchRig rig;
    touch(rig.up / "a.bin");
    touch(rig.up / ".hidden");
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    EXPECT_EQ(rig.sources().size(), 2u);
    EXPECT_EQ(rig.watch().seen(rig.up.string()), (std::set<std::string>{".hidden", "a.bin"}));

    // A second reload queues and announces nothing again, even after a task left the queue.
    rig.controller->queue().remove_task(rig.controller->queue().get_all_tasks().front()->id);
    touch(rig.up / "b.bin");
    EXPECT_EQ(rig.reload(), 1);
    auto sources = rig.sources();
    EXPECT_EQ(sources.size(), 2u);
    EXPECT_NE(std::find(sources.begin(), sources.end(), (rig.up / "b.bin").string()), sources.end());
    EXPECT_EQ(rig.fired_count(), 3u);  // a.bin, .hidden, b.bin: one each
}

TEST(WatchService, AFileRenamedOverAHandledNameIsQueuedAgain) {
    WatchRig rig;
    touch(rig.up / "a.bin");
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    ASSERT_EQ(rig.sources().size(), 1u);
    // The upload finished and left the queue; a reload lists the name but does not queue it.
    rig.controller->queue().remove_task(rig.controller->queue().get_all_tasks().front()->id);
    EXPECT_EQ(rig.reload(), 1);
    EXPECT_TRUE(rig.sources().empty());
    // New content written beside the folder and renamed into place over the old name.
    std::ofstream(rig.dir / "a.bin.partial") << "new content";
    fs::rename(rig.dir / "a.bin.partial", rig.up / "a.bin");
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    EXPECT_EQ(rig.sources().front(), (rig.up / "a.bin").string());
    // A second report of the queued name makes no second task.
    fs::rename(rig.up / "a.bin", rig.dir / "a.bin.partial");
    fs::rename(rig.dir / "a.bin.partial", rig.up / "a.bin");
    touch(rig.up / "b.bin");
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 2; }));
    EXPECT_EQ(rig.sources().back(), (rig.up / "b.bin").string());
    EXPECT_EQ(rig.fired_count(), 3u);  // a.bin twice (old and new content), b.bin
}

TEST(WatchService, EntriesArrivingDuringAReloadAreKept) {
    WatchRig rig;
    touch(rig.up / "a.bin");
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    ASSERT_EQ(rig.sources().size(), 1u);
    for (const auto& t : rig.controller->queue().get_all_tasks()) rig.controller->queue().remove_task(t->id);

    // The next reload is held once its folders are watched and listed; entries arrive
    // meanwhile (one of them renamed away again at once).
    std::promise<void> listed, release;
    std::shared_future<void> released = release.get_future().share();
    rig.watch().set_reload_hold([&listed, released] {
        listed.set_value();
        released.wait();
    });
    QSignalSpy reloaded(&rig.watch(), &WatchService::reloaded);
    rig.watch().reload_watchdog();
    listed.get_future().wait();
    touch(rig.up / "b.bin");
    touch(rig.up / "c.bin");
    fs::rename(rig.up / "c.bin", rig.dir / "c.bin");
    // The folder's events are reported in the order they happened: once d.bin, made
    // last, is queued, the departure of c.bin has been handled too.
    touch(rig.up / "d.bin");
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 2; }));  // b.bin, d.bin: new and live
    release.set_value();
    ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));
    rig.watch().set_reload_hold(nullptr);
    EXPECT_EQ(rig.watch().seen(rig.up.string()), (std::set<std::string>{"a.bin", "b.bin", "d.bin"}));

    // Once their tasks have left the queue, another reload queues and announces none again.
    for (const auto& t : rig.controller->queue().get_all_tasks()) rig.controller->queue().remove_task(t->id);
    EXPECT_EQ(rig.reload(), 1);
    EXPECT_TRUE(rig.sources().empty());
    EXPECT_EQ(rig.fired_count(), 3u);  // a.bin, b.bin, d.bin: once each
}

TEST(WatchService, LiveEntriesGetTheLongestFoldersNewsgroups) {
    WatchRig rig;
    Json map = Json::object();
    map[rig.up.string()] = Json::array({"a.b"});
    map[rig.upload.string()] = Json::array({"c.d"});
    settings::set(*rig.config, settings::WATCH_FOLDER_NEWSGROUPS, map);
    rig.set_folders({rig.up.string(), rig.upload.string()});
    EXPECT_EQ(rig.reload(), 2);
    QSignalSpy created(&rig.watch(), &WatchService::tasks_created);
    fs::create_directories(rig.dir / "staging" / "show");
    touch(rig.dir / "staging" / "show" / "ep1.mkv");
    fs::rename(rig.dir / "staging" / "show", rig.upload / "show");  // a folder moved in
    touch(rig.up / "f.bin");
    ASSERT_TRUE(process_until([&] { return rig.controller->queue().get_all_tasks().size() == 2; }));
    for (const auto& t : rig.controller->queue().get_all_tasks()) {
        const auto groups = t->newsgroups;
        if (t->source_path.parent_path() == rig.upload) {
            EXPECT_EQ(t->source_path.filename(), "show");
            EXPECT_EQ(groups, (std::optional<std::vector<std::string>>{{"c.d"}}));
        } else {
            EXPECT_EQ(groups, (std::optional<std::vector<std::string>>{{"a.b"}}));
        }
    }
    EXPECT_EQ(rig.fired_count(), 2u);
}

TEST(WatchService, NoNotificationWithoutANewTask) {
    WatchRig rig;
    touch(rig.up / "dup.bin");
    rig.controller->add_files({QString::fromStdString((rig.up / "dup.bin").string())});  // already queued
    rig.set_folders({rig.up.string()});
    rig.reload();
    EXPECT_EQ(rig.sources().size(), 1u);
    EXPECT_EQ(rig.fired_count(), 0u);
}

TEST(WatchService, AStartDoesNotAnnounceWhatWasPostedBefore) {
    WatchRig rig;
    // The history of an earlier run: a.bin posted as it is now, b.bin with other content.
    std::ofstream(rig.up / "a.bin") << "posted";
    std::ofstream(rig.up / "b.bin") << "changed since";
    fs::create_directories(rig.up / "show");
    std::ofstream(rig.up / "show" / "ep1.mkv") << "episode";
    std::ofstream(rig.up / "c.bin") << "new";
    auto posted = [&](const std::string& name, const std::string& hash) {
        Database::CompletedUpload u;
        u.original_name = name;
        u.original_size = 6;
        u.file_hash = hash;
        rig.db->record_completed_upload(u);
    };
    posted("a.bin", fingerprint::source_hash(rig.up / "a.bin"));
    posted("b.bin", std::string(64, '0'));
    posted("show", fingerprint::source_hash(rig.up / "show"));
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    // Every entry is queued (the duplicate rule decides when it runs); only the new
    // content is announced.
    EXPECT_EQ(rig.sources().size(), 4u);
    EXPECT_EQ(rig.fired_count(), 2u);  // b.bin, c.bin
}

TEST(WatchService, AFolderCaughtMidCopyIsAnnouncedWithItsFullSize) {
    HttpServer server{HttpServer::Tls::Yes};
    // The controller's dispatcher trusts the process-wide store: the server's certificate.
    const fs::path bundle = fs::temp_directory_path() / ("corvan-watch-ca-" + std::to_string(::getpid()));
    server.write_ca(bundle.string());
    tls::patch_urllib_ssl(bundle);
    server.set("/hook", Route{200, ""});
    WatchRig rig;
    rig.config->set("webhooks", Json::array({Json{{"id", "w2"},
                                                  {"name", "w"},
                                                  {"provider", "Custom"},
                                                  {"events", Json::array({"watchdog_new"})},
                                                  {"data_fields", Json::array({"filename", "filesize"})},
                                                  {"url", server.url("/hook")}}}));
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    // The settling wait is held until the copy has finished.
    std::atomic<bool> settling{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rig.watch().set_settle([&settling, released](const fs::path&, std::stop_token) {
        settling = true;
        released.wait();
    });
    fs::create_directories(rig.dir / "staging" / "show");
    std::ofstream(rig.dir / "staging" / "show" / "ep1.mkv") << std::string(1000, 'a');
    fs::rename(rig.dir / "staging" / "show", rig.up / "show");  // the copy's first part
    ASSERT_TRUE(process_until([&] { return settling.load(); }));
    std::ofstream(rig.up / "show" / "ep2.mkv") << std::string(2'500'000, 'b');  // the rest arrives
    release.set_value();
    EXPECT_EQ(rig.fired_count(), 1u);
    ASSERT_EQ(server.bodies().size(), 1u);
    const std::string full = AppController::_format_size(SizeMeasurer::measure(rig.up / "show"));
    EXPECT_NE(server.bodies()[0].find("\"" + full + "\""), std::string::npos) << server.bodies()[0] << " " << full;
}

TEST(WatchService, TheSettlingWaitOfAFreshEntryEndsOnStop) {
    ScratchDir dir{"corvan-settle"};
    fs::create_directories(dir / "fresh" / "deep");
    std::ofstream(dir / "fresh" / "deep" / "f") << "x";  // just changed: the wait would last seconds
    std::promise<void> waiting;
    std::jthread waiter([&](std::stop_token st) {
        waiting.set_value();
        WatchService::wait_until_settled(dir / "fresh", st);
    });
    waiting.get_future().wait();
    waiter.request_stop();
    waiter.join();  // returns: the wait ended on the stop request
}

TEST(WatchService, DisabledMissingAndTooManyFolders) {
    WatchRig rig;
    std::vector<std::string> folders{(rig.dir / "missing").string()};
    for (int i = 0; i < 12; ++i) {
        const fs::path f = rig.dir / ("f" + std::to_string(i));
        fs::create_directories(f);
        folders.push_back(f.string());
    }
    rig.set_folders(folders);
    settings::set(*rig.config, settings::WATCH_FOLDERS_DISABLED, std::vector<std::string>{folders[1]});
    EXPECT_EQ(rig.reload(), 10);  // missing skipped, f0 disabled, f11 beyond the limit
    ASSERT_NE(rig.watch().manager(), nullptr);
    const auto watched = rig.watch().manager()->get_folders();
    EXPECT_EQ(watched.begin()->second, fs::path(folders[2]));
    const auto info = rig.watch().folders();
    ASSERT_EQ(info.size(), 13u);
    EXPECT_FALSE(info[0].exists);
    EXPECT_FALSE(info[1].enabled);
    EXPECT_TRUE(info[2].enabled && info[2].exists);

    rig.set_folders({});
    EXPECT_EQ(rig.reload(), 0);
    EXPECT_EQ(rig.watch().manager(), nullptr);
}

TEST(WatchService, RemoveTasksFromFolderByComponentsNeverARunningOne) {
    WatchRig rig;
    auto& q = rig.controller->queue();
    fs::create_directories(rig.up / "sub");
    const auto a = q.add_task(rig.up / "a.bin");
    const auto b = q.add_task(rig.up / "sub" / "b.bin");
    const auto c = q.add_task(rig.up / "c.bin");
    const auto d = q.add_task(rig.up / "d.bin");
    const auto e = q.add_task(rig.upload / "e.bin");
    q.set_status(b, TaskStatus::PAUSED);
    q.set_status(c, TaskStatus::UPLOADING);
    q.set_status(d, TaskStatus::COMPLETED);
    EXPECT_EQ(rig.controller->remove_tasks_from_folder(rig.up.string() + "/"), 2);
    std::vector<std::int64_t> left;
    for (const auto& t : q.get_all_tasks()) left.push_back(t->id);
    EXPECT_EQ(left, (std::vector<std::int64_t>{c, d, e}));
    (void)a;
    EXPECT_EQ(rig.controller->remove_tasks_from_folder((rig.dir / "nothing").string()), 0);
}

TEST(WatchService, SwitchingAFolderOffAndOnQueuesItAgain) {
    WatchRig rig;
    touch(rig.up / "a.bin");
    rig.set_folders({rig.up.string()});
    rig.reload();
    ASSERT_EQ(rig.sources().size(), 1u);
    QSignalSpy spy(&rig.watch(), &WatchService::reloaded);
    rig.watch().set_enabled(rig.up.string(), false);
    ASSERT_TRUE(process_until([&] { return spy.count() == 1; }));
    EXPECT_TRUE(rig.sources().empty());
    rig.watch().set_enabled(rig.up.string(), true);
    ASSERT_TRUE(process_until([&] { return spy.count() == 2; }));
    EXPECT_EQ(rig.sources().size(), 1u);
}

TEST(WatchService, ScanFolderAddsWhatIsNotQueued) {
    WatchRig rig;
    touch(rig.up / "b.bin");
    touch(rig.up / "a.bin");
    touch(rig.up / ".skip");
    rig.controller->add_files({QString::fromStdString((rig.up / "b.bin").string())});
    Json map = Json::object();
    map[rig.up.string()] = Json::array({"x.y"});
    settings::set(*rig.config, settings::WATCH_FOLDER_NEWSGROUPS, map);
    // The file intake is held: the scan returns before any entry was examined on this
    // thread, and its entries go in only through the intake.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rig.controller->set_intake_hold([released] { released.wait(); });
    QSignalSpy scanned(&rig.watch(), &WatchService::folder_scanned);
    rig.controller->scan_folder(rig.up.string());
    EXPECT_EQ(rig.controller->queue().get_all_tasks().size(), 1u);
    ASSERT_TRUE(process_until([&] { return scanned.count() == 1; }));
    EXPECT_EQ(scanned.at(0).at(0).toString().toStdString(), rig.up.string());
    EXPECT_EQ(scanned.at(0).at(1).toInt(), 1);  // a.bin: b.bin is queued, .skip hidden
    EXPECT_EQ(rig.controller->queue().get_all_tasks().size(), 1u);
    release.set_value();
    ASSERT_TRUE(process_until([&] { return rig.controller->queue().get_all_tasks().size() == 2; }));
    const auto tasks = rig.controller->queue().get_all_tasks();
    EXPECT_EQ(tasks[1]->source_path, rig.up / "a.bin");
    EXPECT_EQ(tasks[1]->newsgroups, (std::optional<std::vector<std::string>>{{"x.y"}}));
    rig.controller->scan_folder((rig.up / "missing").string());  // a silent no-op
    rig.controller->scan_folder(rig.up.string() + "/");          // exact key: no newsgroups
    ASSERT_TRUE(process_until([&] { return scanned.count() == 3; }));
    EXPECT_EQ(scanned.at(1).at(1).toInt(), 0);
    EXPECT_EQ(scanned.at(2).at(1).toInt(), 0);
    EXPECT_EQ(rig.controller->queue().get_all_tasks().size(), 2u);
}

TEST(WatchService, NamesThatAreNotUtf8ReachTheQueueUnchanged) {
    WatchRig rig;
    // Latin-1 names, as an old tool or a Windows share writes them: not valid UTF-8.
    const fs::path listed = rig.up / std::string("caf\xe9.bin");
    const fs::path live = rig.up / std::string("na\xef" "ve.bin");
    const fs::path rescanned = rig.upload / std::string("\xfc" "ber.bin");
    touch(listed);
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    touch(live);
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 2; }));
    touch(rescanned);
    QSignalSpy scanned(&rig.watch(), &WatchService::folder_scanned);
    rig.controller->scan_folder(rig.upload.string());
    ASSERT_TRUE(process_until([&] { return scanned.count() == 1 && rig.sources().size() == 3; }));
    std::set<std::string> sources;
    for (const auto& t : rig.controller->queue().get_all_tasks()) {
        sources.insert(t->source_path.native());
        EXPECT_EQ(t->original_name, t->source_path.filename().native());
    }
    EXPECT_EQ(sources, (std::set<std::string>{listed.native(), live.native(), rescanned.native()}));
}
