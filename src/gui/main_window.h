#pragma once

// MainWindow: the program's one top-level window. A frameless window with its painted title
// bar; below it the sidebar (logo, navigation over the numbered pages, admin-lock button)
// and the page stack; the status bar with the upload and download summaries; the tray icon.
// Every page is built once, eagerly, from one TabContext. Start-up hands the application
// controller over afterwards (set_controller), which wires the pages to it.
//
// Page switching keeps locked pages behind the unlock dialog and saves the settings page
// when it is left. Every page change, forwarded requests included, goes through the
// sidebar selection, so the highlighted row always names the page shown. A page that
// becomes locked while shown is left for the dashboard.
//
// Dialogs and questions (unlock, admin settings, the close question) are opened without a
// nested event loop; their answers continue the action. Closing asks first while uploads
// are being processed, saves, then hides to the tray when the user chose that and the
// desktop offers a tray, or closes for good. After a factory reset the window closes
// unconditionally and saves nothing. A quit while the window is hidden (tray) sends it no
// close event: the same final steps (settings saved, download, backup and restore
// cancelled and joined, pending saves written) then run on aboutToQuit.
//
// Interface thread only. The settings store, database, translator and tool service belong
// to start-up and outlive the window; the admin lock belongs to the window.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QVariantMap>

#include "gui/dialogs/unlock_dialog.h"
#include "gui/gui_text.h"
#include "gui/tab_context.h"
#include "gui/tray_icon.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace corvan {

class AdminLock;
class AppController;
class AutoPostTab;
class ConfigManager;
class DashboardTab;
class Database;
class DownloadTab;
class CloudBackupTab;
class QueueTab;
class RemoteInputTab;
class SecurityManager;
class SettingsContainer;
class StatsTab;
class TitleBar;
struct UploadTask;
class VPNTab;

// The page numbers; a page's number is also its position in the page stack. Position 10
// holds an empty widget that nothing shows.
enum PageIndex : int {
    DASHBOARD = 0,
    UPLOAD = 1,
    DOWNLOAD = 2,
    BACKUP = 3,
    STATS = 4,
    VPN = 5,
    REMOTE = 6,
    SETTINGS = 7,
    AUTOPOST = 8,
    WEBHOOKS = 9,
    SUPPORT = 11,
};

class MainWindow : public QMainWindow, public TranslatorSource, public TrayTarget {
    Q_OBJECT

public:
    static constexpr const char* LOCK_MARK = "  \U0001F512";
    static constexpr int MIN_WIDTH = 1100;
    static constexpr int MIN_HEIGHT = 660;

    MainWindow(std::filesystem::path app_root, std::filesystem::path data_dir, SecurityManager* security,
               ConfigManager& config, Database* database, Translator* translator = nullptr);
    ~MainWindow() override;

    QString _t(std::string_view key, const TrArgs& values = {}) const;
    Translator* translator() const override { return _tr; }

    AppController* controller() const { return _controller; }
    // Wires the pages, the status bar and the forum poster to the controller. Called once.
    void set_controller(AppController* controller);

    // Shows the window, or leaves it hidden in the tray when `minimized` and the desktop
    // offers a tray (without one the window would be unreachable).
    void show_at_start(bool minimized);

    void toggle_global_pause() override;
    void quit_from_tray() override;
    // The one way the program quits (the tray's Quit, a restart after an update or a new
    // language): the window's final close, with its question about running and waiting
    // uploads (the window is shown for it, also from the tray); an answer No keeps
    // everything running and emits quit_declined.
    void request_quit();
    void open_nzb_files(const QStringList& nzb_paths);
    void handle_nzblnk(const QVariantMap& nzblnk_data);
    void _open_request_mail();

    // Something a final close would cut short: uploads being processed, a download, a
    // cloud backup or a restore. The close then asks first.
    bool _has_active_tasks() const;
    void _on_nav_changed(int row);
    void _on_lock_btn_clicked();
    void _apply_lock_state();
    void _update_lock_button();
    void _update_statusbar(const QVariantMap& stats);
    void _update_dl_statusbar(const QVariantMap& stats);
    void _stop_all_timers();

    // The sidebar row that leads to `page`, if any.
    std::optional<int> row_of_page(int page) const;
    const std::map<int, int>& nav_to_page() const { return _nav_to_page; }
    QListWidget* nav_list() const { return _nav_list; }
    QStackedWidget* pages() const { return _pages; }
    QPushButton* lock_button() const { return _lock_btn; }
    TitleBar* title_bar() const { return _titlebar; }
    TrayIcon* tray() const { return _tray; }
    AdminLock& admin_lock() const { return *_admin_lock; }
    UnlockBackoff& unlock_backoff() { return _unlock_backoff; }
    DashboardTab* dashboard_tab() const { return _dashboard_tab; }
    QueueTab* queue_tab() const { return _queue_tab; }
    DownloadTab* download_tab() const { return _download_tab; }
    CloudBackupTab* backup_tab() const { return _backup_tab; }
    SettingsContainer* settings_container() const { return _settings_container; }
    VPNTab* vpn_tab() const { return _vpn_tab; }
    AutoPostTab* auto_post_tab() const { return _auto_post_tab; }
    // The seven status bar labels, left to right (the separator included).
    QList<QLabel*> status_labels() const;
    // The dialog or question box that is open now (unlock, admin settings, close question).
    QWidget* open_dialog() const;

signals:
    // A page became the page shown.
    void page_shown(int page);
    // The user asked for a restart (to apply a new language); start-up shuts down and starts again.
    void restart_requested();
    // A quit of the application was refused: the question about running work was answered No.
    // Whoever asked for that quit (a restart) learns that the program runs on.
    void quit_declined();
    // The settings page put every setting back to its default.
    void settings_reset();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Notes the application's quit request, so that the close it causes is final.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _setup_window();
    void _setup_tabs();
    void _setup_statusbar();
    void _setup_tray();

    // Selects the page's sidebar row, which runs the page switch.
    void _go_to_page(int page);
    // Re-highlights the row of the page shown, without running the switch.
    void _reselect_current_row();
    // Opens the unlock dialog; `then` runs after a successful unlock.
    void _ask_unlock(std::function<void()> then);
    void _ask_close_confirmation();
    bool _transfers_running() const;
    // Upload tasks in a working state (packing, posting, ...).
    int _uploads_running() const;
    bool _backup_job_running() const;
    // The uploads a final close drops (the queue is not kept): waiting, paused and those
    // whose run it interrupts, in queue order.
    std::vector<std::shared_ptr<UploadTask>> _uploads_to_drop() const;
    // Names the dropped uploads in the log (one line); nothing when there are none.
    void _log_dropped_uploads() const;
    void _save_on_close();
    void _final_close();
    // Stops every writer, resets the data folder and makes the next close unconditional.
    void _perform_factory_reset(const std::filesystem::path& data_dir);
    void _quit_after_reset();
    void _bring_to_front();

    std::filesystem::path _app_root;
    std::filesystem::path _data_dir;
    SecurityManager* _security;
    ConfigManager& _config;
    Database* _db;
    Translator* _tr;
    std::unique_ptr<AdminLock> _admin_lock;
    UnlockBackoff _unlock_backoff;
    AppController* _controller = nullptr;

    QWidget* _central = nullptr;
    QVBoxLayout* _main_layout = nullptr;
    TitleBar* _titlebar = nullptr;
    QListWidget* _nav_list = nullptr;
    std::map<int, int> _nav_to_page;
    QPushButton* _lock_btn = nullptr;
    QStackedWidget* _pages = nullptr;
    DashboardTab* _dashboard_tab = nullptr;
    QueueTab* _queue_tab = nullptr;
    StatsTab* _stats_tab = nullptr;
    SettingsContainer* _settings_container = nullptr;
    VPNTab* _vpn_tab = nullptr;
    DownloadTab* _download_tab = nullptr;
    RemoteInputTab* _remote_tab = nullptr;
    CloudBackupTab* _backup_tab = nullptr;
    AutoPostTab* _auto_post_tab = nullptr;

    QLabel* _status_queue = nullptr;
    QLabel* _status_speed = nullptr;
    QLabel* _status_remaining = nullptr;
    QLabel* _status_eta = nullptr;
    QLabel* _status_separator = nullptr;
    QLabel* _status_dl_queue = nullptr;
    QLabel* _status_dl_speed = nullptr;

    TrayIcon* _tray = nullptr;

    QPointer<QWidget> _dialog;          // unlock or admin dialog while open
    std::function<void()> _after_unlock;
    QPointer<QMessageBox> _close_box;   // the running-uploads question while open
    bool _close_confirmed = false;      // the user answered Yes; the next close goes on
    bool _quit_requested = false;       // the program is quitting: close for good, never to the tray
    bool _force_quit = false;           // after a factory reset: close at once, save nothing
    bool _finally_closed = false;       // the final close ran (pages shut down)
};

}  // namespace corvan
