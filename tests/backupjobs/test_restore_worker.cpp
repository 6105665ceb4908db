// The restore worker's refusals, which need no news server: no provider for downloads, a
// destination that cannot be created or written, an NZB that cannot be read.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "app/backup/restore_worker.h"
#include "app/vpn/kill_switch_latch.h"
#include "job_recorder.h"
#include "support/engine_text.h"
#include "support/fake_nntp_reader.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace corvan;
using namespace corvan::backup;
using corvan::testing::ScratchDir;

namespace {

// A restore of one 5-article unit ("unit.7z.001", data from `seed`) that `reader` serves.
RestoreJob served_unit(corvan::test::FakeNntpReader& reader, const ScratchDir& dir, std::uint32_t seed) {
    const auto entry = corvan::test::serve_file(reader, "unit.7z.001", corvan::test::test_bytes(50000, seed), 10000);
    RestoreJob job;
    job.nzb_path = dir.write("unit_2026-03-05.nzb", corvan::test::make_nzb_xml({entry}));
    job.password = "pw";
    job.dest_dir = dir / "out";
    ProviderRecord p;
    p.host = "127.0.0.1";
    p.port = reader.port();
    p.ssl = false;
    p.connections = 2;
    job.providers = {p};
    job.temp_base_dir = dir / "dl_temp";
    return job;
}

// Records the worker's end in `r`, received queued on `page`'s thread as the page does.
void record_end(RestoreWorker& worker, corvan::testing::RestoreRecord& r, QObject& page) {
    QObject::connect(&worker, &RestoreWorker::finished_ok, &page, [&r] { r.done = r.ok = true; }, Qt::QueuedConnection);
    QObject::connect(
        &worker, &RestoreWorker::finished_err, &page,
        [&r](const QString& e) {
            r.done = true;
            r.error = e.toStdString();
        },
        Qt::QueuedConnection);
}

}  // namespace

TEST(RestoreWorker, RefusalsTable) {
    ScratchDir dir("bk-restore");
    const fs::path nzb = dir.write("unit_2026-03-05.nzb", "<nzb/>");
    dir.write("a-file", "x");
    ProviderRecord upload_only;
    upload_only.host = "127.0.0.1";
    upload_only.port = 1;
    upload_only.usage = ProviderUsage::upload;
    ProviderRecord both = upload_only;
    both.usage = ProviderUsage::both;

    struct Case {
        const char* label;
        std::vector<ProviderRecord> providers;
        fs::path nzb;
        fs::path dest;
        std::string error_start;  // as the English window shows it
        std::string german_start;  // as the German window shows it
        bool dest_created;
    };
    const std::vector<Case> cases = {
        {"no provider allows downloads", {upload_only}, nzb, dir / "out1" / "deep", "__KEY__bk.no_dl_provider",
         "__KEY__bk.no_dl_provider", false},
        {"destination below a file cannot be created", {both}, nzb, dir / "a-file" / "sub",
         "The restore folder cannot be created: ", "Der Zielordner der Wiederherstellung kann nicht angelegt", false},
        {"destination on a read-only file system", {both}, nzb, "/proc", "The restore folder is not writable: /proc",
         "In den Zielordner der Wiederherstellung kann nicht geschrieben werden: /proc", true},
        {"NZB that does not exist", {both}, dir / "missing.nzb", dir / "out2" / "deep", "__KEY__bk.dl_failed",
         "__KEY__bk.dl_failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RestoreJob job;
        job.nzb_path = c.nzb;
        job.password = "pw";
        job.dest_dir = c.dest;
        job.providers = c.providers;
        job.tool_dir = corvan::testing::tool_dir();
        job.temp_base_dir = dir / "dl_temp";
        const auto r = corvan::testing::run_restore(job);
        ASSERT_TRUE(r.done);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(corvan::testing::shown_en(r.error).rfind(c.error_start, 0), 0u) << r.error;
        EXPECT_EQ(corvan::testing::shown_de(r.error).rfind(c.german_start, 0), 0u) << r.error;
        EXPECT_EQ(fs::is_directory(c.dest), c.dest_created);
    }
}

// Destroying a running restore (as the page does at shutdown) stops the download and
// joins; the restore ends as a failure, never as restored.
TEST(RestoreWorker, DestroyedWhileDownloadingCancelsAndJoins) {
    // Declared before the reader, so they outlive its connection threads, which run the
    // script until the reader is destroyed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    corvan::test::FakeNntpReader reader;
    reader.set_script([&](int, const std::string&, int) {
        corvan::test::ReaderAction a;
        a.before_reply = [&asked, released] {
            ++asked;
            released.wait();  // the server holds every article back
        };
        return a;
    });
    ScratchDir dir("bk-restore-cancel");
    const RestoreJob job = served_unit(reader, dir, 5);

    corvan::testing::RestoreRecord r;
    QObject page;
    auto worker = std::make_unique<RestoreWorker>(job);
    record_end(*worker, r, page);
    worker->start();
    ASSERT_TRUE(corvan::testing::eventually([&] { return asked.load() > 0; }));
    worker.reset();  // cancel + join while the articles are held back
    release.set_value();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return r.done; }));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, tr_message("bk.restore_cancelled"));
}

// A cancel that arrives after the worker's own check, while the engine is about to start
// (the engine clears its cancel flag as a run begins), still ends the restore, and before
// a single article is asked for. The hook holds the worker exactly in that gap.
TEST(RestoreWorker, CancelArrivingAsTheEngineStartsEndsTheRestore) {
    corvan::test::FakeNntpReader reader;
    ScratchDir dir("bk-restore-gap");
    const RestoreJob job = served_unit(reader, dir, 7);

    std::promise<void> at_engine;
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    corvan::testing::RestoreRecord r;
    QObject page;
    auto worker = std::make_unique<RestoreWorker>(job);
    worker->set_before_download([&at_engine, released] {
        at_engine.set_value();
        released.wait();
    });
    record_end(*worker, r, page);
    worker->start();
    at_engine.get_future().wait();  // past the worker's own check, before the engine began
    worker->cancel();
    go_on.set_value();
    ASSERT_TRUE(corvan::testing::eventually_with_events([&r] { return r.done; }));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, tr_message("bk.restore_cancelled"));
    EXPECT_EQ(corvan::testing::shown_en(r.error), "Restore cancelled.");
    EXPECT_EQ(corvan::testing::shown_de(r.error), "Wiederherstellung abgebrochen.");
    EXPECT_EQ(reader.total_body_requests(), 0);
    EXPECT_FALSE(fs::exists(dir / "out" / "unit.7z.001"));
    EXPECT_TRUE(worker->join_for(std::chrono::seconds(30)));
}

// The VPN kill switch reaches a restore, which fetches through an engine of its own: one
// asked for while the switch holds never starts, one under way when it trips is cancelled.
// Either way the restore fails, restores nothing and says that the kill switch stopped it.
TEST(RestoreWorker, TheKillSwitchStopsARestoreAndSaysWhy) {
    for (const bool trips_while_fetching : {false, true}) {
        SCOPED_TRACE(trips_while_fetching ? "trips while fetching" : "holds before the start");
        // Declared before the reader, so they outlive its connection threads, which run
        // the script until the reader is destroyed.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> asked{0};
        corvan::test::FakeNntpReader reader;
        reader.set_script([&](int, const std::string&, int) {
            corvan::test::ReaderAction a;
            a.before_reply = [&asked, released] {
                ++asked;
                released.wait();  // every article is held back
            };
            return a;
        });
        ScratchDir dir("bk-restore-kill");
        RestoreJob job = served_unit(reader, dir, 9);
        job.kill_switch = KillSwitchLatch::make();
        if (!trips_while_fetching) job.kill_switch->trip();

        corvan::testing::RestoreRecord r;
        QObject page;
        auto worker = std::make_unique<RestoreWorker>(job);
        record_end(*worker, r, page);
        worker->start();
        if (trips_while_fetching) {
            ASSERT_TRUE(corvan::testing::eventually([&] { return asked.load() > 0; }));
            job.kill_switch->trip();
        }
        ASSERT_TRUE(corvan::testing::eventually_with_events([&] { return r.done; }));
        release.set_value();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, trips_while_fetching ? "__KEY__bk.kill_switch_cut" : "__KEY__bk.kill_switch_held");
        if (!trips_while_fetching) EXPECT_EQ(reader.total_body_requests(), 0);
        EXPECT_FALSE(fs::exists(dir / "out" / "unit.7z.001"));
        EXPECT_TRUE(worker->join_for(std::chrono::seconds(30)));
    }
}
