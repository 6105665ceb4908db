#pragma once

// DashboardTab (page 0): one scrolling page of cards: the VPN state with its switch, the
// upload and download queues with their controls, the watched folders with their
// switches, the disk and RAM-mode state with the cache clean-up, and the speed test.
// The page runs no work of its own: every action goes to the controller, the upload
// queue, the download page or the settings store.
//
// Lists. Both lists show at most 15 rows from snapshots (the upload queue's first rows and
// its count are taken under its lock; the download page's records are read on this thread). Rows are
// reused, so a refresh costs the same for 5 tasks or 5,000. Badges and colours come from
// status codes; an unknown status shows as unknown.
//
// Timers (named for the window's final stop): `_refresh_timer` (3000 ms: disk card and
// upload list) from construction; `_dl_refresh_timer` (2000 ms: download list) from
// set_download_tab; `_queue_rebuild_timer` (single shot, 0 ms): the controller's
// `task_added` starts it, so a burst of new tasks rebuilds the upload list once, on the
// next turn of the event loop. Every timer slot and handler catches everything.
//
// Work off the interface thread: the disk and cache measurement and the cache clean-up
// run on owned worker threads (`BackgroundJob`); question boxes open with open(). The
// clean-up refuses while an upload, a download, a cloud backup or a restore runs.
//
// Watched folders: the card reads `watch_folders` and `watch_folders_disabled`, writes
// the disabled list and emits watch_folders_changed() after each switch, so the watcher
// reloads and a disabled folder stops reporting at once; disabling also removes the
// folder's queued (pending, waiting, paused) uploads, matched by whole path components.
//
// VPN: the switch works through a bound VpnControl; without one it shows the "not
// available" state. Statuses arrive through AppController::vpn_status_changed; a loss that
// tripped the kill switch shows a banner with its time until the user resumes or reconnects.

#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/dashboard/cache_cleanup.h"
#include "gui/background_job.h"
#include "gui/tab_context.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace corvan {

class AppController;
class CloudBackupTab;
class DashCard;
class DownloadTab;
class KillSwitchNotice;
class SpeedtestDialog;
class TaskRow;
class ToggleSwitch;
class VpnControl;

class DashboardTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int REFRESH_MS = 3000;
    static constexpr int DL_REFRESH_MS = 2000;

    explicit DashboardTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~DashboardTab() override;

    QString _t(std::string_view key, const TrArgs& values = {}) const;
    // A state badge's word ("PENDING") in the user's language.
    QString _badge_text(std::string_view word) const;

    // ---- called by the window ------------------------------------------------------------------
    void set_controller(AppController* controller);
    void set_download_tab(DownloadTab* tab);
    // The cloud backup page: while its backup or restore runs, the cache clean-up refuses
    // (a restore downloads into dl_temp, one of the cleaned folders).
    void set_backup_tab(CloudBackupTab* tab);
    // Binds the VPN guard's controls (null: "not available").
    void set_vpn_control(VpnControl* control) { _vpn = control; }
    void refresh_watch_folders();
    AppController* controller() const;
    DownloadTab* download_tab() const;

    // ---- handlers (public for tests) -------------------------------------------------------------
    void _refresh_all();
    void _refresh_queue();
    void _refresh_dl_queue();
    void _refresh_disk();
    void _switch_queue_tab(int index);
    void _sync_dash_clear_btns();
    void _select_task(std::int64_t task_id);
    void _on_queue_stats_updated(const QVariantMap& stats);
    void _toggle_pause();
    void _sync_pause_button(bool is_paused);
    void _start_single_selected();
    void _clear_completed_tasks();
    void _select_dl_task(std::int64_t task_id);
    void _toggle_dl_queue_dash();
    void _sync_dl_dash_btn();
    void _start_single_download_dash();
    void _clear_completed_downloads_dash();
    void _on_vpn_toggled(int state);
    void _on_vpn_status_changed(const QVariantMap& status);
    void _toggle_folder(const QString& path, bool enabled);
    void _clear_cache();
    void _run_speedtest();

    // ---- widgets and state read by tests -----------------------------------------------------------
    std::optional<std::int64_t> selected_task_id() const { return _selected_task_id; }
    std::optional<std::int64_t> dl_selected_task_id() const { return _dl_selected_task_id; }
    QStackedWidget* queue_stack() const { return _queue_stack; }
    std::vector<TaskRow*> upload_rows() const;
    std::vector<TaskRow*> download_rows() const;
    QLabel* queue_overflow_label() const { return _queue_more; }
    QLabel* queue_idle_label() const { return _queue_idle; }
    QLabel* dl_overflow_label() const { return _dl_more; }
    QLabel* dl_idle_label() const { return _dl_idle; }
    QLabel* queue_status() const { return _queue_status; }
    QLabel* dl_queue_status() const { return _dl_queue_status; }
    QPushButton* pause_button() const { return _pause_btn; }
    QPushButton* start_button() const { return _start_btn; }
    QPushButton* clear_done_button() const { return _clear_done_btn; }
    QPushButton* dl_start_button() const { return _dl_dash_start_btn; }
    QPushButton* dl_single_button() const { return _dl_dash_single_btn; }
    QPushButton* dl_clear_button() const { return _dl_dash_clear_btn; }
    QPushButton* upload_tab_button() const { return _ul_tab_btn; }
    QPushButton* download_tab_button() const { return _dl_tab_btn; }
    ToggleSwitch* vpn_toggle() const { return _vpn_toggle; }
    QLabel* vpn_status_label() const { return _vpn_status_label; }
    QLabel* vpn_detail() const { return _vpn_detail; }
    // The kill switch's banner in the VPN card (hidden unless it holds).
    KillSwitchNotice* kill_notice() const { return _kill_notice; }
    QVBoxLayout* folder_container() const { return _folder_container; }
    std::vector<ToggleSwitch*> folder_switches() const;
    QLabel* disk_percent() const { return _disk_percent; }
    QProgressBar* disk_bar() const { return _disk_bar; }
    QLabel* disk_detail() const { return _disk_detail; }
    QLabel* threshold_label() const { return _threshold_label; }
    QLabel* cache_label() const { return _cache_label; }
    QPushButton* cache_clear_button() const { return _cache_clear_btn; }
    QLabel* ram_status_label() const { return _ram_status_label; }
    QPushButton* speedtest_button() const { return _speedtest_btn; }
    QMessageBox* open_question() const;
    SpeedtestDialog* speedtest_dialog() const;
    QTimer* refresh_timer() const { return _refresh_timer; }
    QTimer* dl_refresh_timer() const { return _dl_refresh_timer; }
    QTimer* queue_rebuild_timer() const { return _queue_rebuild_timer; }
    bool disk_probe_running() const { return _disk_job.running(); }
    bool cleanup_running() const { return _cleanup_job.running(); }

    // The marker style of the disk bar for an emergency percentage (tests).
    static QString disk_bar_style(double emergency_pct);

signals:
    // The disabled list changed: the watcher reloads its folders.
    void watch_folders_changed();
    // The watch-folder rows were rebuilt (each switch to the page).
    void watch_folders_refreshed();
    // The upload list was rebuilt from the queue.
    void queue_list_refreshed();
    // A disk and cache measurement has been shown.
    void disk_refreshed();
    // A cache clean-up ended (or was refused) with this summary.
    void cache_cleaned(const QString& summary);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct DiskProbe {
        bool ok = false;
        double pct = 0.0;
        std::uint64_t free = 0;
        std::uint64_t total = 0;
        std::int64_t cache = 0;
        std::string error;
    };

    void _setup_ui();
    DashCard* _build_vpn_card();
    DashCard* _build_queue_card();
    QWidget* _build_upload_page();
    QWidget* _build_download_page();
    DashCard* _build_folders_card();
    DashCard* _build_disk_card();
    void _load_watch_folders();
    void _apply_disk(const DiskProbe& probe);
    void _set_vpn_switch(bool on);
    void _show_vpn_view(const QString& word, const char* colour, const QString& detail, const char* fg,
                        const char* bg, const char* border);
    void _set_status(const QString& text, const char* style);
    QString _busy_reason() const;
    // The selected upload task has ended (completed, duplicate, failed, quarantined,
    // cancelled); the start button stays disabled for it.
    bool _selected_task_ended() const;
    void _sync_start_button();
    void _start_cleanup();

    TabContext _ctx;
    ConfigManager* _config = nullptr;
    QPointer<AppController> _controller;
    QPointer<DownloadTab> _download_tab;
    QPointer<CloudBackupTab> _backup_tab;
    VpnControl* _vpn = nullptr;

    QTimer* _refresh_timer = nullptr;
    QTimer* _dl_refresh_timer = nullptr;
    QTimer* _queue_rebuild_timer = nullptr;

    // VPN card
    QLabel* _vpn_status_label = nullptr;
    QLabel* _vpn_detail = nullptr;
    KillSwitchNotice* _kill_notice = nullptr;
    ToggleSwitch* _vpn_toggle = nullptr;
    bool _vpn_programmatic = false;

    // queue card
    QPushButton* _ul_tab_btn = nullptr;
    QPushButton* _dl_tab_btn = nullptr;
    QStackedWidget* _queue_stack = nullptr;
    QLabel* _queue_status = nullptr;
    QVBoxLayout* _queue_container = nullptr;
    std::vector<TaskRow*> _queue_rows;
    QLabel* _queue_idle = nullptr;
    QLabel* _queue_more = nullptr;
    QPushButton* _pause_btn = nullptr;
    QPushButton* _start_btn = nullptr;
    QPushButton* _clear_done_btn = nullptr;
    std::optional<std::int64_t> _selected_task_id;

    QLabel* _dl_queue_status = nullptr;
    QVBoxLayout* _dl_queue_container = nullptr;
    std::vector<TaskRow*> _dl_rows;
    QLabel* _dl_idle = nullptr;
    QLabel* _dl_more = nullptr;
    QPushButton* _dl_dash_start_btn = nullptr;
    QPushButton* _dl_dash_single_btn = nullptr;
    QPushButton* _dl_dash_clear_btn = nullptr;
    std::optional<std::int64_t> _dl_selected_task_id;

    // folders card
    QVBoxLayout* _folder_container = nullptr;

    // disk card
    QLabel* _disk_percent = nullptr;
    QProgressBar* _disk_bar = nullptr;
    double _emergency_pct = 90;
    QLabel* _threshold_label = nullptr;
    QLabel* _disk_detail = nullptr;
    QLabel* _cache_label = nullptr;
    QPushButton* _cache_clear_btn = nullptr;
    QLabel* _ram_status_label = nullptr;
    QProgressBar* _ram_bar = nullptr;
    QLabel* _ram_detail = nullptr;
    QLabel* _ram_max_label = nullptr;
    QPushButton* _speedtest_btn = nullptr;
    std::int64_t _last_cache_size = 0;

    QPointer<QMessageBox> _question;
    QPointer<SpeedtestDialog> _speedtest;
    BackgroundJob<DiskProbe> _disk_job{this, "dash-disk"};
    BackgroundJob<cache::Result> _cleanup_job{this, "dash-cache-clean"};
};

}  // namespace corvan
