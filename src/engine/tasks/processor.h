#pragma once

// The task processor: takes upload tasks from the queue and carries each one through the
// stages I/O check, duplicate check, injection of extra files, 7-Zip packing, PAR2
// creation, Usenet upload, NZB naming and export, history recording and clean-up.
//
// Threads. start() reads the processing mode once. Sequential mode runs one dispatcher
// thread ("Processor") that takes startable tasks from the queue (selection and
// activation in one locked step) and gives each its own run thread ("Task-<id>").
// Every thread is owned: finished runs are joined by the dispatcher, stop() ends the
// dispatcher (bounded wait) and the destructor stops and joins everything that is left.
// Nothing escapes a run: every error ends at the task boundary (task failed, slot freed,
// task folder removed).
//
// Signals are emitted from worker threads; receivers in other threads must use queued
// connections (Qt's automatic connection does that for QObjects living elsewhere).
//
// One run keeps its task record (a shared pointer) for its whole life: a removal is seen
// through the record's cancelled flag, and a task the queue no longer holds counts as
// cancelled.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/provider.h"
#include "core/settings/upload_settings.h"
#include "core/system/json.h"
#include "core/system/owned_folder.h"
#include "core/system/owned_thread.h"
#include "wrappers/parpar_wrapper.h"
#include "wrappers/seven_zip.h"
#include "engine/safeguards/connection_budget.h"
#include "engine/safeguards/io_protection.h"
#include "engine/codec/nzb_writer.h"
#include "engine/upload/native_uploader.h"
#include "engine/tasks/pipeline_manager.h"
#include "engine/tasks/queue_manager.h"
#include "engine/safeguards/sevenzip_mutex.h"
#include "engine/tasks/webhook_notice.h"

namespace corvan {

class Translator;

class ConfigManager;
class Database;
class ParPar;
class QuarantineManager;
class SecurityManager;
class SevenZip;

// The tool folder below the application folder for this platform.
std::filesystem::path _bin_dir(const std::filesystem::path& app_root);

// The archive and PAR2 options an upload run takes from its settings snapshot (the run
// adds its names, priority, stop and progress). The PAR2 block size goes to the tool as a
// number of bytes when the setting is a whole number (0: automatic), else as its text.
SevenZipOptions archive_options(const UploadSettings& settings);
ParParOptions par2_options(const UploadSettings& settings);

// The objects a processor shares with the rest of the program. The application layer
// owns them and hands them in; a processor given none makes its own (tests, tools).
struct ProcessorShared {
    ConnectionBudget* connection_budget = nullptr;
    SevenZipMutex* sevenz_mutex = nullptr;
    // The tool folder (7zz, parpar); empty: the one below the application folder.
    std::filesystem::path tool_dir;
    // Where RAM-backed task folders go: into a folder of this processor's own there
    // (OwnedFolder), so that what a run that crashed left is known and removed at start.
    std::filesystem::path ram_root = default_ram_root();
    // The language of the files written for the user (the archive export); none: German.
    // Must outlive the processor.
    const Translator* translator = nullptr;
    // The servers' upload speed limits, shared with the backups.
    UploadPacers* upload_pacers = nullptr;
};

class Processor : public QObject {
    Q_OBJECT

public:
    // Ends a run at once: its task was cancelled, or the processor stopped, while the run
    // waited (at a stage boundary, for the 7-Zip lock, for disk space or memory).
    class PauseInterrupt : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // A pause between two stages ended by a removal or a stop ("Task #N cancelled during
    // pause."). The pipelined pack half reports it as a failure.
    class PauseEnded : public PauseInterrupt {
    public:
        using PauseInterrupt::PauseInterrupt;
    };
    // The run has already handed its task back to the queue (parked as PAUSED, or back to
    // pending) and ends without a failure: whatever the queue does with the task from
    // then on (a resume at once included), this run reports nothing more about it.
    class RunParked : public PauseInterrupt {
    public:
        using PauseInterrupt::PauseInterrupt;
    };
    // The task was removed while its upload ran (or just before it began): the run stops
    // posting and ends without a mark, a record or a signal.
    class RunRemoved : public PauseInterrupt {
    public:
        using PauseInterrupt::PauseInterrupt;
    };
    // A failure that is not the source's fault (server, login, connections, settings,
    // disk space, memory, the 7-Zip lock): the task fails without a strike against its
    // source.
    class NoStrikeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    using Shared = ProcessorShared;

    static constexpr std::uint64_t MEM_WAIT_BYTES = 1610612736ULL;
    static constexpr std::uint64_t MEM_DISK_BYTES = 805306368ULL;
    static constexpr std::uint64_t MEM_EMERGENCY_BYTES = 536870912ULL;

    // Test seams; set before start().
    struct Hooks {
        // Called on the run's thread right before each stage (IO_CHECK ... CLEANUP);
        // whatever it throws is handled like an error of that stage.
        std::function<void(std::int64_t task_id, PipelineStage stage)> before_stage;
        // Called on the run's thread when 7-Zip has written the archive, before the source
        // is compared with what it looked like when it was checked.
        std::function<void(std::int64_t task_id)> packed;
        // May adjust the parameters of an upload right before it is posted (for
        // example extra trust anchors of a test server).
        std::function<void(UploadParams& params)> adjust_upload;
        // Replaces the machine's available-memory query (bytes), for the memory wait.
        std::function<std::optional<std::uint64_t>()> available_memory;
        // Pause of the disk and memory waits between two measurements (5 s).
        std::chrono::milliseconds wait_step{5000};
        // How long a complete upload waits for room in the NZB folder before its NZB goes
        // to the data folder instead.
        std::chrono::milliseconds nzb_space_wait{std::chrono::minutes(10)};
        // Pipelined mode: a package has entered the upload list (after the hand-over).
        std::function<void(std::int64_t task_id)> package_handed_over;
        // Pipelined mode: the pack worker waits because `ready` packages wait already.
        std::function<void(std::size_t ready)> pack_worker_waits_for_room;
        // Pipelined mode: the upload worker found no package it may post now and waits.
        std::function<void(std::size_t waiting)> upload_worker_idle;
        // A run handed its task back to the queue (parked by a pause or a cut) and is
        // about to end; called on the run's thread.
        std::function<void(std::int64_t task_id)> run_parked;
        // Called on the run's thread right before and after each last write of a complete
        // upload, in this order: "history", "history_done", "nzb", "nzb_done", "placed" (the row
        // names the placed NZB), "mapping", "mapping_done".
        std::function<void(std::int64_t task_id, const char* point)> last_write;
        // Called once the NZBs an abrupt end left recorded but unplaced have been placed.
        std::function<void()> pending_placed;
    };

    Processor(QueueManager* queue, PipelineManager* pipeline, QuarantineManager* quarantine,
              std::filesystem::path app_root, Database* database = nullptr, ConfigManager* config = nullptr,
              SecurityManager* security = nullptr, Shared shared = {});
    ~Processor() override;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Builds the tool wrappers and the uploader, reads the processing mode once and
    // starts the threads of that mode. Throws ToolNotFoundError when a tool is missing.
    void start();
    // Clears the run flag, ends the long-lived threads (at most 10 s each) and closes the
    // uploader's pooled connections. Runs that are working go on to their end; runs that
    // wait (paused, for the lock, disk or memory) end.
    void stop();

    ConnectionBudget& connection_budget() { return *_budget; }
    SevenZipMutex& sevenz_mutex() { return *_sevenz; }
    UploadPacers& upload_pacers() { return *_pacers; }

    void set_hooks(Hooks hooks) { _hooks = std::move(hooks); }
    // The sender of the legacy completion notice (see _send_webhook).
    void set_webhook_notifier(WebhookNotifier notifier);

    bool is_running() const { return _running.load(); }
    // Number of run threads not yet joined (finished or not).
    std::size_t run_threads() const;

    // Kill switch: ends every running upload at once, from any thread. Every upload NNTP
    // connection stops within 100 ms (its socket waits are cut and it is closed), idle
    // pooled connections are closed. A cut run neither fails nor completes: its task is
    // parked (PAUSED) when the queue is paused or a pause was requested for it (the kill
    // switch pauses first), else it goes back to pending. Its packed files and the list of
    // articles the server accepted are kept: once it runs again (in this program run) it
    // posts only the rest and writes one NZB of all. Nothing of the cut run is recorded,
    // announced or written as an NZB. Uploads that start afterwards are not affected.
    void abort_uploads();
    // Test seam: called (on the run's thread) once a cut upload's connections are closed.
    void set_upload_cut_observer(std::function<void(std::int64_t task_id)> observer);

    // ---- settings and task inputs -------------------------------------------------------
    // The settings, through their typed keys (read_upload_settings is the only reader):
    // inside a run (on a thread that holds a RunSettings scope) the run's snapshot;
    // otherwise read from the store now (every default without a store).
    UploadSettings _settings() const;
    std::string _generate_password() const;
    std::string _generate_header() const;
    // SHA-256 (64 lower-case hex characters) of a file's bytes; for a folder, of every
    // file below it in sorted order with its relative path and size. Empty when the
    // source cannot be read.
    std::string _compute_hash(const std::filesystem::path& path) const;
    std::int64_t _get_source_size(const std::filesystem::path& path) const;
    // The first enabled provider whose usage allows uploads.
    std::optional<ProviderRecord> _get_primary_provider() const;
    // True when an upload provider exists. Without one nothing is taken: the task that
    // would run next says why once (the "engine.no_provider" stage message, a warning) and stays pending,
    // and it starts on its own once a provider is set.
    bool _provider_ready();
    // The groups of one upload: the task's own (without "__none__"), else the
    // `newsgroups` setting as a list or as comma-separated text.
    std::vector<std::string> _resolve_newsgroups(const UploadTask& task) const;

    // ---- waits -------------------------------------------------------------------------
    // Both return true when packing may go on and false on an emergency, at the memory
    // time limit or when the processor stops. With a task they also park it when a pause
    // is requested and throw PauseInterrupt when it is cancelled.
    bool _wait_for_disk_space(const std::filesystem::path& temp_dir, std::int64_t task_id,
                              const TaskPtr& task = nullptr);
    bool _wait_for_memory(std::int64_t task_id, int timeout = 120, bool ram_intensive = true,
                          const TaskPtr& task = nullptr);
    // A RAM folder of the task's own when the RAM file system has `need` bytes free and the
    // machine the memory beside them; none otherwise.
    // A new task folder in this run's RAM folder, made anew when it is gone; nullopt (and
    // `why`, a tr_message naming the real reason) when RAM cannot take the task now.
    std::optional<std::filesystem::path> _get_ram_temp_dir(std::int64_t task_id, std::uint64_t need,
                                                           std::string* why = nullptr) const;
    // Bytes the task folder must take for the task: its package, and the working copy of a
    // watch folder's entry that is packed from one (a link inside it, or extra files).
    std::uint64_t _space_needed(const UploadTask& task, const UploadSettings& settings) const;

signals:
    void task_started(qint64 task_id);
    void task_progress(qint64 task_id, double percent);
    void task_speed(qint64 task_id, double bytes_per_second);
    void task_stage_changed(qint64 task_id, QString stage);
    void task_completed(qint64 task_id);
    void task_failed(qint64 task_id, QString error);

protected:
    // Progress reaches the GUI at most about ten times a second per task: the tools and
    // the posting threads report far more often. The first update, and one at 100 %,
    // always pass. Safe from any thread.
    class ProgressGate {
    public:
        bool pass(double percent) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(_mu);
            if (percent < 100.0 && _any && now - _last < std::chrono::milliseconds(100)) return false;
            _any = true;
            _last = now;
            return true;
        }

    private:
        std::mutex _mu;
        bool _any = false;
        std::chrono::steady_clock::time_point _last{};
    };

    // The working values of one task run, shared by its stage steps (and by the two
    // halves of the pipelined mode).
    struct TaskRun;
    // Fails the run (NoStrikeError) when its source was written since `run.source_start`
    // or was reported written again (UploadTask::_source_changed), or, for a watch-folder
    // task, holds a link that leads out of its watch folder.
    // Watch tasks: 7-Zip stores links as links; a source holding links inside its watch
    // folder is packed from the program's own copy (pack_source), made without following
    // a link. Throws NoStrikeError when the source no longer reads as it was checked.
    void _resolve_watch_links(TaskRun& run, SevenZipOptions& opts);
    void _check_source_unchanged(TaskRun& run) const;
    // The task folder's volume has not the room the run needed (what the run wrote there
    // counted as room): a failure then is the machine's, not the source's.
    bool _lacked_room(const TaskRun& run) const;
    // Copies a watch folder's entry (no link followed that was not judged) into `dest_dir`.
    // Throws NoStrikeError: the disk error when the copy cannot be written, "changed while
    // it was packed" when the entry no longer reads as it was checked.
    void _copy_watch_entry(const TaskRun& run, const std::filesystem::path& dest_dir);

    struct TaskRun {
        TaskPtr task;
        std::int64_t id = 0;
        std::stop_token stop;
        std::shared_ptr<std::stop_source> tool_stop;  // ends a running tool early
        std::shared_ptr<ProgressGate> progress = std::make_shared<ProgressGate>();
        UploadSettings settings;  // the settings as the run began
        bool pipelined = false;   // a half of the pipelined mode: its own log texts and lock use
        std::string log_prefix;   // "[PIPE] " in pipelined mode
        bool ram = false;         // the task folder is RAM-backed

        std::string password;
        std::string header_name;
        int niceness = 0;
        std::filesystem::path data_dir;
        std::filesystem::path task_dir;
        std::filesystem::path nzb_dir;
        bool task_dir_made = false;
        std::filesystem::path pack_source;  // the source, or its working copy with extras
        std::string file_hash;
        // The source as the checks found it, before its fingerprint: packing must end
        // with the source still looking so (see _check_source_unchanged).
        std::optional<SourceState> source_start;

        std::vector<std::filesystem::path> archive_parts;
        std::vector<std::filesystem::path> par_files;

        std::vector<std::string> newsgroups;
        std::int64_t upload_bytes = 0;
        // Seconds of every run that posted these files: a resumed upload's earlier runs
        // count, since upload_bytes is the whole package.
        double upload_elapsed = 0.0;
        UploadResult result;
        std::optional<std::filesystem::path> tagged_nzb;
        // The NZB of a complete upload, made once every article is posted.
        std::optional<std::string> nzb_document;
        // The history row of this run, once recorded.
        std::optional<std::int64_t> row_id;
        std::uint64_t space_needed = 0;  // what the task folder must take (_space_needed)
        bool nzb_recovered = false;  // the NZB folder had no room: it lies in a rescue folder
        // Every article is on the server: nothing that follows fails the task or strikes.
        bool all_posted = false;
        // The one deadline of the last writes' wait for room (NZB, history, export list).
        std::optional<std::chrono::steady_clock::time_point> last_writes_until;
        // What the task says last (where a rescued write lies, what is missing).
        std::vector<std::string> last_words;

        // A run that goes on with the package a cut run kept: nothing is packed, only
        // the articles not yet on the server are posted.
        std::optional<UploadParams::Resume> resume;
        // The task folder was handed to a later run (kept after a cut): never removed here.
        bool folder_kept = false;
    };

    // What an upload cut by the kill switch leaves for the task's next run: the packed
    // files in their folder and the articles the server accepted. Kept in memory for as
    // long as this processor lives; the folder goes when the task is removed or ends.
    struct KeptUpload {
        std::weak_ptr<UploadTask> task;
        std::string password;
        std::string header_name;
        std::string file_hash;
        bool ram = false;
        std::filesystem::path task_dir;
        std::filesystem::path pack_source;
        std::vector<std::filesystem::path> archive_parts;
        std::vector<std::filesystem::path> par_files;
        std::vector<std::uintmax_t> sizes;  // of archive_parts, then par_files
        std::vector<std::string> newsgroups;
        std::int64_t article_size = 0;
        std::string host;
        int port = 0;
        UploadParams::Resume posted;
        // What the source looked like when it was checked (recorded with its folder).
        std::optional<SourceState> source_start;
        double upload_seconds = 0.0;  // how long the runs that posted them took
    };
    // Keeps the package of a run whose upload was cut (before the task goes back to the
    // queue, so a resume at once finds it).
    void _keep_cut_upload(TaskRun& run, const UploadParams& params, const UploadResult& result);
    // Writes the NZB of a complete upload into the NZB folder under its tagged name (sets
    // run.tagged_nzb). A full disk is waited out (nzb_space_wait, the stage shown); failing
    // that, or on another write error, it goes to "nzb-recovered" in the data folder and
    // the log and the task say where. Throws only when neither folder takes it.
    void _keep_nzb(TaskRun& run);
    // At start, on the dispatcher (or upload worker) before its first task: places the NZB
    // of every upload recorded before its NZB file got its name (an abrupt end came
    // between), from the copy the history row keeps. Calls Hooks::pending_placed after.
    void _place_pending_nzbs();
    // A history row the history's disk had no room for, kept as a small file
    // ("corvan-history-*.json") in the first of the data-independent rescue folders that
    // takes it; its path, or empty when none did.
    std::filesystem::path _keep_row_for_later(const TaskRun& run, const Json& row);
    // Once per start, before any task's duplicate check and before the pending NZBs are
    // placed: enters every kept row in the history and removes its file (a row that still
    // cannot be written stays for the next start).
    void _record_kept_rows();
    // The shared wait for room of a last write into `folder` (`what` names it in the log,
    // `stage_key` is the stage shown while it waits).
    NzbSpaceWait _last_write_wait(TaskRun& run, const std::string& stage_key, const std::string& what,
                                  const std::filesystem::path& folder);
    // Where a last write goes when `full` cannot take it (rescue_folders for this task).
    std::vector<std::filesystem::path> _rescue_folders(const TaskRun& run, const std::filesystem::path& full) const;
    std::mutex _kept_rows_lock;
    bool _kept_rows_done = false;  // this start entered the kept rows
    // Adds the task to the export list; a full disk is waited out, then the list goes to a
    // rescue folder (the task says where). Never throws.
    void _export_mapping(TaskRun& run);
    // Takes the kept package of the run's task into the run; false (the package freed,
    // a line saying why) when there is none or it can no longer be used.
    bool _adopt_kept_upload(TaskRun& run, const ProviderRecord& provider);
    // Frees the packages of tasks that were removed, cancelled or have ended otherwise;
    // `all`: every package (the processor ends).
    void _free_kept_uploads(bool all);

    // Makes the run's settings snapshot the one _settings gives on this thread for the
    // scope's life (the run's thread, or the upload worker for a package).
    class RunSettings {
    public:
        explicit RunSettings(const TaskRun& run);
        ~RunSettings();
        RunSettings(const RunSettings&) = delete;
        RunSettings& operator=(const RunSettings&) = delete;

    private:
        const UploadSettings* _previous;
    };

    // ---- stage steps of one run ----------------------------------------------------------
    // Start of the run: provider, per-run values, working folders. False when the run
    // has already ended (no provider).
    bool _begin_run(TaskRun& run);
    // I/O check, pause boundary, duplicate check, injection. False when the task ended
    // as a duplicate.
    bool _entry_checks(TaskRun& run);
    void _pack(TaskRun& run);
    void _par2(TaskRun& run);
    // Upload, NZB naming and export entry. Throws when not every article was posted.
    void _upload(TaskRun& run);
    void _record(TaskRun& run);
    void _finish(TaskRun& run);
    // Endings.
    void _fail_run(TaskRun& run, const std::string& error, bool count_strike);
    // Marks the task failed in the queue and, when that ended it (it was not failed
    // already) and `counts`, adds one failed upload to the day's statistics. A run ended
    // only because the processor stopped does not count.
    void _mark_failed(std::int64_t task_id, const std::string& error, bool counts = true);
    // A run ended while waiting or cut short. `parked`: the run already handed its task
    // back to the queue (RunParked), so the task is not failed whatever its status now.
    void _interrupted_run(TaskRun& run, const std::string& text, bool parked = false);
    // A run whose task was removed while it posted: its folder goes, nothing else.
    void _removed_run(TaskRun& run, const std::string& text);

    // ---- stage boundaries --------------------------------------------------------------
    void _set_stage(std::int64_t task_id, PipelineStage stage, const std::string& name);
    // Entry of one stage: the test hook, the stage tracker and its text, and (when given)
    // the queue status.
    void _enter_stage(const TaskRun& run, PipelineStage stage, const std::string& name,
                      std::optional<TaskStatus> status = std::nullopt);
    void _check_cancel(std::int64_t task_id, const TaskPtr& task);
    void _check_pause_between_stages(std::int64_t task_id, const TaskPtr& task);
    bool _is_cancelled(std::int64_t task_id, const UploadTask& task) const;

    // ---- clean-up and notices ----------------------------------------------------------
    void _auto_inject(TaskRun& run);
    void _send_webhook(const UploadTask& task, const std::string& header, const std::string& password);
    void _cleanup(TaskRun& run);
    void _cleanup_temp(const std::filesystem::path& temp_dir);

    // ---- threads -----------------------------------------------------------------------
    void _init_wrappers();
    void _process_loop(std::stop_token stop);
    void _process_task(std::stop_token stop, RunLease lease);
    void _reap_runs(bool all);
    // Sleeps up to `d`; returns early (false) when the processor stops or `stop` fires.
    bool _sleep(std::chrono::milliseconds d, std::stop_token stop = {});

    // Pipelined mode (the pack and upload halves).
public:
    // Wakes the upload worker for a new cycle (for example when single-task mode starts).
    void wake_upload_worker();
    // Packages packed and waiting for the upload worker.
    std::size_t waiting_packages();

protected:
    // Ready packages (not held back by a pause or by single-task mode) at which the pack
    // worker stops taking tasks until the upload worker has taken one: temporary disk
    // use stays bounded whatever the length of the queue.
    static constexpr std::size_t MAX_READY_PACKAGES = 2;

    void _pack_worker(std::stop_token stop);
    void _upload_worker(std::stop_token stop);
    // What the pack half hands to the upload half: the run's working values.
    struct UploadPackage {
        TaskRun run;
        RunLease lease;  // the task's run lives as long as its package
        std::chrono::steady_clock::time_point ready_at{};
        bool deferral_logged = false;  // the "deferring upload" line was written once
    };
    // Removes and returns the next package the upload worker may post now, by the
    // `upload_order_mode` setting; passes over packages held back by a pause or by
    // single-task mode. Null when none may go now. Takes `_pkg_lock` itself.
    std::shared_ptr<UploadPackage> _pick_next_upload();
    // The pack half of one task taken from the queue; null when the task ended here.
    std::shared_ptr<UploadPackage> _pack_task(std::stop_token stop, TaskPtr task);
    // The upload half; never throws, ends the task either way.
    void _upload_and_finish(std::stop_token stop, std::shared_ptr<UploadPackage> pkg);
    // Appends a package for the upload worker, or drops it when its task was removed
    // or the upload side has closed.
    void _hand_over(std::shared_ptr<UploadPackage> pkg);
    // Ends a package that will not be posted: its folder goes, its task's run ends.
    void _drop_package(UploadPackage& pkg, const std::string& why);
    bool _package_held(const UploadPackage& pkg, std::optional<std::int64_t> single) const;
    std::size_t _ready_packages_locked() const;


    QueueManager* _queue;
    PipelineManager* _pipeline;
    QuarantineManager* _quarantine;
    std::filesystem::path _app_root;
    Database* _db;
    ConfigManager* _config;
    SecurityManager* _security;

    std::atomic<bool> _running{false};
    // The pending task last told that no upload provider exists (-1: none).
    std::atomic<std::int64_t> _told_no_provider{-1};
    Shared _shared;
    // This processor's folder in the RAM root, made for its first RAM-backed task and
    // removed with the processor (after its threads are joined).
    mutable std::mutex _ram_run_lock;
    mutable std::unique_ptr<OwnedFolder> _ram_run;
    std::unique_ptr<ConnectionBudget> _own_budget;  // only when none was handed in
    std::unique_ptr<SevenZipMutex> _own_sevenz;
    std::unique_ptr<UploadPacers> _own_pacers;
    ConnectionBudget* _budget;
    SevenZipMutex* _sevenz;
    UploadPacers* _pacers;
    std::unique_ptr<SevenZip> _seven_zip;
    std::unique_ptr<ParPar> _parpar;
    std::unique_ptr<NativeUploader> _uploader;
    // The cut of abort_uploads: every upload started before the cut holds its token.
    mutable std::mutex _cut_lock;
    std::shared_ptr<std::stop_source> _upload_cut = std::make_shared<std::stop_source>();
    std::function<void(std::int64_t)> _cut_observer;
    std::mutex _kept_lock;
    std::map<std::int64_t, KeptUpload> _kept;  // by task id
    Hooks _hooks;
    mutable std::mutex _notifier_lock;
    WebhookNotifier _webhook_notifier;

    // Wakes sleeping loops and waits when stop() runs.
    std::mutex _wake_lock;
    std::condition_variable_any _wake;

    // The long-lived threads of the mode in use ("Processor", or "PackWorker" and
    // "UploadWorker"); stop() joins each for at most 10 s, the destructor for good.
    OwnedThread _process_thread;
    OwnedThread _pack_thread;
    OwnedThread _upload_thread;

    // Run threads ("Task-<id>") of sequential mode, joined when finished (dispatcher) or
    // at destruction.
    mutable std::mutex _runs_lock;
    std::list<OwnedThread> _runs;

    // Pipelined hand-over between the pack and the upload worker.
    std::deque<std::shared_ptr<UploadPackage>> _upload_packages;
    std::mutex _pkg_lock;
    std::condition_variable_any _pkg_event;
    bool _pkg_signalled = false;
    bool _pkg_closed = false;  // the upload worker has ended: packages are dropped
};

}  // namespace corvan
