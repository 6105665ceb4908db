// The task processor on real 7zz and PAR2 tools, a real SQLite history and the scripted
// news server: endings of a run, stage boundaries, failures at every stage, removal and
// stop, and the task inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <optional>
#include <set>
#include <stop_token>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "engine/safeguards/disk_guard.h"
#include "processor_fixture.h"
#include "support/fake_nntp_server.h"
#include "support/eventually.h"
#include "support/full_tmpfs.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/log_capture.h"
#include "support/reply_gate.h"
#include "support/roomy_volume.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::FullTmpfs;
using testing::ProcessorRig;
using testing::ScratchDir;
using testing::wait_until;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A small folder source: two files at the top, one below.
fs::path make_folder(const ScratchDir& dir, const std::string& rel, unsigned seed = 1) {
    dir.write(rel + "/a.bin", random_bytes(120000, seed));
    dir.write(rel + "/sub/b.txt", "hello " + std::to_string(seed));
    dir.write(rel + "/.hidden", "h");
    return dir / rel;
}

class ProcessorTest : public ::testing::Test {
protected:
    test::FakeNntpServer server;
    ProcessorRig rig{"127.0.0.1", server.port()};
};

TEST_F(ProcessorTest, FolderRunsToCompletionWithHistoryStatisticsAndTaggedNzb) {
    testing::LogCapture logs;
    const auto src = make_folder(rig.dir, "src/My Folder");
    const auto id = rig.queue.add_task(src);
    rig.run_all({id});

    auto task = rig.queue.get_task(id);
    ASSERT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
    EXPECT_FALSE(task->_run_alive.load());
    EXPECT_FALSE(fs::exists(rig.task_dir(id)));
    EXPECT_TRUE(fs::exists(src / "a.bin"));  // originals stay by default

    // Stage texts in run order, ending in the upload result and the clean-up.
    const auto stages = rig.emitted.stage_texts(id);
    const std::vector<std::string> expected_prefix = {"I/O Check", "Dupe Check", "Auto-Inject", "Packing",
                                                      "Generating PAR2", "Uploading"};
    ASSERT_GE(stages.size(), expected_prefix.size() + 2);
    EXPECT_TRUE(std::equal(expected_prefix.begin(), expected_prefix.end(), stages.begin()));
    EXPECT_EQ(stages[6].rfind("✅ Upload: ", 0), 0u) << stages[6];
    EXPECT_EQ(stages.back(), "Cleanup");

    // Progress stays within 0..100, ends at 100, and completion comes after it.
    const auto progress = rig.emitted.of(id, "progress");
    ASSERT_FALSE(progress.empty());
    for (const auto& e : progress) EXPECT_TRUE(e.number >= 0 && e.number <= 100) << e.number;
    EXPECT_EQ(progress.back().number, 100.0);
    ASSERT_EQ(rig.emitted.of(id, "completed").size(), 1u);
    EXPECT_EQ(rig.emitted.of(id, "failed").size(), 0u);

    // Figures of this run, identity for the forum post.
    ASSERT_TRUE(task->final_speed_bps());
    EXPECT_GT(*task->final_speed_bps(), 0.0);
    ASSERT_TRUE(task->upload_elapsed());
    ASSERT_TRUE(task->password_used());
    ASSERT_TRUE(task->header_name_used());
    EXPECT_EQ(task->header_name_used()->size(), 24u);

    // The history row points at the tagged NZB that exists.
    auto rows = rig.upload_rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(std::get<std::string>(row.at("status")), "completed");
    EXPECT_EQ(std::get<std::string>(row.at("original_name")), "My Folder");
    const fs::path nzb = std::get<std::string>(row.at("nzb_path"));
    EXPECT_TRUE(fs::exists(nzb)) << nzb;
    EXPECT_EQ(nzb.parent_path(), rig.data / "nzb");
    EXPECT_EQ(nzb.filename().string(), "My Folder {{ " + *task->password_used() + " }}.nzb");
    EXPECT_EQ(std::get<std::int64_t>(row.at("original_size")), 120000 + 7 + 1);

    auto stats = rig.db.get_total_stats();
    EXPECT_EQ(std::get<std::int64_t>(stats.at("total_files")), 1);
    EXPECT_EQ(std::get<std::int64_t>(stats.at("total_bytes")), 120000 + 7 + 1);

    // The posted articles went to the configured group; the export file exists.
    ASSERT_FALSE(server.articles().empty());
    EXPECT_NE(server.articles().front().find("Newsgroups: alt.binaries.test"), std::string::npos);
    EXPECT_FALSE(fs::is_empty(rig.data / "mappings"));

    // No log line of the whole run carries the archive password; the tagged name shows
    // it masked.
    EXPECT_TRUE(logs.never_contains(*task->password_used()));
    EXPECT_EQ(logs.from("src.engine.processor", "Task #1: NZB tagged → My Folder {{ *** }}.nzb").size(), 1u);
}

// With default settings (RAM mode on, disk guard on, I/O protection on) a task packs into
// a RAM folder and completes in both processing modes. The disk guard concerns only a
// disk folder: here its minimum is set above what the RAM file system has free, which
// must not matter.
TEST(ProcessorDefaults, DefaultSettingsCompleteInRamMode) {
    for (const std::string mode : {"sequential", "pipelined"}) {
        SCOPED_TRACE(mode);
        std::string tmpl = "/dev/shm/corvan-test-XXXXXX";
        if (!fs::is_directory("/dev/shm") || !::mkdtemp(tmpl.data())) GTEST_SKIP() << "no /dev/shm";
        const fs::path shm_scratch = tmpl;
        struct Remove {
            fs::path p;
            ~Remove() {
                std::error_code ec;
                fs::remove_all(p, ec);
            }
        } remove{shm_scratch};
        const auto shm_free_gb = DiskGuard::system_fs_usage(shm_scratch.string()).free / (1ULL << 30);

        test::FakeNntpServer server;
        ProcessorRig rig{"127.0.0.1", server.port(), false, true};
        rig.make_processor(Processor::Shared{nullptr, nullptr, {}, shm_scratch / "corvan"});
        rig.config.update(Json{{"processing_mode", mode}, {"disk_guard_min_free_gb", shm_free_gb + 1}});
        testing::LogCapture logs;
        const auto src = make_folder(rig.dir, "src/defaults", 31);
        const auto id = rig.queue.add_task(src);
        rig.run_all({id});
        auto task = rig.queue.get_task(id);
        EXPECT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_EQ(logs.from("src.engine.processor", "RAM mode active → " + (shm_scratch / "corvan").string()).size(), 1u);
        EXPECT_EQ(rig.quarantine.get_retry_count(src), 0);
        EXPECT_FALSE(fs::exists(shm_scratch / "corvan" / "task_1"));
    }
}

// RAM mode with too little memory for the package falls back to the disk folder, which
// the disk guard then checks.
TEST(ProcessorDefaults, RamModeFallsBackToDiskWhenThePackageDoesNotFit) {
    test::FakeNntpServer server;
    ProcessorRig rig{"127.0.0.1", server.port(), false, true};
    rig.make_processor(Processor::Shared{nullptr, nullptr, {}, rig.dir / "ram" / "corvan"});
    fs::create_directories(rig.dir / "ram");
    rig.config.set("disk_guard_min_free_gb", 0.001);
    Processor::Hooks hooks;
    hooks.available_memory = [] { return std::optional<std::uint64_t>(512ULL << 20); };
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(hooks);
    testing::LogCapture logs;
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/fallback", 34));
    rig.run_all({id});
    EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED) << rig.queue.get_task(id)->error_message();
    // The fallback names its real reason, in the log and in the task's stage.
    EXPECT_EQ(logs.from("src.engine.processor", "Task #1: RAM mode unavailable (not enough free memory), using disk")
                  .size(),
              1u);
    const auto stages = rig.emitted.stage_texts(id);  // as the German window shows them
    EXPECT_NE(std::find(stages.begin(), stages.end(),
                        "RAM-Modus nicht verfügbar (nicht genug freier Arbeitsspeicher): Packen auf der Festplatte"),
              stages.end())
        << ::testing::PrintToString(stages);
    EXPECT_FALSE(logs.from("src.engine.processor", "Task #1: Packed → ").empty());
    EXPECT_FALSE(fs::exists(rig.dir / "ram" / "corvan" / "task_1"));
}

// A wrong server password is no fault of the source: every attempt fails with the
// server's own reply and no strike is counted, so the source is never quarantined.
TEST(ProcessorFailures, WrongPasswordReportsTheServerAndCountsNoStrike) {
    test::FakeNntpServer::Options opts;
    opts.username = "user";
    opts.password = "right";
    test::FakeNntpServer server(opts);
    ProcessorRig rig{"127.0.0.1", server.port()};
    rig.config.set("providers", Json::array({Json{{"name", "test"},
                                                  {"host", "127.0.0.1"},
                                                  {"port", server.port()},
                                                  {"ssl", false},
                                                  {"username", "user"},
                                                  {"password", "wrong"},
                                                  {"connections", 2},
                                                  {"usage", "upload"},
                                                  {"enabled", true}}}));
    const auto src = make_folder(rig.dir, "src/innocent", 32);
    for (int i = 0; i < 3; ++i) {
        const auto id = rig.queue.add_task(src);
        rig.run_all({id});
        auto task = rig.queue.get_task(id);
        EXPECT_EQ(task->status.load(), TaskStatus::FAILED);
        EXPECT_NE(task->error_message().find("481 authentication failed"), std::string::npos) << task->error_message();
    }
    EXPECT_EQ(rig.quarantine.get_retry_count(src), 0);
    EXPECT_TRUE(rig.quarantine.list_quarantined().empty());
    EXPECT_TRUE(fs::exists(src / "a.bin"));
}

// An NZB folder outside the data folder is made private, and so is the NZB whose name
// carries the password.
TEST_F(ProcessorTest, NzbFolderAndFileArePrivate) {
    const fs::path out = rig.dir / "shared" / "nzbs";
    rig.config.set("nzb_output_dir", out.string());
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/private", 33));
    rig.run_all({id});
    ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << rig.queue.get_task(id)->error_message();
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    EXPECT_EQ(mode(rig.dir / "shared"), 0700u);
    EXPECT_EQ(mode(out), 0700u);
    ASSERT_EQ(std::distance(fs::directory_iterator(out), {}), 1);
    EXPECT_EQ(mode(fs::directory_iterator(out)->path()), 0600u);
}

TEST_F(ProcessorTest, PartialPostFailsAndKeepsTheOriginals) {
    rig.config.set("cleanup_originals", true);
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::upload_hook([](UploadParams& p) {
        p.retry_wait = std::chrono::milliseconds(5);
        p.backoff_base = std::chrono::milliseconds(1);
        p.backoff_cap = std::chrono::milliseconds(2);
    }));
    std::atomic<int> seen{0};
    // The server accepts the first two articles and refuses every later one.
    server.set_handler([&seen](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<article>" && ++seen > 2) return test::FakeNntpAction::reply("441 posting failed");
        return std::nullopt;
    });
    const auto src = make_folder(rig.dir, "src/keep me");
    const auto id = rig.queue.add_task(src);
    rig.run_all({id});

    auto task = rig.queue.get_task(id);
    EXPECT_EQ(task->status.load(), TaskStatus::FAILED);
    EXPECT_NE(task->error_message().find("Upload incomplete"), std::string::npos) << task->error_message();
    const auto stages = rig.emitted.stage_texts(id);
    EXPECT_TRUE(std::any_of(stages.begin(), stages.end(),
                            [](const std::string& s) { return s.find("(unvollständig!)") != std::string::npos; }));
    EXPECT_EQ(rig.emitted.of(id, "completed").size(), 0u);
    EXPECT_EQ(rig.emitted.of(id, "failed").size(), 1u);
    EXPECT_TRUE(fs::exists(src / "a.bin"));
    EXPECT_TRUE(rig.db.get_recent_uploads(10).empty());
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_files")), 0);
    // The statistics count the failed upload, once.
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_failed")), 1);
    // The server refused the articles: no strike against the source.
    EXPECT_EQ(rig.quarantine.get_retry_count(src), 0);
    EXPECT_FALSE(fs::exists(rig.task_dir(id)));
}

// The provider's speed limit reaches every upload, and two uploads posting at once
// (concurrency 2) hold it together: they draw from the one pacer of their server, so from
// the first upload's start to the last one's end at least their bytes over the limit pass
// (less the one burst of 64 KiB the bucket holds). A limit of each run's own would let them
// end in about half of that; no limit at all, at once.
TEST_F(ProcessorTest, TwoUploadsAtOnceHoldTheProvidersSpeedLimitTogether) {
    constexpr int LIMIT_KBPS = 100;
    Json providers = rig.config.get("providers");
    providers[0]["speed_limit_kbps"] = LIMIT_KBPS;
    rig.config.set("providers", providers);
    rig.queue.set_concurrency(2);
    std::mutex mu;
    std::vector<std::shared_ptr<UploadPacer>> pacers;
    std::uintmax_t posted_bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> first_start;
    const ProcessorRig::EndsFirst ends_first{rig};
    rig.processor->set_hooks(testing::upload_hook([&](UploadParams& p) {
        std::lock_guard lock(mu);
        if (!first_start) first_start = std::chrono::steady_clock::now();
        pacers.push_back(p.pacer);
        for (const auto& f : p.input_files) posted_bytes += fs::file_size(f);
    }));
    std::vector<std::int64_t> ids;
    for (const char* name : {"one", "two"}) {
        rig.dir.write(std::string("src/") + name + "/a.bin", random_bytes(60000, name[0]));
        ids.push_back(rig.queue.add_task(rig.dir / "src" / name));
    }
    rig.run_all(ids);
    const auto ended = std::chrono::steady_clock::now();
    for (const auto id : ids) ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << rig.queue.get_task(id)->error_message();

    std::lock_guard lock(mu);
    ASSERT_EQ(pacers.size(), 2u);
    ASSERT_TRUE(pacers[0]);
    EXPECT_EQ(pacers[0], pacers[1]);
    EXPECT_EQ(pacers[0], rig.processor->upload_pacers().find("127.0.0.1"));
    EXPECT_EQ(pacers[0]->rate(), LIMIT_KBPS * 1024.0);
    const double seconds = std::chrono::duration<double>(ended - *first_start).count();
    EXPECT_GE(seconds, (static_cast<double>(posted_bytes) - 65536.0) / (LIMIT_KBPS * 1024.0)) << posted_bytes;
    std::printf("two uploads, %ju bytes to post at %d KB/s together: %.1f s\n", posted_bytes, LIMIT_KBPS, seconds);
}

// A pause or a removal that comes once the last article is posted: the upload is complete.
// Paused, the task completes and its summary says complete; removed, nothing of it counts
// (as for one removed while posting) and the summary says cancelled. Neither says
// incomplete.
TEST_F(ProcessorTest, APauseOrRemovalAfterTheLastArticleSaysWhatHappened) {
    std::atomic<std::int64_t> target{0};
    std::atomic<bool> removing{false};
    const ProcessorRig::EndsFirst ends_first{rig};
    rig.processor->set_hooks(testing::upload_hook([&](UploadParams& p) {
        p.progress_callback = [&, inner = p.progress_callback](double pct, double speed) {
            if (inner) inner(pct, speed);
            if (pct < 100.0) return;
            if (removing) {
                rig.queue.remove_task(target);
            } else {
                rig.queue.pause_task(target);
            }
        };
    }));
    rig.processor->start();
    rig.queue.global_resume();
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "paused");
        removing = remove;
        testing::LogCapture logs;
        const auto src = make_folder(rig.dir, std::string("src/late ") + (remove ? "removed" : "paused"), remove ? 3 : 4);
        target = rig.queue.add_task(src);
        const auto id = target.load();
        const auto task = rig.queue.get_task(id);
        ASSERT_TRUE(wait_until([&] { return remove ? rig.emitted.of(id, "stage").size() > 0 && !task->_run_alive
                                                   : rig.ended(id); }));
        const auto stages = rig.emitted.stage_texts(id);
        auto said = [&stages](const std::string& start) {
            return std::any_of(stages.begin(), stages.end(), [&](const std::string& s) { return s.rfind(start, 0) == 0; });
        };
        EXPECT_FALSE(std::any_of(stages.begin(), stages.end(),
                                 [](const std::string& s) { return s.find("unvollständig") != std::string::npos; }));
        EXPECT_TRUE(logs.never_contains("incomplete"));
        if (remove) {
            EXPECT_TRUE(said("✖ Upload: ")) << ::testing::PrintToString(stages);
            EXPECT_TRUE(rig.emitted.of(id, "completed").empty());
            EXPECT_EQ(rig.upload_rows().size(), 1u);  // the paused one's only
            EXPECT_EQ(logs.from("src.engine.processor", "cancelled: its upload had posted all").size(), 1u);
        } else {
            EXPECT_EQ(task->status.load(), TaskStatus::COMPLETED) << task->error_message();
            EXPECT_TRUE(said("✅ Upload: ")) << ::testing::PrintToString(stages);
            EXPECT_EQ(rig.upload_rows().size(), 1u);
        }
    }
}

// An error thrown right before any stage ends that task only: it fails with the text,
// its folder goes, the slot (concurrency 1) is free for the next task.
TEST_F(ProcessorTest, AnErrorAtAnyStageEndsAtTheTaskBoundary) {
    const std::vector<PipelineStage> stages = {PipelineStage::IO_CHECK,  PipelineStage::DUPE_CHECK,
                                               PipelineStage::AUTO_INJECT, PipelineStage::PACKING,
                                               PipelineStage::PAR2,      PipelineStage::UPLOADING,
                                               PipelineStage::CLEANUP};
    std::mutex mu;
    std::map<std::int64_t, PipelineStage> throw_at;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        std::lock_guard lock(mu);
        auto it = throw_at.find(id);
        if (it != throw_at.end() && it->second == stage) {
            throw std::runtime_error("injected at " + std::string(to_text(stage)));
        }
    }));
    std::vector<std::int64_t> failing;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const auto id = rig.queue.add_task(make_folder(rig.dir, "src/f" + std::to_string(i), 10 + i));
        std::lock_guard lock(mu);
        throw_at[id] = stages[i];
        failing.push_back(id);
    }
    const auto good = rig.queue.add_task(make_folder(rig.dir, "src/good", 99));
    std::vector<std::int64_t> all = failing;
    all.push_back(good);
    rig.run_all(all);

    for (std::size_t i = 0; i < failing.size(); ++i) {
        const auto id = failing[i];
        SCOPED_TRACE(std::string(to_text(stages[i])));
        auto task = rig.queue.get_task(id);
        EXPECT_EQ(task->status.load(), TaskStatus::FAILED);
        EXPECT_EQ(task->error_message(), "injected at " + std::string(to_text(stages[i])));
        EXPECT_FALSE(fs::exists(rig.task_dir(id)));
        EXPECT_EQ(rig.pipeline.get_stage(id), PipelineStage::FAILED);
        EXPECT_EQ(rig.emitted.of(id, "failed").size(), 1u);
    }
    EXPECT_EQ(rig.status(good), TaskStatus::COMPLETED);
    EXPECT_FALSE(rig.queue.is_active(good));
    // On record: the good upload, and the one whose upload was done before its clean-up failed.
    EXPECT_EQ(rig.db.get_recent_uploads(20).size(), 2u);
    // Every failed task counts once as a failed upload in the day's statistics.
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_failed")),
              static_cast<std::int64_t>(failing.size()));
}

TEST_F(ProcessorTest, PauseAtABoundaryFreesTheSlotAndResumesTheSameRun) {
    std::mutex mu;
    std::map<std::int64_t, int> io_checks;
    std::atomic<bool> pause_first{true};
    std::int64_t first = 0;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
        std::lock_guard lock(mu);
        if (stage == PipelineStage::IO_CHECK) ++io_checks[id];
        // A pause asked for while packing takes effect after packing.
        if (id == first && stage == PipelineStage::PACKING && pause_first.exchange(false)) rig.queue.pause_task(id);
    }));
    first = rig.queue.add_task(make_folder(rig.dir, "src/first", 3));
    const auto second = rig.queue.add_task(make_folder(rig.dir, "src/second", 4));
    rig.processor->start();
    rig.queue.global_resume();

    // The first parks after packing; with its slot free the second runs to its end.
    ASSERT_TRUE(wait_until([&] { return rig.status(first) == TaskStatus::PAUSED; }));
    EXPECT_FALSE(rig.queue.is_active(first));
    ASSERT_TRUE(wait_until([&] { return rig.ended(second); }));
    EXPECT_EQ(rig.status(second), TaskStatus::COMPLETED);
    EXPECT_EQ(rig.status(first), TaskStatus::PAUSED);
    const auto stages = rig.emitted.stage_texts(first);
    EXPECT_EQ(stages.back(), "Paused");

    rig.queue.resume_task(first);
    ASSERT_TRUE(wait_until([&] { return rig.ended(first); }));
    EXPECT_EQ(rig.status(first), TaskStatus::COMPLETED);
    // One run per task: the resumed run went on with PAR2, nothing started it again.
    std::lock_guard lock(mu);
    EXPECT_EQ(io_checks[first], 1);
    EXPECT_EQ(io_checks[second], 1);
    const auto after = rig.emitted.stage_texts(first);
    auto paused = std::find(after.begin(), after.end(), "Paused");
    ASSERT_NE(paused, after.end());
    EXPECT_EQ(*std::next(paused), "Generating PAR2");
}

// A removal or a stop reaches a run parked at a boundary at once: the run ends quietly
// and removes its folder.
TEST_F(ProcessorTest, RemovalAndStopEndAParkedRun) {
    for (const bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop" : "removal");
        ProcessorRig local{"127.0.0.1", server.port()};
        std::atomic<std::int64_t> target{0};
        const ProcessorRig::EndsFirst ends_first{local};  // before the hooks' targets go
        local.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
            if (id == target && stage == PipelineStage::PAR2) local.queue.pause_task(id);
        }));
        auto task_id = local.queue.add_task(make_folder(local.dir, "src/x", 5));
        target = task_id;
        auto task = local.queue.get_task(task_id);
        local.processor->start();
        local.queue.global_resume();
        ASSERT_TRUE(wait_until([&] { return task->status == TaskStatus::PAUSED; }));
        ASSERT_TRUE(fs::exists(local.task_dir(task_id)));  // volumes and PAR2 files wait in it

        const auto t0 = std::chrono::steady_clock::now();
        if (by_stop) {
            local.processor->stop();
        } else {
            local.queue.remove_task(task_id);
        }
        EXPECT_TRUE(wait_until([&] { return !task->_run_alive; }, std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_FALSE(fs::exists(local.task_dir(task_id)));
        EXPECT_TRUE(local.emitted.of(task_id, "failed").empty());
        EXPECT_TRUE(local.emitted.of(task_id, "completed").empty());
        if (by_stop) {
            EXPECT_EQ(task->status.load(), TaskStatus::PAUSED);
        }
    }
}

// A task removed while it works (packing) or while it waits for the 7-Zip lock that
// another user holds ends there: nothing is posted, nothing reported, its folder goes.
TEST_F(ProcessorTest, RemovalReachesAWorkingOrWaitingRun) {
    for (const bool lock_held : {false, true}) {
        SCOPED_TRACE(lock_held ? "waiting for the 7-Zip lock" : "packing");
        test::FakeNntpServer news;
        ProcessorRig local{"127.0.0.1", news.port()};
        std::atomic<std::int64_t> target{0};
        if (lock_held) {
            ASSERT_TRUE(local.processor->sevenz_mutex().acquire("download-extract", 1.0));
        }
        const ProcessorRig::EndsFirst ends_first{local};  // before the hooks' targets go
        local.processor->set_hooks(testing::stage_hook([&](std::int64_t id, PipelineStage stage) {
            if (id == target && stage == PipelineStage::PACKING && !lock_held) local.queue.remove_task(id);
        }));
        const auto id = local.queue.add_task(make_folder(local.dir, "src/r", 6));
        target = id;
        auto task = local.queue.get_task(id);
        local.processor->start();
        local.queue.global_resume();
        if (lock_held) {
            ASSERT_TRUE(wait_until([&] {
                const auto st = local.emitted.stage_texts(id);
                return !st.empty() && st.back() == "Packing";
            }));
            local.queue.remove_task(id);
        }
        EXPECT_TRUE(wait_until([&] { return !task->_run_alive; }, std::chrono::seconds(10)));
        if (lock_held) {
            local.processor->sevenz_mutex().release();
        }
        EXPECT_FALSE(local.processor->sevenz_mutex().is_locked());
        EXPECT_TRUE(local.emitted.of(id, "failed").empty());
        EXPECT_TRUE(local.emitted.of(id, "completed").empty());
        EXPECT_EQ(news.articles_received(), 0);
        EXPECT_FALSE(fs::exists(local.task_dir(id)));
    }
}

// A pause while the run waits for the 7-Zip lock parks it there; once resumed and given
// the lock it packs, and says so: status and stage text are those of packing again.
TEST_F(ProcessorTest, PauseWhileWaitingForThe7ZipLockShowsPackingAgainAfterResume) {
    ASSERT_TRUE(rig.processor->sevenz_mutex().acquire("download-extract", 1.0));
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/lockwait", 24));
    std::atomic<int> status_when_packing{-1};
    QObject::connect(
        rig.processor.get(), &Processor::task_progress, rig.processor.get(),
        [&](qint64 tid, double) {
            int unset = -1;
            if (tid == id) status_when_packing.compare_exchange_strong(unset, static_cast<int>(rig.status(id)));
        },
        Qt::DirectConnection);
    rig.processor->start();
    rig.queue.global_resume();
    ASSERT_TRUE(wait_until([&] {
        const auto st = rig.emitted.stage_texts(id);
        return !st.empty() && st.back() == "Packing";
    }));
    rig.queue.pause_task(id);
    ASSERT_TRUE(wait_until([&] { return rig.status(id) == TaskStatus::PAUSED; }));
    rig.queue.resume_task(id);
    ASSERT_TRUE(wait_until([&] { return rig.queue.is_active(id); }));
    rig.processor->sevenz_mutex().release();
    ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));

    EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED);
    EXPECT_EQ(status_when_packing.load(), static_cast<int>(TaskStatus::PACKING));
    const auto stages = rig.emitted.stage_texts(id);
    auto paused = std::find(stages.begin(), stages.end(), "Paused");
    ASSERT_NE(paused, stages.end());
    EXPECT_EQ(*std::next(paused), "Packing");
}

// Receivers in another thread get the signals queued, in the order they were sent.
TEST_F(ProcessorTest, SignalsReachAReceiverInItsOwnThreadQueued) {
    QObject receiver;  // lives in the test thread
    std::vector<std::string> seen;
    Qt::HANDLE receiving_thread = nullptr;
    QObject::connect(rig.processor.get(), &Processor::task_stage_changed, &receiver, [&](qint64, QString t) {
        seen.push_back(t.toStdString());
        receiving_thread = QThread::currentThreadId();
    });
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/q", 12));
    rig.run_all({id});
    EXPECT_TRUE(seen.empty());  // nothing delivered until this thread's event loop runs
    QCoreApplication::processEvents();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "I/O Check");
    EXPECT_EQ(seen.back(), "Cleanup");
    EXPECT_EQ(receiving_thread, QThread::currentThreadId());
}

TEST_F(ProcessorTest, DuplicateOfACompletedUploadEndsAsDuplicateUnlessForced) {
    const auto src = make_folder(rig.dir, "src/dup", 7);
    const auto a = rig.queue.add_task(src);
    rig.run_all({a});
    ASSERT_EQ(rig.status(a), TaskStatus::COMPLETED);

    const auto b = rig.queue.add_task(src);
    rig.run_all({b});
    EXPECT_EQ(rig.status(b), TaskStatus::DUPLICATE);
    EXPECT_EQ(rig.emitted.stage_texts(b).back(), "Duplicate");
    EXPECT_FALSE(fs::exists(rig.task_dir(b)));

    // A changed second file is a different source.
    rig.dir.write("src/dup/sub/b.txt", "changed");
    const auto c = rig.queue.add_task(src);
    rig.run_all({c});
    EXPECT_EQ(rig.status(c), TaskStatus::COMPLETED);

    rig.config.set("force_reupload", true);
    const auto d = rig.queue.add_task(src);
    rig.run_all({d});
    EXPECT_EQ(rig.status(d), TaskStatus::COMPLETED);
}

TEST_F(ProcessorTest, UnreadableSourceIsNeverADuplicate) {
    // A completed row with the empty fingerprint must not catch a source that cannot be read.
    const auto row = rig.db.add_upload("ghost", 0, "", std::string("h"), std::string("p"));
    rig.db.update_upload_status(row, "completed");
    const auto id = rig.queue.add_task(rig.dir / "src" / "ghost");
    rig.run_all({id});
    EXPECT_EQ(rig.status(id), TaskStatus::FAILED);
}

TEST_F(ProcessorTest, TwoRunsOfSourcesWithTheSameNameKeepTheirOwnNzb) {
    rig.queue.set_concurrency(2);
    const auto a = rig.queue.add_task(make_folder(rig.dir, "one/same", 21));
    const auto b = rig.queue.add_task(make_folder(rig.dir, "two/same", 22));
    rig.run_all({a, b});
    ASSERT_EQ(rig.status(a), TaskStatus::COMPLETED);
    ASSERT_EQ(rig.status(b), TaskStatus::COMPLETED);
    std::set<std::string> paths;
    for (const auto& row : rig.upload_rows()) {
        const std::string p = std::get<std::string>(row.at("nzb_path"));
        EXPECT_TRUE(fs::exists(p)) << p;
        paths.insert(p);
    }
    EXPECT_EQ(paths.size(), 2u);
    // Each run reports its own figures.
    EXPECT_TRUE(rig.queue.get_task(a)->upload_elapsed());
    EXPECT_TRUE(rig.queue.get_task(b)->upload_elapsed());
}

// Without an upload provider a task waits: it says why once, stays pending with nothing
// made, and starts on its own once a provider is set.
TEST_F(ProcessorTest, NoUploadProviderWaitsSaysWhyAndStartsOnceOneIsSet) {
    const Json providers = rig.config.get("providers");
    rig.config.set("providers", Json::array({Json{{"host", "x"}, {"usage", "download"}}}));
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/np"));
    rig.processor->start();
    rig.queue.global_resume();
    ASSERT_TRUE(wait_until([&] { return !rig.emitted.stage_texts(id).empty(); }));
    EXPECT_EQ(rig.emitted.stage_texts(id), std::vector<std::string>{"Kein Provider"});
    EXPECT_EQ(rig.status(id), TaskStatus::PENDING);
    EXPECT_TRUE(rig.emitted.of(id, "started").empty());
    EXPECT_TRUE(rig.emitted.of(id, "failed").empty());
    EXPECT_FALSE(fs::exists(rig.task_dir(id)));

    rig.config.set("providers", providers);
    ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
    EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED);
    const auto stages = rig.emitted.stage_texts(id);
    EXPECT_EQ(stages.front(), "Kein Provider");
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "Kein Provider"), 1);  // said once
}

// Task numbers restart with every program start, so the task folder may hold what an
// earlier session left when it ended abruptly: volumes and PAR2 files of a source of the
// same name, a working copy of extras. None of it is posted or gets in the way.
TEST_F(ProcessorTest, LeftoversOfAnEarlierSessionInTheTaskFolderAreNotPosted) {
    const auto extra = rig.dir.write("extras/info.nfo", "nfo text");
    rig.config.update(Json{{"header_obfuscation", false}, {"include_files", Json::array({extra.string()})}});
    const auto src = make_folder(rig.dir, "src/movie", 23);
    const auto stale_dir = rig.task_dir(1);
    rig.dir.write(stale_dir.lexically_relative(rig.dir.path()) / "movie.7z.099", "stale volume");
    rig.dir.write(stale_dir.lexically_relative(rig.dir.path()) / "movie.vol99+1.par2", "stale par2");
    rig.dir.write(stale_dir.lexically_relative(rig.dir.path()) / ".inject/movie/a.bin", "stale copy");
    std::vector<fs::path> posted;
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::upload_hook([&posted](UploadParams& p) { posted = p.input_files; }));
    const auto id = rig.queue.add_task(src);
    ASSERT_EQ(id, 1);
    rig.run_all({id});
    ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << rig.queue.get_task(id)->error_message();
    ASSERT_FALSE(posted.empty());
    for (const auto& f : posted) EXPECT_EQ(f.filename().string().find("99"), std::string::npos) << f;
    EXPECT_FALSE(fs::exists(stale_dir));
}

// Extra files are packed with a folder source but never written into the user's folder.
TEST_F(ProcessorTest, InjectionGoesIntoTheWorkingCopyOnly) {
    const auto extra = rig.dir.write("extras/info.nfo", "nfo text");
    const auto clash = rig.dir.write("extras/a.bin", "replacement");
    rig.config.update(Json{{"include_files", Json::array({extra.string(), clash.string(), extra.string()})},
                           {"cleanup_archives", false}});
    const auto src = make_folder(rig.dir, "src/inj", 8);
    const auto before = testing::read_file(src / "a.bin");
    testing::LogCapture logs;
    const auto id = rig.queue.add_task(src);
    rig.run_all({id});
    ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << rig.queue.get_task(id)->error_message();
    EXPECT_FALSE(fs::exists(src / "info.nfo"));
    EXPECT_EQ(testing::read_file(src / "a.bin"), before);
    EXPECT_EQ(logs.from("src.engine.processor", "2 extra file(s) added.").size(), 1u);
    // The size on record counts the packed working copy: extras in, replaced file swapped.
    auto rows = rig.db.get_recent_uploads(1);
    EXPECT_EQ(std::get<std::int64_t>(rows[0].at("original_size")), 8 + 11 + 7 + 1);
}

// The third failure of one source moves it to quarantine; receivers of task_failed
// already see the final status.
TEST_F(ProcessorTest, ThirdFailureOfASourceQuarantinesIt) {
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::stage_hook([](std::int64_t, PipelineStage stage) {
        if (stage == PipelineStage::PACKING) throw std::runtime_error("disk on fire");
    }));
    std::mutex mu;
    std::vector<TaskStatus> status_at_signal;
    QObject::connect(
        rig.processor.get(), &Processor::task_failed, rig.processor.get(),
        [&](qint64 id, QString) {
            std::lock_guard lock(mu);
            status_at_signal.push_back(rig.queue.get_task(id)->status.load());
        },
        Qt::DirectConnection);
    const auto src = make_folder(rig.dir, "src/cursed", 14);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(rig.queue.add_task(src));
        rig.run_all({ids.back()});
    }
    EXPECT_EQ(rig.status(ids[0]), TaskStatus::FAILED);
    EXPECT_EQ(rig.status(ids[1]), TaskStatus::FAILED);
    EXPECT_EQ(rig.status(ids[2]), TaskStatus::QUARANTINED);
    std::lock_guard lock(mu);
    EXPECT_EQ(status_at_signal, (std::vector<TaskStatus>{TaskStatus::FAILED, TaskStatus::FAILED, TaskStatus::QUARANTINED}));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(rig.quarantine.list_quarantined().size(), 1u);
}

// The PAR2 tool reads only the program's own archives: a crash of it (here it kills
// itself with SIGSEGV) fails the task, but is never a strike against the source, so three
// such runs leave the source where it is, out of quarantine.
TEST_F(ProcessorTest, APar2ToolCrashIsNeverAStrikeAgainstTheSource) {
    const fs::path tools = rig.dir / "tools";
    fs::create_directories(tools);
    fs::create_symlink(testing::tool_dir() / "7zz", tools / "7zz");
    rig.dir.write("tools/parpar", "#!/bin/sh\nkill -SEGV $$\n");
    fs::permissions(tools / "parpar", fs::perms::owner_all);
    Processor::Shared shared;
    shared.tool_dir = tools;
    rig.make_processor(std::move(shared));
    const ProcessorRig::EndsFirst ends_first{rig};
    const auto src = make_folder(rig.dir, "src/blameless", 15);
    for (int i = 0; i < 3; ++i) {
        const auto id = rig.queue.add_task(src);
        rig.run_all({id});
        EXPECT_EQ(rig.status(id), TaskStatus::FAILED) << i;
    }
    EXPECT_EQ(rig.quarantine.get_retry_count(src), 0);
    EXPECT_TRUE(rig.quarantine.list_quarantined().empty());
    EXPECT_TRUE(fs::is_directory(src));
}

// Shutting the program down in the middle of an upload cuts the post short; that is no
// failure of the source: no strike (three shutdowns would otherwise quarantine it), the
// source stays, the folder goes and the task does not count as running any more.
TEST_F(ProcessorTest, ShutdownDuringAnUploadCountsNoStrikeAgainstTheSource) {
    std::atomic<bool> posting{false};
    // The server refuses every article for now: the uploader waits between its tries,
    // and the program ends during that wait.
    const ProcessorRig::EndsFirst ends_first{rig};  // before the hooks' targets go
    rig.processor->set_hooks(testing::upload_hook([](UploadParams& p) { p.retry_wait = std::chrono::seconds(2); }));
    server.set_handler([&posting](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
        if (line == "<article>") {
            posting = true;
            return test::FakeNntpAction::reply("441 try again later");
        }
        return std::nullopt;
    });
    const auto src = make_folder(rig.dir, "src/shutdown", 21);
    const auto id = rig.queue.add_task(src);
    auto task = rig.queue.get_task(id);
    rig.processor->start();
    rig.queue.global_resume();
    ASSERT_TRUE(wait_until([&] { return posting.load(); }));

    testing::LogCapture logs;
    rig.processor.reset();  // the program ends: stop, then every run is ended and joined

    // Logged as what it was: a stop, neither an upload error nor a cancel during a pause.
    EXPECT_EQ(logs.from("src.engine.processor", "Task #" + std::to_string(id) + " stopped with the processor.").size(), 1u);
    EXPECT_TRUE(logs.never_contains("cancelled during pause"));
    for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::err) << r.logger << ": " << r.message;

    EXPECT_FALSE(task->_run_alive);
    EXPECT_EQ(rig.quarantine.get_retry_count(src), 0);
    EXPECT_TRUE(rig.quarantine.list_quarantined().empty());
    EXPECT_TRUE(fs::exists(src / "a.bin"));
    EXPECT_NE(task->status.load(), TaskStatus::COMPLETED);
    EXPECT_NE(task->status.load(), TaskStatus::QUARANTINED);
    EXPECT_FALSE(rig.queue.is_active(id));
    EXPECT_FALSE(fs::exists(rig.task_dir(id)));
    EXPECT_TRUE(rig.db.get_recent_uploads(10).empty());
    // Ended by the program's end, not by a fault: no failed upload on record.
    EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_failed")), 0);
}

TEST_F(ProcessorTest, PipelinedSettingStillRunsTheQueue) {
    rig.config.set("processing_mode", "pipelined");
    testing::LogCapture logs;
    const auto id = rig.queue.add_task(make_folder(rig.dir, "src/pipe", 13));
    rig.run_all({id});
    EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED);
    EXPECT_EQ(logs.from("src.engine.processor", "Processor started (PIPELINED mode).").size(), 1u);
    rig.processor->stop();
    EXPECT_EQ(logs.from("src.engine.processor", "Processor stopped.").size(), 1u);
}

// The kill switch (queue paused, then every upload cut) can act in the moment between a
// run's last stage boundary and the start of its upload. That upload must not post over
// the lost tunnel: the run ends parked, and posts once the queue is resumed. In both modes.
TEST_F(ProcessorTest, KillSwitchAsAnUploadBeginsPostsNothingUntilTheQueueIsResumed) {
    for (const char* mode : {"sequential", "pipelined"}) {
        SCOPED_TRACE(mode);
        test::FakeNntpServer news;
        ProcessorRig local{"127.0.0.1", news.port()};
        local.config.set("processing_mode", mode);
        std::atomic<bool> cut_once{true};
        const ProcessorRig::EndsFirst ends_first{local};  // before the hooks' targets go
        local.processor->set_hooks(testing::stage_hook([&](std::int64_t, PipelineStage stage) {
            if (stage != PipelineStage::UPLOADING || !cut_once.exchange(false)) return;
            local.queue.global_pause();  // what the kill switch does, in its order
            local.processor->abort_uploads();
        }));
        const auto id = local.queue.add_task(make_folder(local.dir, "src/cut", 21));
        local.processor->start();
        local.queue.global_resume();
        ASSERT_TRUE(wait_until([&] { return local.status(id) == TaskStatus::PAUSED || local.ended(id); }));
        EXPECT_EQ(local.status(id), TaskStatus::PAUSED);
        EXPECT_EQ(news.articles_received(), 0);

        local.queue.global_resume();
        ASSERT_TRUE(wait_until([&] { return local.ended(id); }));
        EXPECT_EQ(local.status(id), TaskStatus::COMPLETED);
        EXPECT_GT(news.articles_received(), 0);
    }
}

// A source big enough for a dozen articles (the rig posts 50,000-byte articles).
fs::path make_big_folder(const ScratchDir& dir, const std::string& rel, unsigned seed) {
    const auto src = make_folder(dir, rel, seed);
    dir.write(rel + "/big.bin", random_bytes(600000, seed + 100));
    return src;
}

// A name of its own on the shared server.
std::string unique_name(const std::string& prefix) {
    std::random_device rd;
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// A source folder with a name of its own on the shared server, made by `make`, queued,
// and the processor and the queue started; what it holds and where the group stood.
struct QueuedSource {
    std::string name;
    fs::path src;
    std::map<std::string, std::string> before;
    long long high = 0;
    std::int64_t id = 0;
    TaskPtr task;
};
QueuedSource queue_new_source(ProcessorRig& rig, const std::string& prefix,
                              fs::path (*make)(const ScratchDir&, const std::string&, unsigned), unsigned seed,
                              const fs::path& watch_root = {}) {
    QueuedSource q;
    q.name = unique_name(prefix);
    q.src = make(rig.dir, "src/" + q.name, seed);
    q.before = test::tree_contents(q.src);
    q.high = test::inn_group_high(test::INN_GROUP);
    q.id = rig.queue.add_task(q.src);
    q.task = rig.queue.get_task(q.id);
    q.task->watch_root = watch_root;
    rig.processor->start();
    rig.queue.global_resume();
    return q;
}

// What an NZB points at, fetched from INN and extracted with the password, is the source
// folder `name` as it was (`before`).
void expect_nzb_gives_back(const ScratchDir& dir, const fs::path& nzb, const std::string& password,
                           const std::string& name, const std::map<std::string, std::string>& before) {
    const fs::path down = dir / "down";
    test::download_nzb(nzb, down);
    std::vector<fs::path> volumes;
    for (const auto& e : fs::directory_iterator(down)) {
        const std::string n = e.path().filename().string();
        if (n.find(".par2") == std::string::npos) volumes.push_back(e.path());
    }
    std::sort(volumes.begin(), volumes.end());
    ASSERT_FALSE(volumes.empty());
    const fs::path out = dir / "out";
    const auto x = testing::run_tool(
        {(testing::tool_dir() / "7zz").string(), "x", "-p" + password, "-o" + out.string(), "-y", volumes.front().string()});
    ASSERT_TRUE(x.ok()) << "7zz exit " << x.exit_code;
    EXPECT_EQ(test::tree_contents(out / name), before);
}

// The kill switch cuts an upload in the middle of its post: two articles are taken, the
// next ones are held unanswered when the tunnel "dies". The cut run is no success in any
// way: no NZB anywhere, no "completed" line, signal, history row or statistics; the task
// waits PAUSED. Once the queue is resumed the rest is posted and it completes. Both modes.
TEST(ProcessorKillSwitch, AnUploadCutWhilePostingParksAndCountsForNothing) {
    for (const char* mode : {"sequential", "pipelined"}) {
        SCOPED_TRACE(mode);
        test::FakeNntpServer news;
        auto gate = std::make_shared<test::ReplyGate>();
        auto arrived = std::make_shared<std::atomic<int>>(0);
        news.set_handler([gate, arrived](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
            if (line == "<article>" && ++*arrived > 2) gate->wait();
            return std::nullopt;
        });
        test::GateOpener opener(gate);
        ProcessorRig rig{"127.0.0.1", news.port()};
        rig.config.set("processing_mode", mode);
        testing::LogCapture logs;
        const auto id = rig.queue.add_task(make_big_folder(rig.dir, "src/cut", 41));
        auto task = rig.queue.get_task(id);
        rig.processor->start();
        rig.queue.global_resume();

        ASSERT_TRUE(gate->wait_until_holding(1));  // posting, two articles taken
        rig.queue.global_pause();                // what the kill switch does, in its order
        rig.processor->abort_uploads();
        ASSERT_TRUE(wait_until([&] { return !task->_run_alive && rig.status(id) == TaskStatus::PAUSED; }));

        EXPECT_EQ(rig.status(id), TaskStatus::PAUSED);
        EXPECT_FALSE(rig.queue.is_active(id));
        EXPECT_TRUE(rig.emitted.of(id, "completed").empty());
        EXPECT_TRUE(rig.emitted.of(id, "failed").empty());
        EXPECT_EQ(rig.emitted.stage_texts(id).back(), "Paused");
        EXPECT_TRUE(rig.upload_rows().empty());
        EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_files")), 0);
        EXPECT_FALSE(task->password_used());
        EXPECT_FALSE(fs::exists(rig.data / "nzb") && !fs::is_empty(rig.data / "nzb"));
        EXPECT_TRUE(fs::is_directory(rig.task_dir(id)));  // kept for the rest of the upload
        for (const char* success : {"Upload completed successfully", "NZB generated", "NZB tagged", "Upload complete",
                                    "Upload done", "completed"}) {
            EXPECT_TRUE(logs.never_contains(success)) << success;
        }
        EXPECT_EQ(logs.from("src.engine.processor", "upload cut by the kill switch after 2/").size(), 1u);
        EXPECT_EQ(logs.from("src.engine.native_uploader", "no NZB written").size(), 1u);

        opener.open();
        rig.queue.global_resume();
        ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
        EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_EQ(rig.emitted.of(id, "completed").size(), 1u);
        EXPECT_EQ(rig.upload_rows().size(), 1u);
        EXPECT_EQ(std::distance(fs::directory_iterator(rig.data / "nzb"), fs::directory_iterator()), 1);
    }
}

// A cut that comes while the upload is still opening its connections (the server has not
// greeted yet) parks the task the same way: it is never failed, and it posts once resumed.
TEST(ProcessorKillSwitch, AnUploadCutWhileItsConnectionsOpenParksAndPostsOnceResumed) {
    for (const char* mode : {"sequential", "pipelined"}) {
        SCOPED_TRACE(mode);
        test::FakeNntpServer news;
        auto gate = std::make_shared<test::ReplyGate>();
        auto first = std::make_shared<std::atomic<bool>>(true);
        news.set_handler([gate, first](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
            if (line == "<greeting>" && first->exchange(false)) gate->wait();
            return std::nullopt;
        });
        test::GateOpener opener(gate);
        ProcessorRig rig{"127.0.0.1", news.port()};
        rig.config.set("processing_mode", mode);
        testing::LogCapture logs;
        const auto id = rig.queue.add_task(make_folder(rig.dir, "src/cut-connect", 43));
        auto task = rig.queue.get_task(id);
        rig.processor->start();
        rig.queue.global_resume();

        ASSERT_TRUE(gate->wait_until_holding(1));  // the first connection waits for its greeting
        rig.queue.global_pause();
        rig.processor->abort_uploads();
        ASSERT_TRUE(wait_until([&] { return rig.ended(id) || (!task->_run_alive && rig.status(id) == TaskStatus::PAUSED); }));
        EXPECT_EQ(rig.status(id), TaskStatus::PAUSED) << task->error_message();
        EXPECT_TRUE(rig.emitted.of(id, "failed").empty());
        EXPECT_TRUE(rig.emitted.of(id, "completed").empty());
        EXPECT_TRUE(rig.upload_rows().empty());

        opener.open();
        rig.queue.global_resume();
        ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
        EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_EQ(rig.emitted.of(id, "completed").size(), 1u);
    }
}

// A cut run hands its task back to the queue and ends. A resume that comes in exactly
// that moment (the hook resumes before the run has ended) finds the task waiting: it is
// taken again and completes, never failed as a stopped run. The window exists for a cut
// while posting (both modes) and for a cut as a pipelined upload begins.
TEST(ProcessorKillSwitch, AResumeAsTheCutRunEndsPostsAndCompletes) {
    struct Case {
        const char* mode;
        bool while_posting;  // else: cut as the upload begins
    };
    for (const Case c : {Case{"sequential", true}, Case{"pipelined", true}, Case{"pipelined", false}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.while_posting ? ", cut while posting" : ", cut as the upload begins"));
        test::FakeNntpServer news;
        auto gate = std::make_shared<test::ReplyGate>();
        auto arrived = std::make_shared<std::atomic<int>>(0);
        if (c.while_posting) {
            news.set_handler([gate, arrived](int, const std::string& line) -> std::optional<test::FakeNntpAction> {
                if (line == "<article>" && ++*arrived > 2) gate->wait();
                return std::nullopt;
            });
        }
        test::GateOpener opener(gate);
        ProcessorRig rig{"127.0.0.1", news.port()};
        rig.config.set("processing_mode", c.mode);
        std::atomic<int> parked{0};
        Processor::Hooks hooks;
        std::atomic<bool> cut_once{!c.while_posting};
        hooks.before_stage = [&](std::int64_t, PipelineStage stage) {
            if (stage != PipelineStage::UPLOADING || !cut_once.exchange(false)) return;
            rig.queue.global_pause();
            rig.processor->abort_uploads();
        };
        hooks.run_parked = [&](std::int64_t) {
            ++parked;
            gate->open();
            rig.queue.global_resume();  // the user resumes before the cut run has ended
        };
        rig.processor->set_hooks(hooks);
        const auto id = rig.queue.add_task(make_big_folder(rig.dir, "src/race", 43));
        rig.processor->start();
        rig.queue.global_resume();
        if (c.while_posting) {
            ASSERT_TRUE(gate->wait_until_holding(1));
            rig.queue.global_pause();
            rig.processor->abort_uploads();
        }
        ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
        EXPECT_EQ(parked.load(), 1);
        EXPECT_EQ(rig.status(id), TaskStatus::COMPLETED) << rig.queue.get_task(id)->error_message();
        EXPECT_TRUE(rig.emitted.of(id, "failed").empty());
        EXPECT_EQ(rig.upload_rows().size(), 1u);
    }
}

// An upload cut by the kill switch on INN after its fifth article (the one posting
// connection is held in the progress report of that article, so nothing is in flight),
// then resumed. The cut run keeps its package and the list of what the server took; the
// resumed run posts only the rest, every article reaches the server exactly once, the one
// NZB lists them all and what it points at gives the source back. When the kept files are
// gone by the resume the task is packed and posted whole, saying so; a parked task that
// is removed frees what it kept. Both modes. The source lies in a watch folder: the
// history records it with that folder, resumed or not.
TEST(ProcessorKillSwitch, AResumedCutUploadPostsOnlyTheRestAndOneNzbOfAll) {
    CORVAN_REQUIRE_INN();
    enum class After { Resume, FilesGone, Removed };
    struct Case {
        const char* mode;
        After after;
    };
    constexpr int CUT_AFTER = 5;
    for (const Case c : {Case{"sequential", After::Resume}, Case{"pipelined", After::Resume},
                         Case{"sequential", After::FilesGone}, Case{"pipelined", After::FilesGone},
                         Case{"sequential", After::Removed}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(static_cast<int>(c.after)));
        ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT};
        rig.config.set("processing_mode", c.mode);
        rig.config.set("header_obfuscation", false);  // every subject names the source
        auto gate = std::make_shared<test::ReplyGate>();
        test::GateOpener opener(gate);
        std::atomic<bool> first_upload{true};
        std::atomic<int> uploads{0};
        rig.processor->set_hooks(testing::upload_hook([gate, &first_upload, &uploads](UploadParams& p) {
            ++uploads;
            p.connections = 1;
            if (!first_upload.exchange(false)) return;
            auto report = p.progress_callback;
            p.progress_callback = [report, gate, n = std::make_shared<std::atomic<int>>(0)](double pct, double speed) {
                if (report) report(pct, speed);
                if (++*n == CUT_AFTER) gate->wait();
            };
        }));
        testing::LogCapture logs;
        const auto [name, src, before, high, id, task] =
            queue_new_source(rig, "resume", make_big_folder, 47, rig.dir / "src");

        ASSERT_TRUE(gate->wait_until_holding(1));  // five articles on the server, none in flight
        rig.queue.global_pause();                // the kill switch
        rig.processor->abort_uploads();
        opener.open();
        ASSERT_TRUE(wait_until([&] { return !task->_run_alive && rig.status(id) == TaskStatus::PAUSED; }));
        EXPECT_EQ(test::count_inn_articles(test::INN_GROUP, high, name), CUT_AFTER);
        EXPECT_TRUE(rig.emitted.of(id, "completed").empty());
        EXPECT_FALSE(fs::exists(rig.data / "nzb") && !fs::is_empty(rig.data / "nzb"));
        EXPECT_TRUE(fs::is_directory(rig.task_dir(id)));  // the package is kept

        if (c.after == After::Removed) {
            rig.queue.remove_task(id);
            EXPECT_TRUE(wait_until([&] { return !fs::exists(rig.task_dir(id)); }));
            EXPECT_EQ(logs.from("src.engine.processor", "the package kept from its cut upload is freed").size(), 1u);
            continue;
        }
        if (c.after == After::FilesGone) fs::remove_all(rig.task_dir(id));

        rig.queue.global_resume();
        ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
        ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_EQ(uploads.load(), 2);
        EXPECT_EQ(rig.emitted.of(id, "completed").size(), 1u);
        EXPECT_EQ(rig.upload_rows().size(), 1u);
        EXPECT_FALSE(fs::exists(rig.task_dir(id)));
        const auto rows = rig.upload_rows();
        ASSERT_TRUE(std::holds_alternative<std::string>(rows.at(0).at("source_folder")));
        EXPECT_EQ(fs::path(std::get<std::string>(rows.at(0).at("source_folder"))), rig.dir / "src");
        const fs::path nzb = std::get<std::string>(rows.at(0).at("nzb_path"));
        ASSERT_EQ(std::distance(fs::directory_iterator(rig.data / "nzb"), fs::directory_iterator()), 1);
        const auto listed = test::read_nzb(nzb);
        std::set<std::pair<std::string, int>> parts;
        for (const auto& a : listed) parts.insert({a.file, a.number});
        EXPECT_EQ(parts.size(), listed.size());  // no part listed twice

        const int on_server = test::count_inn_articles(test::INN_GROUP, high, name);
        if (c.after == After::Resume) {
            EXPECT_EQ(on_server, static_cast<int>(listed.size()));  // every article once
            EXPECT_EQ(logs.from("src.engine.processor", "goes on with its cut upload; 5 articles are on the server")
                          .size(),
                      1u);
        } else {
            // Packed anew: the five articles of the cut run stay on the server, unlisted.
            EXPECT_EQ(on_server, static_cast<int>(listed.size()) + CUT_AFTER);
            EXPECT_EQ(logs.from("src.engine.processor",
                                "its cut upload cannot go on (the files kept from it are gone); it is packed and "
                                "posted whole.")
                          .size(),
                      1u);
        }

        // What the NZB points at is the source, once extracted with the password.
        expect_nzb_gives_back(rig.dir, nzb, *task->password_used(), name, before);
    }
}

// Every article of an upload reaches INN while the NZB folder is a full file system. The
// task still completes, with an NZB that lists every posted article, each posted once:
// when room comes back while the run waits (the stage says what it waits for) the NZB
// lands in the NZB folder; when it never comes it is kept in the data folder under
// "nzb-recovered", and the log and the task say where. Both modes.
TEST(ProcessorNzbWrite, AFullNzbFolderNeverFailsACompletePost) {
    CORVAN_REQUIRE_INN();
    enum class Room { ComesBack, NeverComes };
    struct Case {
        const char* mode;
        Room room;
    };
    for (const Case c : {Case{"sequential", Room::ComesBack}, Case{"pipelined", Room::ComesBack},
                         Case{"sequential", Room::NeverComes}, Case{"pipelined", Room::NeverComes}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.room == Room::ComesBack ? " room comes back" : " no room"));
        ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT};
        FullTmpfs full(rig.data / "nzb");
        if (!full.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
        rig.config.set("processing_mode", c.mode);
        rig.config.set("header_obfuscation", false);  // every subject names the source
        Processor::Hooks hooks;
        hooks.wait_step = std::chrono::milliseconds(20);
        if (c.room == Room::NeverComes) hooks.nzb_space_wait = std::chrono::milliseconds(0);
        rig.processor->set_hooks(hooks);
        testing::LogCapture logs;
        const auto [name, src, before, high, id, task] = queue_new_source(rig, "nzbfull", make_big_folder, 53);

        if (c.room == Room::ComesBack) {
            ASSERT_TRUE(wait_until([&] {
                const auto stages = rig.emitted.stage_texts(id);
                return std::find(stages.begin(), stages.end(),
                                 "Alle Artikel sind gepostet; Warten auf Speicherplatz für die NZB…") != stages.end();
            }));
            full.make_room();
        }
        ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
        ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << task->error_message();
        const auto rows = rig.upload_rows();
        ASSERT_EQ(rows.size(), 1u);
        const fs::path nzb = std::get<std::string>(rows.at(0).at("nzb_path"));
        const std::string tagged = name + " {{ " + *task->password_used() + " }}.nzb";
        const fs::path kept_in = c.room == Room::ComesBack ? rig.data / "nzb" : rig.data / "nzb-recovered";
        EXPECT_EQ(nzb, kept_in / tagged);
        ASSERT_TRUE(fs::is_regular_file(nzb));
        // Nothing else is left in either folder (no working file of the write).
        for (const auto& folder : {rig.data / "nzb", rig.data / "nzb-recovered"}) {
            if (!fs::exists(folder)) continue;
            for (const auto& e : fs::directory_iterator(folder)) {
                const auto n = e.path().filename().string();
                EXPECT_TRUE(n == "filler" || e.path() == nzb) << n;
            }
        }
        const auto listed = test::read_nzb(nzb);
        std::set<std::pair<std::string, int>> parts;
        for (const auto& a : listed) parts.insert({a.file, a.number});
        EXPECT_EQ(parts.size(), listed.size());
        EXPECT_EQ(test::count_inn_articles(test::INN_GROUP, high, name), static_cast<int>(listed.size()));
        if (c.room == Room::NeverComes) {
            const std::string masked = (kept_in / (name + " {{ *** }}.nzb")).string();
            EXPECT_EQ(logs.from("src.engine.processor", "it is kept at " + masked).size(), 1u);
            const auto stages = rig.emitted.stage_texts(id);
            ASSERT_FALSE(stages.empty());
            EXPECT_EQ(stages.back(),
                      "⚠ Die NZB ließ sich nicht in den NZB-Ordner schreiben; sie liegt unter " + masked);
        }
        expect_nzb_gives_back(rig.dir, nzb, *task->password_used(), name, before);
    }
}

// Every last write of an upload whose articles are all on INN, on a file system of its own
// that fills up right before that write: the data folder (NZB, export list) or the
// history's folder. When room comes back during the wait (the stage says what it waits
// for) everything lands in its own place; when it never comes the NZB and the export list
// are kept beside the watch folder (a disk with room: the data folder's own rescue folder
// lies on the full disk) and the task says where, and a history row that cannot be
// written is named as missing, with the NZB's place. Never a failed task, never a strike,
// every article posted once and listed in the NZB.
TEST(ProcessorLastWrites, AFullDiskAtAnyLastWriteNeverFailsOrStrikesAPostedUpload) {
    CORVAN_REQUIRE_INN();
    enum class Disk { Data, History };
    struct Case {
        const char* fill_at;  // the last write right before which the disk fills
        Disk disk;
        bool room_comes_back;
    };
    for (const Case c : {Case{"nzb", Disk::Data, true}, Case{"nzb", Disk::Data, false},
                         Case{"mapping", Disk::Data, true}, Case{"mapping", Disk::Data, false},
                         Case{"history", Disk::History, true}, Case{"history", Disk::History, false}}) {
        SCOPED_TRACE(std::string(c.fill_at) + (c.room_comes_back ? " room comes back" : " stays full"));
        // Each case on its own: a failed assertion ends the case, not the table.
        [&] {
        std::unique_ptr<ProcessorRig> made =
            c.disk == Disk::History
                ? std::make_unique<ProcessorRig>(ProcessorRig::HistoryOnTmpfs{}, test::INN_HOST, test::INN_PLAIN_PORT)
                : std::make_unique<ProcessorRig>(test::INN_HOST, test::INN_PLAIN_PORT);
        ProcessorRig& rig = *made;
        std::optional<FullTmpfs> data_disk;
        if (c.disk == Disk::Data) data_disk.emplace(rig.data, "16m", false);
        FullTmpfs* disk = c.disk == Disk::Data ? &*data_disk : rig.db_disk.get();
        if (!disk->mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
        rig.config.set("header_obfuscation", false);  // every subject names the source
        Processor::Hooks hooks;
        hooks.wait_step = std::chrono::milliseconds(20);
        if (!c.room_comes_back) hooks.nzb_space_wait = std::chrono::milliseconds(0);
        hooks.last_write = [disk, at = std::string(c.fill_at)](std::int64_t, const char* point) {
            if (point == at) disk->fill();
        };
        rig.processor->set_hooks(hooks);
        ProcessorRig::EndsFirst ends{rig};
        testing::LogCapture logs;
        const auto [name, src, before, high, id, task] =
            queue_new_source(rig, "lastwrite", make_big_folder, 61, rig.dir / "src");

        if (c.room_comes_back) {
            ASSERT_TRUE(wait_until([&] {
                for (const auto& stage : rig.emitted.stage_texts(id))
                    if (stage.starts_with("Alle Artikel sind gepostet; Warten auf Speicherplatz")) return true;
                return rig.ended(id);
            }));
            disk->make_room();
        }
        ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
        ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_TRUE(rig.emitted.of(id, "failed").empty());
        EXPECT_EQ(rig.quarantine.get_retry_count(src), 0);
        EXPECT_TRUE(rig.quarantine.list_quarantined().empty());
        const std::string password = *task->password_used();
        const std::string tagged = name + " {{ " + password + " }}.nzb";
        const std::string masked = name + " {{ *** }}.nzb";
        const bool nzb_rescued = std::string(c.fill_at) == "nzb" && !c.room_comes_back;
        const fs::path nzb = (nzb_rescued ? rig.dir.path() : rig.data / "nzb") / tagged;
        ASSERT_TRUE(fs::is_regular_file(nzb));
        const auto listed = test::read_nzb(nzb);
        EXPECT_EQ(test::count_inn_articles(test::INN_GROUP, high, name), static_cast<int>(listed.size()));
        const auto stages = rig.emitted.stage_texts(id);
        auto said = [&](const std::string& text) { return std::find(stages.begin(), stages.end(), text) != stages.end(); };
        if (nzb_rescued) {
            EXPECT_TRUE(said("⚠ Die NZB ließ sich nicht in den NZB-Ordner schreiben; sie liegt unter " +
                             (rig.dir / masked).string()));
        }

        // The history row, or the task's word that it is missing and where the NZB is.
        const auto rows = rig.upload_rows();
        if (c.disk == Disk::History && !c.room_comes_back) {
            EXPECT_TRUE(rows.empty());
            // The row waits in a small file on a disk with room (the data folder's rescue
            // folder: the history's disk is the full one), and the task says where.
            std::vector<fs::path> kept;
            if (fs::exists(rig.data / "nzb-recovered"))
                for (const auto& e : fs::directory_iterator(rig.data / "nzb-recovered"))
                    if (e.path().filename().string().starts_with("corvan-history-")) kept.push_back(e.path());
            EXPECT_EQ(kept.size(), 1u);
            const fs::path kept_row = kept.size() == 1 ? kept.front() : fs::path("(none)");
            EXPECT_EQ(logs.from("src.engine.processor", "its NZB is at " + (rig.data / "nzb" / masked).string() +
                                                            ", the entry is kept at " + kept_row.string())
                          .size(),
                      1u);
            EXPECT_TRUE(std::any_of(stages.begin(), stages.end(), [&](const std::string& t) {
                return t.starts_with("⚠ Der Upload ließ sich nicht in den Verlauf eintragen") &&
                       t.ends_with("seine NZB liegt unter " + (rig.data / "nzb" / masked).string() +
                                   ", der Eintrag ist unter " + kept_row.string() +
                                   " aufbewahrt und wird beim nächsten Start eingetragen");
            }));

            // The program starts again, first with the disk still full (the row stays
            // kept), then with room: the row is entered, and the watch folder's skip rule
            // knows the entry.
            const auto state = IOProtection::source_state(src, rig.dir / "src");
            ASSERT_TRUE(state);
            for (const bool room : {false, true}) {
                SCOPED_TRACE(room ? "restart with room" : "restart, disk still full");
                if (room) disk->make_room();
                rig.make_processor();
                std::atomic<bool> placed{false};
                Processor::Hooks again;
                again.pending_placed = [&placed] { placed = true; };
                rig.processor->set_hooks(again);
                rig.processor->start();
                ASSERT_TRUE(wait_until([&] { return placed.load(); }));
                EXPECT_EQ(rig.db.has_completed_upload(name, (rig.dir / "src").string(), state->size, state->newest),
                          room);
                EXPECT_EQ(fs::exists(kept_row), !room);
                const auto now = rig.upload_rows();
                ASSERT_EQ(now.size(), room ? 1u : 0u);
                if (room) {
                    EXPECT_EQ(fs::path(std::get<std::string>(now.at(0).at("nzb_path"))), nzb);
                    EXPECT_TRUE(sqlite::is_null(now.at(0).at("nzb_pending")));
                }
                rig.processor->stop();
            }
        } else {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(fs::path(std::get<std::string>(rows.at(0).at("nzb_path"))), nzb);
        }

        // The export list names the NZB, in its folder or (the data disk full) beside the
        // watch folder, where the task says.
        const bool list_rescued = c.disk == Disk::Data && !c.room_comes_back;
        const fs::path list_dir = list_rescued ? rig.dir.path() : rig.data / "mappings";
        std::vector<fs::path> lists;
        for (const auto& e : fs::directory_iterator(list_dir))
            if (e.path().filename().string().starts_with("corvan_export_")) lists.push_back(e.path());
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_NE(testing::read_file(lists.front()).find(tagged), std::string::npos);
        if (list_rescued) {
            EXPECT_TRUE(said("⚠ Die Exportliste ließ sich nicht in " + (rig.data / "mappings").string() +
                             " schreiben; sie liegt unter " + lists.front().string()));
        }
        }();
    }
}

// A source that cannot be looked at any more once it is packed (a network mount gone:
// ENOTCONN/ESTALE/EIO; a link to itself stands in, every look at it fails with ELOOP), a
// folder or a single file: every article still gets its history row and its NZB, and
// the task completes with no strike.
TEST(ProcessorLastWrites, ASourceUnreadableAfterItsPostNeverCostsTheRowOrTheNzb) {
    CORVAN_REQUIRE_INN();
    struct Case {
        const char* what;
        bool folder;
    };
    for (const Case c : {Case{"folder", true}, Case{"file", false}}) {
        SCOPED_TRACE(c.what);
        [&] {
            ProcessorRig rig(test::INN_HOST, test::INN_PLAIN_PORT);
            rig.config.set("header_obfuscation", false);  // every subject names the source
            QueuedSource q;
            q.name = unique_name("gone");
            if (c.folder) {
                q.src = make_big_folder(rig.dir, "src/" + q.name, 83);
            } else {
                rig.dir.write("src/" + q.name, random_bytes(600000, 84));
                q.src = rig.dir / "src" / q.name;
            }
            const fs::path src = q.src;
            Processor::Hooks hooks;
            hooks.adjust_upload = [src](UploadParams&) {
                // Packed: the source goes away as a dead mount would.
                fs::rename(src, src.string() + ".gone");
                fs::create_symlink(src.filename(), src);
            };
            rig.processor->set_hooks(hooks);
            ProcessorRig::EndsFirst ends{rig};
            q.high = test::inn_group_high(test::INN_GROUP);
            q.id = rig.queue.add_task(q.src);
            q.task = rig.queue.get_task(q.id);
            rig.processor->start();
            rig.queue.global_resume();
            ASSERT_TRUE(wait_until([&] { return rig.ended(q.id); }));
            ASSERT_EQ(rig.status(q.id), TaskStatus::COMPLETED) << q.task->error_message();
            EXPECT_TRUE(rig.emitted.of(q.id, "failed").empty());
            EXPECT_TRUE(rig.quarantine.list_quarantined().empty());
            const auto rows = rig.upload_rows();
            ASSERT_EQ(rows.size(), 1u);
            const fs::path nzb = std::get<std::string>(rows.at(0).at("nzb_path"));
            EXPECT_EQ(nzb, rig.data / "nzb" / (q.name + " {{ " + *q.task->password_used() + " }}.nzb"));
            ASSERT_TRUE(fs::is_regular_file(nzb));
            const auto listed = test::read_nzb(nzb);
            EXPECT_FALSE(listed.empty());
            EXPECT_EQ(test::count_inn_articles(test::INN_GROUP, q.high, q.name), static_cast<int>(listed.size()));
        }();
    }
}

// The program half of the test below, run in a child process of it: a processor over the
// folders at CORVAN_TEST_RIG_DIR posts the watch folder entry CORVAN_TEST_SOURCE and is
// killed (SIGKILL, nothing of it ends in order) at its last write CORVAN_TEST_KILL_AT.
TEST(ProcessorLastWrites, DISABLED_ChildKilledAtALastWrite) {
    const char* root = std::getenv("CORVAN_TEST_RIG_DIR");
    const char* source = std::getenv("CORVAN_TEST_SOURCE");
    const char* at = std::getenv("CORVAN_TEST_KILL_AT");
    if (!root || !source || !at) GTEST_SKIP() << "run by ProcessorLastWrites.AKillAtAnyLastWrite...";
    ProcessorRig rig(ProcessorRig::Adopt{root}, test::INN_HOST, test::INN_PLAIN_PORT);
    rig.config.set("header_obfuscation", false);
    Processor::Hooks hooks;
    hooks.last_write = [kill_at = std::string(at)](std::int64_t, const char* point) {
        if (point == kill_at) ::kill(::getpid(), SIGKILL);
    };
    rig.processor->set_hooks(hooks);
    ProcessorRig::EndsFirst ends{rig};
    const auto id = rig.queue.add_task(source);
    rig.queue.get_task(id)->watch_root = fs::path(source).parent_path();
    rig.run_all({id});
    FAIL() << "never killed at " << at;
}

// An upload from a watch folder on INN whose program is killed (kill -9, in a child
// process) right before or after one of its last writes, then started again over the same
// folders: once the history row is written the watch folder's skip rule knows the entry
// (it is not posted again) and after the new start its NZB lies in the NZB folder under
// its tagged name, named by the row, listing every article the server holds. Killed
// before the row, nothing of the upload is recorded or placed (no half state).
TEST(ProcessorLastWrites, AKillAtAnyLastWriteNeitherLosesNorRepeatsThePost) {
    CORVAN_REQUIRE_INN();
    for (const char* at : {"history", "history_done", "nzb", "nzb_done", "placed"}) {
        SCOPED_TRACE(at);
        [&] {
            ScratchDir base("corvan-kill");
            const std::string name = unique_name("killed");
            const fs::path src = make_big_folder(base, "src/" + name, 67);
            const long long high = test::inn_group_high(test::INN_GROUP);
            const auto state = IOProtection::source_state(src, base / "src");
            ASSERT_TRUE(state);

            ::setenv("CORVAN_TEST_RIG_DIR", base.path().c_str(), 1);
            ::setenv("CORVAN_TEST_SOURCE", src.c_str(), 1);
            ::setenv("CORVAN_TEST_KILL_AT", at, 1);
            const std::string self = fs::read_symlink("/proc/self/exe").string();
            std::vector<std::string> args{self, "--gtest_filter=ProcessorLastWrites.DISABLED_ChildKilledAtALastWrite",
                                          "--gtest_also_run_disabled_tests"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t child = 0;
            ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
            ::unsetenv("CORVAN_TEST_RIG_DIR");
            ::unsetenv("CORVAN_TEST_SOURCE");
            ::unsetenv("CORVAN_TEST_KILL_AT");
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
            const int on_server = test::count_inn_articles(test::INN_GROUP, high, name);
            EXPECT_GT(on_server, 0);

            // The program starts again over its folders.
            ProcessorRig rig(ProcessorRig::Adopt{base.path()}, test::INN_HOST, test::INN_PLAIN_PORT);
            std::atomic<bool> placed{false};
            Processor::Hooks hooks;
            hooks.pending_placed = [&placed] { placed = true; };
            rig.processor->set_hooks(hooks);
            ProcessorRig::EndsFirst ends{rig};
            rig.processor->start();
            ASSERT_TRUE(wait_until([&] { return placed.load(); }));
            const bool recorded = rig.db.has_completed_upload(name, (base / "src").string(), state->size, state->newest);
            const auto rows = rig.upload_rows();
            std::vector<fs::path> nzbs;
            if (fs::exists(rig.data / "nzb"))
                for (const auto& e : fs::directory_iterator(rig.data / "nzb")) nzbs.push_back(e.path());
            if (std::string(at) == "history") {
                EXPECT_FALSE(recorded);
                EXPECT_TRUE(rows.empty());
                EXPECT_TRUE(nzbs.empty());
                return;
            }
            EXPECT_TRUE(recorded);  // the watch folder's start skips it
            ASSERT_EQ(rows.size(), 1u);
            ASSERT_EQ(nzbs.size(), 1u) << "only the tagged NZB, no working file";
            const std::string stem = nzbs.front().filename().string();
            EXPECT_TRUE(stem.starts_with(name + " {{ ") && stem.ends_with(" }}.nzb")) << stem;
            EXPECT_EQ(fs::path(std::get<std::string>(rows.at(0).at("nzb_path"))), nzbs.front());
            EXPECT_TRUE(sqlite::is_null(rows.at(0).at("nzb_pending")));
            EXPECT_EQ(static_cast<int>(test::read_nzb(nzbs.front()).size()), on_server);
        }();
    }
}

// The volume figures of the test process (a roomy disk) with the RAM file system `ram` as
// the system sees it.
DiskGuard::UsageQuery ram_as_it_is(const fs::path& ram) {
    return [ram](const std::string& path) {
        return file_safety::resolves_within(path, ram) ? DiskGuard::statvfs_usage(path) : testing::roomy_volume(path);
    };
}

// A processor with the default settings (sequential mode) whose RAM file system is a tmpfs
// of `size` of its own, seen as the system sees it (the rest of the test's disk roomy), with
// plenty of memory, and a watch folder entry "Release" to pack.
struct RamRig {
    test::FakeNntpServer server;
    ProcessorRig rig{"127.0.0.1", server.port(), false, true};
    FullTmpfs ram;
    std::optional<VolumeUsageStandIn> real_ram;
    fs::path watch = rig.dir / "watch";
    fs::path src = watch / "Release";

    explicit RamRig(const std::string& size) : ram(rig.dir / "shm", size, false) {
        if (!ram.mounted) return;
        real_ram.emplace(ram_as_it_is(ram.where));
        rig.make_processor(Processor::Shared{nullptr, nullptr, {}, rig.dir / "shm" / "corvan"});
        rig.config.update(Json{{"processing_mode", "sequential"}, {"disk_guard_min_free_gb", 0.001}});
    }
    static Processor::Hooks hooks() {
        Processor::Hooks h;
        h.available_memory = [] { return std::optional<std::uint64_t>(64ULL << 30); };
        return h;
    }
    // The entry: `bytes` of random data and a text file, with a link to it inside when `link`.
    std::int64_t queue_entry(std::size_t bytes, unsigned seed, bool link) {
        rig.dir.write("watch/Release/movie.bin", random_bytes(bytes, seed));
        rig.dir.write("watch/Release/info.txt", "about");
        if (link) fs::create_symlink("info.txt", src / "latest.txt");
        const auto id = rig.queue.add_task(src);
        rig.queue.get_task(id)->watch_root = watch;
        return id;
    }
};

// RAM mode (the default) with a watch folder's entry of 100 MiB that holds a link inside
// it (latest.txt → info.txt), in a RAM file system of 190 MiB: the entry is packed from
// the program's own copy, which the RAM folder could not take beside the package, so the
// task packs on disk and completes, with no strike against the source.
TEST(ProcessorRamMode, AWatchEntryWithAnInsideLinkIsSizedWithItsWorkingCopy) {
    RamRig r("190m");
    if (!r.ram.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const ProcessorRig::EndsFirst ends_first{r.rig};
    r.rig.processor->set_hooks(RamRig::hooks());
    testing::LogCapture logs;
    const auto id = r.queue_entry(100u << 20, 61, true);
    r.rig.run_all({id});
    EXPECT_EQ(r.rig.status(id), TaskStatus::COMPLETED) << r.rig.queue.get_task(id)->error_message();
    EXPECT_EQ(logs.from("src.engine.processor", "Task #1: RAM mode unavailable (not enough free space in ").size(), 1u);
    EXPECT_EQ(r.rig.quarantine.get_retry_count(r.src), 0);
}

// The RAM folder fills up (another program takes the space) right before a task packs:
// the working copy of a watch entry with a link, or 7-Zip's archive of a plain entry,
// cannot be written. The task fails saying so (the disk's own error, not "changed while it
// was packed"), and a lack of space is the machine's: no strike against the source.
TEST(ProcessorRamMode, ANoSpaceFailureCountsNoStrikeAndSaysNoSpace) {
    struct Case {
        const char* name;
        bool link;
        std::string error;  // part of the task's error, as the German window shows it
    };
    for (const Case& c : {Case{"the working copy of an entry with a link", true,
                               "die Arbeitskopie von Release konnte nicht geschrieben werden: No space left on device"},
                          Case{"the archive of a plain entry", false, ""}}) {
        SCOPED_TRACE(c.name);
        RamRig r("96m");
        if (!r.ram.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
        Processor::Hooks hooks = RamRig::hooks();
        hooks.before_stage = [&ram = r.ram](std::int64_t, PipelineStage stage) {
            if (stage == PipelineStage::PACKING) ram.fill();
        };
        const ProcessorRig::EndsFirst ends_first{r.rig};
        r.rig.processor->set_hooks(hooks);
        testing::LogCapture logs;
        const auto id = r.queue_entry(2u << 20, 62, c.link);
        r.rig.run_all({id});
        ASSERT_EQ(r.rig.status(id), TaskStatus::FAILED);
        const std::string error = testing::shown_de(r.rig.queue.get_task(id)->error_message());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("während des Packens geändert"), std::string::npos) << error;
        EXPECT_FALSE(logs.from("src.engine.processor", "RAM mode active").empty());
        EXPECT_EQ(r.rig.quarantine.get_retry_count(r.src), 0);
    }
}

// Holds every progress report of a task's first upload from about half of its articles
// on, so a test acts on the task while it posts, with nothing in flight; later uploads go
// through. Counts the articles each upload reported (one report per posted article).
struct HalfwayHold {
    std::shared_ptr<test::ReplyGate> gate = std::make_shared<test::ReplyGate>();
    std::shared_ptr<std::atomic<int>> reported = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> uploads = std::make_shared<std::atomic<int>>(0);
    // Whether the first upload was told to give up its articles in flight (a removal does,
    // a pause does not).
    struct Drop {
        std::mutex mu;
        std::stop_token token;
        bool dropped() {
            std::lock_guard lk(mu);
            return token.stop_requested();
        }
    };
    std::shared_ptr<Drop> drop = std::make_shared<Drop>();

    Processor::Hooks hooks() const {
        return testing::upload_hook([gate = gate, reported = reported, uploads = uploads, drop = drop](UploadParams& p) {
            const bool first = ++*uploads == 1;
            if (first) {
                std::lock_guard lk(drop->mu);
                drop->token = p.drop;
            }
            auto report = p.progress_callback;
            p.progress_callback = [report, gate, reported, first](double pct, double speed) {
                if (report) report(pct, speed);
                ++*reported;
                if (first && pct >= 50.0) gate->wait();  // half of the upload's articles
            };
        });
    }
};

// A source of a dozen default-sized articles and more: one random file of 8 MB.
fs::path make_multi_article_folder(const ScratchDir& dir, const std::string& rel, unsigned seed) {
    dir.write(rel + "/movie.bin", random_bytes(8u << 20, seed));
    dir.write(rel + "/info.txt", "about " + std::to_string(seed));
    return dir / rel;
}

// × on a task at about half of its upload, with the default settings on INN (headers are
// not obfuscated only so that the test finds its articles on the shared server): the run
// stops posting at the next article and nothing of it counts. No NZB, no mapping entry,
// no history row, no statistics, no signal; the source is as it was; the log says it was
// cancelled. Added again, the folder is no duplicate: it is posted and completes. How long
// the stop took is printed. Both modes.
TEST(ProcessorRemoval, RemovingAPostingTaskStopsItsUploadAndRecordsNothing) {
    CORVAN_REQUIRE_INN();
    for (const char* mode : {"sequential", "pipelined"}) {
        SCOPED_TRACE(mode);
        ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT, false, true};
        rig.config.set("processing_mode", mode);
        rig.config.set("header_obfuscation", false);
        HalfwayHold hold;
        test::GateOpener opener(hold.gate);
        const ProcessorRig::EndsFirst ends_first{rig};
        rig.processor->set_hooks(hold.hooks());
        testing::LogCapture logs;
        const auto [name, src, before, high, id, task] = queue_new_source(rig, "removed", make_multi_article_folder, 61);

        // Half posted: a worker is held in its report (the other may still send an article).
        ASSERT_TRUE(hold.gate->wait_until_holding(1));
        const auto removed_at = std::chrono::steady_clock::now();
        rig.queue.remove_task(id);
        const int posted = hold.reported->load();
        hold.gate->open();
        ASSERT_TRUE(wait_until([&] { return !task->_run_alive; }));
        const auto stopped_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed_at);
        std::printf("[%s] removal at %d articles: run ended %lld ms later\n", mode, posted,
                    static_cast<long long>(stopped_ms.count()));

        // No article taken after the removal: at most the one the other connection was sending.
        EXPECT_LE(hold.reported->load(), posted + 1);
        EXPECT_TRUE(hold.drop->dropped());  // under a limit its articles in flight are given up
        EXPECT_EQ(test::count_inn_articles(test::INN_GROUP, high, name), hold.reported->load());
        EXPECT_TRUE(rig.emitted.of(id, "completed").empty());
        EXPECT_TRUE(rig.emitted.of(id, "failed").empty());
        EXPECT_TRUE(rig.upload_rows().empty());
        EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_files")), 0);
        EXPECT_EQ(std::get<std::int64_t>(rig.db.get_total_stats().at("total_failed")), 0);
        EXPECT_FALSE(fs::exists(rig.data / "nzb") && !fs::is_empty(rig.data / "nzb"));
        EXPECT_FALSE(fs::exists(rig.data / "mappings") && !fs::is_empty(rig.data / "mappings"));
        EXPECT_EQ(test::tree_contents(src), before);
        EXPECT_EQ(logs.from("src.engine.processor", "Task #" + std::to_string(id) + " cancelled: its upload stopped after")
                      .size(),
                  1u);
        EXPECT_TRUE(logs.never_contains("completed:"));

        // Queued again: no duplicate, posted whole.
        const auto again = rig.queue.add_task(src);
        ASSERT_TRUE(wait_until([&] { return rig.ended(again); }));
        EXPECT_EQ(rig.status(again), TaskStatus::COMPLETED) << rig.queue.get_task(again)->error_message();
        EXPECT_EQ(rig.upload_rows().size(), 1u);
    }
}

// Pause of a task at about half of its upload, by its row and by "Pause queue", with the
// default settings on INN: the run parks at the next article (the task says "Paused"
// only once it is parked, out of the active set), nothing counts yet, and the resume posts
// only the rest. The one NZB lists every article once, the server holds each once, and
// what the NZB points at gives the source back. Both modes.
TEST(ProcessorPause, PausingAPostingTaskParksItAndTheResumePostsOnlyTheRest) {
    CORVAN_REQUIRE_INN();
    struct Case {
        const char* mode;
        bool whole_queue;
    };
    for (const Case c : {Case{"sequential", false}, Case{"pipelined", false}, Case{"sequential", true},
                         Case{"pipelined", true}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.whole_queue ? ", Pause queue" : ", row pause"));
        ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT, false, true};
        rig.config.set("processing_mode", c.mode);
        rig.config.set("header_obfuscation", false);
        HalfwayHold hold;
        test::GateOpener opener(hold.gate);
        const ProcessorRig::EndsFirst ends_first{rig};
        rig.processor->set_hooks(hold.hooks());
        // Whether the task was parked when "Paused" was announced.
        std::atomic<int> paused_said{0};
        std::atomic<bool> said_too_early{false};
        QObject::connect(
            rig.processor.get(), &Processor::task_stage_changed, rig.processor.get(),
            [&](qint64 task_id, QString text) {
                if (text != "Paused") return;
                ++paused_said;
                if (rig.status(task_id) != TaskStatus::PAUSED || rig.queue.is_active(task_id)) said_too_early = true;
            },
            Qt::DirectConnection);
        testing::LogCapture logs;
        const auto [name, src, before, high, id, task] = queue_new_source(rig, "paused", make_multi_article_folder, 62);

        ASSERT_TRUE(hold.gate->wait_until_holding(1));
        if (c.whole_queue) {
            rig.queue.global_pause();
        } else {
            rig.queue.pause_task(id);
        }
        EXPECT_EQ(paused_said.load(), 0);  // asked for, not yet parked
        const int posted = hold.reported->load();
        hold.gate->open();
        ASSERT_TRUE(wait_until([&] { return !task->_run_alive && rig.status(id) == TaskStatus::PAUSED; }));
        EXPECT_EQ(paused_said.load(), 1);
        EXPECT_FALSE(said_too_early.load());
        const int parked_at = hold.reported->load();
        EXPECT_LE(parked_at, posted + 1);  // at most the article the other connection was sending
        EXPECT_FALSE(hold.drop->dropped());  // finished, under the limit
        EXPECT_EQ(test::count_inn_articles(test::INN_GROUP, high, name), parked_at);
        EXPECT_TRUE(rig.emitted.of(id, "completed").empty());
        EXPECT_TRUE(rig.upload_rows().empty());
        EXPECT_FALSE(fs::exists(rig.data / "nzb") && !fs::is_empty(rig.data / "nzb"));
        EXPECT_EQ(logs.from("src.engine.processor", "upload paused after " + std::to_string(parked_at) + "/").size(), 1u);

        if (c.whole_queue) {
            rig.queue.global_resume();
        } else {
            rig.queue.resume_task(id);
        }
        ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
        ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << task->error_message();
        EXPECT_EQ(hold.uploads->load(), 2);
        EXPECT_EQ(rig.upload_rows().size(), 1u);
        const fs::path nzb = std::get<std::string>(rig.upload_rows().at(0).at("nzb_path"));
        const auto listed = test::read_nzb(nzb);
        std::set<std::pair<std::string, int>> parts;
        for (const auto& a : listed) parts.insert({a.file, a.number});
        EXPECT_EQ(parts.size(), listed.size());  // no part listed twice
        EXPECT_EQ(hold.reported->load(), static_cast<int>(listed.size()));  // the rest only
        EXPECT_EQ(test::count_inn_articles(test::INN_GROUP, high, name), static_cast<int>(listed.size()));

        expect_nzb_gives_back(rig.dir, nzb, *task->password_used(), name, before);
    }
}

// An upload cut by the kill switch at about half of its articles, held there a while
// first, then resumed: the task's figures, which the notice, the history and the
// statistics take, pair the whole package with the time of both runs that posted it (the
// resumed run's time alone would give about twice the speed).
TEST(ProcessorKillSwitch, AResumedUploadsSpeedCountsTheTimeOfEveryRunThatPostedIt) {
    CORVAN_REQUIRE_INN();
    using Clock = std::chrono::steady_clock;
    ProcessorRig rig{test::INN_HOST, test::INN_PLAIN_PORT, false, true};
    rig.config.set("header_obfuscation", false);
    auto gate = std::make_shared<test::ReplyGate>();
    test::GateOpener opener(gate);
    struct Reports {
        std::mutex mu;
        std::vector<Clock::time_point> second_run;
    };
    auto reports = std::make_shared<Reports>();
    auto uploads = std::make_shared<std::atomic<int>>(0);
    rig.processor->set_hooks(testing::upload_hook([gate, reports, uploads](UploadParams& p) {
        const bool first = ++*uploads == 1;
        p.connections = 1;
        auto report = p.progress_callback;
        p.progress_callback = [report, gate, reports, first](double pct, double speed) {
            if (report) report(pct, speed);
            if (first && pct >= 50.0) gate->wait();
            if (!first) {
                std::lock_guard lock(reports->mu);
                reports->second_run.push_back(Clock::now());
            }
        };
    }));
    const auto [name, src, before, high, id, task] = queue_new_source(rig, "timed", make_multi_article_folder, 64);
    ASSERT_TRUE(gate->wait_until_holding(1));
    // The first run takes at least this long: it is held, posting nothing.
    constexpr std::chrono::milliseconds HELD{1500};
    std::this_thread::sleep_for(HELD);
    rig.queue.global_pause();
    rig.processor->abort_uploads();
    opener.open();
    ASSERT_TRUE(wait_until([&] { return !task->_run_alive && rig.status(id) == TaskStatus::PAUSED; }));
    rig.queue.global_resume();
    ASSERT_TRUE(wait_until([&] { return rig.ended(id); }));
    ASSERT_EQ(rig.status(id), TaskStatus::COMPLETED) << task->error_message();
    ASSERT_EQ(uploads->load(), 2);

    // At least the first run's hold and the span of the second run's article reports.
    double second_span = 0.0;
    {
        std::lock_guard lock(reports->mu);
        ASSERT_FALSE(reports->second_run.empty());
        second_span =
            std::chrono::duration<double>(reports->second_run.back() - reports->second_run.front()).count();
    }
    ASSERT_TRUE(task->upload_elapsed());
    const double seconds = *task->upload_elapsed();
    EXPECT_GE(seconds, std::chrono::duration<double>(HELD).count() + second_span);
    const auto stats = rig.db._cursor([](Database::Cursor& cur) {
        cur.execute("SELECT upload_seconds, timed_bytes_uploaded FROM stats", {});
        return cur.fetchall_maps();
    });
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_DOUBLE_EQ(std::get<double>(stats[0].at("upload_seconds")), seconds);
    const auto bytes = static_cast<double>(std::get<std::int64_t>(stats[0].at("timed_bytes_uploaded")));
    ASSERT_TRUE(task->final_speed_bps());
    EXPECT_DOUBLE_EQ(*task->final_speed_bps(), bytes / seconds);
}

struct WebhookProbe : Processor {
    using Processor::_send_webhook;
    using Processor::Processor;
};

TEST(ProcessorNotice, CompletionNoticeGoesToEnabledWebhooksOnly) {
    ScratchDir dir;
    ConfigManager config(dir / "cfg");
    QueueManager queue;
    PipelineManager pipeline;
    QuarantineManager quarantine(dir / "q");
    WebhookProbe p(&queue, &pipeline, &quarantine, dir.path(), nullptr, &config);
    UploadTask task;
    task.original_name = "Show.S01";
    std::vector<std::pair<Json, std::string>> sent;
    p.set_webhook_notifier([&](const Json& hooks, const std::string& message) { sent.emplace_back(hooks, message); });

    p._send_webhook(task, "HDR", "pw");  // no webhooks: nothing sent
    EXPECT_TRUE(sent.empty());
    config.set("webhooks", Json::array({Json{{"id", 1}, {"name", "off"}, {"enabled", false}},
                                        Json{{"id", 2}, {"name", "on"}, {"type", "custom"}}}));
    p._send_webhook(task, "HDR", "pw");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].first.size(), 1u);
    EXPECT_EQ(sent[0].first[0]["name"], "on");
    EXPECT_EQ(sent[0].second, "✓ Upload complete: Show.S01\nHeader: HDR\nPassword: pw");

    testing::LogCapture logs;
    p.set_webhook_notifier([](const Json&, const std::string&) { throw std::runtime_error("unreachable"); });
    p._send_webhook(task, "HDR", "pw");
    EXPECT_EQ(logs.from("src.engine.processor", "Webhook notification failed: unreachable").size(), 1u);
}

TEST(ProcessorInputs, FingerprintCoversEveryFileOfAFolder) {
    QueueManager queue;
    PipelineManager pipeline;
    ScratchDir dir;
    QuarantineManager quarantine(dir / "q");
    Processor p(&queue, &pipeline, &quarantine, dir.path());
    auto folder = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [rel, content] : files) dir.write(name + "/" + rel, content);
        fs::create_directories(dir / name);
        return p._compute_hash(dir / name);
    };
    const auto base = folder("base", {{"a.txt", "A"}, {"sub/b.txt", "B"}});
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same content elsewhere", {{"sub/b.txt", "B"}, {"a.txt", "A"}}, true},
        {"second file changed", {{"a.txt", "A"}, {"sub/b.txt", "C"}}, false},
        {"file renamed", {{"a.txt", "A"}, {"sub/c.txt", "B"}}, false},
        {"file moved up", {{"a.txt", "A"}, {"b.txt", "B"}}, false},
        {"file added", {{"a.txt", "A"}, {"sub/b.txt", "B"}, {".x", ""}}, false},
        {"bytes shifted between files", {{"a.txt", "AB"}, {"sub/b.txt", ""}}, false},
    };
    ASSERT_EQ(base.size(), 64u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(folder("c" + std::to_string(i), cases[i].files) == base, cases[i].equal);
    }
    // A single file: the SHA-256 of its bytes; an empty file the digest of nothing.
    EXPECT_EQ(p._compute_hash(dir.write("one.txt", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(p._compute_hash(dir.write("empty.txt", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Nothing to read: no fingerprint.
    EXPECT_EQ(p._compute_hash(dir / "missing"), "");
    fs::create_directories(dir / "hollow/deeper");
    EXPECT_EQ(p._compute_hash(dir / "hollow"), "");
    EXPECT_EQ(p._get_source_size(dir / "hollow"), 0);
    EXPECT_EQ(p._get_source_size(dir / "base"), 2);
}

TEST(ProcessorInputs, NewsgroupsInBothStoredFormsAndTheTasksOwn) {
    ScratchDir dir;
    ConfigManager config(dir / "cfg");
    QueueManager queue;
    PipelineManager pipeline;
    QuarantineManager quarantine(dir / "q");
    Processor p(&queue, &pipeline, &quarantine, dir.path(), nullptr, &config);
    UploadTask plain;
    UploadTask none_marker;
    none_marker.newsgroups = std::vector<std::string>{"__none__"};
    UploadTask own;
    own.newsgroups = std::vector<std::string>{"alt.own", "__none__", "alt.two"};
    struct Case {
        Json setting;
        const UploadTask* task;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {Json::array({" alt.a ", "", "alt.b"}), &plain, {"alt.a", "alt.b"}},
        {" alt.a , ,alt.b", &plain, {"alt.a", "alt.b"}},
        {"alt.a,alt.b", &none_marker, {"alt.a", "alt.b"}},
        {Json::array({"alt.a"}), &own, {"alt.own", "alt.two"}},
        {"", &plain, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        config.set("newsgroups", c.setting);
        EXPECT_EQ(p._resolve_newsgroups(*c.task), c.expected);
    }
}

TEST(ProcessorInputs, ProviderChoiceAndPasswords) {
    ScratchDir dir;
    ConfigManager config(dir / "cfg");
    QueueManager queue;
    PipelineManager pipeline;
    QuarantineManager quarantine(dir / "q");
    Processor p(&queue, &pipeline, &quarantine, dir.path(), nullptr, &config);
    struct Case {
        Json providers;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {Json::array({Json{{"host", "d"}, {"usage", "download"}}, Json{{"host", "n"}}}), "n"},
        {Json::array({Json{{"host", "off"}, {"usage", "upload"}, {"enabled", false}},
                      Json{{"host", "de"}, {"usage", "Beides"}}}),
         "de"},
        {Json::array({Json{{"host", "b"}, {"usage", "Both"}}}), "b"},  // the older word for both
        {Json::array({Json{{"host", " "}, {"usage", "upload"}}, Json{{"usage", "both"}}, Json{{"host", "h"}}}), "h"},
        {Json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        config.set("providers", c.providers);
        auto got = p._get_primary_provider();
        EXPECT_EQ(got ? std::optional<std::string>(got->host) : std::nullopt, c.host) << c.providers.dump();
    }
    config.update(Json{{"password_mode", "manual"}, {"manual_password", "  "}});
    EXPECT_EQ(p._generate_password(), "  ");
    config.update(Json{{"password_mode", "Manual"}, {"pw_auto_length", 40}});
    EXPECT_EQ(p._generate_password().size(), 16u);
    config.update(Json{{"password_mode", "manual"}, {"manual_password", ""}, {"pw_auto_length", 2},
                       {"pw_auto_letters", false}, {"pw_auto_digits", false}, {"pw_auto_special", true}});
    const auto pw = p._generate_password();
    EXPECT_EQ(pw.size(), 4u);
    EXPECT_EQ(pw.find_first_not_of("#+-=@"), std::string::npos) << pw;
}

// The waits end for a removed task, a pause parks the task inside them, and a stop ends them.
TEST(ProcessorWaits, MemoryWaitHonoursRemovalAndStop) {
    ScratchDir dir;
    QueueManager queue;
    PipelineManager pipeline;
    QuarantineManager quarantine(dir / "q");
    ConfigManager config(dir / "cfg");
    config.set("providers", Json::array());
    Processor p(&queue, &pipeline, &quarantine, testing::build_dir(), nullptr, &config);
    Processor::Hooks hooks;
    // Counts the measurements: a new one shows that a wait is in progress.
    auto measured = std::make_shared<std::atomic<int>>(0);
    hooks.available_memory = [measured] {
        ++*measured;
        return std::optional<std::uint64_t>(600ULL << 20);
    };
    hooks.wait_step = std::chrono::milliseconds(20);
    p.set_hooks(hooks);
    p.start();  // no task can start: the queue stays paused
    auto wait_begun_after = [measured](int before) {
        return testing::eventually([&] { return measured->load() > before; }, std::chrono::seconds(60));
    };

    // Short memory: warning lines, then the time limit.
    testing::LogCapture logs;
    EXPECT_FALSE(p._wait_for_memory(1, 120, true));
    EXPECT_EQ(logs.from("src.engine.processor", "Low memory (600 MB free, need 1536 MB)").size(), 24u);
    EXPECT_EQ(logs.from("src.engine.processor", "Memory wait timeout (120s). Still only 600 MB free.").size(), 1u);

    // A removal during the wait ends it with the interrupt.
    const auto id = queue.add_task(dir.write("f.bin", "x"));
    auto task = queue.get_task(id);
    const int before_removal = measured->load();
    std::jthread remover([&] {
        wait_begun_after(before_removal);
        queue.remove_task(id);
    });
    EXPECT_THROW(p._wait_for_memory(id, 100000, true, task), Processor::PauseInterrupt);

    // A stop ends a wait that has no time limit in sight.
    std::atomic<bool> result{true};
    const int before_stop = measured->load();
    std::jthread waiter([&] { result = p._wait_for_memory(2, 100000, true); });
    EXPECT_TRUE(wait_begun_after(before_stop));
    p.stop();
    waiter.join();
    EXPECT_FALSE(result.load());
}

TEST(ProcessorLifecycle, MissingToolFailsStartAndStopBeforeStartOnlyLogs) {
    ScratchDir dir;
    QueueManager queue;
    PipelineManager pipeline;
    QuarantineManager quarantine(dir / "q");
    Processor p(&queue, &pipeline, &quarantine, dir.path());
    EXPECT_THROW(
        {
            try {
                p.start();
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "7zz binary not found: " + (dir / "resources/bin/linux/7zz").string());
                throw;
            }
        },
        std::exception);
    EXPECT_FALSE(p.is_running());
    testing::LogCapture logs;
    p.stop();
    EXPECT_EQ(logs.from("src.engine.processor").size(), 1u);
    EXPECT_EQ(logs.from("src.engine.processor", "Processor stopped.").size(), 1u);
}

}  // namespace
}  // namespace corvan
