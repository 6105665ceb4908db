// The queue runner and its controls with the real download engine against the scripted
// NNTP reader: replies held at a gate keep a download running for as long as a test needs.

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/settings/settings_keys.h"
#include "dl_fixture.h"
#include "engine/download/usenet_downloader.h"
#include "gui/main_window.h"
#include "gui/tabs/download/download_worker.h"
#include "gui/tray_icon.h"
#include "gui/widgets/queue_table.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {

QString nzb_text(DlRig& rig, const std::string& name, std::uint32_t seed) {
    return QString::fromStdString(rig.served_nzb(name, name + ".bin", 9000, seed).string());
}

std::string status_of(const DownloadTab& page, std::int64_t id) { return task_of(page, id)->status; }

}  // namespace

TEST(DownloadRunner, PauseResumeAndCancelDriveTheRunningEngineAndTheQueueGoesOn) {
    DlRig rig;
    auto gate = rig.hold_replies();
    auto page = rig.make_page();
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->add_nzb_file(nzb_text(rig, "B", 2));

    page->_toggle_queue();  // idle: start the queue
    ASSERT_EQ(page->dl_active_id(), 1);
    EXPECT_EQ(page->start_button()->text().toStdString(), rig.tr.t("download.pause_all"));
    EXPECT_EQ(page->start_button()->styleSheet(), page->start_style_pause());
    ASSERT_TRUE(test::wait_until([&] { return rig.server.total_body_requests() > 0; }));  // really running

    page->_toggle_queue();  // running: pause all
    EXPECT_TRUE(page->dl_queue_paused());
    EXPECT_TRUE(page->downloader()->is_paused());
    EXPECT_EQ(page->dl_table()->status_of(1), "Paused");
    EXPECT_EQ(page->start_button()->text().toStdString(), rig.tr.t("download.resume_all"));
    EXPECT_EQ(page->speed_label()->text().toStdString(), rig.tr.t("download.speed_paused"));

    page->_toggle_queue();  // paused: resume all
    EXPECT_FALSE(page->dl_queue_paused());
    EXPECT_FALSE(page->downloader()->is_paused());
    EXPECT_EQ(page->dl_table()->status_of(1), "Downloading");
    EXPECT_EQ(page->start_button()->text().toStdString(), rig.tr.t("download.pause_all"));

    page->_pause_single_task(2);  // not the running task: nothing happens
    EXPECT_FALSE(page->downloader()->is_paused());

    page->_remove_dl_task(1);  // running: cancel only, the row stays until the result
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.cancel_requested")), 1);
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.removed")), 0);
    EXPECT_TRUE(page->dl_table()->row_of(1).has_value());
    ASSERT_TRUE(process_until([&] { return status_of(*page, 1) == "Cancelled"; }));
    EXPECT_EQ(page->dl_active_id(), 2);  // the queue went on with the next task
    // A cancel is what the user asked for: no failure line, event or count.
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.cancelled")), 1);
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.failed")), 0);
    EXPECT_TRUE(rig.events.empty());

    gate->open();
    ASSERT_TRUE(process_until([&] { return status_of(*page, 2) == "Completed"; }));
    EXPECT_FALSE(page->dl_active_id().has_value());
    EXPECT_FALSE(page->worker_active());
    EXPECT_EQ(corvan::testing::read_file(rig.dir / "out" / "B" / "B.bin"), test::test_bytes(9000, 2));
    const auto history = rig.db.get_recent_downloads();
    ASSERT_EQ(history.size(), 1u);  // the completed one; the cancelled one is no failure on record
    ASSERT_TRUE(process_until([&] { return page->start_button()->text().toStdString() == rig.tr.t("download.start_queue"); }));
}

TEST(DownloadRunner, OneTaskStartedAloneRunsFirstAndTheQueueStopsAfterIt) {
    DlRig rig;
    auto page = rig.make_page();
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->add_nzb_file(nzb_text(rig, "B", 2));

    page->_start_single_task(2);
    EXPECT_EQ(page->dl_active_id(), 2);
    EXPECT_EQ(page->dl_queue().front().id, 2);
    EXPECT_TRUE(page->dl_single_mode());
    page->_start_single_task(1);
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.already_running")), 1);

    ASSERT_TRUE(process_until([&] { return status_of(*page, 2) == "Completed" && !page->dl_active_id(); }));
    EXPECT_FALSE(page->dl_single_mode());
    EXPECT_TRUE(status_of(*page, 1).empty());  // never started
    EXPECT_EQ(page->start_button()->text().toStdString(), rig.tr.t("download.start_queue"));

    page->_start_single_task(2);  // finished: not run again, and nothing else starts in its place
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.task_finished")), 1);
    EXPECT_FALSE(page->dl_active_id().has_value());
}

// A started download counts as running from its start, while it prepares, waits for its
// connections and connects, not only from its first progress report.
TEST(DownloadRunner, AStartedDownloadCountsAsRunningBeforeItsFirstReport) {
    DlRig rig;
    auto gate = rig.hold_replies();
    auto page = rig.make_page();
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->add_nzb_file(nzb_text(rig, "B", 2));
    QSignalSpy stats(page.get(), &DownloadTab::dl_stats_updated);
    page->_start_queue();  // no event handled yet: no progress report has arrived
    ASSERT_EQ(page->dl_active_id(), 1);
    EXPECT_EQ(status_of(*page, 1), "Downloading");
    page->_emit_dl_stats();
    ASSERT_GT(stats.count(), 0);
    EXPECT_EQ(stats.back()[0].toMap().value("running").toLongLong(), 1);
    EXPECT_EQ(stats.back()[0].toMap().value("pending").toLongLong(), 1);
    gate->open();
    ASSERT_TRUE(process_until([&] { return status_of(*page, 2) == "Completed"; }));
}

TEST(DownloadRunner, CancelWhilePausedEndsCancelledStartsNothingAndOneClickGoesOn) {
    DlRig rig;
    auto gate = rig.hold_replies();
    auto page = rig.make_page();
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->add_nzb_file(nzb_text(rig, "B", 2));
    page->_start_queue();
    ASSERT_TRUE(test::wait_until([&] { return rig.server.total_body_requests() > 0; }));
    page->_toggle_queue();  // pause all
    page->_remove_dl_task(1);

    ASSERT_TRUE(process_until([&] { return status_of(*page, 1) == "Cancelled"; }));
    EXPECT_FALSE(page->dl_active_id().has_value());
    EXPECT_TRUE(status_of(*page, 2).empty());
    EXPECT_EQ(page->start_button()->text().toStdString(), rig.tr.t("download.resume_all"));

    gate->open();
    page->_toggle_queue();  // paused idle: resume all starts the next task
    EXPECT_EQ(page->dl_active_id(), 2);
    ASSERT_TRUE(process_until([&] { return status_of(*page, 2) == "Completed"; }));
}

TEST(DownloadRunner, PageDiskGuardThresholds) {
    struct Case {
        double percent;
        double free_gb;
        bool holds;
    };
    for (const Case& c : {Case{80.0, 100.0, true}, Case{79.99, 10.5, false}, Case{50.0, 10.0, false},
                          Case{50.0, 9.99, true}}) {
        SCOPED_TRACE(c.percent);
        SCOPED_TRACE(c.free_gb);
        DlRig rig;
        rig.free = c.free_gb * (1ull << 30);
        rig.used = rig.free * c.percent / (100.0 - c.percent);
        auto page = rig.make_page();
        page->add_nzb_file(nzb_text(rig, "A", 1));
        page->_start_queue();
        EXPECT_EQ(page->dl_active_id().has_value(), !c.holds);
        EXPECT_EQ(page->disk_guard_retry_timer()->isActive(), c.holds);
        EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.disk_guard_log")), c.holds ? 1 : 0);
    }
}

// The status line names the limit that holds the queue back: the fill limit with the
// disk's percentage, the free-space minimum with what is free (a nearly empty small disk
// is not "0% full").
TEST(DownloadRunner, DiskGuardStatusNamesTheLimitThatHolds) {
    struct Case {
        const char* what;
        double used;
        double free;
        const char* status;
    };
    const double GB = 1ull << 30;
    const Case cases[] = {
        {"over the fill limit", 85.0 * GB, 15.0 * GB, "\u26A0 Disk guard: disk 85% full, waiting"},
        {"8 MB free below the minimum", 0.0, 8.0 * (1 << 20), "\u26A0 Disk guard: only 8 MB free (minimum 10 GB), waiting"},
        {"7.5 GB free below the minimum", 20.0 * GB, 7.5 * GB, "\u26A0 Disk guard: only 7.5 GB free (minimum 10 GB), waiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DlRig rig;
        rig.used = c.used;
        rig.free = c.free;
        auto page = rig.make_page();
        page->add_nzb_file(nzb_text(rig, "A", 1));
        page->_start_queue();
        EXPECT_FALSE(page->dl_active_id().has_value());
        EXPECT_EQ(page->status_label()->text().toStdString(), c.status);
    }
}

TEST(DownloadRunner, DiskGuardLineCarriesRoundedFiguresAndRetriesAreNotDuplicated) {
    DlRig rig;
    rig.free = 7.96 * (1ull << 30);
    rig.used = rig.free * 85.04 / (100.0 - 85.04);
    auto page = rig.make_page();
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->_start_queue();
    page->_start_queue();  // a second hold-back restarts the one timer
    EXPECT_EQ(count_lines(page->log_output(), "85.0% used, 8.0 GB free (limits 80% / 10 GB)"), 2);
    EXPECT_EQ(page->status_label()->text().toStdString(), "\u26A0 Disk guard: disk 85% full, waiting");
    EXPECT_EQ(page->findChildren<QTimer*>(QStringLiteral("_disk_guard_retry_timer")).size(), 1);

    // Room again: the retry starts the task.
    rig.used = rig.free;
    page->set_disk_guard_retry_delay(std::chrono::milliseconds(0));
    page->_start_queue();
    EXPECT_FALSE(page->dl_active_id().has_value());  // 50 % used but 7.96 GB free: still held
    rig.free = 100.0 * (1ull << 30);
    ASSERT_TRUE(process_until([&] { return page->dl_active_id().has_value(); }));
}

// The dashboard's cache clean-up empties dl_temp: while it runs the start waits (one log
// line, the status says why) and is tried again; once it has ended the download starts.
TEST(DownloadRunner, TheStartWaitsWhileTheCacheCleanUpRuns) {
    DlRig rig;
    auto page = rig.make_page();
    bool cleaning = true;
    int asked = 0;
    page->set_cache_cleanup_probe([&] {
        ++asked;
        return cleaning;
    });
    page->set_disk_guard_retry_delay(std::chrono::milliseconds(0));
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->_start_queue();
    EXPECT_FALSE(page->dl_active_id().has_value());
    EXPECT_FALSE(page->worker_active());
    EXPECT_EQ(page->status_label()->text().toStdString(), en(rig, "download.status_cache_cleanup"));
    ASSERT_TRUE(process_until([&] { return asked >= 3; }));  // retried while it still runs
    EXPECT_FALSE(page->worker_active());
    EXPECT_FALSE(page->dl_active_id().has_value());
    EXPECT_EQ(count_lines(page->log_output(), en(rig, "dl.cache_cleanup_wait")), 1);

    cleaning = false;
    ASSERT_TRUE(process_until([&] { return page->dl_active_id().has_value(); }));
    ASSERT_TRUE(process_until([&] { return status_of(*page, 1) == "Completed"; }));
}

TEST(DownloadRunner, NoDownloadStartsWhileTheQueueIsPausedEvenAfterADiskGuardStop) {
    DlRig rig;
    auto page = rig.make_page();
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->set_disk_guard_retry_delay(std::chrono::milliseconds(0));
    page->_set_active_for_test(1);
    page->_toggle_queue();  // pause all
    ASSERT_TRUE(page->dl_queue_paused());
    page->_on_finished(false, QString::fromLatin1(DISK_GUARD_MARKER), 0.0, 0.0);
    EXPECT_TRUE(page->dl_queue_paused());
    EXPECT_EQ(status_of(*page, 1), "Queued");
    EXPECT_EQ(page->start_button()->text().toStdString(), rig.tr.t("download.resume_all"));

    page->disk_guard_retry_timer()->start(0);  // a pending retry fires while paused
    ASSERT_TRUE(process_until([&] { return !page->disk_guard_retry_timer()->isActive(); }));
    EXPECT_FALSE(page->dl_active_id().has_value());

    page->_toggle_queue();  // resume all starts it
    EXPECT_EQ(page->dl_active_id(), 1);
    ASSERT_TRUE(process_until([&] { return status_of(*page, 1) == "Completed"; }));
}

TEST(DownloadRunner, ATaskWithoutProviderTakesTheCurrentOneOrFailsClearly) {
    for (const bool provider_later : {true, false}) {
        SCOPED_TRACE(provider_later);
        DlRig rig;
        {
            auto first = rig.make_page();
            first->add_nzb_file(nzb_text(rig, "A", 1));
        }
        rig.config.set("providers", Json::array());
        auto page = rig.make_page();  // restored while no provider serves downloads
        ASSERT_EQ(page->dl_queue().size(), 1u);
        ASSERT_TRUE(page->dl_queue()[0].provider.empty());
        if (provider_later) rig.config.set("providers", Json::array({rig.provider()}));

        page->_start_queue();
        if (provider_later) {
            EXPECT_EQ(page->dl_active_id(), 1);
            EXPECT_EQ(page->dl_queue()[0].provider.value("host", ""), "127.0.0.1");
            ASSERT_TRUE(process_until([&] { return status_of(*page, 1) == "Completed"; }));
        } else {
            EXPECT_FALSE(page->dl_active_id().has_value());
            EXPECT_EQ(status_of(*page, 1), "Failed");
            EXPECT_EQ(count_lines(page->log_output(), "A: no download provider"), 1);
            // The failure is in the queue file: a restart does not fail the task again.
            ASSERT_TRUE(queue_saved(*page));
            auto again = rig.make_page();
            ASSERT_EQ(again->dl_queue().size(), 1u);
            EXPECT_EQ(again->dl_queue()[0].status, "Failed");
        }
    }
}

TEST(DownloadWorker, AnEngineErrorStillEndsWithExactlyOneFailedResult) {
    DlRig rig;
    const fs::path blocker = rig.dir.write("blocker", "a file where the output folder should be");
    DownloadJob job;
    job.nzb_path = rig.served_nzb("A.nzb", "a.bin", 3000);
    job.output_dir = blocker / "out";
    job.provider = rig.provider();
    job.temp_base_dir = (rig.dir / "tmp").string();
    DownloadQueueThread worker(std::make_shared<UsenetDownloader>(), job);
    QSignalSpy finished(&worker, &DownloadQueueThread::finished_ok);
    worker.start();
    ASSERT_TRUE(worker.join_for(std::chrono::seconds(60)));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished[0][0].toBool());
    EXPECT_TRUE(finished[0][1].toString().isEmpty());
}

TEST(DownloadRunner, JunkRemovalOnlyTouchesWhatThisDownloadDelivered) {
    DlRig rig;
    rig.config.set("dl_delete_junk", true);
    const fs::path old_junk = rig.dir.write("out/old.txt", "left by someone else");
    const auto movie = test::serve_file(rig.server, "movie.bin", test::test_bytes(6000, 3), 4000, "m.");
    const auto info = test::serve_file(rig.server, "info.NFO", "release notes", 4000, "i.");
    const fs::path nzb = rig.dir.write("in/Show.nzb", test::make_nzb_xml({movie, info}));
    auto page = rig.make_page();
    page->add_nzb_file(QString::fromStdString(nzb.string()));
    page->_start_queue();
    ASSERT_TRUE(process_until([&] { return status_of(*page, 1) == "Completed"; }));

    EXPECT_TRUE(fs::exists(old_junk));
    EXPECT_FALSE(fs::exists(rig.dir / "out" / "Show" / "info.NFO"));
    EXPECT_TRUE(fs::exists(rig.dir / "out" / "Show" / "movie.bin"));
    EXPECT_EQ(count_lines(page->log_output(), "1 junk file deleted"), 1);
}

// The window's own close path: it asks (a download counts as running work), then
// cancels the download and joins its thread before the window goes.
TEST(DownloadRunner, ClosingTheWindowAsksCancelsTheRunningDownloadJoinsAndStartsNothingMore) {
    DlRig rig;
    TrayIcon::set_available_override(false);
    auto gate = rig.hold_replies();
    MainWindow window(CORVAN_SOURCE_DIR, rig.dir / "data", nullptr, rig.config, &rig.db, &rig.tr);
    DownloadTab* page = window.download_tab();
    ASSERT_TRUE(process_until([&] { return page->restore_done(); }));
    page->set_disk_query([&](const fs::path&) { return std::optional<DiskFigures>(DiskFigures{rig.used, rig.free}); });
    page->add_nzb_file(nzb_text(rig, "A", 1));
    page->add_nzb_file(nzb_text(rig, "B", 2));
    page->_start_queue();
    ASSERT_TRUE(test::wait_until([&] { return rig.server.total_body_requests() > 0; }));
    window.show();

    EXPECT_FALSE(window.close());
    auto* box = qobject_cast<QMessageBox*>(window.open_dialog());
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(page->worker_active());  // asking stops nothing
    box->button(QMessageBox::Yes)->click();
    EXPECT_FALSE(window.isVisible());

    EXPECT_TRUE(page->stopped());
    EXPECT_FALSE(page->worker_active());
    EXPECT_EQ(page->downloader(), nullptr);
    QCoreApplication::processEvents();  // the result of the cancelled run changes nothing now
    EXPECT_TRUE(status_of(*page, 1).empty());
    page->_start_queue();
    EXPECT_FALSE(page->dl_active_id().has_value());
    EXPECT_TRUE(rig.db.get_recent_downloads().empty());
    gate->open();

    // The queue file holds the interrupted task as not downloaded: a restart fetches it.
    auto again = rig.make_page();
    ASSERT_EQ(again->dl_queue().size(), 2u);
    EXPECT_TRUE(again->dl_queue()[0].status.empty());
    EXPECT_EQ(again->dl_queue()[0].progress, 0.0);
    TrayIcon::set_available_override(std::nullopt);
}
