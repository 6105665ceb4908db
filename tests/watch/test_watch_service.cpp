// The controller's watch-folder service: reload with seen sets, newsgroups by path
// components, watchdog_new only for created tasks, folder removal and rescan.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <future>

#include "app/notify/webhook_dispatcher.h"
#include "app/settings_keys_app.h"
#include "app/watch/entry_settler.h"
#include "app/watch/watch_paths.h"
#include "app/watch/watch_service.h"
#include "app/watch/watchdog_manager.h"
#include "app/size_measurer.h"
#include "constants/constants.h"
#include "core/storage/database.h"
#include "core/system/tls_setup.h"
#include "engine/tasks/queue_manager.h"
#include "utils/fingerprint.h"
#include "../app/controller_rig.h"
#include "settle_clock.h"
#include "support/http_server.h"
#include "support/log_capture.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

// A file that appears whole, as a finished copy does: written beside its folder and renamed
// into place. Written in place, a watched folder's entry could settle between its creation
// and its write (entries settle at their first look here), be queued empty, and then be
// taken out and queued again by the write: one entry announced twice.
void touch(const fs::path& p) {
    const fs::path staged = p.parent_path().parent_path() / (".incoming-" + p.filename().string());
    std::ofstream(staged) << "data";
    fs::rename(staged, p);
}

// Waits until the file system stamps a file later than `t`. It stamps with the kernel's
// coarse clock, up to a tick behind the system clock the database reads, so an entry
// renamed right after a history row was written may carry an older change time than the
// row's end.
bool file_clock_passed(const fs::path& probe, std::chrono::system_clock::time_point t) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ofstream(probe) << "tick";
        struct stat st {};
        if (::stat(probe.c_str(), &st) == 0) {
            const auto stamped = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (stamped > t) {
                fs::remove(probe);
                return true;
            }
        }
        std::this_thread::yield();
    }
    return false;
}

// A controller whose watch service is driven by hand (the engine is not started).
struct WatchRig : ControllerRig {
    fs::path up = dir / "up";
    fs::path upload = dir / "upload";
    std::vector<std::string> fired;  // events the dispatcher handled

    // `quick_settle`: entries settle at their first look; off keeps the default period.
    explicit WatchRig(bool quick_settle = true) {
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
        // Entries settle at their first look (the settle period has tests of its own).
        if (quick_settle) controller->watch_service()->settler().set_period(std::chrono::milliseconds(0));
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

// A rig with the default settle period on a clock the test moves, watching `up`.
struct ClockedRig : WatchRig {
    FakeSettleClock clock;
    ClockedRig() : WatchRig(false) {
        clock.install(settler());
        set_folders({up.string()});
        EXPECT_EQ(reload(), 1);
    }
    EntrySettler& settler() { return watch().settler(); }
    // Moves the clock past the settle period, a pass at each step; stops early once
    // `done` holds.
    bool settle(const std::function<bool()>& done = [] { return false; }) {
        for (int s = 0; s <= IO_STABILITY_CHECK_SECONDS + 1 && !done(); ++s) {
            clock.advance(1.0);
            if (!wait_pass(settler())) return false;
        }
        return true;
    }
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

// Each entry a watch folder reports is one line in the program log, not one per layer
// (the queue's own line for the task it becomes aside).
TEST(WatchService, EachReportedEntryIsLoggedOnce) {
    WatchRig rig;
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    LogCapture logs;
    const std::vector<std::string> names = {"live-1.bin", "live-2.bin", "live-3.bin"};
    for (const auto& n : names) touch(rig.up / n);
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == names.size(); }));
    for (const auto& n : names) {
        int lines = 0;
        for (const auto& r : logs.records()) {
            const bool watch_logger = r.logger == AppController::LOGGER_NAME || r.logger == WatchdogManager::LOGGER_NAME;
            const bool task_line = r.message.rfind("Task #", 0) == 0;
            if (watch_logger && !task_line && r.level >= spdlog::level::info && r.message.find(n) != std::string::npos) {
                ++lines;
            }
        }
        EXPECT_EQ(lines, 1) << n;
    }
    EXPECT_EQ(logs.from(AppController::LOGGER_NAME, "Watchdog detected: " + (rig.up / "live-1.bin").string()).size(), 1u);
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

TEST(WatchService, NewContentRenamedOverANameWhoseTaskEndedIsQueued) {
    // The earlier upload of the name ended and its row is still listed: the new content
    // renamed over the name is a new task (the processor's duplicate check decides whether
    // it is posted).
    for (const TaskStatus ended : {TaskStatus::COMPLETED, TaskStatus::FAILED, TaskStatus::DUPLICATE,
                                   TaskStatus::CANCELLED}) {
        WatchRig rig;
        std::ofstream(rig.up / "file_01.bin") << "first content";
        rig.set_folders({rig.up.string()});
        EXPECT_EQ(rig.reload(), 1);
        ASSERT_EQ(rig.sources().size(), 1u);
        const auto first = rig.controller->queue().get_all_tasks().front()->id;
        rig.controller->queue().set_status(first, ended);
        std::ofstream(rig.dir / "file_01.partial") << "second content";
        fs::rename(rig.dir / "file_01.partial", rig.up / "file_01.bin");
        ASSERT_TRUE(process_until([&] { return rig.sources().size() == 2; })) << to_text(ended);
        const auto tasks = rig.controller->queue().get_all_tasks();
        EXPECT_EQ(tasks[0]->id, first);
        EXPECT_EQ(tasks[1]->source_path, rig.up / "file_01.bin");
        EXPECT_EQ(tasks[1]->status.load(), TaskStatus::PENDING);
    }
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

TEST(WatchService, AStartQueuesAndAnnouncesOnlyWhatIsNewOrChanged) {
    WatchRig rig;
    // The history of earlier runs: up/a.bin and the folder up/show posted as they are
    // now; up/b.bin posted under its name and size, then rewritten since; up/d.bin posted
    // with another size; old.bin recorded by an earlier version (no folder), unchanged
    // since. upload/a.bin has the name and size of up/a.bin but was never posted itself.
    std::ofstream(rig.up / "a.bin") << "posted";
    std::ofstream(rig.up / "b.bin") << "before";
    fs::create_directories(rig.up / "show");
    std::ofstream(rig.up / "show" / "ep1.mkv") << "episode";
    std::ofstream(rig.up / "c.bin") << "new";
    std::ofstream(rig.up / "d.bin") << "grown since";
    std::ofstream(rig.up / "old.bin") << "legacy";
    std::ofstream(rig.upload / "a.bin") << "posted";
    auto posted = [&](const fs::path& entry, std::optional<std::int64_t> size = std::nullopt) {
        const auto look = EntrySettler::look(entry);
        ASSERT_TRUE(look) << entry;
        Database::CompletedUpload u;
        u.original_name = entry.filename().string();
        u.original_size = size.value_or(look->size);
        u.file_hash = std::string(64, '0');
        u.source = Database::CompletedUpload::Source{entry.parent_path().string(), u.original_size, look->newest};
        rig.db->record_completed_upload(u);
    };
    posted(rig.up / "a.bin");
    posted(rig.up / "b.bin");
    posted(rig.up / "show");
    posted(rig.up / "d.bin", 6);
    Database::CompletedUpload legacy;
    legacy.original_name = "old.bin";
    legacy.original_size = 6;
    legacy.file_hash = std::string(64, '0');
    rig.db->record_completed_upload(legacy);
    // Same name and size, new content: changed after the upload.
    std::ofstream(rig.up / "b.bin") << "rewrit";
    fs::last_write_time(rig.up / "b.bin", fs::file_time_type::clock::now() + std::chrono::hours(1));
    rig.set_folders({rig.up.string(), rig.upload.string()});
    EXPECT_EQ(rig.reload(), 2);
    // Only what is new or changed is queued, and announced.
    auto queued = rig.sources();
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{(rig.up / "b.bin").string(), (rig.up / "c.bin").string(),
                                                (rig.up / "d.bin").string(), (rig.upload / "a.bin").string()}));
    // An entry the settler had not settled by the listing's first pass (a busy machine) is
    // judged in a later one: its skip is counted then.
    process_until([&] { return rig.watch().skipped_posted(rig.up.string()) >= 3u; });
    EXPECT_EQ(rig.watch().skipped_posted(rig.up.string()), 3u);  // a.bin, show, old.bin
    EXPECT_EQ(rig.watch().skipped_posted(rig.upload.string()), 0u);
    EXPECT_EQ(rig.fired_count(), 4u);
}

TEST(WatchService, TheAnnouncementCheckHoldsNoNoticeBehindIt) {
    WatchRig rig;
    // Large entries with names and sizes of the history (recorded by an earlier version),
    // moved in while the folder is watched, so each is judged by an announcement check:
    // sparse files of 64 GiB each, more of them than the dispatcher has senders. Reading
    // one takes minutes.
    constexpr std::uintmax_t SIZE = std::uintmax_t(64) << 30;
    fs::create_directories(rig.dir / "staging");
    for (int i = 0; i < WebhookDispatcher::WORKERS + 2; ++i) {
        const std::string name = "big" + std::to_string(i) + ".bin";
        std::ofstream(rig.dir / "staging" / name).close();
        fs::resize_file(rig.dir / "staging" / name, SIZE);
        Database::CompletedUpload u;
        u.original_name = name;
        u.original_size = static_cast<std::int64_t>(SIZE);
        u.file_hash = std::string(64, 'a');
        rig.db->record_completed_upload(u);
    }
    rig.config->set("webhooks", Json::array({Json{{"id", "w1"},
                                                  {"name", "w"},
                                                  {"provider", "Custom"},
                                                  {"events", Json::array({"watchdog_new", "vpn_lost"})},
                                                  {"data_fields", Json::array({"filename", "status"})},
                                                  {"url", "https://127.0.0.1:1/x"}}}));
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    // The entries move in after their rows ended, by the file system's clock too.
    ASSERT_TRUE(file_clock_passed(rig.dir / "clock-probe", std::chrono::system_clock::now()));
    for (int i = 0; i < WebhookDispatcher::WORKERS + 2; ++i) {
        const std::string name = "big" + std::to_string(i) + ".bin";
        fs::rename(rig.dir / "staging" / name, rig.up / name);
    }
    ASSERT_TRUE(process_until(
        [&] { return rig.sources().size() == static_cast<std::size_t>(WebhookDispatcher::WORKERS + 2); }));
    // A notice raised right after them is sent while their announcement checks would
    // still be reading.
    rig.controller->webhooks()->fire_event("vpn_lost", Json{{"status", "lost"}, {"timestamp", "now"}});
    const bool sent = process_until(
        [&] {
            std::lock_guard lock(rig.mu);
            return std::find(rig.fired.begin(), rig.fired.end(), "vpn_lost") != rig.fired.end();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(sent) << "vpn_lost was held behind the announcement checks";
    // vpn_lost, and each entry: moved in after its upload ended, it is new content as far
    // as the history can tell.
    EXPECT_EQ(rig.fired_count(), static_cast<std::size_t>(WebhookDispatcher::WORKERS + 3));
}

TEST(WatchService, AFileWrittenInChunksIsQueuedOnceItHasSettled) {
    // Nothing settles by its time stamps here; it settles after looking the same for the
    // default period of the settler's own clock, which the test moves.
    FakeSettleClock clock;
    WatchRig rig(false);
    EntrySettler& settler = rig.watch().settler();
    ASSERT_EQ(settler.period(), std::chrono::seconds(IO_STABILITY_CHECK_SECONDS));
    clock.install(settler);
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    std::map<std::string, double> made;        // name -> settler clock when its task appeared
    std::map<std::string, double> last_write;  // name -> settler clock at its last change
    QObject::connect(rig.controller.get(), &AppController::task_added, rig.controller.get(),
                     [&](qint64 id, const QString&, const QString&) {
                         made[rig.controller->queue().get_task(id)->source_path.filename().string()] =
                             clock.steady->load();
                     });

    // A file copied in slowly: each chunk lands a second (of the settler's clock) after
    // the one before; the entry is held all the while.
    std::ofstream out(rig.up / "slow.bin", std::ios::binary);
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {
        chunk[0] = static_cast<char>('a' + i);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.flush();
        last_write["slow.bin"] = clock.steady->load();
        ASSERT_TRUE(process_until([&] { return settler.held() == 1; }));
        ASSERT_TRUE(wait_pass(settler));
        EXPECT_EQ(settler.held(), 1u) << "chunk " << i;
        EXPECT_TRUE(made.empty()) << "chunk " << i;
        clock.advance(1.0);
    }
    out.close();
    // A file written under a temporary name and renamed (cp x new.bin && mv new.bin
    // file_01.bin): the temporary name is gone before it could settle.
    std::ofstream(rig.up / "new.bin") << std::string(100000, 'n');
    fs::rename(rig.up / "new.bin", rig.up / "file_01.bin");
    last_write["file_01.bin"] = clock.steady->load();
    ASSERT_TRUE(process_until([&] { return rig.watch().seen(rig.up.string()).count("file_01.bin") == 1; }));

    // Each is queued once it has looked the same for the settle period, not before.
    for (int i = 0; i < 20 && made.size() < 2; ++i) {
        ASSERT_TRUE(wait_pass(settler));
        process_until([&] { return made.size() == 2; }, std::chrono::milliseconds(50));
        clock.advance(1.0);
    }
    ASSERT_TRUE(process_until([&] { return made.size() == 2; }));
    for (const auto& [name, when] : made) {
        ASSERT_TRUE(last_write.count(name)) << name;  // no task for the temporary name
        EXPECT_GE(when - last_write[name], IO_STABILITY_CHECK_SECONDS) << name;
    }
    const auto tasks = rig.controller->queue().get_all_tasks();
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& t : tasks) {
        const std::int64_t expected = t->source_path.filename() == "slow.bin" ? 8 * 64 * 1024 : 100000;
        EXPECT_EQ(t->file_size, expected) << t->source_path;  // its whole size, not 0 B
    }
    EXPECT_EQ(settler.held(), 0u);
    EXPECT_EQ(rig.fired_count(), 2u);
}

TEST(WatchService, WithTheDefaultPeriodAnEntryIsQueuedOnlyOnceItHasSettled) {
    WatchRig rig(false);
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    std::map<std::string, double> made;  // name -> wall time the task appeared
    QObject::connect(rig.controller.get(), &AppController::task_added, rig.controller.get(),
                     [&](qint64 id, const QString&, const QString&) {
                         const auto t = rig.controller->queue().get_task(id);
                         made[t->source_path.filename().string()] =
                             std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                                 .count();
                     });
    std::ofstream(rig.up / "fresh.bin") << "fresh";
    std::ofstream(rig.up / "new.bin") << "copied";
    fs::rename(rig.up / "new.bin", rig.up / "file_01.bin");
    ASSERT_TRUE(process_until([&] { return made.size() == 2; }));
    for (const auto& [name, when] : made) {
        const auto look = EntrySettler::look(rig.up / name);
        ASSERT_TRUE(look) << name;
        EXPECT_GE(when - look->newest, IO_STABILITY_CHECK_SECONDS) << name;
    }
    EXPECT_EQ(made.count("new.bin"), 0u);
    EXPECT_EQ(rig.sources().size(), 2u);
}

TEST(WatchService, AFolderCaughtMidCopyIsAnnouncedWithItsFullSize) {
    HttpServer server{HttpServer::Tls::Yes};
    // The controller's dispatcher trusts the process-wide store: the server's certificate.
    const fs::path bundle = fs::temp_directory_path() / ("corvan-watch-ca-" + std::to_string(::getpid()));
    server.write_ca(bundle.string());
    tls::patch_urllib_ssl(bundle);
    server.set("/hook", Route{200, ""});
    FakeSettleClock clock;
    WatchRig rig(false);
    clock.install(rig.watch().settler());
    rig.config->set("webhooks", Json::array({Json{{"id", "w2"},
                                                  {"name", "w"},
                                                  {"provider", "Custom"},
                                                  {"events", Json::array({"watchdog_new"})},
                                                  {"data_fields", Json::array({"filename", "filesize"})},
                                                  {"url", server.url("/hook")}}}));
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    fs::create_directories(rig.dir / "staging" / "show");
    std::ofstream(rig.dir / "staging" / "show" / "ep1.mkv") << std::string(1000, 'a');
    fs::rename(rig.dir / "staging" / "show", rig.up / "show");  // the copy's first part
    ASSERT_TRUE(process_until([&] { return rig.watch().settler().held() == 1; }));
    ASSERT_TRUE(wait_pass(rig.watch().settler()));
    clock.advance(IO_STABILITY_CHECK_SECONDS - 1);
    {
        // The rest arrives; the folder is held while its writer has the file open.
        std::ofstream rest(rig.up / "show" / "ep2.mkv");
        rest << std::string(2'500'000, 'b');
        rest.flush();
        ASSERT_TRUE(process_until([&] { return rig.watch().settler().held_open() == 1; }));
    }
    ASSERT_TRUE(process_until([&] { return rig.watch().settler().held_open() == 0; }));
    ASSERT_TRUE(wait_pass(rig.watch().settler()));
    EXPECT_TRUE(rig.sources().empty());
    clock.advance(IO_STABILITY_CHECK_SECONDS);
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    EXPECT_EQ(rig.fired_count(), 1u);
    ASSERT_EQ(server.bodies().size(), 1u);
    const std::string full = AppController::_format_size(SizeMeasurer::measure(rig.up / "show"));
    EXPECT_NE(server.bodies()[0].find("\"" + full + "\""), std::string::npos) << server.bodies()[0] << " " << full;
}

TEST(WatchService, AnEntryStillSettlingIsLetGoWhenItsFolderIsSwitchedOff) {
    FakeSettleClock clock;
    WatchRig rig(false);
    clock.install(rig.watch().settler());
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    touch(rig.up / "a.bin");
    ASSERT_TRUE(process_until([&] { return rig.watch().settler().held() == 1; }));
    QSignalSpy spy(&rig.watch(), &WatchService::reloaded);
    rig.watch().set_enabled(rig.up.string(), false);
    ASSERT_TRUE(process_until([&] { return spy.count() == 1; }));
    EXPECT_EQ(rig.watch().settler().held(), 0u);
    clock.advance(IO_STABILITY_CHECK_SECONDS * 2);
    ASSERT_TRUE(wait_pass(rig.watch().settler()));
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.sources().empty());
}

TEST(WatchService, TheSettlerEndsOnStopWhileItHoldsAFreshEntry) {
    ScratchDir dir{"corvan-settle"};
    std::ofstream(dir / "fresh") << "x";  // just changed: it would be held for seconds
    EntrySettler settler([](std::vector<EntrySettler::Settled>) {});
    settler.add(dir / "fresh");
    EXPECT_EQ(settler.held(), 1u);
    EXPECT_TRUE(settler.stop(std::chrono::seconds(10)));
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
    // The missing folder is watched once it appears, f0 is disabled, f10 and f11 are
    // beyond the limit.
    EXPECT_EQ(rig.reload(), 10);
    ASSERT_NE(rig.watch().manager(), nullptr);
    const auto watched = rig.watch().manager()->get_folders();
    EXPECT_EQ(watched.begin()->second, fs::path(folders[0]));
    EXPECT_EQ(std::next(watched.begin())->second, fs::path(folders[2]));
    const auto info = rig.watch().folders();
    ASSERT_EQ(info.size(), 13u);
    EXPECT_FALSE(info[0].watched);
    EXPECT_EQ(info[0].lost, WatchdogManager::Loss::Missing);
    EXPECT_FALSE(info[1].enabled);
    EXPECT_FALSE(info[1].watched);
    EXPECT_TRUE(info[2].enabled && info[2].watched);
    EXPECT_FALSE(info[12].watched);  // beyond the limit
    EXPECT_FALSE(info[12].lost);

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
    // Only a watched folder is scanned: what the start's listing queued besides b.bin is
    // taken out.
    rig.set_folders({rig.up.string()});
    ASSERT_EQ(rig.reload(), 1);
    std::vector<std::int64_t> listed;
    for (const auto& t : rig.controller->queue().get_all_tasks()) {
        if (t->source_path != rig.up / "b.bin") listed.push_back(t->id);
    }
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(rig.controller->queue().remove_tasks(listed).size(), listed.size());
    ASSERT_EQ(rig.sources(), std::vector<std::string>{(rig.up / "b.bin").string()});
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
    // Scanned once its task is taken out (only a watched folder is scanned).
    rig.set_folders({rig.up.string(), rig.upload.string()});
    EXPECT_EQ(rig.reload(), 2);
    touch(rescanned);
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 3; }));
    const auto queued = rig.controller->queue().tasks_of_source(rescanned);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(rig.controller->queue().remove_tasks({queued[0]->id}).size(), 1u);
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

TEST(WatchPaths, UnfinishedNamesTable) {
    struct Case {
        const char* name;
        bool unfinished;
    };
    const std::vector<Case> cases{
        {"movie.mkv.part", true},   {"movie.mkv.PART", true},  {"setup.exe.crdownload", true},
        {"x.iso.partial", true},    {"ep1.mkv.!qB", true},     {"copy.tmp", true},
        {".~lock.doc#", true},      {"~$report.docx", true},   {"movie.mkv", false},
        {"part", false},            {".part", false},          {"parts.zip", false},
        {"my.partial.file", false}, {"~report.docx", false},   {".hidden", false},
        {".corvan-partial-4242-7", true},  // a folder a download or move is filling
    };
    for (const auto& c : cases) EXPECT_EQ(watch::unfinished_name(c.name), c.unfinished) << c.name;
}

TEST(WatchService, EntriesWithLinksOutOfTheFolderAreNotQueued) {
    WatchRig rig;
    // Outside the watch folder: a folder with a private key, a file, the folder above.
    fs::create_directories(rig.dir / "secret");
    std::ofstream(rig.dir / "secret" / "id_rsa") << "PRIVATE KEY";
    std::ofstream(rig.dir / "notes.txt") << "private notes";
    std::ofstream(rig.up / "real.txt") << "shared";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool queued;
    };
    const std::vector<Case> cases{
        {"ssh-link", [&](const fs::path& p) { fs::create_directory_symlink(rig.dir / "secret", p); }, false},
        {"home-link", [&](const fs::path& p) { fs::create_directory_symlink(rig.dir.path(), p); }, false},
        {"notes-link.txt", [&](const fs::path& p) { fs::create_symlink(rig.dir / "notes.txt", p); }, false},
        {"etc-link", [](const fs::path& p) { fs::create_directory_symlink("/etc", p); }, false},
        {"relative-out", [](const fs::path& p) { fs::create_symlink("../notes.txt", p); }, false},
        {"album",
         [&](const fs::path& p) {
             fs::create_directories(p / "scans");
             std::ofstream(p / "track.flac") << "music";
             fs::create_symlink(rig.dir / "notes.txt", p / "scans" / "cover.jpg");
         },
         false},
        {"loop",
         [](const fs::path& p) {
             fs::create_directories(p);
             std::ofstream(p / "a.txt") << "a";
             fs::create_directory_symlink("..", p / "up");
         },
         false},
        {"inside-link.txt", [](const fs::path& p) { fs::create_symlink("real.txt", p); }, true},
        {"set",
         [&](const fs::path& p) {
             fs::create_directories(p);
             fs::create_symlink(rig.up / "real.txt", p / "same.txt");
         },
         true},
    };
    // Half present at the start, half arriving while the folder is watched.
    for (std::size_t i = 0; i < cases.size(); i += 2) cases[i].make(rig.up / cases[i].name);
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    for (std::size_t i = 1; i < cases.size(); i += 2) cases[i].make(rig.up / cases[i].name);
    std::set<std::string> want_queued{(rig.up / "real.txt").string()};
    std::set<std::string> want_refused;
    for (const auto& c : cases) {
        if (c.queued) {
            want_queued.insert((rig.up / c.name).string());
        } else {
            want_refused.insert(c.name);
        }
    }
    const auto refused_names = [&] {
        std::set<std::string> names;
        for (const auto& r : rig.watch().refused(rig.up.string())) names.insert(r.name);
        return names;
    };
    ASSERT_TRUE(process_until(
        [&] { return rig.sources().size() == want_queued.size() && refused_names() == want_refused; }))
        << rig.sources().size() << " queued, " << refused_names().size() << " refused";
    const auto sources = rig.sources();
    EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()), want_queued);
    for (const auto& r : rig.watch().refused(rig.up.string())) {
        if (r.name == "album") {
            EXPECT_EQ(r.link, "album/scans/cover.jpg");
        } else if (r.name == "ssh-link") {
            EXPECT_EQ(r.link, "ssh-link");
        }
        EXPECT_EQ(r.links, 1u) << r.name;
    }
    // Mended (the link removed) and reported again: queued, and no longer named.
    fs::remove(rig.up / "album" / "scans" / "cover.jpg");
    fs::rename(rig.up / "album", rig.dir / "album");
    fs::rename(rig.dir / "album", rig.up / "album");
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == want_queued.size() + 1; }));
    EXPECT_EQ(refused_names().count("album"), 0u);
}

TEST(WatchService, AFileHeldOpenIsNotQueuedWhileItsWriterPauses) {
    ClockedRig rig;
    EntrySettler& settler = rig.settler();
    const std::string half(512 * 1024, 'h');
    std::ofstream out(rig.up / "copy.bin", std::ios::binary);
    out.write(half.data(), static_cast<std::streamsize>(half.size()));
    out.flush();
    ASSERT_TRUE(process_until([&] { return settler.held_open() == 1; }));
    // The writer pauses far longer than the settle period, the file still open.
    for (int s = 0; s < 3 * IO_STABILITY_CHECK_SECONDS; ++s) {
        ASSERT_TRUE(wait_pass(settler));
        ASSERT_TRUE(rig.sources().empty()) << "queued half written after a pause of " << s << " s";
        rig.clock.advance(1.0);
    }
    out.write(half.data(), static_cast<std::streamsize>(half.size()));
    out.close();
    // Closed: queued once the settle period has passed since.
    ASSERT_TRUE(process_until([&] { return settler.held_open() == 0; }));
    ASSERT_TRUE(wait_pass(settler));
    EXPECT_TRUE(rig.sources().empty());
    ASSERT_TRUE(rig.settle([&] { return !rig.sources().empty(); }));
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    EXPECT_EQ(rig.controller->queue().get_all_tasks().front()->file_size, 2 * static_cast<std::int64_t>(half.size()));
}

TEST(WatchService, AFileWrittenAgainAfterItWasQueuedIsQueuedAgainWhole) {
    ClockedRig rig;
    EntrySettler& settler = rig.settler();
    const auto settle = [&] { return rig.settle() && process_until([&] { return settler.held() == 0; }); };
    // A writer that closes during its pause (a resumable download): the first half settles
    // and is queued.
    std::ofstream(rig.dir / "dl.bin", std::ios::binary) << std::string(1000, 'a');
    fs::rename(rig.dir / "dl.bin", rig.up / "dl.bin");
    ASSERT_TRUE(process_until([&] { return settler.held() == 1; }));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    const auto first = rig.controller->queue().get_all_tasks().front()->id;
    // It goes on: the queued task, not started, goes; the file is held again until it has
    // settled, then queued with its whole size.
    {
        std::ofstream more(rig.up / "dl.bin", std::ios::binary | std::ios::app);
        more << std::string(3000, 'b');
        more.flush();
        ASSERT_TRUE(process_until([&] { return rig.sources().empty() && settler.held_open() == 1; }));
    }
    ASSERT_TRUE(process_until([&] { return settler.held_open() == 0; }));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    const auto tasks = rig.controller->queue().get_all_tasks();
    EXPECT_NE(tasks.front()->id, first);
    EXPECT_EQ(tasks.front()->file_size, 4000);
}

TEST(WatchService, UnfinishedDownloadsAreHeldUntilRenamed) {
    ClockedRig rig;
    EntrySettler& settler = rig.settler();
    std::ofstream(rig.up / "old.iso.crdownload") << "stalled before the start";
    EXPECT_EQ(rig.reload(), 1);  // found by a listing
    // A browser download that stalls: written, closed, left under its temporary name.
    std::ofstream(rig.up / "movie.mkv.part") << std::string(5000, 'm');
    std::ofstream(rig.up / "~$report.docx") << "lock";
    ASSERT_TRUE(process_until([&] { return rig.watch().seen(rig.up.string()).count("~$report.docx") == 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.sources().empty());
    EXPECT_EQ(settler.held(), 0u);
    // Finished: renamed to its final name, which is queued once it has settled.
    fs::rename(rig.up / "movie.mkv.part", rig.up / "movie.mkv");
    ASSERT_TRUE(process_until([&] { return settler.held() == 1; }));
    ASSERT_TRUE(rig.settle([&] { return !rig.sources().empty(); }));
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    EXPECT_EQ(rig.sources().front(), (rig.up / "movie.mkv").string());
}

// A browser's empty placeholder under the final name is not queued; the finished file
// renamed over it is, once.
TEST(WatchService, AnEmptyPlaceholderWaitsForTheFileRenamedOverIt) {
    ClockedRig rig;
    std::ofstream(rig.up / "film.mkv").close();
    ASSERT_TRUE(process_until([&] { return rig.settler().held() == 1; }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.sources().empty());
    EXPECT_EQ(rig.settler().held(), 0u);
    std::ofstream(rig.up / "film.mkv.part") << std::string(5000, 'f');
    fs::rename(rig.up / "film.mkv.part", rig.up / "film.mkv");
    ASSERT_TRUE(process_until([&] { return rig.settler().held() == 1; }));
    ASSERT_TRUE(rig.settle([&] { return !rig.sources().empty(); }));
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    EXPECT_EQ(rig.sources().front(), (rig.up / "film.mkv").string());
}

// A folder refused for a link out of the watch folder, deep inside it, is judged again
// when the link is removed, and queued; nothing at its top level changed.
TEST(WatchService, ARefusedFolderIsQueuedOnceTheLinkBelowItIsRemoved) {
    ClockedRig rig;
    std::ofstream(rig.dir / "notes.txt") << "private notes";
    fs::create_directories(rig.dir / "album" / "scans");
    std::ofstream(rig.dir / "album" / "track.flac") << "music";
    fs::create_symlink(rig.dir / "notes.txt", rig.dir / "album" / "scans" / "cover.jpg");
    fs::rename(rig.dir / "album", rig.up / "album");
    ASSERT_TRUE(process_until([&] { return rig.settler().held() == 1; }));
    ASSERT_TRUE(rig.settle([&] { return !rig.watch().refused(rig.up.string()).empty(); }));
    ASSERT_TRUE(process_until([&] { return rig.watch().refused(rig.up.string()).size() == 1; }));
    EXPECT_TRUE(rig.sources().empty());
    fs::remove(rig.up / "album" / "scans" / "cover.jpg");
    ASSERT_TRUE(process_until([&] { return rig.settler().held() == 1; }));
    ASSERT_TRUE(rig.settle([&] { return !rig.sources().empty(); }));
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 1; }));
    EXPECT_EQ(rig.sources().front(), (rig.up / "album").string());
    EXPECT_TRUE(rig.watch().refused(rig.up.string()).empty());
}

TEST(WatchService, ASmallFileIsQueuedWhileALargeFolderIsStillWalked) {
    WatchRig rig;
    fs::create_directories(rig.up / "big");
    std::ofstream(rig.up / "big" / "a.bin") << "a";
    // The walk of every held folder is held here until the small file was queued.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> walking{false};
    rig.watch().settler().set_pass_hook([&walking, released](bool folders) {
        if (!folders) return;
        walking = true;
        released.wait();
    });
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { (*this)(); }
    } let_go{release};
    rig.set_folders({rig.up.string()});
    rig.watch().reload_watchdog();
    ASSERT_TRUE(process_until([&] { return walking.load(); }));
    touch(rig.up / "small.bin");
    const bool queued = process_until([&] { return rig.sources().size() == 1; }, std::chrono::seconds(20));
    let_go();
    ASSERT_TRUE(queued) << "the small file waited behind the folder's walk";
    EXPECT_EQ(rig.sources().front(), (rig.up / "small.bin").string());
    ASSERT_TRUE(process_until([&] { return rig.sources().size() == 2; }));
}

TEST(WatchService, AStartQueuesNoneOfHundredsOfPostedFilesAndOneChangedSince) {
    WatchRig rig;
    constexpr int FILES = 300;
    for (int i = 0; i < FILES; ++i) {
        const fs::path f = rig.up / ("file_" + std::to_string(i) + ".bin");
        std::ofstream(f) << "content " << i;
        const auto look = EntrySettler::look(f);
        ASSERT_TRUE(look);
        Database::CompletedUpload u;
        u.original_name = f.filename().string();
        u.original_size = look->size;
        u.file_hash = std::string(64, 'c');
        u.source = Database::CompletedUpload::Source{rig.up.string(), look->size, look->newest};
        rig.db->record_completed_upload(u);
    }
    // Changed while the program was off.
    std::ofstream(rig.up / "file_7.bin", std::ios::app) << " and more";
    rig.set_folders({rig.up.string()});
    EXPECT_EQ(rig.reload(), 1);
    EXPECT_EQ(rig.sources(), (std::vector<std::string>{(rig.up / "file_7.bin").string()}));
    EXPECT_EQ(rig.watch().skipped_posted(rig.up.string()), static_cast<std::size_t>(FILES - 1));
    // A reload of the same folder queues nothing more.
    EXPECT_EQ(rig.reload(), 1);
    EXPECT_EQ(rig.sources().size(), 1u);
}

// A watch folder that is lost a while (renamed away and back, gone across a reload,
// unmounted) or replaced by a link: what was settling there when it went is queued once
// it is back; nothing is listed through what took its place, by a scan or by a reload; the
// mount point an unmount uncovered is not taken for the folder by a later reload.
TEST(WatchService, ALostFolderIsNeverListedAndWhatSettledThereIsQueuedOnceBack) {
    enum class How { RenamedAndBack, GoneAcrossAReload, LinkThenScanned, UnmountedThenReloaded };
    struct Case {
        const char* name;
        How how;
        std::vector<std::string> queued;  // names queued in the end
    } cases[] = {
        {"settling while renamed away and back", How::RenamedAndBack, {"a.bin"}},
        {"settling while gone across a reload", How::GoneAcrossAReload, {"a.bin"}},
        {"replaced by a link, then scanned", How::LinkThenScanned, {}},
        {"unmounted, then reloaded", How::UnmountedThenReloaded, {}},
    };
    bool mount_skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSettleClock clock;
        WatchRig rig(false);
        clock.install(rig.watch().settler());
        const fs::path outside = rig.dir / "outside";
        fs::create_directories(outside);
        touch(outside / "outside.bin");
        if (c.how == How::UnmountedThenReloaded &&
            std::system(("mount -t tmpfs none " + rig.up.string() + " 2>/dev/null").c_str()) != 0) {
            mount_skipped = true;
            continue;
        }
        const auto watched = [&] {
            const auto i = rig.watch().folder(rig.up.string());
            return i && i->watched;
        };
        const auto lost = [&] {
            const auto i = rig.watch().folder(rig.up.string());
            return i && i->lost.has_value();
        };
        rig.set_folders({rig.up.string()});
        ASSERT_EQ(rig.reload(), 1);
        ASSERT_TRUE(watched());
        switch (c.how) {
            case How::RenamedAndBack:
            case How::GoneAcrossAReload:
                touch(rig.up / "a.bin");
                ASSERT_TRUE(process_until([&] { return rig.watch().settler().held() == 1; }));
                fs::rename(rig.up, rig.dir / "up.away");
                if (c.how == How::GoneAcrossAReload) {
                    rig.reload();
                } else {
                    ASSERT_TRUE(process_until(lost));
                }
                fs::rename(rig.dir / "up.away", rig.up);
                ASSERT_TRUE(process_until(watched));
                break;
            case How::LinkThenScanned: {
                fs::rename(rig.up, rig.dir / "up.old");
                fs::create_directory_symlink(outside, rig.up);
                ASSERT_TRUE(process_until(lost));
                QSignalSpy scanned(&rig.watch(), &WatchService::folder_scanned);
                rig.controller->scan_folder(rig.up.string());
                ASSERT_TRUE(process_until([&] { return scanned.count() == 1; }));
                EXPECT_EQ(scanned.at(0).at(1).toInt(), 0);
                break;
            }
            case How::UnmountedThenReloaded:
                ASSERT_EQ(std::system(("umount " + rig.up.string()).c_str()), 0);
                ASSERT_TRUE(process_until(lost));
                EXPECT_EQ(rig.watch().folder(rig.up.string())->lost, WatchdogManager::Loss::Unmounted);
                rig.reload();  // as switching another folder on or off does
                EXPECT_FALSE(watched()) << "the bare mount point is taken for the folder";
                EXPECT_EQ(rig.watch().folder(rig.up.string())->lost, WatchdogManager::Loss::Unmounted);
                touch(rig.up / "on-the-mount-point.bin");
                break;
        }
        // Everything that can settle settles (the clock moved past the period, a pass at
        // each step; a scan's entries are counted by folder_scanned above).
        for (int s = 0; s <= IO_STABILITY_CHECK_SECONDS + 1; ++s) {
            clock.advance(1.0);
            ASSERT_TRUE(wait_pass(rig.watch().settler()));
        }
        QCoreApplication::processEvents();
        std::vector<std::string> names;
        for (const auto& s : rig.sources()) names.push_back(fs::path(s).filename().string());
        EXPECT_EQ(names, c.queued);
    }
    if (mount_skipped) GTEST_SKIP() << "the unmount row needs the right to mount (root); the others ran";
}
