// Against INN, with the default settings (the processor's I/O check on): a file copied
// slowly into a watched folder, and one written under a temporary name and renamed, are
// each posted once, from a task made after the file's last write; none fails and none is
// made for the temporary name. A copy whose writer pauses (in a subfolder of a folder
// copied in, too) is posted once, whole; a link swapped in while an entry is packed posts
// nothing; a source written while it is posted fails that task and is posted again; links
// that lead out of the folder post nothing; a restart posts only what changed while the
// program was off.
// The settler's clock is moved by the test, so a file is provably still being written
// whenever the settler looks, whatever the machine's load.

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "../app/controller_rig.h"
#include "app/watch/watch_service.h"
#include "engine/download/usenet_downloader.h"
#include "engine/tasks/processor.h"
#include "constants/constants.h"
#include "core/settings/settings_keys.h"
#include "app/settings_keys_app.h"
#include "engine/tasks/queue_manager.h"
#include "settle_clock.h"
#include "support/inn.h"
#include "support/inn_release.h"
#include "support/other_fs_dir.h"
#include "support/packing_paths.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::process_until;

std::string bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

Json inn_settings(const fs::path& work, const fs::path& watched) {
    return Json{
        {"data_dir", (work / "data").string()},
        {"nzb_output_dir", (work / "nzb").string()},
        {"providers", Json::array({Json{{"name", "inn"},
                                        {"host", test::INN_HOST},
                                        {"port", test::INN_PLAIN_PORT},
                                        {"ssl", false},
                                        {"connections", 2},
                                        {"usage", "upload"},
                                        {"enabled", true}}})},
        {"newsgroups", Json::array({test::INN_GROUP})},
        {"article_size", 100000},
        {"watch_folders", Json::array({watched.string()})},
    };
}

// A controller with a watched folder, posting to INN, its settler on a clock the test moves.
struct InnWatch {
    testing::ScratchDir work{"corvan-watch-inn"};
    fs::path watched = work / "watched";
    testing::FakeSettleClock clock;
    std::unique_ptr<testing::ControllerRig> rig;

    InnWatch() {
        fs::create_directories(watched);
        rig = std::make_unique<testing::ControllerRig>(inn_settings(work.path(), watched), testing::build_dir());
    }
    ~InnWatch() {
        if (rig && rig->controller) rig->controller->stop();
    }
    AppController& ctl() { return *rig->controller; }
    EntrySettler& settler() { return ctl().watch_service()->settler(); }
    // Starts the controller and waits for the watch folders' first listing.
    void start() {
        clock.install(settler());
        QSignalSpy reloaded(ctl().watch_service(), &WatchService::reloaded);
        ctl().start();
        ctl().resume_all();
        ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));
    }
    // Moves the settler's clock past the settle period, a pass at each step.
    bool settle() {
        for (int s = 0; s <= IO_STABILITY_CHECK_SECONDS + 1; ++s) {
            clock.advance(1.0);
            if (!testing::wait_pass(settler())) return false;
        }
        return true;
    }
    std::vector<TaskPtr> tasks() { return ctl().queue().get_all_tasks(); }
    bool all_ended(std::size_t count) {
        return process_until(
            [&] {
                const auto t = tasks();
                return t.size() == count &&
                       std::all_of(t.begin(), t.end(),
                                   [](const auto& x) { return task_status_ended(x->status.load()); });
            },
            std::chrono::seconds(300));
    }
};

// Releases a blocked hook when it leaves scope, whatever the test's outcome.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool done = false;
    void release() {
        if (!std::exchange(done, true)) open.set_value();
    }
    ~Gate() { release(); }
};

TEST(WatchFolderInn, SlowlyCopiedAndRenamedFilesArePostedOnceEach) {
    CORVAN_REQUIRE_INN();
    testing::ScratchDir work{"corvan-watch-inn"};
    const fs::path watched = work / "watched";
    fs::create_directories(watched);
    const Json settings = inn_settings(work.path(), watched);
    testing::FakeSettleClock clock;
    testing::ControllerRig rig(settings, testing::build_dir());
    EntrySettler& settler = rig.controller->watch_service()->settler();
    clock.install(settler);
    std::map<std::string, double> made;  // name -> settler clock when its task appeared
    QObject::connect(rig.controller.get(), &AppController::task_added, rig.controller.get(),
                     [&](qint64 id, const QString&, const QString&) {
                         made[rig.controller->queue().get_task(id)->source_path.filename().string()] = clock.now();
                     });
    QSignalSpy reloaded(rig.controller->watch_service(), &WatchService::reloaded);
    rig.controller->start();
    rig.controller->resume_all();
    ASSERT_TRUE(process_until([&] { return reloaded.count() == 1; }));

    // Copied in slowly: eight chunks, a second of the settler's clock apart. The settler's
    // wall clock stands at 0, so the files' real change times decide nothing: settling is
    // judged on the clock the test advances, and each step waits for the settler's pass.
    std::map<std::string, double> last_write;
    const std::string content = bytes(8 * 96 * 1024, 1);
    {
        std::ofstream out(watched / "slow.bin", std::ios::binary);
        for (int i = 0; i < 8; ++i) {
            out.write(content.data() + i * 96 * 1024, 96 * 1024);
            out.flush();
            last_write["slow.bin"] = clock.now();
            ASSERT_TRUE(process_until([&] { return settler.held() == 1; }));
            ASSERT_TRUE(testing::wait_pass(settler));
            ASSERT_TRUE(made.empty()) << "queued while still being written, after chunk " << i;
            clock.advance(1.0);
        }
    }
    // cp x watched/new.bin && mv watched/new.bin watched/file_01.bin
    const std::string copied = bytes(300000, 2);
    std::ofstream(watched / "new.bin", std::ios::binary) << copied;
    fs::rename(watched / "new.bin", watched / "file_01.bin");
    last_write["file_01.bin"] = clock.now();

    for (int i = 0; i < 20 && made.size() < 2; ++i) {
        ASSERT_TRUE(testing::wait_pass(settler));
        process_until([&] { return made.size() == 2; }, std::chrono::milliseconds(50));
        clock.advance(1.0);
    }
    ASSERT_TRUE(process_until([&] { return made.size() == 2; }));
    for (const auto& [name, when] : made) {
        ASSERT_TRUE(last_write.count(name)) << "a task for " << name;
        EXPECT_GE(when - last_write[name], IO_STABILITY_CHECK_SECONDS) << name;
    }

    auto ended = [&] {
        const auto tasks = rig.controller->queue().get_all_tasks();
        return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return task_status_ended(t->status.load()); });
    };
    ASSERT_TRUE(process_until(ended, std::chrono::seconds(300)));
    const auto tasks = rig.controller->queue().get_all_tasks();
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& t : tasks) {
        EXPECT_EQ(t->status.load(), TaskStatus::COMPLETED) << t->source_path << ": " << t->error_message();
        const bool slow = t->source_path.filename() == "slow.bin";
        EXPECT_EQ(t->file_size, static_cast<std::int64_t>(slow ? content.size() : copied.size())) << t->source_path;
    }
    rig.controller->stop();
}

TEST(WatchFolderInn, LinksOutOfTheFolderPostNothingAndALinkInsideIsPosted) {
    CORVAN_REQUIRE_INN();
    InnWatch w;
    const fs::path& up = w.watched;
    // Outside: a folder holding a private key, and a file of notes.
    fs::create_directories(w.work / "ssh");
    std::ofstream(w.work / "ssh" / "id_ed25519") << "PRIVATE KEY";
    std::ofstream(w.work / "notes.txt") << "private notes";
    fs::create_directory_symlink(w.work / "ssh", up / "ssh-link");
    fs::create_directory_symlink(w.work.path(), up / "home-link");
    fs::create_symlink(w.work / "notes.txt", up / "notes-link.txt");
    fs::create_directory_symlink("/etc", up / "etc-link");
    fs::create_directories(up / "album");
    std::ofstream(up / "album" / "track.flac") << bytes(20000, 3);
    fs::create_symlink(w.work / "notes.txt", up / "album" / "cover.jpg");
    std::ofstream(up / "real.txt") << bytes(30000, 4);
    fs::create_symlink("real.txt", up / "inside-link.txt");
    // Clean when it is queued; a link out of the folder appears before it is packed.
    fs::create_directories(up / "late");
    std::ofstream(up / "late" / "a.bin") << bytes(10000, 5);
    Processor::Hooks hooks;
    hooks.before_stage = [&](std::int64_t id, PipelineStage stage) {
        const auto t = w.ctl().queue().get_task(id);
        if (stage == PipelineStage::IO_CHECK && t && t->original_name == "late") {
            fs::create_symlink(w.work / "notes.txt", up / "late" / "b.txt");
        }
    };
    w.ctl().processor()->set_hooks(hooks);
    w.start();
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(w.all_ended(3));
    std::map<std::string, TaskPtr> by_name;
    for (const auto& t : w.tasks()) by_name[t->original_name] = t;
    ASSERT_EQ(by_name.size(), 3u);
    for (const char* posted : {"real.txt", "inside-link.txt"}) {
        ASSERT_TRUE(by_name.count(posted)) << posted;
        EXPECT_EQ(by_name[posted]->status.load(), TaskStatus::COMPLETED)
            << posted << ": " << by_name[posted]->error_message();
        EXPECT_EQ(by_name[posted]->file_size, 30000) << posted;
    }
    ASSERT_TRUE(by_name.count("late"));
    EXPECT_EQ(by_name["late"]->status.load(), TaskStatus::FAILED);
    EXPECT_NE(by_name["late"]->error_message().find("engine.link_outside"), std::string::npos)
        << by_name["late"]->error_message();
    std::set<std::string> refused;
    for (const auto& r : w.ctl().watch_service()->refused(up.string())) refused.insert(r.name);
    EXPECT_EQ(refused, (std::set<std::string>{"album", "etc-link", "home-link", "notes-link.txt", "ssh-link"}));
}

// A link swapped in while an entry is packed, and swapped back before the packed source is
// compared, with a file of the entry stamped in the future (so no newest time moves): the
// task fails naming the entry and nothing is recorded as posted. One row per entry kind.
TEST(WatchFolderInn, ALinkSwappedInWhilePackedAndBackPostsNothingFromOutside) {
    CORVAN_REQUIRE_INN();
    struct Row {
        const char* entry;     // the watch folder's entry
        const char* swapped;   // what is swapped for a link, below the watch folder
        const char* outside;   // where the link leads, below the scratch folder
    };
    const Row rows[] = {
        {"dirF", "dirF/a.txt", "secret.txt"},
        {"keyF.txt", "keyF.txt", "key"},
        {"photosF", "photosF", "ssh"},
    };
    InnWatch w;
    const fs::path& up = w.watched;
    const auto future = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365 * 4);
    fs::create_directories(up / "dirF");
    std::ofstream(w.work / "secret.txt") << bytes(4000, 30);
    std::ofstream(up / "dirF" / "a.txt") << bytes(4000, 31);
    std::ofstream(up / "dirF" / "stamp.txt") << "later";
    fs::last_write_time(up / "dirF" / "stamp.txt", future);
    std::ofstream(w.work / "key") << bytes(3000, 32);
    std::ofstream(up / "keyF.txt") << bytes(3000, 33);
    fs::last_write_time(up / "keyF.txt", future);
    fs::create_directories(w.work / "ssh");
    std::ofstream(w.work / "ssh" / "id_ed25519") << "PRIVATE KEY";
    fs::create_directories(up / "photosF");
    std::ofstream(up / "photosF" / "p.jpg") << bytes(5000, 34);
    fs::last_write_time(up / "photosF" / "p.jpg", future);
    fs::create_directories(w.work / "aside");

    std::mutex lock;
    std::map<std::int64_t, const Row*> swapped;  // runs whose link is in place
    auto row_of = [&](std::int64_t id) -> const Row* {
        const auto t = w.ctl().queue().get_task(id);
        for (const Row& r : rows) {
            if (t && t->original_name == r.entry) return &r;
        }
        return nullptr;
    };
    Processor::Hooks hooks;
    hooks.before_stage = [&](std::int64_t id, PipelineStage stage) {
        if (stage != PipelineStage::PACKING) return;
        const Row* r = row_of(id);
        if (!r) return;
        fs::rename(up / r->swapped, w.work / "aside" / r->entry);
        if (fs::is_directory(w.work / r->outside)) {
            fs::create_directory_symlink(w.work / r->outside, up / r->swapped);
        } else {
            fs::create_symlink(w.work / r->outside, up / r->swapped);
        }
        std::lock_guard g(lock);
        swapped[id] = r;
    };
    hooks.packed = [&](std::int64_t id) {
        std::lock_guard g(lock);
        const auto it = swapped.find(id);
        if (it == swapped.end()) return;
        fs::remove(up / it->second->swapped);
        fs::rename(w.work / "aside" / it->second->entry, up / it->second->swapped);
        swapped.erase(it);
    };
    w.ctl().processor()->set_hooks(hooks);
    w.start();
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(w.all_ended(3));
    for (const auto& t : w.tasks()) {
        SCOPED_TRACE(t->original_name);
        EXPECT_EQ(t->status.load(), TaskStatus::FAILED);
        // Seen changed by the compare, or the link seen (when the write below the folder
        // stopped 7-Zip before the swap back): either way named.
        const std::string error = t->error_message();
        EXPECT_TRUE(error.find("engine.source_changed") != std::string::npos ||
                    error.find("engine.link_outside") != std::string::npos)
            << error;
        EXPECT_NE(error.find(t->original_name), std::string::npos) << error;
    }
    EXPECT_TRUE(w.rig->db->get_recent_uploads().empty());
}

// A copy whose writer pauses with its file open, longer than the settle period: a file of
// the folder, or a file in a subfolder of a folder copied in. Held all the while, posted
// once, whole, when the writer has closed it.
TEST(WatchFolderInn, ACopyThatPausesIsPostedOnceWhole) {
    CORVAN_REQUIRE_INN();
    struct Row {
        const char* entry;
        const char* below;  // the file written below the entry ("" for the entry itself)
        int pause;          // seconds of the settler's clock
    };
    for (const Row& row : {Row{"paused.bin", "", 7}, Row{"album", "cd1/track.bin", 9}}) {
        SCOPED_TRACE(row.entry);
        InnWatch w;
        w.start();
        fs::path file = w.watched / row.entry;
        if (*row.below) {
            // The folder appears whole, its subfolder empty; the file is written into it.
            fs::create_directories((w.work / row.entry / row.below).parent_path());
            fs::rename(w.work / row.entry, w.watched / row.entry);
            ASSERT_TRUE(process_until([&] { return w.settler().held() == 1; }));
            file = w.watched / row.entry / row.below;
        }
        const std::string content = bytes(1024 * 1024, 6);
        std::ofstream out(file, std::ios::binary);
        out.write(content.data(), 512 * 1024);
        out.flush();
        ASSERT_TRUE(process_until([&] { return w.settler().held_open() == 1; }));
        for (int s = 0; s < row.pause; ++s) {
            ASSERT_TRUE(testing::wait_pass(w.settler()));
            ASSERT_TRUE(w.tasks().empty()) << "queued during the pause, after " << s << " s";
            w.clock.advance(1.0);
        }
        out.write(content.data() + 512 * 1024, 512 * 1024);
        out.close();
        ASSERT_TRUE(process_until([&] { return w.settler().held_open() == 0; }));
        ASSERT_TRUE(w.settle());
        ASSERT_TRUE(w.all_ended(1));
        const auto t = w.tasks().front();
        EXPECT_EQ(t->original_name, row.entry);
        EXPECT_EQ(t->status.load(), TaskStatus::COMPLETED) << t->error_message();
        if (!*row.below) EXPECT_EQ(t->file_size, static_cast<std::int64_t>(content.size()));
        const auto history = w.rig->db->get_recent_uploads();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(sqlite::as_int(history[0].at("original_size")), static_cast<std::int64_t>(content.size()));
    }
}

TEST(WatchFolderInn, ASourceWrittenWhileItIsPostedFailsAndIsPostedAgainWhole) {
    CORVAN_REQUIRE_INN();
    InnWatch w;
    // The first run is held right before its upload until the test has written again.
    std::promise<std::int64_t> at_upload;
    std::atomic<bool> held_once{false};
    Gate gate;
    Processor::Hooks hooks;
    hooks.before_stage = [&](std::int64_t id, PipelineStage stage) {
        if (stage != PipelineStage::UPLOADING || held_once.exchange(true)) return;
        at_upload.set_value(id);
        gate.opened.wait();
    };
    w.ctl().processor()->set_hooks(hooks);
    w.start();
    const std::string first = bytes(300000, 7);
    std::ofstream(w.work / "log.bin", std::ios::binary) << first;
    fs::rename(w.work / "log.bin", w.watched / "log.bin");
    ASSERT_TRUE(process_until([&] { return w.settler().held() == 1; }));
    ASSERT_TRUE(w.settle());
    auto started = at_upload.get_future();
    ASSERT_TRUE(process_until([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              std::chrono::seconds(120)));
    const auto running = w.ctl().queue().get_task(started.get());
    ASSERT_TRUE(running);
    const std::string more = bytes(200000, 8);
    std::ofstream(w.watched / "log.bin", std::ios::binary | std::ios::app) << more;
    ASSERT_TRUE(process_until([&] {
        return running->_source_changed.load() && w.settler().held() == 1 && w.settler().held_open() == 0;
    }));
    gate.release();
    ASSERT_TRUE(process_until([&] { return task_status_ended(running->status.load()); }, std::chrono::seconds(120)));
    EXPECT_EQ(running->status.load(), TaskStatus::FAILED);
    EXPECT_NE(running->error_message().find("engine.source_changed"), std::string::npos) << running->error_message();
    // Settled again: posted once more, whole.
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(w.all_ended(2));
    const auto again = w.tasks().back();
    EXPECT_NE(again->id, running->id);
    EXPECT_EQ(again->status.load(), TaskStatus::COMPLETED) << again->error_message();
    EXPECT_EQ(again->file_size, static_cast<std::int64_t>(first.size() + more.size()));
    for (const auto& t : w.tasks()) {
        if (t->status.load() == TaskStatus::COMPLETED) {
            EXPECT_EQ(t->file_size, again->file_size);
        }
    }
}

TEST(WatchFolderInn, ASourceChangedWhileItIsPackedFails) {
    CORVAN_REQUIRE_INN();
    InnWatch w;
    const fs::path own = w.work / "chosen.bin";  // chosen by hand, not from a watch folder
    std::ofstream(own, std::ios::binary) << bytes(200000, 9);
    fs::last_write_time(own, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    Processor::Hooks hooks;
    hooks.before_stage = [&](std::int64_t, PipelineStage stage) {
        if (stage == PipelineStage::PACKING) std::ofstream(own, std::ios::binary | std::ios::app) << "appended";
    };
    w.ctl().processor()->set_hooks(hooks);
    w.start();
    w.ctl().add_files({QString::fromStdString(own.string())});
    ASSERT_TRUE(w.all_ended(1));
    const auto t = w.tasks().front();
    EXPECT_EQ(t->status.load(), TaskStatus::FAILED);
    EXPECT_NE(t->error_message().find("engine.source_changed"), std::string::npos) << t->error_message();
    EXPECT_TRUE(w.rig->db->get_recent_uploads().empty());
}

TEST(WatchFolderInn, ARestartPostsOnlyWhatChangedWhileTheProgramWasOff) {
    CORVAN_REQUIRE_INN();
    InnWatch w;
    for (int i = 0; i < 3; ++i) std::ofstream(w.watched / ("f" + std::to_string(i) + ".bin")) << bytes(50000, 10 + i);
    w.start();
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(w.all_ended(3));
    for (const auto& t : w.tasks()) EXPECT_EQ(t->status.load(), TaskStatus::COMPLETED) << t->error_message();
    // The program ends; f1.bin is rewritten before it starts again.
    w.ctl().stop();
    std::ofstream(w.watched / "f1.bin", std::ios::binary) << bytes(60000, 20);
    w.rig->controller = std::make_unique<AppController>(testing::build_dir(), w.rig->data, w.rig->config.get(),
                                                        w.rig->db.get(), nullptr);
    w.start();
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(w.all_ended(1));
    const auto t = w.tasks().front();
    EXPECT_EQ(t->original_name, "f1.bin");
    EXPECT_EQ(t->status.load(), TaskStatus::COMPLETED) << t->error_message();
    EXPECT_EQ(w.ctl().watch_service()->skipped_posted(w.watched.string()), 2u);
}

// Downloads into a watch folder (the download folder inside it, the download's temporary
// folder on another file system). A failed one (an article missing, no PAR2 to repair
// it) keeps what arrived under a name the watch folder holds as unfinished and posts
// nothing; a finished one, copied over file by file, appears under its name by one
// rename once whole and is posted once, whole.
TEST(WatchFolderInn, AFailedDownloadPostsNothingAFinishedOneIsPostedOnceWhole) {
    CORVAN_REQUIRE_INN();
    testing::OtherFsDir dl_temp("corvan-dl-temp");
    if (!dl_temp.available()) GTEST_SKIP() << "no second file system";
    InnWatch w;
    fs::create_directories(w.work / "src");
    const std::string m1 = bytes(250000, 11), m2 = bytes(250000, 12);
    std::ofstream(w.work / "src" / "m1.bin", std::ios::binary) << m1;
    std::ofstream(w.work / "src" / "m2.bin", std::ios::binary) << m2;
    const fs::path posted = test::post_to_inn({w.work / "src" / "m1.bin", w.work / "src" / "m2.bin"}, w.work / "posted.nzb");
    const std::string nzb = testing::read_file(posted);
    std::ofstream(w.work / "mixed.nzb", std::ios::binary) << test::with_missing_articles(nzb, {{"m2.bin", 2}});
    std::ofstream(w.work / "whole.nzb", std::ios::binary) << nzb;

    // How each name first appeared in the watch folder, read from the kernel afterwards.
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, w.watched.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    w.start();
    UsenetDownloader dl;
    const Json provider{{"host", test::INN_HOST}, {"port", test::INN_PLAIN_PORT}, {"ssl", false}, {"connections", 2}};
    const DownloadResult failed = dl.download(w.work / "mixed.nzb", w.watched, provider, {.temp_base_dir = dl_temp.path()});
    EXPECT_FALSE(failed.ok);
    const DownloadResult done = dl.download(w.work / "whole.nzb", w.watched, provider, {.temp_base_dir = dl_temp.path()});
    ASSERT_TRUE(done.ok);
    std::map<std::string, std::uint32_t> first;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(events, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len > 0) first.emplace(e->name, e->mask & (IN_CREATE | IN_MOVED_TO));
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(events);
    EXPECT_EQ(first.count("mixed"), 0u) << "a failed download's files under a name that is posted";
    EXPECT_EQ(first.count("mixed.partial"), 1u);
    EXPECT_TRUE(fs::exists(w.watched / "mixed.partial" / "m1.bin")) << "what arrived is kept";
    ASSERT_EQ(first.count("whole"), 1u);
    EXPECT_EQ(first["whole"], static_cast<std::uint32_t>(IN_MOVED_TO)) << "the finished folder appears by a rename";
    EXPECT_EQ(testing::read_file(w.watched / "whole" / "m2.bin"), m2);

    // The rename reaches the settler through the folder's observer thread; the settle clock
    // moves only once it holds the folder (a report that came later would wait for a clock
    // that no longer moves).
    ASSERT_TRUE(process_until([&] { return w.settler().held() == 1; }));
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(process_until(
        [&] {
            const auto t = w.tasks();
            return !t.empty() && std::all_of(t.begin(), t.end(), [](const auto& x) { return task_status_ended(x->status.load()); });
        },
        std::chrono::seconds(300)));
    const auto tasks = w.tasks();
    ASSERT_EQ(tasks.size(), 1u) << tasks.back()->source_path;
    EXPECT_EQ(tasks[0]->source_path, w.watched / "whole");
    EXPECT_EQ(tasks[0]->status.load(), TaskStatus::COMPLETED) << tasks[0]->error_message();
    EXPECT_EQ(tasks[0]->file_size, static_cast<std::int64_t>(m1.size() + m2.size()));
}

}  // namespace
}  // namespace corvan
