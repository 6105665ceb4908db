// The dashboard's models: list snapshots and badges from status codes, folder matching by
// whole path components, and the cache clean-up with protected NZBs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "app/dashboard/cache_cleanup.h"
#include "core/system/json.h"
#include "app/dashboard/queue_view.h"
#include "app/download/download_task.h"
#include "i18n/translator.h"
#include "support/scratch_dir.h"

using namespace corvan;
namespace fs = std::filesystem;

TEST(DashFolders, WholePathComponents) {
    const struct {
        const char* path;
        const char* folder;
        bool inside;
    } cases[] = {
        {"/watch/a/file.mkv", "/watch/a", true},  {"/watch/a/sub/x", "/watch/a/", true},
        {"/watch/ab/file.mkv", "/watch/a", false}, {"/watch/a", "/watch/a", true},
        {"/watch/a/../b/x", "/watch/a", false},    {"/watch", "/watch/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dash::is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(DashFolders, OnlyQueuedTasksOfTheFolder) {
    QueueManager q;
    const auto a = q.add_task("/watch/a/one", 1);
    const auto ab = q.add_task("/watch/ab/two", 1);
    const auto running = q.add_task("/watch/a/three", 1);
    q.set_status(running, TaskStatus::UPLOADING);
    const auto paused = q.add_task("/watch/a/four", 1);
    q.set_status(paused, TaskStatus::PAUSED);
    EXPECT_EQ(dash::queued_tasks_in_folder(q, "/watch/a"), (std::vector<std::int64_t>{a, paused}));
    (void)ab;
}

TEST(DashBadges, FromStatusCodes) {
    EXPECT_EQ(dash::upload_badge(TaskStatus::GENERATING_PAR2).word, "PAR2");
    EXPECT_STREQ(dash::upload_badge(TaskStatus::WAITING).fg, "#8888aa");
    EXPECT_STREQ(dash::upload_badge(TaskStatus::FAILED).fg, "#ff5252");
    DownloadTask t;
    EXPECT_EQ(dash::download_state(t, false, false), dash::DlState::Pending);
    EXPECT_EQ(dash::download_state(t, true, false), dash::DlState::Downloading);
    EXPECT_EQ(dash::download_state(t, true, true), dash::DlState::Paused);
    t.status = "Completed";
    EXPECT_EQ(dash::download_state(t, false, false), dash::DlState::Completed);
    // A display text or anything else unknown is never shown as running.
    t.status = "\u23F8 Disk Guard";
    EXPECT_EQ(dash::download_state(t, false, false), dash::DlState::Unknown);
    EXPECT_EQ(dash::download_badge(dash::DlState::Unknown).word, "UNKNOWN");
    EXPECT_STREQ(dash::download_badge(dash::DlState::Unknown).fg, "#8888aa");
}

// The badge of a failed upload: the no-provider text only for the no-provider messages
// (by their key, whatever words a file name brings), otherwise the error as the user reads
// it, cut to the badge.
TEST(DashBadges, FailedText) {
    const Translator de(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "de");
    const std::string missing = tr_message("engine.source_missing", {{"name", "Urlaub"}});
    const std::string folder_named_no_provider = "Kein Provider 2026: disk full";
    struct Case {
        const char* name;
        std::string error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no_provider_key", tr_message("engine.no_provider"), "KEIN PROVIDER"},
        {"no_upload_provider_key", tr_message("wh.no_upload_provider"), "KEIN PROVIDER"},
        {"no_download_provider_key", tr_message("wh.no_download_provider"), "KEIN PROVIDER"},
        {"words_of_a_file_name_are_no_key", folder_named_no_provider, "Kein Provider 20\u2026"},
        {"engine_message_rendered_then_cut", missing, "Urlaub liegt nic\u2026"},
        {"exactly_18", "exactly 18 chars!!", "EXACTLY 18 CHARS!!"},
        {"nineteen", "nineteen characters", "nineteen charact\u2026"},
        {"code_points_not_bytes",
         "\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4",
         "\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc\u00e4\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dash::failed_badge_text(c.error, de.render(c.error), de.t("dashboard.no_provider")), c.expected);
    }
    EXPECT_TRUE(dash::is_no_provider_message(tr_message("wh.no_upload_provider")));
    EXPECT_FALSE(dash::is_no_provider_message("No upload provider"));
    EXPECT_FALSE(dash::is_no_provider_message(tr_message("engine.source_missing", {{"name", "Kein Provider"}})));
}

// The dashboard's download count: the running download and those still to run.
TEST(DashCounts, DownloadCountHoldsTheRunningDownload) {
    std::vector<DownloadTask> queue(3);
    queue[0].status = dl_status::DOWNLOADING;
    queue[1].status = dl_status::COMPLETED;
    queue[2].status = dl_status::QUEUED;
    EXPECT_EQ(dash::download_queue_count(queue), 2);
    queue[2].status = dl_status::COMPLETED;
    EXPECT_EQ(dash::download_queue_count(queue), 1);
}

TEST(DashSizes, DownloadAndCacheTexts) {
    EXPECT_EQ(dash::download_size_text(1073741824), "1.00 GB");
    EXPECT_EQ(dash::download_size_text(1073741823), "1024.0 MB");
    EXPECT_EQ(dash::download_size_text(1048575), "1024 KB");
    EXPECT_EQ(dash::download_size_text(1536), "2 KB");
    EXPECT_EQ(dash::download_size_text(0), "\u2014");
    EXPECT_EQ(cache::format_size(1023), "1023 B");
    EXPECT_EQ(cache::format_size(1024), "1 KB");
    EXPECT_EQ(cache::format_size(1073741823), "1024 MB");
    EXPECT_EQ(cache::format_size(1073741824), "1.0 GB");
}

// The list snapshot stays consistent while worker threads change 5,000 tasks.
TEST(DashList, SnapshotWhileWorkersChangeTasks) {
    QueueManager q;
    for (int i = 0; i < 5000; ++i) q.add_task("/src/" + std::to_string(i), i);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            std::int64_t id = 1 + w;
            while (!stop) {
                q.update_task(id, Json{{"status", "uploading"}, {"progress", 50.0}, {"error_message", "e"}});
                if (id % 7 == 0) q.remove_task(id);
                id = id % 5000 + 1;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const dash::UploadList l = dash::upload_list(q);
        ASSERT_LE(l.rows.size(), dash::MAX_ROWS);
        ASSERT_LE(l.rows.size(), l.total);
        for (std::size_t k = 1; k < l.rows.size(); ++k) ASSERT_LT(l.rows[k - 1].id, l.rows[k].id);
    }
    stop = true;
}

namespace {
void touch(const fs::path& p, std::size_t n = 100) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(n, 'x');
}
}  // namespace

// Queued NZBs survive wherever they lie; a folder holding one is emptied around it;
// links are removed as links; a missing or broken queue file protects nothing.
TEST(DashCache, KeepsQueuedNzbsRecursively) {
    corvan::testing::ScratchDir data("cache");
    corvan::testing::ScratchDir outside("outside");
    touch(data / "nzb_cache/queued.nzb");
    touch(data / "nzb_cache/old.nzb");
    touch(data / "dl_temp/job1/deep/queued2.nzb");
    touch(data / "dl_temp/job1/part.001", 5000);
    touch(data / "temp/pack/a.7z", 3000);
    touch(outside / "precious.txt");
    fs::create_directory_symlink(outside.path(), data / "temp/link");
    std::ofstream(data / "dl_queue.json") << "[{\"nzb\": \"" << (data / "nzb_cache/queued.nzb").string() << "\"}]";

    EXPECT_EQ(cache::cache_size(data.path()), 100 + 100 + 100 + 5000 + 3000);
    std::set<std::string> keep = cache::queued_nzbs(data / "dl_queue.json");
    keep.insert(cache::normal_path(data / "dl_temp/job1/deep/queued2.nzb"));  // from the live queue
    const cache::Result r = cache::clean(data.path(), keep);

    EXPECT_TRUE(fs::exists(data / "nzb_cache/queued.nzb"));
    EXPECT_TRUE(fs::exists(data / "dl_temp/job1/deep/queued2.nzb"));
    EXPECT_FALSE(fs::exists(data / "nzb_cache/old.nzb"));
    EXPECT_FALSE(fs::exists(data / "dl_temp/job1/part.001"));
    EXPECT_FALSE(fs::exists(data / "temp/pack"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "temp/link")));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_EQ(r.kept, 2);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.freed, 100 + 5000 + 3000);
    EXPECT_EQ(cache::cache_size(data.path()), 200);

    std::ofstream(data / "dl_queue.json") << "[{broken";
    EXPECT_TRUE(cache::queued_nzbs(data / "dl_queue.json").empty());
    EXPECT_TRUE(cache::queued_nzbs(data / "missing.json").empty());
}

// What a clean-up keeps, as its worker works it out: the NZBs of the queue file and of the
// live queue, each in the form clean() compares with, however the path was written (dots,
// a linked folder, a relative path, the same file twice), and only those.
TEST(DashCache, ProtectedNzbsAreTheQueueFileAndTheLiveQueueInNormalForm) {
    corvan::testing::ScratchDir data("cache-keep");
    touch(data / "nzb_cache/a.nzb");
    touch(data / "nzb_cache/b.nzb");
    touch(data / "dl_temp/job/c.nzb");
    fs::create_directory_symlink(data / "nzb_cache", data / "linked");
    struct Case {
        const char* what;
        std::vector<std::string> file;  // nzb fields of the queue file
        std::vector<fs::path> live;
        std::set<std::string> kept;     // normal forms
    };
    const auto norm = [&](const char* rel) { return cache::normal_path(data / rel); };
    const Case cases[] = {
        {"file only", {(data / "nzb_cache/a.nzb").string()}, {}, {norm("nzb_cache/a.nzb")}},
        {"live only", {}, {data / "dl_temp/job/c.nzb"}, {norm("dl_temp/job/c.nzb")}},
        {"the same file both ways, written differently",
         {(data / "nzb_cache/./a.nzb").string()},
         {data / "dl_temp/../nzb_cache/a.nzb"},
         {norm("nzb_cache/a.nzb")}},
        {"through a linked folder", {(data / "linked/b.nzb").string()}, {}, {norm("nzb_cache/b.nzb")}},
        {"a file not there yet keeps its place", {}, {data / "nzb_cache/new.nzb"}, {norm("nzb_cache/new.nzb")}},
        {"empty names are no files", {""}, {fs::path()}, {}},
    };
    for (const Case& c : cases) {
        Json queue = Json::array();
        for (const std::string& nzb : c.file) queue.push_back(Json{{"nzb", nzb}});
        std::ofstream(data / "dl_queue.json", std::ios::trunc) << queue.dump();
        EXPECT_EQ(cache::protected_nzbs(data.path(), c.live), c.kept) << c.what;
        // The same as each path put in normal form by itself.
        std::set<std::string> one_by_one = cache::queued_nzbs(data / "dl_queue.json");
        for (const fs::path& p : c.live) {
            if (!p.empty()) one_by_one.insert(cache::normal_path(p));
        }
        EXPECT_EQ(cache::protected_nzbs(data.path(), c.live), one_by_one) << c.what;
    }
}
