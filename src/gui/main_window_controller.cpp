// The main window's side of the application controller: wiring the pages and the status
// bar, the global pause, the active-task test of the close question (uploads, a download,
// a cloud backup or restore), and the factory reset
// that stops the controller before any user data goes.

#include "gui/main_window.h"

#include "app/feeds/feed_handoff.h"
#include "gui/tabs/remote/remote_input_tab.h"

#include <QApplication>

#include "app/app_controller.h"
#include "app/vpn/vpn_guard.h"
#include "app/notify/webhook_dispatcher.h"
#include "core/settings/admin_lock.h"
#include "core/system/logging.h"
#include "engine/tasks/queue_manager.h"
#include "gui/tabs/autopost/auto_post_tab.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/tabs/settings/settings_container.h"
#include "gui/tabs/vpn/vpn_tab.h"

CORVAN_MODULE_LOGGER("src.gui.main_window")

namespace corvan {

namespace {


bool is_active(TaskStatus status) {
    switch (status) {
        case TaskStatus::WAITING:
        case TaskStatus::PACKING:
        case TaskStatus::GENERATING_PAR2:
        case TaskStatus::UPLOADING:
            return true;
        default:
            return false;
    }
}

}  // namespace

void MainWindow::set_controller(AppController* ctrl) {
    _controller = ctrl;
    if (!ctrl) return;
    _queue_tab->set_controller(ctrl);
    _dashboard_tab->set_controller(ctrl);
    _dashboard_tab->set_download_tab(_download_tab);
    _dashboard_tab->set_backup_tab(_backup_tab);
    // While the dashboard's cache clean-up empties dl_temp, no download or restore starts.
    const auto cleanup_running = [dash = QPointer<DashboardTab>(_dashboard_tab)] { return dash && dash->cleanup_running(); };
    _download_tab->set_cache_cleanup_probe(cleanup_running);
    _backup_tab->set_cache_cleanup_probe(cleanup_running);
    _dashboard_tab->set_vpn_control(ctrl->vpn_guard());
    _settings_container->set_controller(ctrl);
    _vpn_tab->set_controller(ctrl);
    _download_tab->set_event_notifier([ctrl](const std::string& event, const Json& data) {
        if (WebhookDispatcher* hooks = ctrl->webhooks()) hooks->fire_event(event, data);
    });
    if (ctrl->processor()) _download_tab->set_shared_safeguards(&ctrl->connection_budget(), &ctrl->sevenz_mutex());
    _backup_tab->set_controller(ctrl);
    connect(ctrl, &AppController::queue_stats_updated, this, &MainWindow::_update_statusbar);
    connect(_download_tab, &DownloadTab::dl_stats_updated, this, &MainWindow::_update_dl_statusbar);
    // The queue restored from the last run waits for Start; the status bar counts it from now on.
    _download_tab->_emit_dl_stats();
    // NZBs of the background feed polls go straight to the download page, also while a
    // dialog is open; the items the queue took are then recorded as seen.
    connect(ctrl, &AppController::_auto_enqueue, this, [this, data_dir = ctrl->data_dir()](const QVariantList& batch) {
        if (_remote_tab) {
            _remote_tab->take_background_batch(feeds::entries_from_variant(batch), data_dir);
        } else {
            feeds::hand_off_batch(feeds::entries_from_variant(batch), download_page_batch_queue(_download_tab), data_dir,
                                  {}, {});
        }
    });
    connect(ctrl, &AppController::feed_items_given_up, this, [this](const QVariantList& items) {
        if (_remote_tab) _remote_tab->show_given_up(items);
    });
    if (ForumPosterTab* poster = _auto_post_tab->poster_tab()) {
        connect(ctrl, &AppController::forum_post_queued, poster, &ForumPosterTab::add_to_queue);
    }
    log()->info("Controller connected to MainWindow.");
}

void MainWindow::toggle_global_pause() {
    if (_controller) _controller->toggle_global_pause();
    log()->info("Global pause toggled.");
}

bool MainWindow::_has_active_tasks() const { return _transfers_running() || _backup_job_running(); }

bool MainWindow::_backup_job_running() const {
    return _backup_tab && (_backup_tab->backup_running() || _backup_tab->restore_running());
}

bool MainWindow::_transfers_running() const {
    if (_download_tab && _download_tab->dl_active_id()) return true;
    return _uploads_running() > 0;
}

int MainWindow::_uploads_running() const {
    int running = 0;
    if (!_controller) return running;
    try {
        for (const TaskPtr& task : _controller->queue().get_all_tasks()) {
            if (task && is_active(task->status.load())) ++running;
        }
    } catch (const std::exception& e) {
        log()->warn("Active-task check failed: {}", e.what());
    }
    return running;
}

std::vector<TaskPtr> MainWindow::_uploads_to_drop() const {
    std::vector<TaskPtr> dropped;
    if (!_controller) return dropped;
    try {
        for (TaskPtr& task : _controller->queue().get_all_tasks()) {
            if (task && !task_status_ended(task->status.load())) dropped.push_back(std::move(task));
        }
    } catch (const std::exception& e) {
        log()->warn("Waiting-upload check failed: {}", e.what());
    }
    return dropped;
}

void MainWindow::_log_dropped_uploads() const {
    const auto dropped = _uploads_to_drop();
    if (dropped.empty()) return;
    // One line, whatever the length of the queue: the first names and how many more.
    constexpr std::size_t NAMED = 20;
    std::string names;
    for (std::size_t i = 0; i < dropped.size() && i < NAMED; ++i) {
        if (!names.empty()) names += ", ";
        names += "#" + std::to_string(dropped[i]->id) + " " + dropped[i]->original_name;
    }
    if (dropped.size() > NAMED) names += fmt::format(" and {} more", dropped.size() - NAMED);
    log()->warn("Quit: {} upload(s) dropped from the upload queue: {}", dropped.size(), names);
}

void MainWindow::_perform_factory_reset(const std::filesystem::path& data_dir) {
    // From here on every close is final and saves nothing.
    _force_quit = true;
    _stop_all_timers();
    if (_controller) {
        try {
            _controller->stop();
        } catch (const std::exception& e) {
            log()->error("Controller stop before factory reset failed: {}", e.what());
        }
    }
    if (_download_tab) _download_tab->shutdown();
    if (_backup_tab) _backup_tab->shutdown();
    // The reset puts the settings store into its no-write state, closes every open
    // database of the folder, then deletes.
    AdminLock::factory_reset(data_dir);
}

void MainWindow::_quit_after_reset() {
    _force_quit = true;
    close();
    QApplication::quit();
}

}  // namespace corvan
