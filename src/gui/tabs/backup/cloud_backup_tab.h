#pragma once

// CloudBackupTab: the cloud backup page. The user lists source folders (one row each,
// with schedule, change status and per-folder options), sets the archive password and
// the backup options, starts a backup, follows the history of backed-up units with
// their retention state, restores a backup from its NZB index, and reads the page log.
//
// State: the source records and the history (app/backup/backup_records) live in the
// page and in the settings keys BACKUP_*; every change is written through _save_config.
// Changes of the option widgets and the password fields are saved after a short pause
// (_save_timer, debounced); structural changes (sources, history) are saved at once; a
// pending save is written at shutdown. Invalid input is refused with a log line and
// nothing is stored: a source folder that does not exist or lies inside the backup's
// temp or NZB folder, a password whose confirmation differs (never stored), a restore
// target that cannot be written.
//
// Jobs: at most one backup and one restore run at a time on workers the page owns. The
// scheduler (_schedule_timer, every minute) starts a due source with a password that
// needs no question (backup::scheduled_password) and backs off after a failed run
// (backup::BackupScheduler, clock injectable). The change check (_change_timer) runs
// backup::check_source on an owned thread and applies its outcome on the GUI thread.
// Retention warnings (_retention_timer) and the history's status column both use
// backup::retention_status. Each unit's completion updates the source record whose path
// the worker reports, and its history entry is keyed by the unit id.
//
// Threads: GUI thread only; worker results arrive by queued calls. Question boxes open
// with open(). shutdown() (also run at application quit and by the destructor) stops the
// timers, writes a pending save and stops and joins every worker, bounded.

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/backup/backup_records.h"
#include "app/backup/backup_scheduler.h"
#include "app/backup/backup_time.h"
#include "app/backup/change_detection.h"
#include "gui/tab_context.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSpinBox;
class QTableView;
class QTextEdit;
class QBoxLayout;
class QTimer;
class QVBoxLayout;

namespace corvan {

class AppController;
namespace backup {
class SnapshotStore;
}

template <class R>
class BackgroundJob;
class BackupHistoryButtons;
class BackupHistoryModel;

// One row of the sources card; the page finds its handles on every widget of
// `_sources_container`.
class BackupSourceRow : public QFrame {
    Q_OBJECT

public:
    explicit BackupSourceRow(QString path, QWidget* parent = nullptr);

    QString _bk_path;
    QCheckBox* _bk_checkbox = nullptr;
    QComboBox* _bk_schedule = nullptr;
    QLabel* _bk_status = nullptr;
    QComboBox* _bk_mode = nullptr;
    QComboBox* _bk_type = nullptr;
    QComboBox* _bk_compression = nullptr;
    QSpinBox* _bk_volume = nullptr;
    QWidget* _bk_panel = nullptr;
};

class CloudBackupTab : public QWidget {
    Q_OBJECT

public:
    // What a backup run is asked to do.
    struct BackupRequest {
        std::vector<std::string> folders;  // source paths, in row order
        std::string password;
        bool no_newsgroup = true;
        std::string nzb_dir;  // "" = the default folder
        bool scheduled = false;
    };
    struct RestoreRequest {
        std::string nzb;
        std::string password;
        std::string dest;
        std::string unit;  // the unit's name as the restore card names it ("" = the NZB file's name)
    };
    // Starts a job; false when it could not be started. The page's own launchers start
    // the real workers; tests put recorders in their place.
    using BackupLauncher = std::function<bool(const BackupRequest&)>;
    using RestoreLauncher = std::function<bool(const RestoreRequest&)>;

    static constexpr int RETENTION_INTERVAL_MS = 7'200'000;
    static constexpr int RETENTION_FIRST_MS = 5'000;
    static constexpr int SCHEDULE_INTERVAL_MS = 60'000;
    static constexpr int CHANGE_INTERVAL_MS = 300'000;
    static constexpr int CHANGE_FIRST_MS = 10'000;
    static constexpr int SAVE_DELAY_MS = 800;
    static constexpr int LOG_MAX_LINES = 5000;
    static constexpr int PASSWORD_LENGTH = 24;
    static constexpr int REHIDE_MS = 5000;

    explicit CloudBackupTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~CloudBackupTab() override;

    // Stops the timers, writes a pending save, stops and joins every worker (bounded).
    void shutdown();

    // ---- for tests -----------------------------------------------------------------------
    void set_clock(backup::Clock clock);
    void set_backup_launcher(BackupLauncher launcher) { _backup_launcher = std::move(launcher); }
    void set_restore_launcher(RestoreLauncher launcher) { _restore_launcher = std::move(launcher); }
    // The program-wide objects the workers share with uploads and downloads.
    void set_controller(AppController* controller) { _controller = controller; }
    const std::vector<backup::SourceRecord>& sources() const { return _backup_sources; }
    const std::vector<backup::HistoryEntry>& history() const { return _backup_history; }
    QString log_text() const;
    QMessageBox* open_question() const { return _question.data(); }
    bool change_check_running() const;
    bool backup_running() const { return _backup_running; }
    bool restore_running() const { return _restore_running; }
    // True while the sizes of the history's NZB files are being measured on the worker.
    bool history_sizes_pending() const;
    // True while the dashboard's cache clean-up runs: it empties dl_temp, where a restore's
    // engine keeps the articles it fetched, so no restore starts then.
    void set_cache_cleanup_probe(std::function<bool()> probe) { _cache_cleanup_probe = std::move(probe); }
    bool cache_cleanup_running() const { return _cache_cleanup_probe && _cache_cleanup_probe(); }

    // ---- operations (GUI thread) -------------------------------------------------------
    QString _t(const char* key, const TrArgs& values = {}) const { return _ctx.t(key, values); }
    void _load_config();
    void _save_config();
    void _schedule_save();
    void _refresh_sources();
    void _add_source_folder();
    void _on_folder_chosen(const QString& path);
    void _remove_source(const QString& path);
    void _on_schedule_changed(const QString& path, const QString& schedule);
    // A stored schedule value (German in every language) as the schedule list shows it.
    QString _schedule_text(const QString& stored) const;
    void _update_source_setting(const QString& path, const char* key, const QVariant& value);
    std::vector<std::string> _get_selected_sources() const;
    backup::SourceRecord* _get_source_data(const std::string& path);
    void _update_source_status_labels();
    void _log(const QString& msg);
    void _refresh_history_table();
    void _toggle_mute(const QString& unit_id);
    void _remove_history_entry(const QString& unit_id);
    void _toggle_password_visibility();
    void _generate_password();
    void _on_password_changed();
    void _on_confirmation_changed();
    void _browse_nzb_dir();
    void _browse_restore_nzb();
    void _browse_restore_dest();
    void _update_restore_landing();
    // What the NZB chosen for a restore covers: its unit, the backups of the same run of its
    // source folder's other units (its subfolder units in the per-subfolder mode), and the
    // units that run did not back up; nullopt for an NZB outside the history.
    std::optional<backup::RestoreSet> _restore_set() const;
    void _start_backup();
    void _start_restore();
    // A refusal of a start: one log line, and the same text beside the button pressed
    // (`note`), since the log may be out of view.
    void _refuse(QLabel* note, const QString& text);
    // A worker text as the page shows it: a translation key translated, an engine message
    // in the chosen language, anything else as it stands.
    QString _shown(const QString& worker_text) const;
    void _check_scheduled_backups();
    void _check_folder_changes();
    void _check_retention_warnings();

    // Worker reports.
    void _on_backup_log(const QString& line);
    // Writes the scheduler's back-off of `folders` into their records (and, once the run
    // ended, drops the run's start from them); saves when something changed.
    void _keep_backoff(const std::vector<std::string>& folders, bool run_ended);
    // Hands the scheduler the back-off the records of `folders` kept from earlier runs.
    void _take_up_backoff(const std::vector<std::string>& folders);
    // Stores the source records alone (the run's start and back-off beside last_backup).
    void _save_sources();
    void _on_backup_ok(const QString& unit_id, const QString& unit_name, const QString& source, const QString& nzb,
                       const QString& date);
    void _on_backup_err(const QString& unit_id, const QString& unit_name, const QString& source,
                        const QString& error);
    // The whole run ended (always the run's last report).
    void _on_backup_run_finished(const QStringList& sources_ok, const QStringList& sources_failed);
    void _on_restore_ok(const QString& dest);
    void _on_restore_err(const QString& error);
    void _on_restore_finished();

    QVBoxLayout* _sources_container = nullptr;
    QPushButton* _add_btn = nullptr;
    QPushButton* _start_btn = nullptr;
    QLabel* _start_note = nullptr;  // why the last "Back up now" started nothing
    QLineEdit* _bk_password = nullptr;
    QLineEdit* _bk_password2 = nullptr;
    QPushButton* _pw_eye_btn = nullptr;
    QPushButton* _pw_gen_btn = nullptr;
    QCheckBox* _bk_save_pw = nullptr;
    QCheckBox* _bk_no_ng = nullptr;
    QCheckBox* _bk_retention_warn = nullptr;
    QSpinBox* _bk_retention_days = nullptr;
    QLineEdit* _bk_nzb_dir = nullptr;
    QTableView* _bk_table = nullptr;
    BackupHistoryModel* _bk_model = nullptr;
    BackupHistoryButtons* _bk_buttons = nullptr;
    QLineEdit* _rs_nzb = nullptr;
    QLineEdit* _rs_password = nullptr;
    QLineEdit* _rs_dest = nullptr;
    QLabel* _rs_landing = nullptr;  // where the chosen restore will land, and which units it covers
    QCheckBox* _rs_with_companions = nullptr;  // restore the folder's other units as well
    QPushButton* _restore_btn = nullptr;
    QLabel* _restore_note = nullptr;  // why the last restore started nothing
    QTextEdit* _log_output = nullptr;
    QTimer* _retention_timer = nullptr;
    QTimer* _schedule_timer = nullptr;
    QTimer* _change_timer = nullptr;
    QTimer* _save_timer = nullptr;

private:
    void _setup_ui();
    void _build_sources_card(QVBoxLayout* parent_layout);
    void _build_encryption_card(QVBoxLayout* parent_layout);
    void _build_history_card(QVBoxLayout* parent_layout);
    void _build_restore_card(QBoxLayout* parent_layout);
    void _build_log_card(QBoxLayout* parent_layout);
    BackupSourceRow* _create_source_row(const backup::SourceRecord& rec);
    void _apply_status(QLabel* label, const backup::SourceRecord* rec) const;
    void _ask(const QString& title, const QString& text, bool default_yes, std::function<void(bool)> answered);
    void _launch_backup(BackupRequest request);
    bool _start_backup_worker(const BackupRequest& request);
    bool _start_restore_worker(const RestoreRequest& request);
    // Logs and starts one restore; false when it could not be started.
    bool _launch_restore(const RestoreRequest& request);
    std::string _stored_password() const;
    std::vector<std::filesystem::path> _work_folders() const;
    std::filesystem::path _default_nzb_dir() const;
    std::filesystem::path _work_dir() const;
    QDateTime _now() const;
    // The run's end: the outcome beside "Back up now" (and in the log for a failed run).
    void _show_backup_outcome(const QStringList& sources_ok, const QStringList& sources_failed);
    // The restore's end, once its last unit ended: "finished" only when every unit the card
    // named came back, else which units are missing or failed.
    void _show_restore_outcome();
    void _open_folder_dialog(const QString& title, std::function<void(const QString&)> chosen, bool file = false,
                             const QString& start = {});

    TabContext _ctx;
    std::vector<backup::SourceRecord> _backup_sources;
    std::vector<backup::HistoryEntry> _backup_history;
    backup::Clock _clock;
    std::unique_ptr<backup::BackupScheduler> _scheduler;
    std::shared_ptr<backup::SnapshotStore> _snapshots;
    AppController* _controller = nullptr;
    BackupLauncher _backup_launcher;
    RestoreLauncher _restore_launcher;
    std::function<bool()> _cache_cleanup_probe;

    // True while the VPN kill switch holds the uploads: no backup or restore starts.
    bool _kill_switch_holds() const;
    bool _hold_told = false;  // the scheduler said once that the switch holds

    bool _backup_running = false;
    bool _restore_running = false;
    // Units still to restore after the running one, in order (a folder with its companions).
    std::deque<RestoreRequest> _restore_queue;
    // The restore under way: the unit running now, the units that came back or failed, the
    // units of its run the history has no backup of, and where it lands.
    struct RestoreProgress {
        std::string current;
        QStringList restored, failed, missing;
        QString dest;
    };
    RestoreProgress _restore_progress;
    bool _run_scheduled = false;
    std::vector<std::string> _run_folders;
    bool _run_ok = true;
    std::string _run_stamp;  // the stored start time of the running backup run
    QStringList _run_errors;  // the failures the running run reported, as shown
    // The typed password the user confirmed as a deliberate change (scheduled runs may use it).
    std::string _confirmed_change;

    struct ChangeOutcome {
        std::string path;
        backup::SourceChanges changes;
    };
    std::unique_ptr<BackgroundJob<std::vector<ChangeOutcome>>> _change_job;
    // The history's NZB sizes by path (BackupHistoryModel::NO_FILE: no file there), measured
    // on `_size_job` for the paths not known yet; `_sizes_again`: paths came while it ran.
    std::map<std::string, std::int64_t> _nzb_sizes;
    std::unique_ptr<BackgroundJob<std::map<std::string, std::int64_t>>> _size_job;
    bool _sizes_again = false;
    void _measure_history_sizes();
    bool _change_again = false;

    struct Jobs;  // the running workers
    std::unique_ptr<Jobs> _jobs;

    QPointer<QMessageBox> _question;
    QPointer<QWidget> _open_dialog;
    bool _shut_down = false;
    bool _save_pending = false;  // a debounced change not yet written (timer may be stopped)
};

}  // namespace corvan
