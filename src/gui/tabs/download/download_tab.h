#pragma once

// DownloadTab: the download page. It turns NZB files, NZB addresses and nzblnk: links
// into queued download tasks (never started by intake), runs the queue one download at a
// time on a worker thread (DownloadQueueThread over a fresh UsenetDownloader per task),
// shows progress and speed, post-processes each result (history and daily statistics,
// webhook events, junk removal over what the download delivered, NZB renaming or
// deletion), keeps the queue in dl_queue.json across runs, and lets the user start, pause,
// resume and cancel the queue or single tasks. The dashboard reads the queue state and
// calls the queue controls; the main window hands in the shared connection budget and
// 7-Zip lock and calls add_nzb_file / add_nzblnk / shutdown.
//
// The queue file is read at start on an owned thread of the page (with the size estimate
// of every NZB and the sweep of orphaned NZBs); its tasks then join the queue in one step
// and their rows are added a portion per turn. Until the last row is shown
// (`restore_done`) the page holds back what would queue or start a task (intakes, the
// start buttons, the dashboard's and the feeds' calls) and runs it afterwards in the
// order it came. The file is written by a DownloadQueueWriter off the interface thread;
// a batch hand-off is answered once the queue file that holds its tasks is on disk.
//
// Threads: the page and all its state belong to the interface thread. A download runs on
// the worker's owned thread; its progress, log lines and result come back as queued
// signals. NZB addresses and nzblnk: link resolution run on owned network threads of the
// page (stopped through their stop token); their log lines and results come back by
// queued calls. The interface thread never waits on the network. Timers are single-shot
// children of the page named "_<name>_timer".
//
// Failures: nothing escapes a slot. Refusals are one page log line; errors of the
// database, the queue file and post-processing are logged and never leave a download
// "active". The page log shows outside text as plain text and keeps LOG_MAX_LINES lines.
// Secrets: the task password is never logged or shown in a menu; the password fields
// use password echo.

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/download/download_task.h"
#include "app/download/nzb_intake.h"
#include "app/download/nzb_sources.h"
#include "core/system/deferred_release.h"
#include "core/system/json.h"
#include "gui/tab_context.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QTimer;

namespace corvan {

class ConfigManager;
class ConnectionBudget;
class Database;
class DownloadQueueThread;
class DownloadQueueWriter;
struct DownloadJob;
class OwnedThread;
class QueueTable;
class SecurityManager;
class SevenZipMutex;
class UsenetDownloader;

// What an intake that reports back (the feeds' hand-off) learns: the task it queued, or
// why nothing was queued.
struct NzbIntakeResult {
    // Duplicate: the same NZB waits or runs in the queue already (`task_id` names that task).
    enum class Status { Queued, Stopped, NotFound, NotNzb, NoProvider, Failed, Duplicate };
    Status status = Status::Failed;
    std::int64_t task_id = 0;  // when queued
    std::string reason;        // English, for log lines; empty when queued
    std::filesystem::path nzb = {};  // when queued: the page's own NZB file (its copy, or the file itself)
    bool queued() const { return status == Status::Queued; }
};

// One local NZB of a batch hand-off (a feed's poll): its own password (empty: the one its
// name carries) and output folder.
struct NzbIntakeRequest {
    std::filesystem::path nzb;
    QString password;
    std::optional<std::filesystem::path> output_dir;
    // The feed item it comes from (seen list "rss"/"newznab", GUID): kept with its task.
    std::string feed_kind = {};
    std::string feed_guid = {};
};
// One result per request of the batch, in its order.
using NzbBatchDone = std::function<void(std::vector<NzbIntakeResult> results)>;

// Receives the page's webhook events ("download_done", "download_failed") with their data.
using DownloadEventNotifier = std::function<void(const std::string& event, const Json& data)>;

class DownloadTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int LOG_MAX_LINES = 1000;
    // A finished task leaves the queue this long after it ended (automatic removal on).
    static constexpr std::chrono::milliseconds REMOVE_DELAY{5000};
    // A start held back by a disk guard is tried again after this long.
    static constexpr std::chrono::milliseconds DISK_GUARD_RETRY_DELAY{20000};
    static constexpr std::chrono::milliseconds CACHE_CLEANUP_RETRY_DELAY{1000};
    // How long shutdown() waits for each thread of the page.
    static constexpr std::chrono::milliseconds SHUTDOWN_JOIN{20000};

    explicit DownloadTab(const TabContext& ctx, QWidget* parent = nullptr);
    ~DownloadTab() override;

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    // ---- called by the main window, the controller's feeds and the dashboard ----------------
    // Queues one NZB (path or http(s) address); `output_dir` overrides the setting
    // `download_dir` for this task. Never starts a download.
    void add_nzb_file(const QString& path, std::optional<std::filesystem::path> output_dir = {});
    // Queues a batch of local NZBs, each with its own password (empty: the one its name
    // carries) and output folder, and reports each result. Never reads or changes the NZB and
    // password fields, so a feed's hand-off leaves what the user is typing alone; never starts
    // a download. Without holding the window:
    // the checks, the parse and the copy into the NZB folder run on a worker of the page;
    // on the interface thread the finished rows are added a portion per turn and the queue file is
    // written once for the batch; `done` gets the results (on the interface thread) once that
    // file is on disk.
    // An NZB with the bytes of a waiting or running task, or of an earlier request of the
    // batch, is refused as Duplicate, as the single intake refuses it, and the log says so.
    // Nothing is answered when the page shuts down meanwhile.
    void queue_nzb_files(std::vector<NzbIntakeRequest> batch, NzbBatchDone done);
    // A feed set to start queued downloads handed entries over: the queue runs (a single
    // task that runs now goes on into the queue), unless the user paused it.
    void start_queue_from_feed();
    // Looks for the NZB of a parsed nzblnk: link (title, header, password) and queues it.
    // An optional "link" (the link's text without its password) goes back into the NZB
    // field when nothing finds it, the password into the password field.
    void add_nzblnk(const QVariantMap& nzblnk_data);
    void set_shared_safeguards(ConnectionBudget* budget, SevenZipMutex* sevenz_mutex);
    ConnectionBudget* connection_budget() const { return _connection_budget; }
    SevenZipMutex* sevenz_mutex() const { return _sevenz_mutex; }
    // Window close: cancels the running download, stops the network threads and joins
    // every thread of the page (bounded). Afterwards the page starts nothing.
    void shutdown();
    bool stopped() const { return _stopped; }
    // The queue file was read and every restored task has its row.
    bool restore_done() const { return !_restoring; }
    // A write of the queue file waits or runs (tests wait for it to end).
    bool queue_save_pending() const;

    // ---- seams ------------------------------------------------------------------------------
    void set_event_notifier(DownloadEventNotifier notifier) { _notify = std::move(notifier); }
    // Used and free bytes of a volume, for the page's disk guard (tests replace it).
    void set_disk_query(DiskFiguresQuery query) { _disk_query = std::move(query); }
    // Delays of the timers started from now on (tests).
    void set_remove_delay(std::chrono::milliseconds d) { _remove_delay = d; }
    void set_disk_guard_retry_delay(std::chrono::milliseconds d) { _retry_delay = d; }
    // How long a download waits for room in a full output folder (tests; none: the engine's).
    void set_delivery_space_wait(std::chrono::milliseconds d) { _space_wait = d; }
    // Asked before a download starts: true while the dashboard's cache clean-up runs (it
    // empties dl_temp, where the engine keeps the articles it fetched); the start waits.
    void set_cache_cleanup_probe(std::function<bool()> probe) { _cache_cleanup_probe = std::move(probe); }
    bool cache_cleanup_running() const { return _cache_cleanup_probe && _cache_cleanup_probe(); }
    // Network options and public search hosts of the intake (tests).
    void set_nzb_net(std::optional<std::filesystem::path> ca_file, PublicSearchHosts hosts);
    // Tests: the task the finishing step treats as the running one (no worker is started).
    void _set_active_for_test(std::optional<std::int64_t> id) { _dl_active_id = id; }
    // Tests: the job a download of `task` would start with now.
    DownloadJob _job_for_test(const DownloadTask& task) const;
    // Tests: the engine the controls pause and resume (no run is started).
    void _set_downloader_for_test(std::shared_ptr<UsenetDownloader> engine) { _downloader = std::move(engine); }
    // Tests: the monotonic clock (seconds) that ages the last speed report.
    void set_stats_clock(std::function<double()> clock) { _stats_clock = std::move(clock); }
    // A speed report older than this counts as no speed (repair, extraction, a lost
    // connection: no progress report comes).
    static constexpr double SPEED_REPORT_MAX_AGE_S = 3.0;
    // The 7-Zip program handed to each engine (none: extraction fails).
    const std::optional<std::filesystem::path>& seven_zip() const { return _seven_zip; }

    // ---- state read by the dashboard and the tests ---------------------------------------------
    const std::vector<DownloadTask>& dl_queue() const { return _dl_queue; }
    std::optional<std::int64_t> dl_active_id() const { return _dl_active_id; }
    bool dl_queue_paused() const { return _dl_queue_paused; }
    bool dl_single_mode() const { return _dl_single_mode; }
    std::int64_t dl_next_id() const { return _dl_next_id; }
    UsenetDownloader* downloader() const { return _downloader.get(); }
    bool worker_active() const { return _thread != nullptr; }
    bool network_busy() const;
    QueueTable* dl_table() const { return _dl_table; }
    QLineEdit* nzb_input() const { return _nzb_path; }
    QLineEdit* password_input() const { return _password_input; }
    QPushButton* add_button() const { return _add_btn; }
    QPushButton* start_button() const { return _start_btn; }
    QPushButton* clear_done_button() const { return _dl_clear_done_btn; }
    QPushButton* delete_selected_button() const { return _dl_delete_sel_btn; }
    QLabel* drop_zone() const { return _drop_zone; }
    QLabel* status_label() const { return _status_label; }
    QLabel* speed_label() const { return _speed_label; }
    QTextEdit* log_output() const { return _log_output; }
    QTimer* disk_guard_retry_timer() const { return _disk_guard_retry_timer; }
    const QString& start_style_start() const { return _start_btn_style_start; }
    const QString& start_style_pause() const { return _start_btn_style_pause; }

    // ---- intake (download_tab_intake.cpp) ----------------------------------------------------
    void _add_to_queue(std::optional<std::filesystem::path> output_dir = {});
    void _on_nzb_changed(const QString& text);
    void _on_clipboard_changed();
    void _browse_nzb();
    void _load_providers();
    Json _get_selected_provider();
    // The first NZB already in the local NZB folders (the data folder's `nzb`, the settings
    // `nzb_output_dir` and `dl_nzb_dir` when they name a folder) whose name holds the header,
    // else the title (any case). No network, no log line.
    std::optional<std::filesystem::path> _search_local_nzb(const std::string& header, const std::string& title) const;

    // ---- runner (download_tab_runner.cpp) ----------------------------------------------------
    void _process_next();
    void _on_progress(double percent, double speed, const QString& status);
    void _on_finished(bool success, const QString& content_name, double dl_seconds, double dl_bytes);
    // Sends the page's statistics: the running download's last speed report while it is
    // at most SPEED_REPORT_MAX_AGE_S old and the download is not paused, else 0; a paused
    // download counts as waiting, not running. Sent on each report, pause, resume, finish,
    // intake and every second while a download is active.
    void _emit_dl_stats();
    void _note_dl_speed(double speed_bps);
    // Clears the page's and the row's speed once the last report is too old (the 1 s tick).
    void _age_dl_speed();
    // The one-second tick while a download is active: limit, speed ageing, statistics.
    void _on_dl_tick();
    // Reads the speed limit from the settings into the cap the running download reads.
    void _refresh_dl_speed_limit() const;  // the cap is shared with the worker, not page state
    const std::atomic<std::int64_t>& dl_speed_limit_kib() const { return *_dl_speed_limit_kib; }
    std::filesystem::path _get_queue_file() const;
    // Hands the queue to the writer; `then` runs once the file holding it is on disk.
    void _save_dl_queue(std::function<void()> then = {});
    void _restore_dl_queue();
    // The NZB files the queue's tasks hold (held_key of each): no other task is given one.
    HeldNzbs _held_nzbs() const;
    // The held key and size of a task's NZB, asked of the disk once per path.
    const NzbFacts& _facts_of(const std::filesystem::path& nzb) const;

    // ---- controls (download_tab_controls.cpp) ------------------------------------------------
    void _toggle_queue();
    void _start_queue();
    void _start_single_task(std::int64_t task_id);
    void _pause_single_task(std::int64_t task_id);
    void _unpause_single_task(std::int64_t task_id);
    void _remove_dl_task(std::int64_t task_id);
    void _delete_selected();
    void _clear_completed_downloads();
    void _cancel_download();
    void _toggle_pause();

    // ---- view (download_tab.cpp) -------------------------------------------------------------
    void _sync_clear_btn_state();
    void _dl_table_context_menu(const QPoint& pos);
    void _edit_task_password(std::int64_t task_id);
    void _open_download_dir();
    // Appends one coloured line (the message as plain text) and scrolls to it.
    void _log(const QString& msg);
    // The colour a page log line gets from its leading status symbol.
    static const char* log_colour(const QString& msg);

    static QString _format_dl_size(std::int64_t b);
    static QString _format_dl_duration(double s);
    static QString _format_dl_speed(double total_bytes, double seconds);
    static QString _now_str();

signals:
    void dl_stats_updated(const QVariantMap& stats);

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _setup_ui();
    void _setup_clipboard_monitor();
    void _set_drop_zone_active(bool active);
    DownloadTask* _find_task(std::int64_t id);
    // Takes the task out of the queue and its row out of the table.
    void _drop_task(std::int64_t id);
    // Many tasks out of the queue and the table in one pass each.
    void _drop_tasks(const std::vector<std::int64_t>& ids);
    // Takes out the tasks whose removal delay has run out since the last turn.
    void _remove_due();
    std::vector<std::int64_t> _due_removals;
    void _set_start_face(std::string_view key, bool pause_look);
    bool _auto_remove_on() const;

    // Intake after the NZB is local (on the interface thread).
    // `input` is what the NZB field held when the intake began: the fields are cleared only
    // when they still hold what was queued.
    void _queue_local_nzb(const std::filesystem::path& nzb, const QString& password,
                          const std::optional<std::filesystem::path>& output_dir, const QString& input);
    // The intake itself: checks, copies into the NZB cache and queues; touches no field.
    NzbIntakeResult _intake_local_nzb(const std::filesystem::path& nzb, const QString& password,
                                      const std::optional<std::filesystem::path>& output_dir);
    // What the intakes share: the refusal of an NZB that is not ready (logged), the one of a
    // missing provider, and the task and row of a ready one (the queue file is not written).
    NzbIntakeResult _refuse_prepared(const PreparedNzb& prepared);
    NzbIntakeResult _refuse_without_provider();
    // Refuses the twin of the waiting or running task `twin` (Duplicate), saying so in the log.
    NzbIntakeResult _refuse_twin(const PreparedNzb& prepared, std::int64_t twin);
    // The task that waits or runs with the same NZB (same bytes) as `nzb`, if any; with
    // `since`, only among the tasks numbered from `since` on, save those of `skip`.
    std::optional<std::int64_t> _queued_twin(const std::filesystem::path& nzb, std::int64_t since = 0,
                                             const std::vector<std::int64_t>& skip = {}) const;
    // `unanswered`: the task belongs to a batch whose caller has no answer yet.
    NzbIntakeResult _queue_prepared(const PreparedNzb& prepared, const Json& provider,
                                    const std::optional<std::filesystem::path>& output_dir, bool unanswered = false);
    // Runs `work` on an owned network thread; `work` reports through queued calls.
    void _start_net_worker(const char* name, std::function<void(std::stop_token)> work);
    // A log function for the network threads: each line comes back as a queued _log.
    NzbLog _queued_nzb_log();
    // The link's password (or the one typed before it) travels with its search to its task.
    // `link_text`: the link as it stood in the NZB field (its password taken out), put
    // back there when nothing finds it; empty for links from elsewhere.
    void _resolve_nzblnk(const std::string& title, const std::string& header, const QString& password,
                         const QString& link_text = {});
    void _on_nzblnk_result(const std::optional<std::filesystem::path>& found, const std::string& title,
                           const std::string& header, const QString& password, const QString& link_text = {});

    // Runner helpers.
    DownloadJob _job_for(const DownloadTask& task) const;
    bool _cache_cleanup_holds();
    bool _disk_guard_holds(const DownloadTask& task);
    void _start_disk_guard_retry();
    void _on_disk_guard_retry();
    void _schedule_removal(std::int64_t tid);
    void _schedule_removals(std::vector<std::int64_t> ids);
    void _finish_task(std::int64_t tid, bool success, const std::string& content_name, double dl_seconds,
                      double dl_bytes, const std::vector<std::filesystem::path>& delivered);
    // The run's last error line as the failure event carries it (passwords masked).
    std::string _event_text(std::string text, const DownloadTask* task, std::size_t limit) const;
    // Row text, status and progress of a finished task (a negative progress leaves it).
    void _show_end(std::int64_t tid, DownloadTask* task, const char* row_text, double progress,
                   std::string_view status);
    void _record_failure(const DownloadTask* task, const std::string& nzb_name, std::string_view error_key);
    void _record_completed(const DownloadTask& task, const std::string& content_name, const std::string& nzb_name,
                           double dl_seconds, double dl_bytes);
    void _settle_nzb(DownloadTask& task, const std::string& content_name);
    // Removes junk files among what this download delivered (setting dl_delete_junk).
    void _delete_junk_files(const std::vector<std::filesystem::path>& delivered);
    void _continue_queue(bool disk_guard_stop);
    void _release_worker();
    void _set_row_for_status(const DownloadTask& task);
    // Start-up restore: takes in what the reading thread found, then shows its rows a
    // portion per turn and runs what was held back meanwhile.
    struct RestoreResult;
    void _take_restored(RestoreResult& result);
    void _show_restored_rows();
    // While the restore runs: keeps `action` for afterwards and returns true.
    bool _hold_until_restored(std::function<void()> action);

    // Context entries.
    ConfigManager* _config = nullptr;
    Database* _db = nullptr;
    SecurityManager* _security = nullptr;
    std::filesystem::path _app_root;
    std::filesystem::path _data_dir;
    Translator* _tr = nullptr;

    // Running download.
    std::shared_ptr<UsenetDownloader> _downloader;
    std::unique_ptr<DownloadQueueThread> _thread;
    std::vector<std::unique_ptr<DownloadQueueThread>> _retired;  // ended late; joined at shutdown
    ConnectionBudget* _connection_budget = nullptr;
    SevenZipMutex* _sevenz_mutex = nullptr;
    std::optional<std::filesystem::path> _seven_zip;
    bool _dl_single_mode = false;
    bool _dl_queue_paused = false;
    bool _stopped = false;
    QString _last_clipboard;

    // Widgets.
    QLabel* _drop_zone = nullptr;
    QLineEdit* _nzb_path = nullptr;
    QLineEdit* _password_input = nullptr;
    QPushButton* _add_btn = nullptr;
    QLabel* _speed_label = nullptr;
    QueueTable* _dl_table = nullptr;
    QPushButton* _start_btn = nullptr;
    QString _start_btn_style_start;
    QString _start_btn_style_pause;
    QPushButton* _dl_clear_done_btn = nullptr;
    QPushButton* _dl_delete_sel_btn = nullptr;
    QLabel* _status_label = nullptr;
    QTextEdit* _log_output = nullptr;
    QTimer* _disk_guard_retry_timer = nullptr;
    QTimer* _dl_stats_timer = nullptr;
    std::function<double()> _stats_clock;
    double _dl_speed = 0.0;      // the running download's last speed report
    std::shared_ptr<std::atomic<std::int64_t>> _dl_speed_limit_kib = std::make_shared<std::atomic<std::int64_t>>(0);
    double _dl_speed_at = 0.0;   // when it came (_stats_clock)

    // Queue.
    std::unique_ptr<DownloadQueueWriter> _queue_writer;
    std::unique_ptr<OwnedThread> _restore_thread;  // reads the queue file at start
    bool _restoring = true;                        // until every restored row is shown
    // Restored tasks without a row yet, with the bytes their row shows.
    std::unordered_map<std::int64_t, std::int64_t> _rows_to_show;
    std::vector<std::int64_t> _restored_leaving;   // finished restored tasks (automatic removal)
    std::vector<std::function<void()>> _after_restore;
    std::vector<DownloadTask> _dl_queue;
    mutable std::unordered_map<std::string, NzbFacts> _nzb_facts;  // by NZB path; see _facts_of
    DeferredRelease _released{this};  // tasks that left the queue, freed on later turns
    // Tasks of an intake batch whose caller has not had the answer yet: left out of the
    // saved queue until it has, so a stop in the middle of a batch never saves a task
    // whose hand-off was not answered (its feed offers it again after a restart).
    std::set<std::int64_t> _unanswered_tasks;
    std::int64_t _dl_next_id = 1;
    std::optional<std::int64_t> _dl_active_id;
    // The last error line of the running download (for the download_failed event).
    std::string _last_error_line;
    std::vector<int> _provider_indices;

    // Seams and network threads.
    DownloadEventNotifier _notify;
    DiskFiguresQuery _disk_query;
    std::chrono::milliseconds _remove_delay = REMOVE_DELAY;
    std::chrono::milliseconds _retry_delay = DISK_GUARD_RETRY_DELAY;
    std::optional<std::chrono::milliseconds> _space_wait;
    std::function<bool()> _cache_cleanup_probe;
    std::optional<std::filesystem::path> _net_ca_file;
    PublicSearchHosts _search_hosts;
    std::vector<std::unique_ptr<OwnedThread>> _net_workers;
};

}  // namespace corvan
