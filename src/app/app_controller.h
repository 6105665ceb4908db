#pragma once

// The application controller: the one object through which the interface reaches the
// upload engine and the background services. It builds and owns the upload queue, the
// stage tracker, the quarantine manager, the disk guard and the processor; turns
// interface requests into queue commands and new upload tasks; relays the processor's
// task events as its own signals; and publishes queue statistics every 500 ms.
//
// Threads. The controller lives on the GUI thread: construction, start(), stop(), every
// command and every signal it emits run there. The processor reports from its worker
// threads into a locked relay buffer; the GUI thread drains that buffer, so a flood of
// progress reports costs at most a few relay passes a second (task start, stage, end and
// failure are relayed at once, in the order they were reported). Folder sizes of new
// tasks are measured on an owned worker thread. Background services (watch folders,
// feeds, VPN guard, ...) plug in as `AppService`s; start() starts them in the order they
// were added, stop() stops them in reverse order.
//
// Failure rules. Commands never throw. A slot never lets an error escape: an error in a
// relay step is logged and that one report is dropped. Construction and start() pass
// their errors to the caller (start-up ends the program). stop() is idempotent and
// bounded: after it returns no task thread of the engine runs (unless one exceeded the
// bound, which stop() reports through threads_stopped()), and none of them will write
// the database or count a strike afterwards.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_service.h"
#include "app/vpn/kill_switch_latch.h"
#include "app/vpn_control.h"
#include "core/system/owned_thread.h"

class QTimer;

namespace corvan {

class ConfigManager;
class ConnectionBudget;
class Database;
class DiskGuard;
class FileIntake;
struct IntakeBatch;
class PipelineManager;
class Processor;
class QuarantineManager;
class UploadPacers;
class QueueManager;
class SecurityManager;
class SevenZipMutex;
class SizeMeasurer;
class Translator;
struct UploadTask;
class VpnGuard;
class WatchService;
class WebhookDispatcher;
namespace forum {
class ForumAutoPoster;
}

class AppController : public QObject {
    Q_OBJECT

public:
    // Name of the controller's logger.
    static constexpr const char* LOGGER_NAME = "src.core.app_controller";
    // Interval of the statistics timer.
    static constexpr int STATS_INTERVAL_MS = 500;
    // A task's speed report older than this counts as no speed (the server cannot be
    // reached, nothing goes out): while posting, reports come at least once a second.
    static constexpr double SPEED_REPORT_MAX_AGE_S = 3.0;
    // Shortest time between two relay passes that carry only progress and speed.
    static constexpr int RELAY_INTERVAL_MS = 100;
    // Bound of the wait for the engine's threads in stop().
    static constexpr std::chrono::milliseconds STOP_BOUND{30000};

    // Builds the upload engine from the settings as they are now (`concurrency`,
    // `processing_mode`, `disk_guard_min_free_gb`, `disk_emergency_percent`), creates the
    // quarantine folder "_Quarantine_" in the data folder and starts the statistics
    // timer. Starts no engine thread. `config` and `database` must outlive the
    // controller; `security` and `translator` may be null. Throws on any failure.
    AppController(std::filesystem::path app_root, std::filesystem::path data_dir, ConfigManager* config,
                  Database* database, SecurityManager* security, Translator* translator = nullptr,
                  QObject* parent = nullptr);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // Translator text for `key`, or the key itself when there is no translator.
    std::string _t(const std::string& key) const;
    // A text of the engine in the user's language: a message made by tr_message
    // ("@@key", with or without values) rendered; without a translator the key and the
    // values as they came; any other text unchanged.
    std::string _render(const std::string& text) const;

    // Starts the processor, then the services in the order they were added. Errors reach
    // the caller. Called once by start-up after the main window has been wired.
    void start();
    // Stops the processor and every engine thread (bounded by STOP_BOUND), the services
    // in reverse order, the size measurer, the intake worker and the timers. A second call returns at once.
    void stop();
    bool is_stopped() const { return _stopped; }
    // False when stop() gave up waiting for an engine thread: the database must then not
    // be closed (a thread may still use it); the process ends without destructors.
    bool threads_stopped() const { return _threads_stopped; }

    // Test seam: the monotonic clock (seconds) of the speed bookkeeping.
    void set_monotonic_clock(std::function<double()> clock);

    // Background services (watch folders, feeds, VPN guard, ...). Add before start();
    // the controller owns them.
    void add_service(std::unique_ptr<AppService> service);

    // ---- file intake --------------------------------------------------------------------
    // One upload task per existing path that no queued task has as its source already;
    // returns the new ids in creation order. Linear in the number of paths: each path is
    // one look-up in the queue's index of sources, the tasks go in as one batch (one
    // statistics pass), the disk guard is asked once. The paths are examined on the calling thread: the window uses
    // add_files_async. Files are announced with task_added at once (the first ANNOUNCE_AT_ONCE
    // of a call; the rest in portions of ANNOUNCE_PORTION per event-loop turn, in order, so
    // the window stays responsive while thousands of rows arrive);
    // a folder's task is created at once with size 0, its size measured off the GUI
    // thread, and then announced (task_added, in creation order among the folders of the
    // controller). `newsgroups` goes unchanged to every task of the call.
    std::vector<std::int64_t> add_files(const QStringList& paths,
                                        std::optional<std::vector<std::string>> newsgroups = std::nullopt);
    // add_files for the window: returns at once; the path texts are turned into paths and
    // examined on the intake worker (one stat each), which hands them over in portions of
    // FileIntake::PORTION as it goes; each portion goes in on the GUI thread as add_files
    // puts its paths (one turn of the event loop each), portions and calls in the order
    // they were made.
    void add_files_async(const QStringList& paths, std::optional<std::vector<std::string>> newsgroups = std::nullopt);
    // The same for paths in their native form (watch folders): a name that is not valid
    // UTF-8 reaches the queue unchanged. `watch_root`: the watch folder the paths were
    // found in (their tasks' UploadTask::watch_root); empty for paths the user chose.
    std::vector<std::int64_t> add_paths(const std::vector<std::filesystem::path>& paths,
                                        std::optional<std::vector<std::string>> newsgroups = std::nullopt,
                                        const std::filesystem::path& watch_root = {});
    void add_paths_async(std::vector<std::filesystem::path> paths,
                         std::optional<std::vector<std::string>> newsgroups = std::nullopt,
                         std::filesystem::path watch_root = {});
    // Test seam: runs on the intake worker before it examines the paths of a call.
    void set_intake_hold(std::function<void()> hold);
    static constexpr int ANNOUNCE_AT_ONCE = 200;
    static constexpr int ANNOUNCE_PORTION = 1000;
    // Announcements still waiting for their event-loop turn.
    std::size_t pending_announcements() const { return _announce_backlog.size(); }
    // Size of a file, or of every regular file below a folder (links to folders are not
    // entered, unreadable sub-folders skipped); 0 for anything else.
    static std::int64_t _get_size(const std::filesystem::path& path);

    // ---- upload queue commands (never throw, return nothing) ----------------------------
    void pause_task(std::int64_t task_id);
    void resume_task(std::int64_t task_id);
    void start_single_task(std::int64_t task_id);
    void remove_task(std::int64_t task_id);
    // Many tasks (running ones cancelled) in one step: one tasks_removed, one statistics record.
    void remove_tasks(const std::vector<std::int64_t>& task_ids);
    void pause_all();
    void resume_all();
    void toggle_global_pause();

    // ---- display formatting ---------------------------------------------------------------
    static std::string _format_size(std::int64_t bytes_val);
    static std::string _format_speed(double bps);
    static std::string _format_duration(double seconds);
    // Local time "YYYY-MM-DD HH:MM:SS".
    static std::string _now_str();

    // ---- members the window and pages read ----------------------------------------------
    QueueManager& queue() { return *_queue; }
    // The processor; null once stop() has ended it.
    Processor* processor() { return _processor.get(); }
    // The one connection budget and 7-Zip lock, shared by uploads and downloads; valid
    // until stop().
    ConnectionBudget& connection_budget();
    SevenZipMutex& sevenz_mutex();
    // The servers' upload speed limits, shared by the upload queue and the backups for
    // as long as the program runs; each statistics tick sets them from the stored provider
    // list, so a changed limit reaches the runs posting at that moment.
    UploadPacers& upload_pacers() { return *_pacers; }
    // Sets the pacers from the stored provider list (the statistics tick calls it).
    void apply_speed_limits();
    // Gives the upload queue the stored "concurrency" at once (the settings page calls it
    // after each save of the upload settings): the dispatcher's next pass starts tasks up
    // to it. A run in progress goes on either way; nothing happens when it is in force.
    void apply_queue_settings();

    // ---- watch folders and notifications (app/watch, app/notify; see watch_service.h) ----
    WatchService* watch_service() { return _watch; }
    WebhookDispatcher* webhooks() { return _webhooks.get(); }
    void reload_watchdog();
    int remove_tasks_from_folder(const std::string& folder_path);
    void scan_folder(const std::string& folder_path);

    const std::filesystem::path& app_root() const { return _app_root; }
    const std::filesystem::path& data_dir() const { return _data_dir; }
    ConfigManager& config() { return *_config; }
    Database& database() { return *_db; }
    SecurityManager* security() { return _security; }
    Translator* translator() { return _tr; }
    // The forum auto-post worker (posts for profiles in automatic mode).
    forum::ForumAutoPoster& forum_poster() { return *_forum_poster; }

    // ---- VPN guard (app/vpn/vpn_guard.h): GUI thread; outcomes arrive as vpn_status_changed
    VpnAvailability vpn_can_connect();
    void vpn_connect();
    void vpn_disconnect();
    bool vpn_connected() const;
    // The guard as the pages' VpnControl (valid as long as the controller).
    VpnGuard* vpn_guard() { return _vpn; }
    // The kill switch's hold: tripped by a tunnel loss, it stops every running cloud
    // backup and restore and refuses new ones until the user resumes the upload queue or a
    // tunnel comes up again. kill_switch_changed() tells the pages when it trips or ends.
    const std::shared_ptr<KillSwitchLatch>& kill_switch() const { return _kill_latch; }

signals:
    // Queue statistics (QueueStats keys) with total_speed_bps replaced by the sum of the
    // running tasks' last reported speeds, and the ETA by what remains of the bytes still
    // to post at that speed (counting down between reports). Every 500 ms until stop().
    void queue_stats_updated(QVariantMap stats);
    void task_added(qint64 task_id, QString name, QString size);
    // Empty status, negative progress and empty speed each leave that cell unchanged;
    // "—" is a real speed text (no speed).
    void task_updated(qint64 task_id, QString status, double progress, QString speed);
    // Relayed directly from the queue's own signal (on the removing thread).
    void task_removed(qint64 task_id);
    // A batch removal's tasks (QueueManager::tasks_removed), relayed the same way.
    void tasks_removed(QList<qint64> task_ids);
    // One VPN status record (keys connected, type, ip, error; connecting only while a
    // tunnel starts); see app/vpn/vpn_guard.h for the seven records.
    void vpn_status_changed(QVariantMap status);
    // The kill switch tripped or its hold ended (read kill_switch()->held_since()).
    void kill_switch_changed();
    void forum_post_queued(QVariantMap template_data, QVariantMap profile);
    // Feed hand-off: fetched NZBs as maps (nzb_path, dl_dir, title, size_str, guid, kind).
    void _auto_enqueue(QVariantList nzb_entries);
    // Items a background feed poll gave up for good, as maps (kind "rss"/"newznab", feed,
    // title, reason, count), for the feed pages.
    void feed_items_given_up(QVariantList items);

private:
    struct RelayEvent;
    struct RelayState;

    // Relay: report side (any thread) and drain side (GUI thread).
    void _report(RelayEvent event);
    void _report_progress(std::int64_t task_id, double progress);
    void _report_speed(std::int64_t task_id, double speed_bps);
    void _schedule_relay(bool urgent);
    void _drain_relay();

    void _on_task_started(std::int64_t task_id);
    void _on_task_progress(std::int64_t task_id, double progress);
    void _on_task_speed(std::int64_t task_id, double speed_bps, double reported_at);
    void _on_task_stage(std::int64_t task_id, const std::string& stage);
    void _on_task_completed(std::int64_t task_id);
    void _on_task_failed(std::int64_t task_id, const std::string& error);
    void _emit_stats();

    // The tasks of examined paths: the part of add_files on the GUI thread.
    std::vector<std::int64_t> _add_found(IntakeBatch batch);
    // Hands a folder's measured size to the queue and announces the task.
    void _on_size_measured(std::int64_t task_id, std::int64_t size);
    // Emits task_added now, or queues it behind waiting announcements; true when emitted.
    bool _announce_task(std::int64_t task_id, const std::string& name, std::int64_t size);
    // A row that appears after its task moved on gets the task's state of now.
    void _show_late_state(std::int64_t task_id);

    // Ends the processor and joins its threads within `bound`; false when a thread is
    // still running after it.
    bool _stop_engine(std::chrono::milliseconds bound);

    // Forum auto-post after a finished upload: queues the upload for manual profiles
    // (forum_post_queued) and hands it to the auto-post worker for automatic ones.
    void _trigger_auto_post(const UploadTask& task);

    // Webhook event through the dispatcher (fields put in the event's own order).
    void _fire_event(const std::string& event_key, const QVariantMap& data);

    std::filesystem::path _app_root;
    std::filesystem::path _data_dir;
    ConfigManager* _config;
    Database* _db;
    SecurityManager* _security;
    Translator* _tr;

    // Process-wide: shared by uploads and downloads, so they outlive the processor and
    // every page that holds them.
    std::unique_ptr<ConnectionBudget> _budget;
    std::unique_ptr<SevenZipMutex> _sevenz;
    std::unique_ptr<UploadPacers> _pacers;
    std::unique_ptr<QueueManager> _queue;
    std::unique_ptr<PipelineManager> _pipeline;
    std::unique_ptr<QuarantineManager> _quarantine;
    std::unique_ptr<DiskGuard> _disk_guard;
    std::unique_ptr<Processor> _processor;
    std::unique_ptr<SizeMeasurer> _sizes;
    std::unique_ptr<FileIntake> _intake;
    std::unique_ptr<WebhookDispatcher> _webhooks;  // outlives the services that fire events
    // task_added reports not yet emitted, oldest first (GUI thread only).
    struct Announcement {
        std::int64_t id;
        std::string name;
        std::int64_t size;
    };
    std::deque<Announcement> _announce_backlog;
    int _announce_budget = -1;  // direct announcements left in this add_files call; -1: no limit
    bool _announce_scheduled = false;
    void _drain_announcements();
    std::vector<std::unique_ptr<AppService>> _services;
    WatchService* _watch = nullptr;  // owned by _services
    VpnGuard* _vpn = nullptr;        // owned by _services
    // Kill switch: pauses the queue, aborts every upload connection at once and stops
    // cloud backups and restores (the latch).
    void _cut_uploads();
    void _end_kill_switch_hold();
    std::shared_ptr<KillSwitchLatch> _kill_latch = KillSwitchLatch::make();
    std::unique_ptr<forum::ForumAutoPoster> _forum_poster;

    bool _started = false;
    bool _stopped = false;
    bool _threads_stopped = true;
    // The one speed measurement: each task's last report (bytes per second) and when it
    // came. Its row shows it; the page header, the status bar and the ETA use the sum of
    // the reports of the tasks still running, each until its next report.
    struct TaskSpeed {
        double bps = 0.0;
        double at = 0.0;
        bool stale_shown = false;  // the row was told "no speed" for this report
    };
    std::map<std::int64_t, TaskSpeed> _task_speeds;

    QTimer* _stats_timer = nullptr;
    QTimer* _relay_timer = nullptr;
    std::shared_ptr<RelayState> _relay;
    std::chrono::steady_clock::time_point _last_relay{};
    // Ends the processor within stop()'s bound; joined by the destructor.
    OwnedThread _engine_teardown;
};

}  // namespace corvan
