#pragma once

#include <QList>
#include <QObject>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/system/job_worker.h"
#include "core/system/json.h"

namespace corvan {

enum class TaskStatus {
    PENDING,
    WAITING,
    PACKING,
    GENERATING_PAR2,
    UPLOADING,
    COMPLETED,
    DUPLICATE,
    FAILED,
    PAUSED,
    QUARANTINED,
    CANCELLED,
};

// The stored text of a status ("par2" for GENERATING_PAR2, the lower-case name otherwise).
std::string_view to_text(TaskStatus status);
std::optional<TaskStatus> task_status_from_text(std::string_view text);

// Whether a task with this status has ended for good (completed, duplicate, failed,
// quarantined or cancelled): nothing of it runs again unless it is queued anew.
constexpr bool task_status_ended(TaskStatus status) {
    switch (status) {
        case TaskStatus::COMPLETED:
        case TaskStatus::DUPLICATE:
        case TaskStatus::FAILED:
        case TaskStatus::QUARANTINED:
        case TaskStatus::CANCELLED:
            return true;
        default:
            return false;
    }
}

// One upload task. Records are shared between the queue, the processor's threads and the
// interface; every field is read and written whole: flags and figures are atomics, texts
// and lists sit behind the record's own mutex.
struct UploadTask {
    // Fixed when the queue builds the record.
    std::int64_t id = 0;
    std::filesystem::path source_path;
    std::string original_name;
    std::optional<std::vector<std::string>> newsgroups;
    double created_at = 0.0;
    // The watch folder the source was found in; empty for a source the user chose. The
    // packer follows no link of such a source out of this folder.
    std::filesystem::path watch_root;

    std::atomic<std::int64_t> file_size{0};
    std::atomic<TaskStatus> status{TaskStatus::PENDING};
    std::atomic<double> progress{0.0};
    std::atomic<double> speed_bps{0.0};
    // While the task posts: the bytes of its upload not yet on the server (its run sets it
    // as the upload begins and brings it down with each progress report); -1: not known.
    // The queue's Remaining and ETA read it for an uploading task.
    std::atomic<std::int64_t> bytes_to_post{-1};
    std::atomic<std::int64_t> retry_count{0};

    std::atomic<bool> _paused{false};
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _pause_requested{false};
    // True from the moment the processor takes the task until its run has ended (a run
    // parked at a stage boundary is still alive). A task with a live run is never handed
    // out again, so no task ever has two runs.
    std::atomic<bool> _run_alive{false};
    // Pipelined mode: the task's package is packed and waits for the upload worker (its
    // run is alive but does no work).
    std::atomic<bool> _package_waiting{false};
    // The source was written again after it was queued: the run fails instead of posting
    // (it would post the source as it was before, or half of it).
    std::atomic<bool> _source_changed{false};

    UploadTask();

    std::string error_message() const;
    void set_error_message(std::string text);

    // Values attached by a successful upload; absent until then.
    std::optional<double> final_speed_bps() const;
    std::optional<double> upload_elapsed() const;
    std::optional<std::string> header_name_used() const;
    std::optional<std::string> password_used() const;
    void set_upload_figures(double speed_bps, double elapsed_seconds);
    void set_posted_identity(std::string header_name, std::string password);

    // The task's posting run, reached from the thread that pauses or removes the task: a
    // run arms a fresh token before it posts (the next arm replaces it) and stops at its
    // next article once interrupt() is called. interrupt() without an armed run does
    // nothing; the run reads the flags (`_pause_requested`, `_cancelled`) after arming.
    std::stop_token arm_interrupt();
    void interrupt();

private:
    mutable std::mutex _fields_lock;
    std::shared_ptr<std::stop_source> _interrupt;
    std::string _error_message;
    std::optional<double> _final_speed_bps;
    std::optional<double> _upload_elapsed;
    std::optional<std::string> _header_name;
    std::optional<std::string> _password;
};

using TaskPtr = std::shared_ptr<UploadTask>;

// A task handed to one run. While the lease lives the task's run counts as alive, so the
// queue never hands the task out again; destroying the lease (or release()) ends the
// run's life on every path. Move-only; safe to destroy on any thread.
class RunLease {
public:
    RunLease() = default;
    ~RunLease() { release(); }
    RunLease(RunLease&& other) noexcept : _task(std::move(other._task)) {}
    RunLease& operator=(RunLease&& other) noexcept {
        if (this != &other) {
            release();
            _task = std::move(other._task);
        }
        return *this;
    }
    RunLease(const RunLease&) = delete;
    RunLease& operator=(const RunLease&) = delete;

    const TaskPtr& task() const { return _task; }
    UploadTask* operator->() const { return _task.get(); }
    explicit operator bool() const { return _task != nullptr; }
    void release() noexcept {
        if (_task) _task->_run_alive = false;
        _task.reset();
    }

private:
    friend class QueueManager;
    explicit RunLease(TaskPtr task) : _task(std::move(task)) {}
    TaskPtr _task;
};

// The statistics record published by the queue.
struct QueueStats {
    std::int64_t pending = 0;
    std::int64_t active = 0;
    std::int64_t completed = 0;
    std::int64_t duplicates = 0;
    std::int64_t failed = 0;
    std::int64_t total = 0;
    std::int64_t remaining_bytes = 0;
    double remaining_gb = 0.0;
    double total_speed_bps = 0.0;
    double eta_seconds = 0.0;
    bool globally_paused = false;

    Json to_json() const;
};

// remaining_bytes / 2^30 rounded to two decimals, an exact half going to the even neighbour.
double bytes_to_gb_rounded(std::int64_t bytes);

// The upload queue: tasks in memory, their order, the running set, the concurrency limit,
// per-task and global pause and single-task mode. Starts globally paused.
//
// Every operation is safe from any thread. Signals are always emitted after the queue's
// lock has been released, so a receiver running on the emitting thread may call back into
// the queue.
class QueueManager : public QObject {
    Q_OBJECT

public:
    explicit QueueManager(int max_concurrent = 1, QObject* parent = nullptr);

    std::int64_t add_task(const std::filesystem::path& source_path, std::int64_t file_size = 0,
                          std::optional<std::vector<std::string>> newsgroups = std::nullopt);
    // Many tasks in one step: one lock, task_added per task in order, and the statistics
    // computed and emitted once for the whole batch. Returns the ids in the given order.
    struct NewTask {
        std::filesystem::path source_path;
        std::int64_t file_size = 0;
        std::filesystem::path watch_root;  // see UploadTask::watch_root
    };
    std::vector<std::int64_t> add_tasks(const std::vector<NewTask>& tasks,
                                        const std::optional<std::vector<std::string>>& newsgroups = std::nullopt);
    void remove_task(std::int64_t task_id);
    // Removes the task only when it has not started: status pending, waiting or paused,
    // not active and no run alive, checked and removed in one locked step. True when removed.
    bool remove_task_if_not_started(std::int64_t task_id);
    // remove_task_if_not_started for each of `task_ids` in one locked step; the ids
    // removed, in the order given.
    std::vector<std::int64_t> remove_tasks_if_not_started(const std::vector<std::int64_t>& task_ids);
    // The same for the tasks `pick` chooses, in queue order, without a copy of the queue:
    // `pick` runs under the queue's lock (it reads the task and must not call the queue).
    // `removed` runs for each removed task once the lock is released, before tasks_removed.
    using TaskFilter = std::function<bool(const UploadTask&)>;
    using TaskVisit = std::function<void(const UploadTask&)>;
    std::vector<std::int64_t> remove_unstarted_if(const TaskFilter& pick, const TaskVisit& removed = {});
    // remove_task for each of `task_ids` (unknown ids skipped) in one locked step; the
    // ids removed, in the order given.
    std::vector<std::int64_t> remove_tasks(const std::vector<std::int64_t>& task_ids);
    void remove_selected(const std::vector<std::int64_t>& task_ids);
    void pause_task(std::int64_t task_id);
    void resume_task(std::int64_t task_id);
    void global_pause();
    void global_resume();
    // Returns false (and changes nothing) when the task is unknown or its run is working;
    // a run parked at a stage boundary or a package waiting for the upload worker counts
    // as not working (the package is then posted next). The task runs alone; when it
    // ends, a queue that was held is held again and a queue the user had running runs on.
    bool start_single_task(std::int64_t task_id);
    bool is_globally_paused() const { return _global_pause.load(); }
    std::optional<std::int64_t> single_task_id() const;
    void set_concurrency(int max_concurrent);
    int max_concurrent() const;

    TaskPtr get_task(std::int64_t task_id) const;
    // Whether a task of the queue that has not ended has `source_path` as its source (one
    // hash look-up; finished, failed, duplicate and cancelled tasks do not count).
    bool has_source(const std::filesystem::path& source_path) const;
    // The tasks of the queue that have not ended and have `source_path` as their source,
    // in the order they were added (an indexed look-up: never a scan of the queue).
    std::vector<TaskPtr> tasks_of_source(const std::filesystem::path& source_path) const;
    std::vector<TaskPtr> get_all_tasks() const;
    // The first `max_count` tasks in queue order and the number of tasks, in one locked
    // step; costs the same for 15 tasks or 100,000.
    std::vector<TaskPtr> get_first_tasks(std::size_t max_count, std::size_t& total) const;
    // Stores each named field ("status" as its stored text, "progress", "speed_bps",
    // "file_size", "error_message", "retry_count"); unknown names and values of the wrong
    // kind are skipped. Emits task_updated and the statistics also when nothing matched.
    void update_task(std::int64_t task_id, const Json& fields);
    void set_status(std::int64_t task_id, TaskStatus status);
    void prioritize_task(std::int64_t task_id);

    // Pure selections (what would be handed out now).
    std::vector<std::int64_t> get_next_tasks() const;
    std::optional<std::int64_t> get_next_pending() const;
    // Selection and marking active in one locked step: the returned tasks are in the
    // active set and leased to the caller's runs, so no other caller can take them.
    std::vector<RunLease> take_next_tasks();
    RunLease take_next_pending();
    // Gives back a task taken by take_next_tasks whose run was never started (the
    // processor stopped during that pass): out of the active set, free to be taken again.
    void release_untaken(std::int64_t task_id);

    // Puts the id in the active set and flags the task's run alive (also used by a run that
    // goes on after being parked at a stage boundary).
    void mark_active(std::int64_t task_id);
    // Stage boundary: when a pause was requested for the task, parks it in one locked step
    // (request cleared, held, status PAUSED, out of the active set) and returns true. The
    // run then waits until the task is released and calls mark_active to go on.
    bool honour_pause_request(std::int64_t task_id);
    // End of such a hold, in one locked step: the id goes back into the active set only
    // when the task is still in the queue and no longer held. A task held again meanwhile
    // (Held) keeps waiting; a removed task (Gone) never re-enters the active set, where
    // its id would take a slot that no end mark frees.
    enum class Rejoin { Rejoined, Held, Gone };
    // End of a run whose upload was cut (kill switch), in one locked step: the task is
    // parked like honour_pause_request when a pause was requested for it or the queue is
    // globally paused, else it goes back to pending; either way it leaves the active set.
    enum class CutEnd { Parked, Requeued, Gone };
    CutEnd end_cut_run(std::int64_t task_id);
    Rejoin rejoin_after_pause(std::int64_t task_id);
    void mark_completed(std::int64_t task_id);
    // True when the task was in the queue and not failed already: the call ended a run
    // as failed (the processor counts such an ending once in the statistics).
    bool mark_failed(std::int64_t task_id, const std::string& error = {});
    void mark_duplicate(std::int64_t task_id);
    bool is_active(std::int64_t task_id) const;

    QueueStats get_stats() const;

signals:
    void task_added(qint64 task_id);
    void task_updated(qint64 task_id);
    // One task left by remove_task.
    void task_removed(qint64 task_id);
    // The tasks a batch removal (remove_tasks, remove_tasks_if_not_started,
    // remove_selected) took out, in the order given: one signal and one statistics record
    // per batch, however many went, so a receiver updates its view once.
    void tasks_removed(QList<qint64> task_ids);
    void queue_stats_changed(QVariantMap stats);
    void global_paused(bool paused);

private:
    enum class EndMark { Completed, Failed, Duplicate };

    // True when the task is in the queue and was not already in the state marked.
    bool _end_mark(std::int64_t task_id, EndMark mark, const std::string& error);
    bool _qualifies_locked(std::int64_t task_id) const;
    bool _check_single_task_done(std::int64_t task_id);
    // With _lock held: takes the task out of the records (cancelled, out of the active set
    // and the source index; its id stays in _queue for the caller to erase).
    TaskPtr _take_locked(std::map<std::int64_t, TaskPtr>::iterator it, std::optional<std::int64_t>& ended_single);
    // Removes the tasks of `task_ids` (or, without ids, the tasks `pick` chooses in queue
    // order); see remove_tasks and remove_unstarted_if.
    std::vector<std::int64_t> _remove_batch(const std::vector<std::int64_t>* task_ids, const TaskFilter* pick,
                                            bool only_unstarted, const TaskVisit* removed = nullptr);
    // Drops the queue's hold on removed tasks: a large batch is freed by the release
    // worker, away from the caller's turn (a task is only ever freed with its last holder).
    void _release(std::vector<TaskPtr> tasks);
    QueueStats _stats_locked() const;
    void _emit_stats();

    mutable std::mutex _lock;
    std::map<std::int64_t, TaskPtr> _tasks;
    // The source path of every task in _tasks, once per task (for has_source); each key
    // views the source of the task its entry holds.
    std::unordered_multimap<std::string_view, TaskPtr> _sources;
    void _forget_source(const UploadTask& task);  // with _lock held
    std::deque<std::int64_t> _queue;
    std::set<std::int64_t> _active;
    int _max_concurrent = 1;
    std::atomic<bool> _global_pause{true};
    std::optional<std::int64_t> _single_task_id;
    bool _resume_after_single = false;  // the queue ran when single-task mode began (under _lock)
    std::int64_t _next_id = 1;
    // Made with the first large removal; its thread is joined with the queue.
    std::mutex _release_lock;
    std::unique_ptr<JobWorker<std::vector<TaskPtr>>> _release_worker;
};

}  // namespace corvan
