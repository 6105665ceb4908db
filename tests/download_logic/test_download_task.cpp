// The task record's defaults, the queue statistics, the provider choice and the page's
// disk guard.

#include <gtest/gtest.h>

#include "app/download/download_task.h"
#include "app/download/nzb_intake.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/app_paths.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using testing::ScratchDir;

// Pins down how a download task takes its values from the settings, how a queue is summed up,
// which stored providers qualify for downloads and when disk figures hold back a start. Tests that
// need settings write them into a ConfigManager in a scratch folder, call the function and compare
// the result; most also try what happens without stored values. Tables of cases carry the edge
// values, and SCOPED_TRACE names the row that failed. The disk tests hand in their own query so
// that the figures are fixed, except for one last call that measures a real folder.
TEST(DownloadTask, DefaultsWithoutStore) {
    const auto t = make_download_task(7, "/n/a.nzb", "a", 42, Json::object(), {}, "pw", nullptr);
    EXPECT_EQ(t.id, 7);
    EXPECT_EQ(t.output_dir, std::filesystem::path(settings::default_download_dir()));
    EXPECT_EQ(t.temp_dir, "");
    EXPECT_EQ(t.password, "pw");
    EXPECT_TRUE(t.auto_extract);
    EXPECT_TRUE(t.par_repair);
    EXPECT_TRUE(t.cleanup_archives);
    EXPECT_FALSE(t.delete_nzb);
    EXPECT_TRUE(t.crc_check);
    EXPECT_EQ(t.max_connections, 0);
    EXPECT_EQ(t.retry_count, 3);
    EXPECT_TRUE(t.rename_nzb);  // what the settings page shows while the key is missing
    EXPECT_TRUE(t.nzb_password);
    EXPECT_FALSE(t.delete_junk);
    EXPECT_EQ(t.status, "");
    EXPECT_EQ(t.progress, 0.0);
}

TEST(DownloadTask, SettingsAreReadAtBuildTime) {
    ScratchDir tmp;
    ConfigManager cfg(tmp / "cfg");
    // A store that lacks the key gives the same default as no store at all.
    EXPECT_TRUE(make_download_task(1, "a.nzb", "a", 0, {}, {}, "", &cfg).rename_nzb);  // key absent
    cfg.update({{"download_dir", "/srv/dl"}, {"dl_temp_dir", "/srv/tmp"}, {"dl_rename_nzb", false},
                {"dl_auto_extract", false}, {"dl_retry_count", 7}, {"dl_delete_junk", true}});
    // The provider is passed in ready made and kept as given; this task is also the one checked
    // again after the settings change below.
    auto t = make_download_task(1, "a.nzb", "a", 0, {{"host", "h"}}, {}, "", &cfg);
    EXPECT_EQ(t.output_dir, "/srv/dl");
    EXPECT_EQ(t.temp_dir, "/srv/tmp");
    EXPECT_FALSE(t.rename_nzb);
    EXPECT_FALSE(t.auto_extract);
    EXPECT_EQ(t.retry_count, 7);
    EXPECT_TRUE(t.delete_junk);
    EXPECT_EQ(t.provider["host"], "h");
    // An output folder given by the caller wins over the setting.
    EXPECT_EQ(make_download_task(2, "a.nzb", "a", 0, {}, "/own", "", &cfg).output_dir, "/own");
    // A later change of the settings does not reach the task already built.
    cfg.set("dl_retry_count", 1);
    EXPECT_EQ(t.retry_count, 7);
}

// The speed limit is no part of a task: it is read from the settings when a download starts
// and while it runs, the KB/s key first, before it was ever written the older MB/s one.
TEST(DownloadTask, SpeedLimitIsReadFromTheSettingsNow) {
    ScratchDir tmp;
    ConfigManager cfg(tmp / "cfg");
    struct Case {
        const char* name;
        Json stored;
        std::int64_t kib;
    };
    // The older key counts in steps of 1024: 5 becomes 5 * 1024 = 5120. A stored 0 in the newer
    // key is a real value meaning no limit, so the last row gives 0 and does not fall back to
    // 5120.
    const std::vector<Case> cases = {
        {"nothing_stored", Json::object(), 0},
        {"older_whole_mb", Json{{"dl_speed_limit", 5}}, 5120},
        {"kb_key_wins", Json{{"dl_speed_limit", 5}, {"dl_speed_limit_kbps", 512}}, 512},
        {"kb_key_zero_is_none", Json{{"dl_speed_limit", 5}, {"dl_speed_limit_kbps", 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One store serves all rows, so both keys are put back first. The -1 stands for a newer
        // key that was never written; a 0 here would win over the older key and turn the expected
        // 5120 of the second row into 0.
        cfg.update({{"dl_speed_limit", 0}, {"dl_speed_limit_kbps", -1}});
        if (!c.stored.empty()) cfg.update(c.stored);
        EXPECT_EQ(download_speed_limit_kib(cfg), c.kib);
    }
}

// Sets just the three fields the statistics tests vary; the rest keeps the member defaults.
DownloadTask task_with(std::int64_t size, std::string_view status, double progress) {
    DownloadTask t;
    t.size = size;
    t.status = std::string(status);
    t.progress = progress;
    return t;
}

TEST(DownloadStats, CountsPendingRunningCompletedAndRemaining) {
    const std::vector<DownloadTask> q = {task_with(100, dl_status::COMPLETED, 100.0),
                                         task_with(1000, dl_status::DOWNLOADING, 40.0), task_with(500, "", 0.0)};
    // Remaining bytes: the running task has 60 % of 1000 left, which is 600, the one with an empty
    // status its whole 500, the completed one nothing, together 1100. An empty status counts as
    // pending, and the speed is handed through unchanged.
    const auto s = compute_download_stats(q, 123.5);
    EXPECT_EQ(s.pending, 1);
    EXPECT_EQ(s.running, 1);  // the task that downloads is no pending one
    EXPECT_EQ(s.completed, 1);
    EXPECT_DOUBLE_EQ(s.remaining_bytes, 1100.0);
    EXPECT_EQ(s.speed_bps, 123.5);
}

TEST(DownloadStats, FinalStatesAddNothingAndQueuedCountsWhole) {
    const std::vector<DownloadTask> q = {task_with(100, dl_status::FAILED, 30.0),
                                         task_with(200, dl_status::EXTRACT_WARN, 100.0),
                                         task_with(300, dl_status::QUEUED, 0.0)};
    // The failed task adds nothing although 70 of its 100 bytes never arrived. A task that ended
    // with an extraction warning is neither pending nor completed, so only the queued 300 bytes
    // remain.
    const auto s = compute_download_stats(q, 0);
    EXPECT_EQ(s.pending, 1);
    EXPECT_EQ(s.completed, 0);
    EXPECT_DOUBLE_EQ(s.remaining_bytes, 300.0);
    const auto empty = compute_download_stats({}, 5);
    EXPECT_EQ(empty.pending, 0);
    EXPECT_EQ(empty.remaining_bytes, 0.0);
    EXPECT_EQ(empty.speed_bps, 5);
}

TEST(ProviderChoice, UsageTable) {
    struct Case {
        const char* what;
        Json providers;
        // Positions in the stored list, counted with the unusable entries included; that is why
        // the row with two entries that are no maps expects 2 and not 0.
        std::vector<int> indices;
    };
    // Matching is by exact text: "Beides" and "Download" pass as older forms, while "Both",
    // "DOWNLOAD" and a trailing blank do not. A missing usage key qualifies, but one that is
    // present as null or empty does not.
    const std::vector<Case> cases = {
        {"upload, both, download", Json::parse(R"([{"usage":"upload","host":"a"},{"usage":"both","host":"b"},
                                                    {"usage":"download","host":"c"}])"),
         {1, 2}},
        {"absent usage reads as both", Json::parse(R"([{"host":"a"}])"), {0}},
        {"older stored forms", Json::parse(R"([{"usage":"Beides"},{"usage":"Download"}])"), {0, 1}},
        {"exact comparison", Json::parse(R"([{"usage":"Both"},{"usage":"DOWNLOAD"},{"usage":"download "},
                                              {"usage":""},{"usage":null},{"usage":"Upload"}])"),
         {}},
        {"only upload", Json::parse(R"([{"usage":"upload"}])"), {}},
        {"empty list", Json::array(), {}},
        {"entries that are not maps are skipped", Json::parse(R"([3,"x",{"usage":"both","host":"z"}])"), {2}},
    };
    ScratchDir tmp;
    ConfigManager cfg(tmp / "cfg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.set("providers", c.providers);
        const auto choice = choose_download_provider(&cfg);
        EXPECT_EQ(choice.indices, c.indices);
        // No usable provider is reported as an empty object, not as null.
        if (c.indices.empty()) {
            EXPECT_EQ(choice.provider, Json::object());
        } else {
            // The first usable entry becomes the provider: in the first row that is index 1, host
            // "b".
            EXPECT_EQ(choice.provider, c.providers[static_cast<std::size_t>(c.indices.front())]);
        }
    }
    // Without a store the answer is the same as for an empty list.
    EXPECT_EQ(choose_download_provider(nullptr).provider, Json::object());
    EXPECT_TRUE(choose_download_provider(nullptr).indices.empty());
}

// A host counts only as a non-empty string; an empty, absent or null one is a plain no and raises
// no error.
TEST(ProviderChoice, HostCheck) {
    EXPECT_TRUE(provider_has_host({{"host", "news.example"}}));
    EXPECT_FALSE(provider_has_host({{"host", ""}}));
    EXPECT_FALSE(provider_has_host(Json::object()));
    EXPECT_FALSE(provider_has_host({{"host", nullptr}}));
}

// Figures of a volume that is `percent` used with `free_gb` GiB free.
DiskFigures volume(double percent, double free_gb) {
    constexpr double GIB = 1073741824.0;
    // Used space is worked back from the free space: 80 % with 50 GiB free gives 50 * 80 / 20 =
    // 200 GiB used, and 200 of 250 is 80 % again. The percentage must stay below 100, or the
    // divisor becomes zero.
    return {free_gb * GIB * percent / (100.0 - percent), free_gb * GIB};
}

// The two limits treat equality differently: exactly 80 % used already holds, exactly 10 GB free
// does not. A volume of size zero reports 0 % instead of a division by zero, and holds because 0
// GB is below the minimum.
TEST(PageDiskGuard, Thresholds) {
    struct Case {
        const char* what;
        DiskFigures figures;
        bool hold;
        double percent, free_gb;
    };
    // Limits: 80 % used at most, 10 GB free at least.
    const std::vector<Case> cases = {
        {"percent at the maximum holds", volume(80.0, 50.0), true, 80.0, 50.0},
        {"just below both limits starts", volume(79.99, 10.5), false, 79.99, 10.5},
        {"free exactly at the minimum starts", volume(50.0, 10.0), false, 50.0, 10.0},
        {"free below the minimum holds", volume(50.0, 9.99), true, 50.0, 9.99},
        {"both over", volume(85.04, 7.96), true, 85.04, 7.96},
        {"an empty volume is 0 % used and has no space", DiskFigures{0, 0}, true, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The query ignores the path it gets, so the verdict depends on the row's figures and not
        // on the machine's disk.
        const auto v = page_disk_guard("/", 80, 10, [&](const std::filesystem::path&) {
            return std::optional<DiskFigures>(c.figures);
        });
        ASSERT_TRUE(v);
        EXPECT_EQ(v->hold, c.hold);
        // The percentage is computed again from byte counts, so rounding rules out an exact
        // comparison.
        EXPECT_NEAR(v->percent, c.percent, 1e-9);
        EXPECT_NEAR(v->free_gb, c.free_gb, 1e-12);
    }
}

TEST(PageDiskGuard, MeasuresTheOutputFolderOrTheHomeFolder) {
    ScratchDir tmp;
    std::filesystem::path asked;
    // Records which folder is measured and reports figures well inside both limits.
    const auto query = [&](const std::filesystem::path& p) {
        asked = p;
        return std::optional<DiskFigures>(volume(10, 100));
    };
    ASSERT_TRUE(page_disk_guard(tmp.path(), 80, 10, query));
    EXPECT_EQ(asked, tmp.path());
    // An output folder that does not exist yet cannot be measured, so the home folder is asked
    // instead.
    ASSERT_TRUE(page_disk_guard(tmp / "missing", 80, 10, query));
    EXPECT_EQ(asked, home_dir());
    // A failed measurement gives no verdict; the start goes on.
    EXPECT_FALSE(page_disk_guard(tmp.path(), 80, 10, [](const std::filesystem::path&) {
        return std::optional<DiskFigures>();
    }));
    // The system's own figures for a real folder.
    const auto real = page_disk_guard(tmp.path(), 100, 0, {});
    // With an empty query the function measures by itself. The fill level of a real disk is
    // unknown here, so just the range is checked.
    ASSERT_TRUE(real);
    EXPECT_GE(real->percent, 0.0);
    EXPECT_LE(real->percent, 100.0);
}

}  // namespace
}  // namespace corvan
