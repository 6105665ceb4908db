// The dashboard against a real upload queue, a real download page, the settings store
// and the file system.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "i18n/translator.h"
#include "app/vpn_control.h"
#include "engine/tasks/queue_manager.h"
#include "gui/app_look.h"
#include "gui/dialogs/speedtest_dialog.h"
#include "gui/tabs/dashboard/dash_widgets.h"
#include "app/settings_keys_app.h"
#include "gui/widgets/kill_switch_notice.h"
#include "gui/widgets/toggle_switch.h"
#include "gui_dashboard/dash_fixture.h"
#include "gui_download/dl_fixture.h"
#include "support/packing_paths.h"
#include "support/scripted_tunnels.h"

using namespace corvan;
using namespace corvan::testing;
namespace fs = std::filesystem;

namespace {
std::vector<std::int64_t> add_tasks(QueueManager& q, int n, const std::string& dir = "/src/") {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(q.add_task(dir + "task" + std::to_string(i), 1000 + i));
    return ids;
}
}  // namespace

TEST(DashboardUploadList, FifteenRowsAndAnOverflowLine) {
    DashRig d;
    d.page->_refresh_queue();
    EXPECT_TRUE(d.page->upload_rows().empty());
    EXPECT_FALSE(d.page->queue_idle_label()->isHidden());
    EXPECT_EQ(d.page->queue_idle_label()->text(), d.t("dashboard.idle_msg_upload"));

    for (const auto& [n, more] : {std::pair{15, 0}, std::pair{1, 1}, std::pair{24, 25}}) {
        add_tasks(d.queue(), n);
        d.page->_refresh_queue();
        EXPECT_EQ(d.page->upload_rows().size(), 15u);
        EXPECT_EQ(d.page->queue_overflow_label()->isHidden(), more == 0);
        if (more) {
            EXPECT_EQ(d.page->queue_overflow_label()->text(), d.t("dashboard.more_items", {{"count", more}}));
        }
    }
    EXPECT_TRUE(d.page->queue_idle_label()->isHidden());
}

TEST(DashboardUploadList, BadgesFollowStatusCodes) {
    DashRig d;
    const auto ids = add_tasks(d.queue(), 6);
    d.queue().set_status(ids[0], TaskStatus::GENERATING_PAR2);
    d.queue().mark_failed(ids[1], tr_message("engine.no_provider"));
    d.queue().mark_failed(ids[2], "");
    d.queue().update_task(ids[3], Json{{"progress", 42.5}});
    // Words of a folder's name decide nothing; an engine message is shown in the user's
    // language, then cut to the badge.
    d.queue().mark_failed(ids[4], "Kein Provider 2026: disk full");
    const std::string missing = tr_message("engine.source_missing", {{"name", "Holiday"}});
    d.queue().mark_failed(ids[5], missing);
    d.page->_refresh_queue();
    const auto rows = d.page->upload_rows();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[4]->badge_text().toStdString(), "Kein Provider 20\u2026");
    const QString shown = QString::fromStdString(d.tr.render(missing));
    EXPECT_EQ(rows[5]->badge_text(), shown.left(16) + QString::fromUtf8("\u2026"));
    EXPECT_FALSE(rows[5]->badge_text().contains(QStringLiteral("@@")));
    EXPECT_EQ(rows[0]->badge_text(), "PAR2");
    EXPECT_EQ(rows[1]->badge_text(), d.t("dashboard.no_provider"));
    EXPECT_EQ(rows[1]->badge_width(), 110);
    EXPECT_EQ(rows[2]->badge_text(), "FAILED");
    EXPECT_EQ(rows[2]->badge_width(), 90);
    EXPECT_TRUE(rows[2]->badge_style().contains("#ff5252"));
    EXPECT_DOUBLE_EQ(rows[3]->progress(), 42.5);
}

// The state words are the user's language's; the stored states stay as they are.
TEST(DashboardUploadList, BadgesSpeakTheUsersLanguage) {
    DashRig d;
    const auto ids = add_tasks(d.queue(), 3);
    d.queue().mark_failed(ids[1], "");
    d.queue().set_status(ids[2], TaskStatus::QUARANTINED);
    d.tr.set_language("ru");
    d.page->_refresh_queue();
    auto rows = d.page->upload_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->badge_text().toStdString(), "В ОЧЕРЕДИ");
    EXPECT_EQ(rows[1]->badge_text().toStdString(), "ОШИБКА");
    d.tr.set_language("de");
    d.page->_refresh_queue();
    rows = d.page->upload_rows();
    EXPECT_EQ(rows[2]->badge_text().toStdString(), "QUARANTÄNE");
    EXPECT_GE(rows[2]->badge_width(), 90);
    EXPECT_EQ(d.queue().get_task(ids[2])->status.load(), TaskStatus::QUARANTINED);
}

// Pause all, resume, single task and clear finished, each through the queue.
TEST(DashboardUploadControls, ActTable) {
    DashRig d;
    const auto ids = add_tasks(d.queue(), 3);
    d.page->_refresh_queue();
    ASSERT_TRUE(d.queue().is_globally_paused());
    d.page->_toggle_pause();  // resume
    EXPECT_FALSE(d.queue().is_globally_paused());
    EXPECT_EQ(d.page->pause_button()->text(), d.t("dashboard.pause_all"));
    d.page->_toggle_pause();  // pause
    EXPECT_TRUE(d.queue().is_globally_paused());
    EXPECT_EQ(d.page->pause_button()->text(), d.t("dashboard.resume_all"));
    // The button follows a pause made elsewhere.
    d.rig.controller->resume_all();
    EXPECT_EQ(d.page->pause_button()->text(), d.t("dashboard.pause_all"));
    d.rig.controller->pause_all();

    // Selecting a row (any mouse button) and starting it alone.
    QTest::mouseClick(d.page->upload_rows()[1], Qt::RightButton);
    EXPECT_EQ(d.page->selected_task_id(), ids[1]);
    EXPECT_TRUE(d.page->start_button()->isEnabled());
    EXPECT_TRUE(d.page->upload_rows()[1]->selected());
    d.page->start_button()->click();
    EXPECT_EQ(d.queue().single_task_id(), ids[1]);
    EXPECT_FALSE(d.page->selected_task_id());
    EXPECT_FALSE(d.page->start_button()->isEnabled());

    // Clear finished: only completed tasks leave.
    d.queue().mark_completed(ids[0]);
    d.queue().mark_failed(ids[2], "x");
    d.page->clear_done_button()->click();
    std::vector<std::int64_t> left;
    for (const auto& t : d.queue().get_all_tasks()) left.push_back(t->id);
    EXPECT_EQ(left, (std::vector<std::int64_t>{ids[1], ids[2]}));
    EXPECT_EQ(d.page->upload_rows().size(), 2u);

    // Remove through the controller; the list follows at the next tick.
    d.rig.controller->remove_task(ids[2]);
    d.page->_refresh_all();
    EXPECT_EQ(d.page->upload_rows().size(), 1u);
}

// Clear finished takes duplicates with the completed tasks: a duplicate has ended too.
TEST(DashboardUploadControls, ClearFinishedTakesDuplicatesToo) {
    DashRig d;
    const auto ids = add_tasks(d.queue(), 3);
    d.queue().mark_duplicate(ids[0]);
    d.queue().mark_completed(ids[1]);
    d.page->_refresh_queue();
    d.page->clear_done_button()->click();
    std::vector<std::int64_t> left;
    for (const auto& t : d.queue().get_all_tasks()) left.push_back(t->id);
    EXPECT_EQ(left, (std::vector<std::int64_t>{ids[2]}));
    EXPECT_EQ(d.page->upload_rows().size(), 1u);
}

// A task that has ended cannot be started again from the dashboard; starting a task while
// the user has the queue running leaves it running, also after that task ends. On a held
// queue the task runs alone and the queue is held again when it ends.
TEST(DashboardUploadControls, StartSelectedSkipsEndedTasksAndKeepsARunningQueueRunning) {
    DashRig d;
    const auto ids = add_tasks(d.queue(), 4);
    d.rig.controller->resume_all();
    for (const TaskStatus end : {TaskStatus::COMPLETED, TaskStatus::DUPLICATE}) {
        d.queue().set_status(ids[0], end);
        d.page->_refresh_queue();
        QTest::mouseClick(d.page->upload_rows()[0], Qt::LeftButton);
        EXPECT_EQ(d.page->selected_task_id(), ids[0]);
        EXPECT_FALSE(d.page->start_button()->isEnabled());
        d.page->_start_single_selected();
        EXPECT_EQ(d.queue().get_task(ids[0])->status.load(), end);  // not run again
        QTest::mouseClick(d.page->upload_rows()[0], Qt::LeftButton);  // deselect
    }
    // A selected task that ends while selected disables the button at the next rebuild.
    QTest::mouseClick(d.page->upload_rows()[3], Qt::LeftButton);
    EXPECT_TRUE(d.page->start_button()->isEnabled());
    d.queue().mark_failed(ids[3], "x");
    d.page->_refresh_queue();
    EXPECT_FALSE(d.page->start_button()->isEnabled());
    QTest::mouseClick(d.page->upload_rows()[3], Qt::LeftButton);

    // Running queue: the task runs alone and the queue runs on once it has ended.
    QTest::mouseClick(d.page->upload_rows()[2], Qt::LeftButton);
    ASSERT_TRUE(d.page->start_button()->isEnabled());
    d.page->start_button()->click();
    EXPECT_FALSE(d.queue().is_globally_paused());
    EXPECT_EQ(d.queue().get_next_tasks(), (std::vector<std::int64_t>{ids[2]}));
    auto taken = d.queue().take_next_tasks();
    d.queue().mark_completed(ids[2]);
    EXPECT_FALSE(d.queue().is_globally_paused());
    EXPECT_FALSE(d.queue().single_task_id().has_value());
    EXPECT_EQ(d.queue().get_next_tasks(), (std::vector<std::int64_t>{ids[1]}));

    // Held queue: single-task mode, held again at its end.
    d.rig.controller->pause_all();
    d.page->_refresh_queue();
    for (TaskRow* row : d.page->upload_rows()) {
        if (row->task_id() == ids[1]) QTest::mouseClick(row, Qt::LeftButton);
    }
    ASSERT_EQ(d.page->selected_task_id(), ids[1]);
    d.page->start_button()->click();
    EXPECT_EQ(d.queue().single_task_id(), ids[1]);
    d.queue().mark_completed(ids[1]);
    EXPECT_TRUE(d.queue().is_globally_paused());
}

TEST(DashboardUploadControls, StatusLineFromStatistics) {
    DashRig d;
    d.page->_on_queue_stats_updated({{"globally_paused", true}, {"total", 3}});
    EXPECT_EQ(d.page->queue_status()->text(), d.t("dashboard.paused"));
    d.page->_on_queue_stats_updated({{"globally_paused", false}, {"total", 3}, {"active", 1}, {"pending", 2}});
    EXPECT_EQ(d.page->queue_status()->text(),
              d.t("dashboard.tasks_active", {{"total", 3}, {"active", 1}, {"pending", 2}}));
    d.page->_on_queue_stats_updated({});
    EXPECT_EQ(d.page->queue_status()->text(), d.t("dashboard.no_tasks"));
}

// 5,000 tasks change state on worker threads while the dashboard ticks; the rows always
// show a consistent snapshot (run under ThreadSanitizer in the sanitizer build).
TEST(DashboardUploadList, FiveThousandTasksChangingOnWorkers) {
    DashRig d;
    add_tasks(d.queue(), 5000);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            std::int64_t id = 1 + w;
            const char* states[] = {"packing", "par2", "uploading", "completed", "failed"};
            int k = 0;
            while (!stop) {
                d.queue().update_task(id, Json{{"status", states[k++ % 5]}, {"progress", double(k % 100)}});
                if (id % 11 == 0) d.queue().remove_task(id);
                id = id % 5000 + 1;
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        d.page->_refresh_all();
        QCoreApplication::processEvents();
        ASSERT_EQ(d.page->upload_rows().size(), 15u);
    }
    stop = true;
    workers.clear();
}

// A burst of announcements in one turn rebuilds the list once, on the next turn; a large
// intake through add_files ends with the list showing the queue's first rows and count.
TEST(DashboardUploadList, BurstOfNewTasksRebuildsOnceAndMatchesTheQueue) {
    DashRig d;
    d.page->refresh_timer()->stop();  // only the announcements rebuild here
    QSignalSpy rebuilt(d.page.get(), &DashboardTab::queue_list_refreshed);
    const auto ids = add_tasks(d.queue(), 1000);
    for (const std::int64_t id : ids) emit d.rig.controller->task_added(id, "n", "1 B");
    EXPECT_EQ(rebuilt.count(), 0);
    ASSERT_TRUE(process_until([&] { return !d.page->queue_rebuild_timer()->isActive(); }));
    EXPECT_EQ(rebuilt.count(), 1);
    EXPECT_EQ(d.page->upload_rows().size(), 15u);

    ScratchDir src("corvan-dash-burst");
    QStringList paths;
    for (int i = 0; i < 3000; ++i) {
        const fs::path f = src / ("file" + std::to_string(i));
        std::ofstream(f) << "x";
        paths << QString::fromStdString(f.string());
    }
    d.rig.controller->add_files(paths);
    ASSERT_TRUE(process_until([&] {
        return d.rig.controller->pending_announcements() == 0 && !d.page->queue_rebuild_timer()->isActive();
    }));
    const auto tasks = d.queue().get_all_tasks();
    ASSERT_EQ(tasks.size(), 4000u);
    const auto rows = d.page->upload_rows();
    ASSERT_EQ(rows.size(), 15u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->task_id(), tasks[i]->id);
        EXPECT_EQ(rows[i]->name_text().toStdString(), tasks[i]->original_name);
    }
    EXPECT_EQ(d.page->queue_overflow_label()->text(), d.t("dashboard.more_items", {{"count", 4000 - 15}}));
    // Far fewer rebuilds than tasks: one per turn that announced some.
    EXPECT_LT(rebuilt.count(), 10);
}

TEST(DashboardDownloadList, RowsControlsAndClearThroughThePage) {
    DlRig dl;
    auto dl_page = dl.make_page();
    DashRig d;
    d.page->set_download_tab(dl_page.get());
    ASSERT_NE(d.page->dl_refresh_timer(), nullptr);
    EXPECT_EQ(d.page->dl_refresh_timer()->objectName(), "_dl_refresh_timer");

    dl_page->add_nzb_file(QString::fromStdString(dl.served_nzb("one.nzb", "one.bin", 5000).string()));
    dl_page->add_nzb_file(QString::fromStdString(dl.served_nzb("two.nzb", "two.bin", 5000, 2).string()));
    ASSERT_EQ(dl_page->dl_queue().size(), 2u);

    // Only the download view is refreshed.
    d.page->_refresh_dl_queue();
    EXPECT_TRUE(d.page->download_rows().empty());
    d.page->_switch_queue_tab(1);
    d.page->_refresh_dl_queue();
    auto rows = d.page->download_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->badge_text(), "PENDING");
    EXPECT_EQ(d.page->dl_queue_status()->text(), d.t("dashboard.dl_count", {{"count", 2}}));
    EXPECT_EQ(d.page->dl_start_button()->text(), d.t("dashboard.dl_start_all"));

    // Single start of the second download.
    const std::int64_t second = dl_page->dl_queue()[1].id;
    QTest::mouseClick(rows[1], Qt::LeftButton);
    EXPECT_EQ(d.page->dl_selected_task_id(), second);
    d.page->dl_single_button()->click();
    EXPECT_EQ(dl_page->dl_active_id(), second);
    d.page->_refresh_dl_queue();
    EXPECT_EQ(d.page->dl_start_button()->text(), d.t("dashboard.dl_pause_all"));
    ASSERT_TRUE(process_until([&] { return !dl_page->dl_active_id(); }));
    d.page->_refresh_dl_queue();
    rows = d.page->download_rows();
    const auto done = std::find_if(rows.begin(), rows.end(), [&](TaskRow* r) { return r->task_id() == second; });
    ASSERT_NE(done, rows.end());
    EXPECT_EQ((*done)->badge_text(), "COMPLETED");
    EXPECT_DOUBLE_EQ((*done)->progress(), 100.0);
    // A completed download is listed but no longer counted as in the queue.
    EXPECT_EQ(d.page->dl_queue_status()->text(), d.t("dashboard.dl_count", {{"count", 1}}));

    // Clearing finished downloads uses the page's own operation: record, row and the
    // queue file follow.
    d.page->dl_clear_button()->click();
    ASSERT_EQ(dl_page->dl_queue().size(), 1u);
    EXPECT_EQ(d.page->download_rows().size(), 1u);
    ASSERT_TRUE(queue_saved(*dl_page));
    std::ifstream file(dl_page->_get_queue_file());
    const Json saved = Json::parse(file);
    EXPECT_EQ(saved.size(), 1u);
    dl_page->shutdown();
}

TEST(DashboardFolders, SwitchesWriteTheDisabledListAndRemoveQueuedTasks) {
    DashRig d(Json{{"watch_folders", {"/watch/a", "/watch/b"}}, {"watch_folders_disabled", {"/watch/b"}}});
    auto switches = d.page->folder_switches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_TRUE(switches[0]->isChecked());
    EXPECT_FALSE(switches[1]->isChecked());

    const auto in_a = d.queue().add_task("/watch/a/movie", 1);
    const auto in_ab = d.queue().add_task("/watch/ab/movie", 1);
    const auto running = d.queue().add_task("/watch/a/running", 1);
    d.queue().set_status(running, TaskStatus::UPLOADING);
    QSignalSpy changed(d.page.get(), &DashboardTab::watch_folders_changed);
    switches[0]->setChecked(false);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(settings::get(*d.rig.config, settings::WATCH_FOLDERS_DISABLED),
              (settings::TextList{"/watch/b", "/watch/a"}));
    EXPECT_FALSE(d.queue().get_task(in_a));
    EXPECT_TRUE(d.queue().get_task(in_ab));
    EXPECT_TRUE(d.queue().get_task(running));

    switches[1]->setChecked(true);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(settings::get(*d.rig.config, settings::WATCH_FOLDERS_DISABLED), (settings::TextList{"/watch/a"}));

    // Rows follow the settings on each visit; building rows writes nothing.
    d.rig.config->set("watch_folders", Json::array());
    d.page->refresh_watch_folders();
    QCoreApplication::processEvents();
    EXPECT_TRUE(d.page->folder_switches().empty());
    EXPECT_EQ(changed.count(), 2);
}

namespace {
struct FakeVpn : VpnControl {
    VpnAvailability answer{true, ""};
    int connects = 0, disconnects = 0;
    VpnAvailability vpn_can_connect() override { return answer; }
    void vpn_connect() override { ++connects; }
    void vpn_disconnect() override { ++disconnects; }
};
}  // namespace

TEST(DashboardVpn, NotAvailableWithoutAGuardAndViewsFromStatus) {
    DashRig d;
    ToggleSwitch* sw = d.page->vpn_toggle();
    sw->setChecked(true);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_TRUE(d.page->vpn_detail()->text().contains(d.t("dashboard.vpn_unavailable")));
    EXPECT_EQ(d.rig.config->get("vpn_enabled"), Json(false));

    FakeVpn vpn;
    d.page->set_vpn_control(&vpn);
    sw->setChecked(true);
    EXPECT_EQ(vpn.connects, 1);
    EXPECT_EQ(d.rig.config->get("vpn_enabled"), Json(true));
    d.page->_on_vpn_status_changed({{"connected", true}, {"type", "wireguard"}, {"ip", ""}});
    EXPECT_EQ(d.page->vpn_status_label()->text(), d.t("dashboard.vpn_active"));
    EXPECT_EQ(d.page->vpn_detail()->text(),
              d.t("dashboard.vpn_detail_active", {{"type", "WIREGUARD"}, {"ip", d.t("dashboard.ip_resolving").toStdString()}}));
    // An error record: the switch follows whether the tunnel stands. "Still up" (a stop
    // that failed, connected with its reason) keeps it on, so switching it on does not
    // replace the tunnel; an error of a tunnel that is gone turns it off.
    const struct {
        bool connected;
        const char* error;
        bool switch_on;
    } errors[] = {
        {true, "the stop was dismissed; the tunnel is still up", true},
        {false, "tunnel died", false},
    };
    for (const auto& row : errors) {
        SCOPED_TRACE(row.error);
        d.page->_on_vpn_status_changed({{"connected", row.connected}, {"type", "openvpn"}, {"error", row.error}});
        EXPECT_EQ(d.page->vpn_status_label()->text(), d.t("dashboard.vpn_error"));
        EXPECT_EQ(d.page->vpn_detail()->text(), QString::fromUtf8("\u26A0 ") + row.error);
        EXPECT_EQ(sw->isChecked(), row.switch_on);
    }
    EXPECT_EQ(vpn.connects, 1);     // the record switched nothing on
    EXPECT_EQ(vpn.disconnects, 0);  // a status never drives the guard
    vpn.answer = {false, "No VPN config file set."};
    sw->setChecked(true);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_EQ(vpn.connects, 1);
    EXPECT_EQ(d.page->vpn_detail()->text(), QString::fromUtf8("\u26A0 No VPN config file set."));
    // The guard's reasons are messages, shown in the window's language, on the switch and
    // in a status record.
    vpn.answer = {false, tr_message("vpn.reason_config_missing", {{"path", "/cfg/gone.conf"}})};
    sw->setChecked(true);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_EQ(d.page->vpn_detail()->text(),
              QString::fromUtf8("\u26A0 ") + d.t("vpn.reason_config_missing", {{"path", "/cfg/gone.conf"}}));
    d.page->_on_vpn_status_changed({{"connected", false}, {"error", QString::fromStdString(tr_message("vpn.reason_no_config"))}});
    EXPECT_EQ(d.page->vpn_detail()->text(), QString::fromUtf8("\u26A0 ") + d.t("vpn.reason_no_config"));
}

// A loss that trips the kill switch shows on the VPN card when the tunnel was lost and
// that the uploads are paused, until the user resumes the queue.
TEST(DashboardVpn, ALossThatTrippedTheKillSwitchIsShownUntilTheUserResumes) {
    DashRig d;
    AppController& ctl = *d.rig.controller;
    ScriptedTunnels tunnels(ctl, *d.rig.config, d.rig.dir);
    KillSwitchNotice* notice = d.page->kill_notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isHidden());
    ctl.vpn_connect();
    tunnels.last().report_up();
    ASSERT_TRUE(process_until([&] { return d.page->vpn_status_label()->text() == d.t("dashboard.vpn_active"); }));

    tunnels.last().report_down();
    ASSERT_TRUE(process_until([&] { return !notice->isHidden(); }));
    const auto since = ctl.kill_switch()->held_since();
    ASSERT_TRUE(since);
    const QString time = KillSwitchNotice::time_text(*since);
    EXPECT_EQ(notice->text(), d.t("dashboard.vpn_kill_switch", {{"time", time.toStdString()}}));
    EXPECT_TRUE(notice->text().contains(time));
    EXPECT_EQ(d.page->vpn_status_label()->text(), d.t("dashboard.vpn_inactive"));
    EXPECT_TRUE(ctl.queue().is_globally_paused());

    ctl.resume_all();
    ASSERT_TRUE(process_until([&] { return notice->isHidden(); }));
}

TEST(DashboardDisk, MarkerStopsAndFigures) {
    EXPECT_TRUE(DashboardTab::disk_bar_style(90).contains("stop:0.897 #1a1a2e, stop:0.9 #ff1744, stop:0.903 #1a1a2e"));
    EXPECT_TRUE(DashboardTab::disk_bar_style(100).contains("stop:0.997 #1a1a2e, stop:1.0 #ff1744, stop:1 #1a1a2e"));
    EXPECT_TRUE(DashboardTab::disk_bar_style(0).contains("stop:0 #1a1a2e, stop:0.0 #ff1744, stop:0.003 #1a1a2e"));
    DashRig d(Json{{"ram_mode_enabled", false}});
    QSignalSpy shown(d.page.get(), &DashboardTab::disk_refreshed);
    ASSERT_TRUE(shown.count() > 0 || shown.wait(20000));
    EXPECT_TRUE(d.page->disk_percent()->text().endsWith('%'));
    EXPECT_EQ(d.page->ram_status_label()->text(), d.t("dashboard.ram_inactive"));
    EXPECT_EQ(d.page->cache_label()->text(), d.t("dashboard.cache_label", {{"size", "0 B"}}));
    EXPECT_FALSE(d.page->cache_clear_button()->isEnabled());
}

// The clean-up refuses while an upload runs, and otherwise keeps the queued NZBs.
TEST(DashboardCache, RefusesWhileAJobRunsAndKeepsQueuedNzbs) {
    DashRig d;
    const fs::path data = d.rig.data;
    fs::create_directories(data / "nzb_cache");
    std::ofstream(data / "nzb_cache/queued.nzb") << "<nzb/>";
    std::ofstream(data / "nzb_cache/stale.nzb") << "<nzb/>";
    fs::create_directories(data / "temp/job");
    std::ofstream(data / "temp/job/a.7z") << std::string(4096, 'x');
    std::ofstream(data / "dl_queue.json") << "[{\"nzb\": \"" << (data / "nzb_cache/queued.nzb").string() << "\"}]";

    QSignalSpy shown(d.page.get(), &DashboardTab::disk_refreshed);
    d.page->_refresh_disk();
    ASSERT_TRUE(process_until([&] { return !d.page->disk_probe_running() && d.page->cache_clear_button()->isEnabled(); }));

    const auto id = d.queue().add_task("/src/big", 1);
    d.queue().set_status(id, TaskStatus::UPLOADING);
    QSignalSpy cleaned(d.page.get(), &DashboardTab::cache_cleaned);
    d.page->_clear_cache();
    ASSERT_EQ(cleaned.count(), 1);
    EXPECT_EQ(cleaned.at(0).at(0).toString(), d.t("dashboard.cache_busy_upload"));
    EXPECT_EQ(d.page->open_question(), nullptr);
    EXPECT_TRUE(fs::exists(data / "temp/job/a.7z"));

    d.queue().mark_completed(id);
    d.page->_clear_cache();
    ASSERT_NE(d.page->open_question(), nullptr);
    d.page->open_question()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(cleaned.count() == 2 || cleaned.wait(20000));
    EXPECT_TRUE(cleaned.at(1).at(0).toString().startsWith("Cache cleared: 2 item(s)"));
    EXPECT_TRUE(fs::exists(data / "nzb_cache/queued.nzb"));
    EXPECT_FALSE(fs::exists(data / "nzb_cache/stale.nzb"));
    EXPECT_FALSE(fs::exists(data / "temp/job"));
}

TEST(DashboardFrame, TimersAndSpeedTestWindow) {
    DashRig d({}, false);
    EXPECT_EQ(d.page->refresh_timer()->objectName(), "_refresh_timer");
    EXPECT_EQ(d.page->refresh_timer()->interval(), 3000);
    d.page->_refresh_queue();  // without a controller: nothing
    EXPECT_FALSE(d.page->queue_idle_label()->isHidden());
    EXPECT_EQ(d.page->queue_idle_label()->text(), d.t("dashboard.idle_uploads"));
    d.page->speedtest_button()->click();
    QPointer<SpeedtestDialog> dialog = d.page->speedtest_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    d.page->speedtest_button()->click();  // one window at a time
    EXPECT_EQ(d.page->speedtest_dialog(), dialog);
    dialog->close_button()->click();
    ASSERT_TRUE(process_until([&] { return dialog.isNull(); }));  // freed on close
}

// The dashboard as large as the program's window gives it on a screen of 1366x768 (less
// the sidebar, the title bar and the status bar), in the program's look, in the languages
// with the longest words, wired as the program wires it (controller and download page),
// with both queues empty so their long empty-queue texts show: no list and not the page
// scrolls sideways, and every text shown is as wide as it needs to be to be read whole.
TEST(DashboardFrame, NothingScrollsSidewaysOrIsCutOnTheSmallScreen) {
    install_application_look(*qApp, corvan::testing::build_dir());
    for (const char* language : {"de", "ru", "en"}) {
        SCOPED_TRACE(language);
        DlRig dl;
        auto dl_page = dl.make_page();
        DashRig d;
        Translator tr{fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", language};
        TabContext ctx = d.context();
        ctx.tr = &tr;
        DashboardTab page(ctx);
        page.set_controller(d.rig.controller.get());
        page.set_download_tab(dl_page.get());
        page.resize(1146, 680);
        page.show();
        // Both lists empty, then an upload with a long file name listed.
        for (int view : {0, 1, 2}) {
            SCOPED_TRACE(view == 0 ? "uploads" : view == 1 ? "downloads" : "a long name");
            if (view == 2) d.queue().add_task("/src/" + std::string(40, 'x') + " Sehr langer Dateiname" + std::string(120, 'y'), 1000);
            page._switch_queue_tab(view == 1 ? 1 : 0);
            page._refresh_queue();
            page._refresh_dl_queue();
            QApplication::processEvents();
            // Texts set by results that came in during that turn are laid out before looking.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (view < 2) {
                QLabel* idle = view == 0 ? page.queue_idle_label() : page.dl_idle_label();
                ASSERT_TRUE(idle->isVisible());
                EXPECT_EQ(idle->text(), tr.t(view == 0 ? "dashboard.idle_msg_upload" : "dashboard.idle_msg_download").c_str());
            } else {
                ASSERT_EQ(page.upload_rows().size(), 1u);
                const auto* name = page.upload_rows()[0]->findChildren<QLabel*>().value(0);
                ASSERT_NE(name, nullptr);
                EXPECT_TRUE(name->text().startsWith("xxx") && name->text().contains(QChar(0x2026))) << "not elided";
            }
            // The queue card keeps its share of the row (3 : 2) beside the cards on its right:
            // no long text there narrows it.
            for (const DashCard* card : page.findChildren<DashCard*>()) {
                if (card->isAncestorOf(page.queue_idle_label()) || card->width() > page.width() / 2) continue;
                const QWidget* queue = page.queue_idle_label();
                while (queue && !qobject_cast<const DashCard*>(queue)) queue = queue->parentWidget();
                ASSERT_NE(queue, nullptr);
                EXPECT_GE(queue->width() * 2, card->width() * 3 - 40) << queue->width() << " beside " << card->width();
            }
            for (QScrollArea* scroll : page.findChildren<QScrollArea*>()) {
                if (!scroll->isVisible()) continue;
                EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible())
                    << "a list scrolls sideways by " << scroll->horizontalScrollBar()->maximum() << " px";
            }
            for (QWidget* w : page.findChildren<QWidget*>()) {
                if (!w->isVisible() || !(qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))) continue;
                const auto* l = qobject_cast<QLabel*>(w);
                const QString text = l ? l->text() : qobject_cast<QAbstractButton*>(w)->text();
                if (text.isEmpty()) continue;
                SCOPED_TRACE(text.toStdString());
                EXPECT_GE(w->width(), w->minimumSizeHint().width()) << "the text is cut";
                const QRect shown(w->mapTo(&page, QPoint(0, 0)), w->size());
                EXPECT_LE(shown.right(), page.width()) << "the text runs off the page";
            }
        }
    }
}
