// The finishing step of the download page: each class of engine result, the history and
// statistics in a real SQLite database, the webhook events, the removal of finished tasks
// and what the queue does next.

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/download/download_post.h"
#include "app/download/download_queue_file.h"
#include "engine/download/usenet_downloader.h"
#include "gui/tabs/download/download_worker.h"
#include "core/settings/settings_keys.h"
#include "dl_fixture.h"
#include "gui/status_texts.h"
#include "gui/widgets/queue_table.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

int timers_named(const DownloadTab& page, const char* name) {
    int n = 0;
    for (const QTimer* t : page.findChildren<QTimer*>()) n += t->objectName() == QLatin1String(name) ? 1 : 0;
    return n;
}

std::int64_t stat_of(Database& db, const char* column) {
    const auto rows = db.get_stats();
    return rows.empty() ? 0 : sqlite::as_int(rows.at(0).at(column));
}

struct FinishCase {
    const char* label;
    bool success;
    std::string content;
    const char* status;       // task record
    const char* row;          // table row text
    const char* history;      // history status, "" = no row
    std::string history_name;
    int files_downloaded;
    int failed;
    const char* event;        // "" = none
    bool leaves_queue;        // removal timer started (automatic removal on)
    bool goes_on;             // the next task is tried at once
    const char* logged;       // the page log's line (a key)
};

}  // namespace

TEST(DownloadFinish, EachResultClassSetsStatusHistoryEventsRemovalAndNextStart) {
    const std::vector<FinishCase> cases = {
        {"completed", true, "Content", "Completed", "Completed", "completed", "Content", 1, 0, "download_done", true,
         true, "dl.completed"},
        {"extract warning", true, "__EXTRACT_WARN__Content", "ExtractWarn", "\u26A0 Extraction", "extract_warning",
         "Content", 0, 0, "", false, true, "dl.extract_warn"},
        {"mirror extraction failure", false, "__EXTRACT_FAILED__", "Failed", "\u274C Extraction", "failed", "A", 0, 1,
         "", true, true, "dl.mirror_extract_fail"},
        {"disk-guard stop", false, "__DISK_GUARD__", "Queued", "\u23F8 Disk Guard", "", "", 0, 0, "", false, false,
         "dl.disk_guard_stop"},
        {"failure", false, "", "Failed", "Failed", "failed", "A", 0, 1, "download_failed", true, true, "dl.failed"},
        // A cancel ends the download as the user asked: no failure in the log, the
        // statistics, the history or the events.
        {"user cancel", false, "__CANCELLED__", "Cancelled", "Cancelled", "", "", 0, 0, "", true, true,
         "dl.cancelled"},
    };
    // Each case with a full disk (the next start is held back by the page's disk guard)
    // and with room (the next task starts at once).
    for (const auto& c : cases) for (const bool disk_full : {true, false}) {
        SCOPED_TRACE(c.label);
        SCOPED_TRACE(disk_full ? "disk full" : "room on the disk");
        DlRig rig;
        rig.config.set("auto_remove_completed_downloads", true);
        auto page = rig.make_page();
        page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 5000).string()));
        page->add_nzb_file(QString::fromStdString(rig.served_nzb("B.nzb", "b.bin", 5000, 2).string()));
        ASSERT_EQ(page->dl_queue().size(), 2u);
        if (disk_full) rig.used = rig.free * 9;  // 90 % used

        page->_set_active_for_test(1);
        page->_on_finished(c.success, QString::fromStdString(c.content), 2.0, 5000.0);

        EXPECT_EQ(task_of(*page, 1)->status, c.status);
        EXPECT_EQ(page->dl_table()->status_of(1).toStdString(), c.row);
        EXPECT_EQ(count_lines(page->log_output(), en(rig, c.logged)), 1);
        if (std::string_view(c.logged) != "dl.failed") {
            EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.failed")), 0);
        }
        // Going on with room starts the next task; held back or stopped, nothing runs.
        const bool next_started = c.goes_on && !disk_full;
        EXPECT_EQ(page->dl_active_id(), next_started ? std::optional<std::int64_t>(2) : std::nullopt);
        EXPECT_EQ(page->downloader() != nullptr, next_started);

        const auto history = rig.db.get_recent_downloads();
        if (*c.history) {
            ASSERT_EQ(history.size(), 1u);
            EXPECT_EQ(sqlite::as_text(history[0].at("status")), c.history);
            EXPECT_EQ(sqlite::as_text(history[0].at("content_name")), c.history_name);
            EXPECT_EQ(sqlite::as_text(history[0].at("nzb_name")), "A.nzb");
        } else {
            EXPECT_TRUE(history.empty());
        }
        EXPECT_EQ(stat_of(rig.db, "files_downloaded"), c.files_downloaded);
        EXPECT_EQ(stat_of(rig.db, "downloads_failed"), c.failed);
        if (*c.event) {
            ASSERT_EQ(rig.events.size(), 1u);
            EXPECT_EQ(rig.events[0].event, c.event);
            EXPECT_EQ(rig.events[0].data.value("nzb_name", ""), "A.nzb");
        } else {
            EXPECT_TRUE(rig.events.empty());
        }
        EXPECT_EQ(timers_named(*page, "_dl_remove_timer"), c.leaves_queue ? 1 : 0);
        EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.disk_guard_log")), c.goes_on && disk_full ? 1 : 0);
        // A retry waits when the next start was held back or the engine's guard stopped
        // the download; never when the next task runs.
        EXPECT_EQ(page->disk_guard_retry_timer()->isActive(), !next_started);
    }
}

TEST(DownloadFinish, AutomaticRemovalTakesFinishedTasksOutOfQueueTableAndFile) {
    DlRig rig;
    rig.config.set("auto_remove_completed_downloads", true);
    auto page = rig.make_page();
    page->set_remove_delay(std::chrono::milliseconds(0));
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 5000).string()));
    EXPECT_FALSE(page->clear_done_button()->isEnabled());

    page->_set_active_for_test(1);
    page->_on_finished(true, "Content", 1.0, 5000.0);
    ASSERT_TRUE(process_until([&] { return page->dl_queue().empty(); }));
    EXPECT_FALSE(page->dl_table()->row_of(1).has_value());
    ASSERT_TRUE(queue_saved(*page));
    const auto restored = restore_download_queue(page->_get_queue_file(), 1, &rig.config);
    EXPECT_TRUE(restored.tasks.empty());
}

// "Clear completed" (and the dashboard's "Clear finished", which calls it) takes the
// completed tasks and those the user cancelled; a failed one stays with what went wrong,
// and so does one still to run.
TEST(DownloadFinish, WithoutAutomaticRemovalFinishedTasksStayUntilClearDoneTakesTheCompletedOnes) {
    DlRig rig;
    auto page = rig.make_page();
    for (const char* n : {"A.nzb", "B.nzb", "C.nzb", "D.nzb"}) {
        page->add_nzb_file(QString::fromStdString(rig.served_nzb(n, std::string(n) + ".bin", 3000).string()));
    }
    rig.used = rig.free * 9;
    page->_set_active_for_test(1);
    page->_on_finished(true, "Content", 1.0, 3000.0);
    page->_set_active_for_test(2);
    page->_on_finished(false, "", 0.0, 0.0);
    page->_set_active_for_test(4);
    page->_on_finished(false, "__CANCELLED__", 0.0, 0.0);
    EXPECT_EQ(timers_named(*page, "_dl_remove_timer"), 0);
    EXPECT_EQ(page->dl_queue().size(), 4u);
    EXPECT_EQ(page->dl_table()->status_of(4), "Cancelled");
    EXPECT_TRUE(page->clear_done_button()->isEnabled());

    page->_clear_completed_downloads();
    ASSERT_EQ(page->dl_queue().size(), 2u);
    EXPECT_EQ(page->dl_queue()[0].id, 2);  // the failed task stays with its status
    EXPECT_EQ(page->dl_queue()[0].status, "Failed");
    EXPECT_FALSE(page->dl_table()->row_of(1).has_value());
    EXPECT_FALSE(page->dl_table()->row_of(4).has_value());
    EXPECT_EQ(page->dl_queue()[1].id, 3);
    EXPECT_EQ(page->dl_table()->status_of(2), "Failed");
    ASSERT_TRUE(queue_saved(*page));
    const auto saved = restore_download_queue(page->_get_queue_file(), 1, &rig.config);
    EXPECT_EQ(saved.tasks.size(), 2u);

    page->_clear_completed_downloads();
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.no_completed")), 1);
}

// An NZB that waits in the queue already is not queued a second time (no "A (1)" row that
// would download it again): the log says so and names the task. Once that task has ended,
// the same NZB is a new download the user asks for.
TEST(DownloadFinish, AddingAnNzbThatIsQueuedAlreadySaysSoAndAddsNoSecondRow) {
    DlRig rig;
    auto page = rig.make_page();
    const auto nzb = rig.served_nzb("A.nzb", "a.bin", 3000);
    page->add_nzb_file(QString::fromStdString(nzb.string()));
    ASSERT_EQ(page->dl_queue().size(), 1u);
    // The same bytes under another name are the same NZB too.
    for (const auto& again : {nzb, rig.dir.write("elsewhere/A copy.nzb", corvan::testing::read_file(nzb))}) {
        page->add_nzb_file(QString::fromStdString(again.string()));
        EXPECT_EQ(page->dl_queue().size(), 1u) << again;
    }
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.already_queued")), 2);
    EXPECT_TRUE(page->log_output()->toPlainText().contains("(task #1); not added again."));
    // Another NZB is queued as ever.
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("B.nzb", "b.bin", 3000).string()));
    EXPECT_EQ(page->dl_queue().size(), 2u);

    page->_set_active_for_test(1);
    page->_on_finished(true, "Content", 1.0, 3000.0);
    page->add_nzb_file(QString::fromStdString(nzb.string()));
    EXPECT_EQ(page->dl_queue().size(), 3u);
}

TEST(DownloadFinish, CompletedWithoutBytesUsesTheEstimateAndRenamesOrDeletesTheNzb) {
    for (const bool delete_nzb : {false, true}) {
        SCOPED_TRACE(delete_nzb);
        DlRig rig;
        rig.config.update(Json{{"dl_rename_nzb", true}, {"dl_nzb_password", false}, {"dl_delete_nzb", delete_nzb}});
        auto page = rig.make_page();
        page->add_nzb_file(QString::fromStdString(rig.served_nzb("Old Name.nzb", "x.bin", 8000).string()));
        const DownloadTask task = page->dl_queue().at(0);
        ASSERT_GT(task.size, 0);
        ASSERT_TRUE(fs::exists(task.nzb));

        page->_set_active_for_test(1);
        page->_on_finished(true, "New: Content", 3.0, 0.0);

        const auto history = rig.db.get_recent_downloads();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(sqlite::as_int(history[0].at("download_size")), task.size);
        EXPECT_EQ(stat_of(rig.db, "bytes_downloaded"), task.size);
        ASSERT_EQ(rig.events.size(), 1u);
        EXPECT_EQ(rig.events[0].data.value("filesize", ""), std::to_string(task.size));
        EXPECT_EQ(rig.events[0].data.value("filename", ""), "New: Content");
        EXPECT_FALSE(fs::exists(task.nzb));
        EXPECT_EQ(fs::exists(task.nzb.parent_path() / "New_ Content.nzb"), !delete_nzb);
    }
}

TEST(DownloadFinish, AResultWithoutActiveTaskOnlyClearsTheRunnerAndGoesOn) {
    DlRig rig;
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
    rig.used = rig.free * 9;
    page->_on_finished(false, "", 0.0, 0.0);
    EXPECT_EQ(page->dl_table()->status_of(1), "Pending");
    EXPECT_TRUE(rig.events.empty());
    EXPECT_TRUE(rig.db.get_recent_downloads().empty());
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.failed")), 0);
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.disk_guard_log")), 1);  // the queue went on
}

TEST(DownloadFinish, ADatabaseErrorNeverLeavesTheRunnerActive) {
    DlRig rig;
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
    rig.db.close();  // every history write now throws
    page->_set_active_for_test(1);
    page->_on_finished(true, "Content", 1.0, 3000.0);
    EXPECT_FALSE(page->dl_active_id().has_value());
    EXPECT_EQ(task_of(*page, 1)->status, "Completed");
    EXPECT_EQ(page->start_button()->text().toStdString(), rig.tr.t("download.start_queue"));  // idle face
}

TEST(DownloadFinish, ProgressReportsUpdateRowLabelsRecordAndStatistics) {
    DlRig rig;
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("B.nzb", "b.bin", 3000).string()));
    QSignalSpy stats(page.get(), &DownloadTab::dl_stats_updated);

    page->_on_progress(10.0, 100.0, "ignored");  // no task runs
    EXPECT_EQ(stats.count(), 0);
    page->_set_active_for_test(1);
    page->_on_progress(45.678, 2048.0, "X");
    EXPECT_EQ(page->status_label()->text(), QString::fromUtf8("\u2B07 X \u2014 45.7%"));
    EXPECT_EQ(page->speed_label()->text(), QString::fromUtf8("\u26A1 2 KB/s"));
    EXPECT_EQ(page->dl_table()->status_of(1), "X");
    EXPECT_EQ(task_of(*page, 1)->status, "Downloading");
    EXPECT_DOUBLE_EQ(task_of(*page, 1)->progress, 45.678);
    ASSERT_EQ(stats.count(), 1);
    const QVariantMap map = stats[0][0].toMap();
    EXPECT_EQ(map.value("pending").toLongLong(), 1);  // the one that downloads runs
    EXPECT_EQ(map.value("running").toLongLong(), 1);
    EXPECT_EQ(map.value("completed").toLongLong(), 0);
    EXPECT_DOUBLE_EQ(map.value("speed_bps").toDouble(), 2048.0);
    const double sizes = static_cast<double>(task_of(*page, 1)->size + task_of(*page, 2)->size);
    EXPECT_NEAR(map.value("remaining_bytes").toDouble(), sizes - task_of(*page, 1)->size * 0.45678, 1e-6);
}

namespace corvan {
namespace {

// The page's statistics follow the run's state: a pause (of the queue or of the task) sends
// them at once with no speed and the download counted as waiting, a resume sends them
// again, and a speed report older than 3 s counts as no speed (repair, extraction, a lost
// connection send no report), as the status bar then shows.
TEST(DownloadFinish, StatisticsFollowPauseResumeAndTheAgeOfTheLastReport) {
    DlRig rig;
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
    double now = 50.0;
    page->set_stats_clock([&now] { return now; });
    page->_set_downloader_for_test(std::make_shared<UsenetDownloader>(DownloadEngineSetup{}));
    page->_set_active_for_test(1);
    QSignalSpy stats(page.get(), &DownloadTab::dl_stats_updated);
    auto last = [&stats] { return stats.back()[0].toMap(); };
    page->_on_progress(20.0, 1363148.8, "X");
    EXPECT_EQ(last().value("running").toLongLong(), 1);
    EXPECT_DOUBLE_EQ(last().value("speed_bps").toDouble(), 1363148.8);

    struct Step {
        const char* name;
        std::function<void()> act;
        long long running;
        double speed;
        std::optional<QString> speed_label;  // none: not checked (a pause shows its own text)
        std::optional<QString> row_speed;
    };
    const QString fast_row = QString::fromStdString(progress_speed_text(1363148.8));
    const QString fast = QString::fromUtf8("\u26A1 ") + fast_row;
    const QString dash = QString::fromUtf8("\u2014");
    const std::optional<QString> any;
    auto row_speed = [&page] {
        const auto row = page->dl_table()->row_of(1);
        return row ? page->dl_table()->text_at(*row, 5 /* speed */) : QString();
    };
    const std::vector<Step> steps = {
        {"pause_task", [&] { page->_pause_single_task(1); }, 0, 0.0, any, any},
        {"resume_task", [&] { page->_unpause_single_task(1); }, 1, 1363148.8, any, any},
        {"pause_via_button", [&] { page->_toggle_pause(); }, 0, 0.0, any, any},
        {"resume_via_button", [&] { page->_toggle_pause(); }, 1, 1363148.8, any, any},
        {"fresh_report_shown", [&] { page->_on_progress(20.0, 1363148.8, "X"); }, 1, 1363148.8, fast, fast_row},
        {"report_3s_old_holds", [&] { now = 53.0; page->_on_dl_tick(); }, 1, 1363148.8, fast, fast_row},
        {"report_older_is_no_speed", [&] { now = 53.5; page->_on_dl_tick(); }, 1, 0.0, QString(), dash},
        {"fresh_report", [&] { page->_on_progress(30.0, 1000.0, "Y"); }, 1, 1000.0, any, any},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = stats.count();
        step.act();
        ASSERT_GT(stats.count(), before);  // sent at once, no wait for the next report
        EXPECT_EQ(last().value("running").toLongLong(), step.running);
        EXPECT_EQ(last().value("pending").toLongLong(), 1 - step.running);
        EXPECT_DOUBLE_EQ(last().value("speed_bps").toDouble(), step.speed);
        if (step.speed_label) EXPECT_EQ(page->speed_label()->text(), *step.speed_label);
        if (step.row_speed) EXPECT_EQ(row_speed(), *step.row_speed);
    }
    // What the status bar shows for a paused download.
    page->_pause_single_task(1);
    const DownloadStatusTexts shown = download_status_texts(&rig.tr, last());
    EXPECT_EQ(shown.speed, QString::fromStdString(download_speed_text(0.0)));
    const QVariantMap waiting{{QStringLiteral("pending"), 1LL}};
    EXPECT_EQ(shown.queue, download_status_texts(&rig.tr, waiting).queue);
}

// The download speed limit is read when a download starts, not when it was queued, and the
// page's one-second tick carries a later change to the running download's cap.
TEST(DownloadFinish, TheSpeedLimitIsReadAtTheStartAndAChangeReachesTheRunningDownload) {
    DlRig rig;
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
    rig.config.set("dl_speed_limit_kbps", 300);  // after the task was queued
    const DownloadJob job = page->_job_for_test(*task_of(*page, 1));
    ASSERT_TRUE(job.speed_limit_kib);
    EXPECT_EQ(job.speed_limit_kib->load(), 300);
    rig.config.set("dl_speed_limit_kbps", 700);
    page->_set_active_for_test(1);
    auto* tick = page->findChild<QTimer*>("_dl_stats_timer");
    ASSERT_NE(tick, nullptr);
    EXPECT_TRUE(tick->isActive());
    EXPECT_TRUE(QTest::qWaitFor([&] { return job.speed_limit_kib->load() == 700; }, 30000));
}

// A waiting download starts with the provider record and its own connection cap as the
// settings hold them at its start, not the copies taken when it was queued.
TEST(DownloadFinish, AWaitingDownloadStartsWithTheStoredProviderAndConnectionCap) {
    struct Case {
        const char* name;
        const char* host;      // the stored record's host after the change
        int connections;       // the stored record's count after the change
        int dl_max;            // dl_max_connections after the change
        int expected_count;    // in the job's provider
        int expected_max;
    };
    for (const Case& c : {Case{"count_and_cap_changed", "127.0.0.1", 6, 3, 6, 3},
                          Case{"host_written_otherwise_is_the_same", " 127.0.0.1 ", 4, 0, 4, 0},
                          Case{"host_no_longer_stored_keeps_the_copy", "other.example.test", 9, 2, 1, 2}}) {
        SCOPED_TRACE(c.name);
        DlRig rig;
        rig.config.set("dl_max_connections", 5);
        auto page = rig.make_page();
        page->add_nzb_file(QString::fromStdString(rig.served_nzb("A.nzb", "a.bin", 3000).string()));
        Json changed = rig.provider();
        changed["host"] = c.host;
        changed["connections"] = c.connections;
        rig.config.set("providers", Json::array({changed}));
        rig.config.set("dl_max_connections", c.dl_max);
        const DownloadJob job = page->_job_for_test(*task_of(*page, 1));
        EXPECT_EQ(job.provider.value("connections", -1), c.expected_count);
        EXPECT_EQ(job.max_connections, c.expected_max);
    }
}

}  // namespace
}  // namespace corvan
