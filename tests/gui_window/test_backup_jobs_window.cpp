// The window while a cloud backup or a restore runs: closing it asks first, and the
// dashboard's cache clean-up refuses; while the clean-up runs no restore starts. The backup page's jobs are recorded by launchers put in place of its workers,
// so a job "runs" from its start until the test reports its end.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <functional>
#include <string>

#include "engine/tasks/queue_manager.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/download/download_tab.h"
#include "support/process_until.h"
#include "window_fixture.h"

namespace corvan::testing {
namespace {

namespace fs = std::filesystem;

// One kind of backup-page job: how the test starts it and ends it.
struct BackupJobCase {
    const char* name;
    const char* busy_key;  // the refusal text (the window has no translator: texts are keys)
    std::function<void(CloudBackupTab&, const ScratchDir&)> start;
    std::function<void(CloudBackupTab&)> finish;
    std::function<bool(const CloudBackupTab&)> running;
};

std::vector<BackupJobCase> backup_job_cases() {
    return {
        {"restore", "dashboard.cache_busy_restore",
         [](CloudBackupTab& page, const ScratchDir& dir) {
             page._rs_nzb->setText(QString::fromStdString(dir.write("unit.nzb", "<nzb/>").string()));
             page._rs_password->setText("pw");
             page._rs_dest->setText(QString::fromStdString((dir.path() / "restored").string()));
             page._start_restore();
         },
         [](CloudBackupTab& page) { page._on_restore_finished(); },
         [](const CloudBackupTab& page) { return page.restore_running(); }},
        {"backup", "dashboard.cache_busy_backup",
         [](CloudBackupTab& page, const ScratchDir& dir) {
             fs::create_directories(dir.path() / "source");
             page._on_folder_chosen(QString::fromStdString((dir.path() / "source").string()));
             page._bk_password->setText("pw");
             page._bk_password2->setText("pw");
             page._start_backup();
         },
         [](CloudBackupTab& page) { page._on_backup_run_finished({}, {}); },
         [](const CloudBackupTab& page) { return page.backup_running(); }},
    };
}

class BackupJobsWindow : public WindowFixture {
protected:
    MainWindow& window_with_recorded_jobs() {
        MainWindow& w = make_window();
        w.set_controller(&make_controller());
        CloudBackupTab* page = w.backup_tab();
        page->set_backup_launcher([](const CloudBackupTab::BackupRequest&) { return true; });
        page->set_restore_launcher([](const CloudBackupTab::RestoreRequest&) { return true; });
        return w;
    }
};

// The clean-up empties dl_temp, where a restore's engine keeps the articles it fetched:
// while a restore (or a backup) runs it refuses with its reason, and afterwards it asks.
TEST_F(BackupJobsWindow, CacheCleanUpRefusesWhileABackupOrRestoreRuns) {
    for (const BackupJobCase& c : backup_job_cases()) {
        SCOPED_TRACE(c.name);
        MainWindow& w = window_with_recorded_jobs();
        DashboardTab* dash = w.dashboard_tab();
        const fs::path article = dir.write("dl_temp/corvan_dl_1/part.bin", std::string(4096, 'x'));
        dash->_refresh_disk();
        ASSERT_TRUE(process_until([&] { return !dash->disk_probe_running() && dash->cache_clear_button()->isEnabled(); }));

        c.start(*w.backup_tab(), dir);
        ASSERT_TRUE(c.running(*w.backup_tab()));
        QSignalSpy cleaned(dash, &DashboardTab::cache_cleaned);
        dash->_clear_cache();
        ASSERT_EQ(cleaned.count(), 1);
        EXPECT_EQ(cleaned.at(0).at(0).toString(), c.busy_key);
        EXPECT_EQ(dash->cache_label()->text(), c.busy_key);
        EXPECT_EQ(dash->open_question(), nullptr);
        EXPECT_TRUE(fs::exists(article));

        c.finish(*w.backup_tab());
        ASSERT_FALSE(c.running(*w.backup_tab()));
        dash->_clear_cache();
        ASSERT_NE(dash->open_question(), nullptr);
        answer(dash->open_question(), QMessageBox::No);
        window.reset();
        controller.reset();
    }
}

// The clean-up empties dl_temp, where a restore's or a download's engine keeps what it
// fetched: while it runs no restore starts (the page says why) and the download page's
// start waits; once it has ended the restore starts. The clean-up counts as running until
// its end is handled on this thread, so it runs for as long as the test handles no events.
TEST_F(BackupJobsWindow, NoRestoreOrDownloadStartsWhileTheCacheCleanUpRuns) {
    MainWindow& w = window_with_recorded_jobs();
    DashboardTab* dash = w.dashboard_tab();
    const BackupJobCase restore = backup_job_cases().front();
    dir.write("dl_temp/corvan_dl_1/part.bin", std::string(4096, 'x'));
    dash->_refresh_disk();
    ASSERT_TRUE(process_until([&] { return !dash->disk_probe_running() && dash->cache_clear_button()->isEnabled(); }));

    dash->_clear_cache();
    answer(dash->open_question(), QMessageBox::Yes);
    ASSERT_TRUE(dash->cleanup_running());
    EXPECT_TRUE(w.download_tab()->cache_cleanup_running());
    restore.start(*w.backup_tab(), dir);
    EXPECT_FALSE(restore.running(*w.backup_tab()));
    EXPECT_TRUE(w.backup_tab()->log_text().contains("bk.restore_cache_cleanup"));

    ASSERT_TRUE(process_until([&] { return !dash->cleanup_running(); }));
    EXPECT_FALSE(w.download_tab()->cache_cleanup_running());
    restore.start(*w.backup_tab(), dir);
    EXPECT_TRUE(restore.running(*w.backup_tab()));
    restore.finish(*w.backup_tab());
}

// A final close cancels a running backup or restore: it asks first, without a nested
// event loop, and "No" keeps the window and the job.
TEST_F(BackupJobsWindow, ClosingAsksWhileABackupOrRestoreRuns) {
    for (const BackupJobCase& c : backup_job_cases()) {
        SCOPED_TRACE(c.name);
        MainWindow& w = window_with_recorded_jobs();
        c.start(*w.backup_tab(), dir);
        ASSERT_TRUE(c.running(*w.backup_tab()));
        w.show();

        EXPECT_FALSE(w.close());
        auto* box = qobject_cast<QMessageBox*>(w.open_dialog());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "fx.backup_running_msg");
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        answer(box, QMessageBox::No);
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(c.running(*w.backup_tab()));

        w.close();
        answer(qobject_cast<QMessageBox*>(w.open_dialog()), QMessageBox::Yes);
        EXPECT_FALSE(w.isVisible());
        window.reset();
        controller.reset();
    }
}

// The close question names what a quit cancels: uploads, a backup or restore, or both.
TEST_F(BackupJobsWindow, TheCloseQuestionNamesEveryKindOfRunningJob) {
    struct Row {
        const char* name;
        bool upload;
        bool backup_job;
        const char* title;
        const char* text;
    };
    const Row rows[] = {
        {"uploads", true, false, "fx.transfers_running_title", "fx.transfers_running_msg"},
        {"restore", false, true, "fx.backup_running_title", "fx.backup_running_msg"},
        {"uploads and restore", true, true, "fx.all_running_title", "fx.all_running_msg"},
    };
    const BackupJobCase restore = backup_job_cases().front();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MainWindow& w = window_with_recorded_jobs();
        if (row.upload) {
            const auto id = controller->queue().add_task(dir.write("src/file.bin", "data"), 4);
            controller->queue().set_status(id, TaskStatus::UPLOADING);
        }
        if (row.backup_job) restore.start(*w.backup_tab(), dir);
        w.show();

        EXPECT_FALSE(w.close());
        auto* box = qobject_cast<QMessageBox*>(w.open_dialog());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle().toStdString(), row.title);
        // A running upload is one the question names as running, not as one "dropped as well"
        // (keys, no translator).
        EXPECT_EQ(box->text().toStdString(), row.text);
        answer(box, QMessageBox::Yes);
        EXPECT_FALSE(w.isVisible());
        window.reset();
        controller.reset();
    }
}

}  // namespace
}  // namespace corvan::testing
