// The pipelined processor on real 7zz and PAR2 tools, a real SQLite history and the
// scripted news server: the pack half overlapping the upload half, failures at every
// stage, the two upload orders, the pause, global pause and single-task gates, removal
// of a waiting package, bounded waiting packages, and a stop while both halves work.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <random>
#include <set>

#include "core/system/owned_folder.h"
#include "processor_fixture.h"
#include "support/fake_nntp_server.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessorRig;
using testing::ScratchDir;
using testing::wait_until;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

fs::path make_folder(const ScratchDir& dir, const std::string& rel, unsigned seed, std::size_t size = 60000) {
    dir.write(rel + "/data.bin", random_bytes(size, seed));
    dir.write(rel + "/sub/note.txt", "note " + std::to_string(seed));
    return dir / rel;
}

// A door the worker threads wait at (bounded, so a broken test cannot hang).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(_mu);
            _open = true;
        }
        _cv.notify_all();
    }
    bool wait(std::chrono::seconds limit = 60s) {
        std::unique_lock lock(_mu);
        return _cv.wait_for(lock, limit, [this] { return _open; });
    }

private:
    std::mutex _mu;
    std::condition_variable _cv;
    bool _open = false;
};

// What the processor reports through its pipelined hooks, for the tests to wait on the
// events themselves: hand-overs, the pack worker waiting for room, the upload worker
// going idle.
class PipeEvents {
public:
    // Adds the event hooks to `hooks` (keeping what is set there already).
    Processor::Hooks attach(Processor::Hooks hooks) {
        hooks.package_handed_over = [this](std::int64_t id) { change([&] { _handed.insert(id); }); };
        hooks.pack_worker_waits_for_room = [this](std::size_t ready) {
            change([&] { _room_waits.push_back(ready); });
        };
        hooks.upload_worker_idle = [this](std::size_t waiting) { change([&] { _idle.push_back(waiting); }); };
        return hooks;
    }
    bool handed_over(std::initializer_list<std::int64_t> ids) {
        return wait([&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return _handed.count(id) > 0; }); });
    }
    std::size_t room_waits() {
        std::lock_guard lock(_mu);
        return _room_waits.size();
    }
    // Waits for a room wait (with `ready` packages) reported after `after` earlier ones.
    bool pack_worker_waits(std::size_t after, std::size_t ready) {
        return wait([&] {
            for (auto i = after; i < _room_waits.size(); ++i)
                if (_room_waits[i] == ready) return true;
            return false;
        });
    }
    std::size_t idle_count() {
        std::lock_guard lock(_mu);
        return _idle.size();
    }
    // Waits for the upload worker to go idle with `waiting` packages, after `after` earlier
    // idle reports.
    bool upload_worker_idles(std::size_t after, std::size_t waiting) {
        return wait([&] {
            for (auto i = after; i < _idle.size(); ++i)
                if (_idle[i] == waiting) return true;
            return false;
        });
    }

private:
    template <class F>
    void change(F f) {
        {
            std::lock_guard lock(_mu);
            f();
        }
        _cv.notify_all();
    }
    template <class P>
    bool wait(P pred) {
        std::unique_lock lock(_mu);
        return _cv.wait_for(lock, 60s, pred);  // a guard: the event decides
    }
    std::mutex _mu;
    std::condition_variable _cv;
    std::set<std::int64_t> _handed;
    std::vector<std::size_t> _room_waits;
    std::vector<std::size_t> _idle;
};

// The order in which uploads began.
struct UploadOrder {
    std::mutex mu;
    std::vector<std::int64_t> ids;
    void add(std::int64_t id) {
        std::lock_guard lock(mu);
        ids.push_back(id);
    }
    std::vector<std::int64_t> get() {
        std::lock_guard lock(mu);
        return ids;
    }
};

class PipelineTest : public ::testing::Test {
protected:
    test::FakeNntpServer server;
    ProcessorRig rig{"127.0.0.1", server.port()};

    void SetUp() override { rig.config.set("processing_mode", "pipelined"); }
    void start() {
        rig.processor->start();
        rig.queue.global_resume();
    }
};

TEST_F(PipelineTest, NextTaskIsPackedWhileThePreviousOneUploads) {
    std::int64_t a = 0, b = 0;
    std::atomic<bool> overlapped{false};
    PipeEvents events;
    testing::LogCapture logs;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(events.attach(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        // While the first task posts, the second one is packed and waits for its turn.
        if (id == a && stage == PipelineStage::UPLOADING) {
            overlapped = events.handed_over({b}) && rig.status(b) == TaskStatus::WAITING;
        }
    })));
    a = rig.queue.add_task(make_folder(rig.dir, "src/First", 1));
    b = rig.queue.add_task(make_folder(rig.dir, "src/Second", 2));
    rig.run_all({a, b});
    EXPECT_TRUE(overlapped);
    // The pipelined halves write their own log texts.
    for (const std::string line : {"[PIPE] Packing task #1: First", "[PIPE] Task #1: Packed → ",
                                   "[PIPE] Task #1: PAR2 → ", "[PIPE] Task #1 packed and queued for upload.",
                                   "[PIPE] Uploading task #1: First", "[PIPE] Task #1: Upload done (",
                                   "[PIPE] Task #1: NZB tagged → First {{ *** }}.nzb", "✓ [PIPE] Task #1 completed: First → "}) {
        EXPECT_EQ(logs.from("src.engine.processor", line).size(), 1u) << line;
    }
    // No log line anywhere carries an archive password.
    for (const auto id : {a, b}) {
        const auto password = rig.queue.get_task(id)->password_used();
        ASSERT_TRUE(password);
        EXPECT_TRUE(logs.never_contains(*password)) << "task " << id;
    }

    const auto rows = rig.upload_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto id : {a, b}) {
        SCOPED_TRACE("task " + std::to_string(id));
        auto task = rig.queue.get_task(id);
        ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_FALSE(fs::exists(rig.task_dir(id)));
        EXPECT_EQ(rig.pipeline.get_stage(id), PipelineStage::DONE);

        // The pack half hands over with "Warten auf Upload...", the upload half takes it.
        const auto stages = rig.emitted.stage_texts(id);
        const std::vector<std::string> expected = {"I/O Check",       "Dupe Check",          "Auto-Inject", "Packing",
                                                   "Generating PAR2", "Warten auf Upload...", "Uploading"};
        ASSERT_GE(stages.size(), expected.size() + 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stages.begin())) << ::testing::PrintToString(stages);
        EXPECT_EQ(stages[expected.size()].rfind("✅ Upload: ", 0), 0u) << stages[expected.size()];
        EXPECT_EQ(stages.back(), "Cleanup");

        // Packing and PAR2 report 0..50, the upload 50..100, the end 100.
        const auto progress = rig.emitted.of(id, "progress");
        ASSERT_FALSE(progress.empty());
        for (const auto& e : progress) EXPECT_TRUE(e.number >= 0 && e.number <= 100) << e.number;
        EXPECT_EQ(progress.back().number, 100.0);
        EXPECT_EQ(rig.emitted.of(id, "started").size(), 1u);
        EXPECT_EQ(rig.emitted.of(id, "completed").size(), 1u);

        const auto& row = rows[static_cast<std::size_t>(id - a)];
        EXPECT_EQ(std::get<std::string>(row.at("status")), "completed");
        const fs::path nzb = std::get<std::string>(row.at("nzb_path"));
        EXPECT_TRUE(fs::exists(nzb)) << nzb;
        EXPECT_EQ(nzb.filename().string(), task->original_name + " {{ " + *task->password_used() + " }}.nzb");
    }
    EXPECT_EQ(rig.processor->waiting_packages(), 0u);
}

// A failure in either half ends that task only, with its text, without a quarantine
// strike, with its folder removed and the 7-Zip lock free; the next task completes.
TEST_F(PipelineTest, AFailureInEitherHalfEndsThatTaskOnly) {
    struct Case {
        std::string name;
        std::function<void(ConfigManager&, bool bad)> setting;  // applied at the task's I/O check
        std::optional<PipelineStage> throw_at;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"7-Zip fails",
         [](ConfigManager& c, bool bad) {
             c.set("compression_method", bad ? "BOGUS" : "LZMA2");
             c.set("compression_level", bad ? 5 : 0);  // level 0 stores without a method
         },
         std::nullopt, "7-Zip failed"},
        {"PAR2 fails",
         [](ConfigManager& c, bool bad) { c.set("par_block_size", bad ? Json("100000000000") : Json(nullptr)); },
         std::nullopt, "parpar failed"},
        {"I/O check", nullptr, PipelineStage::IO_CHECK, "boom"},
        {"duplicate check", nullptr, PipelineStage::DUPE_CHECK, "boom"},
        {"extra files", nullptr, PipelineStage::AUTO_INJECT, "boom"},
        {"packing", nullptr, PipelineStage::PACKING, "boom"},
        {"PAR2 stage", nullptr, PipelineStage::PAR2, "boom"},
        {"upload", nullptr, PipelineStage::UPLOADING, "boom"},
        {"clean-up", nullptr, PipelineStage::CLEANUP, "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeNntpServer news;
        ProcessorRig local{"127.0.0.1", news.port()};
        local.config.set("processing_mode", "pipelined");
        std::int64_t bad = 0;
        // Each run reads the settings once, as it begins: the bad task begins with the bad
        // value, and its I/O check sets the good one for the task after it.
        if (c.setting) c.setting(local.config, true);
        const ProcessorRig::EndsFirst ends_first{local};  // before the hooks' targets go
        local.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
            if (stage == PipelineStage::IO_CHECK && c.setting && id == bad) c.setting(local.config, false);
            if (id == bad && c.throw_at && stage == *c.throw_at) throw std::runtime_error("boom");
        }));
        const auto bad_src = make_folder(local.dir, "src/bad", 3);
        bad = local.queue.add_task(bad_src);
        const auto good = local.queue.add_task(make_folder(local.dir, "src/good", 4));
        local.run_all({bad, good});

        auto task = local.queue.get_task(bad);
        EXPECT_EQ(task->status.load(), TaskStatus::FAILED);
        EXPECT_NE(task->error_message().find(c.error), std::string::npos) << task->error_message();
        const auto failed = local.emitted.of(bad, "failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].text, task->error_message());
        EXPECT_TRUE(local.emitted.of(bad, "completed").empty());
        EXPECT_EQ(local.pipeline.get_stage(bad), PipelineStage::FAILED);
        EXPECT_FALSE(fs::exists(local.task_dir(bad)));
        EXPECT_FALSE(local.processor->sevenz_mutex().is_locked());
        EXPECT_EQ(local.quarantine.get_retry_count(bad_src), 0);
        EXPECT_EQ(local.status(good), TaskStatus::COMPLETED) << local.queue.get_task(good)->error_message();
        // The failed task counts once as a failed upload in the day's statistics.
        EXPECT_EQ(std::get<std::int64_t>(local.db.get_total_stats().at("total_failed")), 1);
    }
}

// An error before the guarded stages (here the password settings) fails the task once;
// it is never offered again and packed in a loop.
TEST_F(PipelineTest, AnErrorBeforePackingFailsTheTaskOnce) {
    rig.config.set("pw_auto_length", "sixteen");
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/x", 5));
    rig.run_all({id});
    auto task = rig.queue.get_task(id);
    EXPECT_EQ(task->status.load(), TaskStatus::FAILED);
    EXPECT_EQ(task->retry_count.load(), 1);
    EXPECT_EQ(rig.emitted.of(id, "started").size(), 1u);
    EXPECT_EQ(rig.emitted.of(id, "failed").size(), 1u);
    EXPECT_FALSE(fs::exists(rig.task_dir(id)));
}

// A post that loses articles fails the task as in sequential mode: nothing recorded, the
// originals stay although their deletion was asked for, no NZB.
TEST_F(PipelineTest, PartialPostFailsAndKeepsTheOriginals) {
    rig.config.update(Json{{"cleanup_originals", true}, {"article_size", 20000}});
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::upload_hook([](UploadParams& p) {
        p.retry_wait = 1ms;
        p.backoff_base = 1ms;
        p.backoff_cap = 2ms;
    }));
    std::atomic<int> seen{0};
    server.set_handler([&seen](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<article>" && ++seen > 2) return test::FakeNntpAction::reply("441 posting failed");
        return std::nullopt;
    });
    const auto src = make_folder(rig.dir, "src/precious", 6, 150000);
    const auto id = rig.queue.add_task(src);
    rig.run_all({id});

    auto task = rig.queue.get_task(id);
    EXPECT_EQ(task->status.load(), TaskStatus::FAILED);
    EXPECT_NE(task->error_message().find("Upload incomplete"), std::string::npos) << task->error_message();
    EXPECT_TRUE(rig.emitted.of(id, "completed").empty());
    EXPECT_TRUE(fs::exists(src / "data.bin"));
    EXPECT_TRUE(rig.upload_rows().empty());
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_files")), 0);
    // The statistics count the failed upload, once.
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_failed")), 1);
    EXPECT_FALSE(fs::exists(rig.task_dir(id)));
    EXPECT_TRUE(!fs::exists(rig.data / "nzb") || fs::is_empty(rig.data / "nzb"));
    EXPECT_EQ(rig.quarantine.get_retry_count(src), 0);
}

// Task numbers start at 1 in every program run: what an earlier run left in a folder of
// the same name (volumes of a bigger archive of the same name, PAR2 files) is never posted.
TEST_F(PipelineTest, LeftoversInTheTaskFolderAreNeverPosted) {
    rig.config.set("header_obfuscation", false);
    const auto stale = rig.task_dir(1);
    fs::create_directories(stale);
    std::ofstream(stale / "Stale Name.7z.009") << "old volume";
    std::ofstream(stale / "Stale Name.vol07+08.par2") << "old recovery";
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/Stale Name", 7));
    ASSERT_EQ(id, 1);
    rig.run_all({id});

    auto task = rig.queue.get_task(id);
    ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
    const fs::path nzb = std::get<std::string>(rig.upload_rows().at(0).at("nzb_path"));
    const std::string text = testing::read_file(nzb);
    EXPECT_NE(text.find("Stale Name.7z"), std::string::npos);
    EXPECT_EQ(text.find("7z.009"), std::string::npos);
    EXPECT_EQ(text.find("vol07+08"), std::string::npos);
    EXPECT_FALSE(fs::exists(stale));
}

// The upload order with packing finishing out of task order: the queue packs 3, 2, 1
// (moved to the front in that order); while 3 posts, 2 and 1 are packed and wait.
TEST_F(PipelineTest, UploadOrderFollowsTheSetting) {
    struct Case {
        std::string mode;
        std::vector<std::int64_t> expected;
    };
    for (const auto& c : std::vector<Case>{{"fifo", {3, 1, 2}}, {"first_ready", {3, 2, 1}}, {"", {3, 1, 2}}}) {
        SCOPED_TRACE("mode '" + c.mode + "'");
        test::FakeNntpServer news;
        ProcessorRig local{"127.0.0.1", news.port()};
        local.config.update(Json{{"processing_mode", "pipelined"}, {"upload_order_mode", c.mode}});
        UploadOrder order;
        PipeEvents events;
        const ProcessorRig::EndsFirst ends_first{local};  // before the hooks' targets go
        local.processor->set_hooks(events.attach(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
            if (stage != PipelineStage::UPLOADING) return;
            order.add(id);
            // Both other packages are handed over before task 3's upload ends.
            if (id == 3) EXPECT_TRUE(events.handed_over({1, 2}));
        })));
        const auto t1 = local.queue.add_task(make_folder(local.dir, "src/one", 11));
        const auto t2 = local.queue.add_task(make_folder(local.dir, "src/two", 12));
        const auto t3 = local.queue.add_task(make_folder(local.dir, "src/three", 13));
        ASSERT_EQ(t3, 3);
        local.queue.prioritize_task(t2);
        local.queue.prioritize_task(t3);
        local.run_all({t1, t2, t3});
        EXPECT_EQ(order.get(), c.expected);
        for (const auto id : {t1, t2, t3}) EXPECT_EQ(local.status(id), TaskStatus::COMPLETED);
    }
}

// While the first task posts, two packages wait and the pack worker takes no further task;
// a pause asked for a waiting package holds that package only: the rest of the queue is
// packed and posted past it, and after the resume it is posted too.
TEST_F(PipelineTest, WaitingPackagesAreBoundedAndAPausedPackageHoldsBackOnlyItself) {
    Gate first_upload;
    UploadOrder order;
    PipeEvents events;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(events.attach(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        if (stage != PipelineStage::UPLOADING) return;
        order.add(id);
        if (id == 1) first_upload.wait();
    })));
    std::vector<std::int64_t> ids;
    for (unsigned i = 1; i <= 4; ++i) ids.push_back(rig.queue.add_task(make_folder(rig.dir, "src/t" + std::to_string(i), i)));
    start();

    ASSERT_TRUE(events.handed_over({2, 3}));
    // Two ready packages: the pack worker waits for room instead of taking task 4.
    ASSERT_TRUE(events.pack_worker_waits(0, 2));
    EXPECT_EQ(rig.processor->waiting_packages(), 2u);
    EXPECT_EQ(rig.status(4), TaskStatus::PENDING);
    EXPECT_FALSE(fs::exists(rig.task_dir(4)));

    // A paused package no longer counts: task 4 is packed.
    rig.queue.pause_task(2);
    ASSERT_TRUE(events.handed_over({4}));

    first_upload.open();
    ASSERT_TRUE(wait_until([&] { return rig.ended(3) && rig.ended(4); }));
    EXPECT_EQ(rig.status(3), TaskStatus::COMPLETED);
    EXPECT_EQ(rig.status(4), TaskStatus::COMPLETED);
    ASSERT_TRUE(wait_until([&] { return rig.status(2) == TaskStatus::PAUSED; }));
    EXPECT_EQ(rig.emitted.stage_texts(2).back(), "Paused");
    EXPECT_TRUE(fs::exists(rig.task_dir(2)));  // its package still waits

    rig.queue.resume_task(2);
    ASSERT_TRUE(wait_until([&] { return rig.ended(2); }));
    EXPECT_EQ(rig.status(2), TaskStatus::COMPLETED);
    EXPECT_EQ(order.get(), (std::vector<std::int64_t>{1, 3, 4, 2}));
    // Packed once: the resume did not hand the task to the pack worker again.
    const auto stages = rig.emitted.stage_texts(2);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "Packing"), 1);
}

// Single-task mode posts only the single task's package, past a package that waits
// ahead of it; a queue that was running runs on when it ends.
TEST_F(PipelineTest, SingleTaskAndGlobalPauseGateTheUploads) {
    Gate first_upload;
    UploadOrder order;
    PipeEvents events;
    // Task 3 is paused (not offered) before the pack worker could reach it.
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(events.attach(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        if (id == 1 && stage == PipelineStage::IO_CHECK) rig.queue.pause_task(3);
        if (stage != PipelineStage::UPLOADING) return;
        order.add(id);
        if (id == 1) first_upload.wait();
    })));
    for (unsigned i = 1; i <= 3; ++i) rig.queue.add_task(make_folder(rig.dir, "src/s" + std::to_string(i), 20 + i));
    start();
    ASSERT_TRUE(wait_until([&] { return rig.status(3) == TaskStatus::PAUSED; }));
    ASSERT_TRUE(events.handed_over({2}));

    ASSERT_TRUE(rig.queue.start_single_task(3));
    rig.processor->wake_upload_worker();
    ASSERT_TRUE(events.handed_over({3}));
    first_upload.open();
    ASSERT_TRUE(wait_until([&] { return rig.ended(3); }));
    EXPECT_EQ(rig.status(3), TaskStatus::COMPLETED);
    // The queue was running when the single task started: it runs on, and the package
    // that waited is posted next.
    EXPECT_FALSE(rig.queue.is_globally_paused());
    EXPECT_FALSE(rig.queue.single_task_id().has_value());
    ASSERT_TRUE(wait_until([&] { return rig.ended(2); }));
    EXPECT_EQ(rig.status(2), TaskStatus::COMPLETED);
    EXPECT_EQ(order.get(), (std::vector<std::int64_t>{1, 3, 2}));
}

// A task removed while its package waits is not posted: its package and folder go.
TEST_F(PipelineTest, RemovedWhileItsPackageWaitsIsNotPosted) {
    Gate first_upload;
    UploadOrder order;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        if (stage != PipelineStage::UPLOADING) return;
        order.add(id);
        if (id == 1) first_upload.wait();
    }));
    const auto a = rig.queue.add_task(make_folder(rig.dir, "src/kept", 31));
    const auto b = rig.queue.add_task(make_folder(rig.dir, "src/removed", 32));
    auto removed = rig.queue.get_task(b);
    start();
    ASSERT_TRUE(wait_until([&] { return rig.status(b) == TaskStatus::WAITING; }));
    ASSERT_TRUE(fs::exists(rig.task_dir(b)));
    rig.queue.remove_task(b);
    first_upload.open();

    ASSERT_TRUE(wait_until([&] { return rig.ended(a) && !removed->_run_alive; }));
    EXPECT_EQ(rig.status(a), TaskStatus::COMPLETED);
    EXPECT_FALSE(fs::exists(rig.task_dir(b)));
    EXPECT_EQ(order.get(), (std::vector<std::int64_t>{a}));
    EXPECT_EQ(rig.upload_rows().size(), 1u);
    EXPECT_TRUE(rig.emitted.of(b, "failed").empty());
    EXPECT_TRUE(rig.emitted.of(b, "completed").empty());
    EXPECT_EQ(rig.processor->waiting_packages(), 0u);
}

// Stop while task 1 posts, task 2 waits and task 3 is being packed by a slow 7-Zip run:
// the tool is ended, the post is ended (an unfinished post fails its task), the waiting
// package is dropped with its folder, task 4 is never taken, and both workers end.
TEST_F(PipelineTest, StopWhileBothHalvesAreBusy) {
    Gate first_upload;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        if (id == 1 && stage == PipelineStage::UPLOADING) first_upload.wait();
        // Task 3 packs hard and slowly (maximum compression of random data): its run,
        // which begins after task 2's check, reads this value.
        if (id == 2 && stage == PipelineStage::IO_CHECK) rig.config.set("compression_level", 9);
    }));
    rig.queue.add_task(make_folder(rig.dir, "src/p1", 41));
    rig.queue.add_task(make_folder(rig.dir, "src/p2", 42));
    rig.queue.add_task(make_folder(rig.dir, "src/p3", 43, 48u << 20));
    rig.queue.add_task(make_folder(rig.dir, "src/p4", 44));
    std::vector<TaskPtr> tasks;
    for (std::int64_t id = 1; id <= 4; ++id) tasks.push_back(rig.queue.get_task(id));
    start();
    ASSERT_TRUE(wait_until([&] {
        const auto st = rig.emitted.stage_texts(3);
        return rig.status(2) == TaskStatus::WAITING && !st.empty() && st.back() == "Packing";
    }));

    const auto t0 = std::chrono::steady_clock::now();
    std::jthread stopper([&] { rig.processor->stop(); });
    // The packing run ends at once (its tool is ended), long before 7-Zip would finish.
    ASSERT_TRUE(wait_until([&] { return !tasks[2]->_run_alive; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    first_upload.open();
    stopper.join();

    EXPECT_EQ(rig.status(1), TaskStatus::FAILED);
    EXPECT_TRUE(fs::exists(rig.dir / "src/p1/data.bin"));
    for (const std::int64_t id : {1, 2, 3}) EXPECT_FALSE(fs::exists(rig.task_dir(id))) << id;
    for (const std::int64_t id : {2, 3}) {
        SCOPED_TRACE("task " + std::to_string(id));
        EXPECT_EQ(rig.status(id), TaskStatus::FAILED);
        EXPECT_EQ(rig.queue.get_task(id)->error_message(), "Processor stopped");
        EXPECT_FALSE(fs::exists(rig.task_dir(id)));
    }
    EXPECT_EQ(rig.status(4), TaskStatus::PENDING);
    for (const auto& t : tasks) EXPECT_FALSE(t->_run_alive.load()) << t->id;
    EXPECT_FALSE(rig.processor->sevenz_mutex().is_locked());
    EXPECT_EQ(rig.processor->waiting_packages(), 0u);
    EXPECT_TRUE(rig.upload_rows().empty());
}

// "Start" on a task whose package waits while the queue is held: the task becomes the
// single task and its package is posted next; then the queue is held again.
TEST_F(PipelineTest, StartOnAWaitingPackagePostsIt) {
    Gate first_upload;
    UploadOrder order;
    PipeEvents events;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(events.attach(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        if (stage != PipelineStage::UPLOADING) return;
        order.add(id);
        if (id == 1) first_upload.wait();
    })));
    rig.queue.add_task(make_folder(rig.dir, "src/w1", 51));
    rig.queue.add_task(make_folder(rig.dir, "src/w2", 52));
    start();
    ASSERT_TRUE(events.handed_over({2}));
    rig.queue.global_pause();
    ASSERT_TRUE(rig.queue.start_single_task(2));
    EXPECT_EQ(rig.status(2), TaskStatus::WAITING);
    rig.processor->wake_upload_worker();
    first_upload.open();
    ASSERT_TRUE(wait_until([&] { return rig.ended(2); }));
    EXPECT_EQ(rig.status(2), TaskStatus::COMPLETED);
    EXPECT_EQ(order.get(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(rig.queue.is_globally_paused());
    // Packed once: the start did not hand the task to the pack worker again.
    const auto stages = rig.emitted.stage_texts(2);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "Packing"), 1);
}

// RAM-only mode waits for a RAM folder; a pause asked for meanwhile is served there,
// and after the resume the task goes on when RAM is free. The RAM answers come from the
// memory hook in the order the run asks: no timing decides.
TEST_F(PipelineTest, PauseDuringTheRamOnlyWaitIsServed) {
    const fs::path ram_root = rig.dir / "ram" / "corvan";
    fs::create_directories(ram_root.parent_path());
    rig.make_processor(Processor::Shared{nullptr, nullptr, {}, ram_root});
    rig.config.update(Json{{"processing_mode", "pipelined"}, {"ram_mode_enabled", true}, {"ram_only_mode", true}});
    // The user's RAM root (0700, as the program makes it) is shared by the user's programs
    // (other data folders, a run that crashed): another one's task folder of the same
    // number is neither used nor removed.
    fs::create_directory(ram_root);
    fs::permissions(ram_root, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(ram_root / "task_1");
    std::ofstream(ram_root / "task_1" / "theirs.7z.001") << "another program's volume";
    std::int64_t id = 0;
    std::atomic<int> calls{0};
    Processor::Hooks hooks;
    hooks.wait_step = 1ms;
    hooks.available_memory = [&]() -> std::optional<std::uint64_t> {
        // 1: the pack worker's memory gate; 2: the first RAM look; 3: the first look in the
        // wait, which asks for the pause; from 4 on (after the resume): plenty.
        const int n = ++calls;
        if (n == 3) rig.queue.pause_task(id);
        if (n == 2 || n == 3) return 0;
        return 64ULL << 30;
    };
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(hooks);
    id = rig.queue.add_task(make_folder(rig.dir, "src/ram", 61));
    start();
    ASSERT_TRUE(wait_until([&] {
        const auto stages = rig.emitted.stage_texts(id);
        return rig.status(id) == TaskStatus::PAUSED && !stages.empty() && stages.back() == "Paused";
    }));
    rig.queue.resume_task(id);
    ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
    EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED) << rig.queue.get_task(id)->error_message();
    EXPECT_TRUE(fs::exists(ram_root / "task_1" / "theirs.7z.001"));
    // The run's own task folder is gone; the processor's run folder (its RAM folders live
    // in it while it lives, see OwnedFolder) is empty.
    const auto own = owned_folders_in(ram_root);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(fs::is_empty(own.front()));
    std::set<fs::path> left;
    for (const auto& e : fs::directory_iterator(ram_root)) left.insert(e.path());
    EXPECT_EQ(left, (std::set<fs::path>{ram_root / "task_1", own.front(), owner_file_of(own.front())}));
}

// A pause ended by a stop or by a removal fails the task with the pause's own text, in
// the stage tracker, the queue and the signal, and removes its folder.
TEST_F(PipelineTest, CancelOrStopDuringAPauseIsReportedAsAFailure) {
    for (const bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stop" : "removal");
        test::FakeNntpServer news;
        ProcessorRig local{"127.0.0.1", news.port()};
        local.config.set("processing_mode", "pipelined");
        const ProcessorRig::EndsFirst ends_first{local};  // before the hooks' targets go
        local.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
            if (stage == PipelineStage::IO_CHECK) local.queue.pause_task(id);
        }));
        testing::LogCapture logs;
        const auto id = local.queue.add_task(make_folder(local.dir, "src/p", 71));
        auto task = local.queue.get_task(id);
        local.processor->start();
        local.queue.global_resume();
        ASSERT_TRUE(wait_until([&] { return local.status(id) == TaskStatus::PAUSED; }));
        if (by_stop) {
            local.processor->stop();
        } else {
            local.queue.remove_task(id);
        }
        ASSERT_TRUE(wait_until([&] { return !task->_run_alive; }));
        const std::string text = "Task #1 cancelled during pause.";
        const auto failed = local.emitted.of(id, "failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].text, text);
        EXPECT_EQ(local.pipeline.get_stage(id), PipelineStage::FAILED);
        EXPECT_EQ(logs.from("src.engine.processor", "[PIPE] Pack failed for task #1: " + text).size(), 1u);
        if (by_stop) {
            EXPECT_EQ(task->status.load(), TaskStatus::FAILED);
            EXPECT_EQ(task->error_message(), text);
        }
        EXPECT_FALSE(fs::exists(local.task_dir(id)));
    }
}

// The pipelined pack half takes the 7-Zip lock under its own owner name, after saying
// whom it waits for.
TEST_F(PipelineTest, PackingTakesTheLockAsPipePack) {
    testing::LogCapture logs;
    ASSERT_TRUE(rig.processor->sevenz_mutex().acquire("download-extract", 5.0));
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/lock", 81));
    start();
    ASSERT_TRUE(wait_until([&] {
        return !logs.from("src.engine.processor", "[PIPE] Task #1: Waiting for 7zip (held by download-extract)...").empty();
    }));
    rig.processor->sevenz_mutex().release();
    ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
    EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED);
    EXPECT_EQ(logs.from("src.engine.connection_budget", "7zip mutex acquired by pipe-pack-1").size(), 1u);
}

// ------------------------------------------------------------------------ the pick alone

// Reaches the package list of a processor that is not started.
class PickProbe : public Processor {
public:
    using Processor::Processor;
    void add(const TaskPtr& task) {
        auto pkg = std::make_shared<UploadPackage>();
        pkg->run.task = task;
        pkg->run.id = task->id;
        std::lock_guard lock(_pkg_lock);
        _upload_packages.push_back(pkg);
    }
    std::optional<std::int64_t> pick() {
        auto pkg = _pick_next_upload();
        if (!pkg) return std::nullopt;
        return pkg->run.id;
    }
};

struct PickRig {
    ScratchDir dir{"corvan-pick"};
    ConfigManager config{dir / "cfg"};
    QueueManager queue{1};
    PipelineManager pipeline;
    PickProbe probe{&queue, &pipeline, nullptr, dir.path(), nullptr, &config};

    // Tasks 1..7 in the queue; packages of 7, 3 and 5 waiting in this arrival order.
    PickRig() {
        for (int i = 1; i <= 7; ++i) queue.add_task(dir.write("s" + std::to_string(i), "x"));
        queue.global_resume();
        for (const std::int64_t id : {7, 3, 5}) probe.add(queue.get_task(id));
    }
    std::vector<std::int64_t> drain() {
        std::vector<std::int64_t> out;
        while (auto id = probe.pick()) out.push_back(*id);
        return out;
    }
};

TEST(PipelinePick, OrderModes) {
    struct Case {
        Json mode;  // null: key absent
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"first_ready", {7, 3, 5}}, {"fifo", {3, 5, 7}}, {nullptr, {3, 5, 7}},
        {"FIFO", {3, 5, 7}},        {"", {3, 5, 7}},     {42, {3, 5, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.dump());
        PickRig rig;
        if (!c.mode.is_null()) rig.config.set("upload_order_mode", c.mode);
        EXPECT_EQ(rig.drain(), c.expected);
        EXPECT_FALSE(rig.probe.pick());
    }
    // The setting is read at every pick.
    PickRig rig;
    rig.config.set("upload_order_mode", "first_ready");
    EXPECT_EQ(rig.probe.pick(), 7);
    rig.config.set("upload_order_mode", "fifo");
    EXPECT_EQ(rig.probe.pick(), 3);
}

TEST(PipelinePick, GlobalPauseSingleTaskPauseAndRemoval) {
    {
        SCOPED_TRACE("global pause");
        PickRig rig;
        rig.queue.global_pause();
        EXPECT_FALSE(rig.probe.pick());
        EXPECT_EQ(rig.probe.waiting_packages(), 3u);
        rig.queue.global_resume();
        EXPECT_EQ(rig.probe.pick(), 3);
    }
    {
        SCOPED_TRACE("single task");
        PickRig rig;
        ASSERT_TRUE(rig.queue.start_single_task(5));
        EXPECT_EQ(rig.probe.pick(), 5);  // past 3, which comes first
        EXPECT_FALSE(rig.probe.pick());  // the others wait for the mode to end
        EXPECT_EQ(rig.probe.waiting_packages(), 2u);
        rig.queue.global_resume();
        EXPECT_EQ(rig.drain(), (std::vector<std::int64_t>{3, 7}));
    }
    {
        SCOPED_TRACE("paused task");
        PickRig rig;
        testing::LogCapture logs;
        rig.queue.mark_active(3);
        rig.queue.pause_task(3);  // active: a pause request
        EXPECT_EQ(rig.probe.pick(), 5);
        EXPECT_EQ(rig.queue.get_task(3)->status.load(), TaskStatus::PAUSED);
        EXPECT_FALSE(rig.queue.is_active(3));
        EXPECT_EQ(rig.probe.pick(), 7);
        EXPECT_FALSE(rig.probe.pick());
        EXPECT_EQ(logs.from("src.engine.processor", "[PIPE] Task #3 is paused, deferring upload.").size(), 1u);
        rig.queue.resume_task(3);
        EXPECT_EQ(rig.probe.pick(), 3);
    }
    {
        SCOPED_TRACE("removed task");
        PickRig rig;
        rig.queue.remove_task(3);
        EXPECT_EQ(rig.drain(), (std::vector<std::int64_t>{5, 7}));
    }
}

}  // namespace
}  // namespace corvan
