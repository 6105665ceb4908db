/*
 * Holds the upload tasks, the order they run in and the pause state, and hands tasks to the
 * workers as run leases. `_tasks` owns the records by id, `_queue` holds the ids in running order,
 * `_sources` finds tasks by path and `_active` holds the ids that use a slot; they change together
 * under `_lock`. A task is taken by a worker, marked with its end and kept as a record until it is
 * removed. State changes happen under the lock, while signals, logging and stop requests follow
 * after it is released, because slots and stop callbacks may call back into the manager. Each task
 * guards its texts and figures with its own `_fields_lock`.
 */
#include "engine/tasks/queue_manager.h"

#include <algorithm>
#include <chrono>

#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.queue_manager")

namespace {

// Read in both directions, by to_text and task_status_from_text. set_status passes a status
// through its text, so a new status without a row here would be stored as PENDING.
constexpr std::pair<TaskStatus, std::string_view> STATUS_TEXTS[] = {
    {TaskStatus::PENDING, "pending"},         {TaskStatus::WAITING, "waiting"},
    {TaskStatus::PACKING, "packing"},         {TaskStatus::GENERATING_PAR2, "par2"},
    {TaskStatus::UPLOADING, "uploading"},     {TaskStatus::COMPLETED, "completed"},
    {TaskStatus::DUPLICATE, "duplicate"},     {TaskStatus::FAILED, "failed"},
    {TaskStatus::PAUSED, "paused"},           {TaskStatus::QUARANTINED, "quarantined"},
    {TaskStatus::CANCELLED, "cancelled"},
};

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Carries the same keys as QueueStats::to_json, for slots that take a QVariantMap. A figure added
// to one form has to be added to the other by hand.
QVariantMap to_variant_map(const QueueStats& s) {
    QVariantMap map;
    map.insert("pending", qint64(s.pending));
    map.insert("active", qint64(s.active));
    map.insert("completed", qint64(s.completed));
    map.insert("duplicates", qint64(s.duplicates));
    map.insert("failed", qint64(s.failed));
    map.insert("total", qint64(s.total));
    map.insert("remaining_bytes", qint64(s.remaining_bytes));
    map.insert("remaining_gb", s.remaining_gb);
    map.insert("total_speed_bps", s.total_speed_bps);
    // Without a speed there is no estimate: a whole 0, as in the JSON form.
    if (s.total_speed_bps > 0) {
        map.insert("eta_seconds", s.eta_seconds);
    } else {
        map.insert("eta_seconds", qint64(0));
    }
    map.insert("globally_paused", s.globally_paused);
    return map;
}

}  // namespace

std::string_view to_text(TaskStatus status) {
    for (const auto& [value, text] : STATUS_TEXTS)
        if (value == status) return text;
    return "pending";
}

// An unknown text gives nullopt rather than a default, so update_task leaves the status as it was.
std::optional<TaskStatus> task_status_from_text(std::string_view text) {
    for (const auto& [value, name] : STATUS_TEXTS)
        if (name == text) return value;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// UploadTask

UploadTask::UploadTask() : created_at(now_seconds()) {}

// Returns a copy made under the lock: a reference would let the caller read the string while
// set_error_message replaces it on another thread.
std::string UploadTask::error_message() const {
    std::lock_guard lock(_fields_lock);
    return _error_message;
}

void UploadTask::set_error_message(std::string text) {
    std::lock_guard lock(_fields_lock);
    _error_message = std::move(text);
}

std::optional<double> UploadTask::final_speed_bps() const {
    std::lock_guard lock(_fields_lock);
    return _final_speed_bps;
}

std::optional<double> UploadTask::upload_elapsed() const {
    std::lock_guard lock(_fields_lock);
    return _upload_elapsed;
}

std::optional<std::string> UploadTask::header_name_used() const {
    std::lock_guard lock(_fields_lock);
    return _header_name;
}

std::optional<std::string> UploadTask::password_used() const {
    std::lock_guard lock(_fields_lock);
    return _password;
}

void UploadTask::set_upload_figures(double speed_bps_value, double elapsed_seconds) {
    std::lock_guard lock(_fields_lock);
    _final_speed_bps = speed_bps_value;
    _upload_elapsed = elapsed_seconds;
}

// Every call makes a new source, because a stop request cannot be taken back and a resumed upload
// needs a token that is not yet stopped. Tokens of an earlier call are no longer reached by
// interrupt().
std::stop_token UploadTask::arm_interrupt() {
    auto source = std::make_shared<std::stop_source>();
    std::lock_guard lock(_fields_lock);
    _interrupt = source;
    return source->get_token();
}

// The local shared_ptr keeps the source alive if arm_interrupt replaces it meanwhile. Before the
// first arm_interrupt there is no source and the call does nothing; it is not remembered for a
// later one.
void UploadTask::interrupt() {
    std::shared_ptr<std::stop_source> source;
    {
        std::lock_guard lock(_fields_lock);
        source = _interrupt;
    }
    // Outside the lock: the request runs the run's callbacks on this thread.
    if (source) source->request_stop();
}

void UploadTask::set_posted_identity(std::string header_name, std::string password) {
    std::lock_guard lock(_fields_lock);
    _header_name = std::move(header_name);
    _password = std::move(password);
}

// ---------------------------------------------------------------------------------------
// Statistics

double bytes_to_gb_rounded(std::int64_t bytes) {
    // Round bytes / 2^30 to two decimals on the exact quotient: hundredths = bytes * 100 / 2^30.
    const __int128 scaled = static_cast<__int128>(bytes) * 100;
    // The shift by 30 divides by 2^30 and keeps whole hundredths; 128 bits leave room for the
    // factor 100 with any 64-bit size. Example: 1610612736 bytes times 100 is exactly 150 * 2^30,
    // so the result is 1.5.
    __int128 hundredths = scaled >> 30;
    const __int128 remainder = scaled & ((__int128(1) << 30) - 1);
    const __int128 half = __int128(1) << 29;
    // Ties go to the even hundredth. 134217728 bytes are 12.5 hundredths and stay at 12, giving
    // 0.12; 402653184 bytes are 37.5 hundredths and go up to 38, giving 0.38.
    if (remainder > half || (remainder == half && (hundredths & 1))) ++hundredths;
    return static_cast<double>(hundredths) / 100.0;
}

Json QueueStats::to_json() const {
    Json j = Json::object();
    j["pending"] = pending;
    j["active"] = active;
    j["completed"] = completed;
    j["duplicates"] = duplicates;
    j["failed"] = failed;
    j["total"] = total;
    j["remaining_bytes"] = remaining_bytes;
    j["remaining_gb"] = remaining_gb;
    j["total_speed_bps"] = total_speed_bps;
    if (total_speed_bps > 0)
        j["eta_seconds"] = eta_seconds;
    else
        j["eta_seconds"] = 0;
    j["globally_paused"] = globally_paused;
    return j;
}

// ---------------------------------------------------------------------------------------
// QueueManager

QueueManager::QueueManager(int max_concurrent, QObject* parent)
    : QObject(parent), _max_concurrent(std::max(1, max_concurrent)) {
    // Lets the statistics map travel through queued signal connections, where Qt has to copy the
    // argument by its registered type. The limit of simultaneous tasks is at least 1 here and in
    // set_concurrency, so a zero or negative setting cannot stall the queue.
    qRegisterMetaType<QVariantMap>("QVariantMap");
}

std::int64_t QueueManager::add_task(const std::filesystem::path& source_path, std::int64_t file_size,
                                    std::optional<std::vector<std::string>> newsgroups) {
    return add_tasks({NewTask{source_path, file_size}}, newsgroups).front();
}

// The records are built before the lock is taken, so a large batch holds up other threads only
// while it is entered. The returned ids follow the order of `tasks`; an empty list returns at
// once, without a signal.
std::vector<std::int64_t> QueueManager::add_tasks(const std::vector<NewTask>& tasks,
                                                  const std::optional<std::vector<std::string>>& newsgroups) {
    std::vector<std::int64_t> ids;
    if (tasks.empty()) return ids;
    ids.reserve(tasks.size());
    std::vector<TaskPtr> made;
    made.reserve(tasks.size());
    for (const NewTask& t : tasks) {
        auto task = std::make_shared<UploadTask>();
        task->source_path = t.source_path;
        auto name = t.source_path.filename();
        if (name.empty()) name = t.source_path.parent_path().filename();  // "folder/" style paths
        task->original_name = name.string();
        task->file_size = t.file_size;
        task->newsgroups = newsgroups;
        task->watch_root = t.watch_root;
        made.push_back(std::move(task));
    }
    {
        // Held for the whole batch, so its ids are consecutive. The range in the log line below
        // relies on that.
        std::lock_guard lock(_lock);
        for (auto& task : made) {
            const std::int64_t id = _next_id++;
            task->id = id;
            _tasks.emplace_hint(_tasks.end(), id, task);  // ids only grow
            // Several tasks may share one path, for example a finished one and its successor, so
            // readers walk an equal_range. The key is the path at this moment: `source_path` must
            // not change later, or _forget_source will not find the entry.
            _sources.emplace(task->source_path.native(), task);
            _queue.push_back(id);
            ids.push_back(id);
        }
    }
    if (made.size() == 1) {
        log()->info("Task #{} added: {}", ids.front(), made.front()->original_name);
    } else {
        // One line for the whole batch (a large intake adds thousands at once).
        log()->info("Tasks #{}-#{} added ({} tasks): first {}, last {}", ids.front(), ids.back(), ids.size(),
                    made.front()->original_name, made.back()->original_name);
    }
    // Emitted without the lock, when the whole batch is already in the queue: a directly connected
    // slot runs on this thread and can look up any of the new ids.
    for (const std::int64_t id : ids) emit task_added(id);
    _emit_stats();
    return ids;
}

bool QueueManager::has_source(const std::filesystem::path& source_path) const {
    std::lock_guard lock(_lock);
    // A task that has ended (completed, failed, duplicate, cancelled) blocks nothing: new
    // content under a posted name is queued again, and the processor's duplicate check
    // (name and fingerprint) keeps the same content from being posted twice.
    const auto [first, last] = _sources.equal_range(source_path.native());
    return std::any_of(first, last, [](const auto& entry) { return !task_status_ended(entry.second->status.load()); });
}

std::vector<TaskPtr> QueueManager::tasks_of_source(const std::filesystem::path& source_path) const {
    std::vector<TaskPtr> found;
    {
        std::lock_guard lock(_lock);
        const auto [first, last] = _sources.equal_range(source_path.native());
        for (auto it = first; it != last; ++it) {
            if (!task_status_ended(it->second->status.load())) found.push_back(it->second);
        }
    }
    // Entries of one path carry no promised order by id; sorting gives the order in which the
    // tasks were added.
    std::sort(found.begin(), found.end(), [](const TaskPtr& a, const TaskPtr& b) { return a->id < b->id; });
    return found;
}

// The caller holds `_lock`. The match is by address and not by path, because other tasks with the
// same source must keep their entries.
void QueueManager::_forget_source(const UploadTask& task) {
    const auto [first, last] = _sources.equal_range(task.source_path.native());
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == &task) {
            _sources.erase(it);
            return;
        }
    }
}

TaskPtr QueueManager::get_task(std::int64_t task_id) const {
    std::lock_guard lock(_lock);
    auto it = _tasks.find(task_id);
    return it == _tasks.end() ? nullptr : it->second;
}

// The result follows the running order, so a prioritized task comes first although its id may be
// the highest.
std::vector<TaskPtr> QueueManager::get_all_tasks() const {
    std::lock_guard lock(_lock);
    std::vector<TaskPtr> out;
    out.reserve(_queue.size());
    for (auto id : _queue) {
        auto it = _tasks.find(id);
        if (it != _tasks.end()) out.push_back(it->second);
    }
    return out;
}

// Copies only the head of the running order, for callers that show a part of a long queue. `total`
// is the size of the whole queue: with 5000 tasks and a `max_count` of 100 it gives 100 tasks and
// a total of 5000.
std::vector<TaskPtr> QueueManager::get_first_tasks(std::size_t max_count, std::size_t& total) const {
    std::lock_guard lock(_lock);
    std::vector<TaskPtr> out;
    out.reserve(std::min(max_count, _queue.size()));
    for (auto id : _queue) {
        if (out.size() >= max_count) break;
        auto it = _tasks.find(id);
        if (it != _tasks.end()) out.push_back(it->second);
    }
    total = _tasks.size();
    return out;
}

// Applies the fields it knows and passes over unknown names and values of the wrong type; a
// `file_size` given as 5.0 is not an integer and is ignored. Only the lookup takes `_lock`. The
// shared pointer keeps the record valid if the task is removed meanwhile. Both signals go out even
// when no field was applied.
void QueueManager::update_task(std::int64_t task_id, const Json& fields) {
    auto task = get_task(task_id);
    if (!task) return;
    if (fields.is_object()) {
        for (const auto& [name, value] : fields.items()) {
            if (name == "status" && value.is_string()) {
                if (auto status = task_status_from_text(value.get<std::string>())) task->status = *status;
            } else if (name == "progress" && value.is_number()) {
                task->progress = value.get<double>();
            } else if (name == "speed_bps" && value.is_number()) {
                task->speed_bps = value.get<double>();
            } else if (name == "file_size" && value.is_number_integer()) {
                task->file_size = value.get<std::int64_t>();
            } else if (name == "retry_count" && value.is_number_integer()) {
                task->retry_count = value.get<std::int64_t>();
            } else if (name == "error_message" && value.is_string()) {
                task->set_error_message(value.get<std::string>());
            }
        }
    }
    emit task_updated(task_id);
    _emit_stats();
}

// Changes the status alone. The active set, the pause flags and the run flag stay as they are, so
// this neither starts, pauses nor ends a run.
void QueueManager::set_status(std::int64_t task_id, TaskStatus status) {
    update_task(task_id, Json{{"status", std::string(to_text(status))}});
}

void QueueManager::prioritize_task(std::int64_t task_id) {
    bool moved = false;
    {
        std::lock_guard lock(_lock);
        auto it = std::find(_queue.begin(), _queue.end(), task_id);
        if (it != _queue.end()) {
            _queue.erase(it);
            _queue.push_front(task_id);
            moved = true;
        }
    }
    if (moved) log()->info("Task #{} prioritized (moved to front).", task_id);
}

// Lowering the limit stops nothing that runs. With 4 active tasks and a new limit of 2 the free
// slots are -2, and take_next_tasks offers nothing until fewer than 2 are active.
void QueueManager::set_concurrency(int max_concurrent) {
    int value = std::max(1, max_concurrent);
    {
        std::lock_guard lock(_lock);
        _max_concurrent = value;
    }
    log()->info("Concurrency set to {}", value);
}

int QueueManager::max_concurrent() const {
    std::lock_guard lock(_lock);
    return _max_concurrent;
}

std::optional<std::int64_t> QueueManager::single_task_id() const {
    std::lock_guard lock(_lock);
    return _single_task_id;
}

// The caller holds `_lock`. PENDING alone is not enough: resume_task also sets a task back to
// PENDING while its parked run still exists. Without the test of `_run_alive` a second worker
// could be given the same task.
bool QueueManager::_qualifies_locked(std::int64_t task_id) const {
    auto it = _tasks.find(task_id);
    if (it == _tasks.end()) return false;
    const auto& task = *it->second;
    return task.status == TaskStatus::PENDING && !task._paused && !task._run_alive;
}

// A look ahead that changes nothing, so another caller may take the same ids before they are used.
// take_next_tasks applies the same rules and takes the tasks in the same step.
std::vector<std::int64_t> QueueManager::get_next_tasks() const {
    std::lock_guard lock(_lock);
    std::vector<std::int64_t> out;
    if (_global_pause) return out;
    // Signed on purpose: more active tasks than the limit must give a negative number, where an
    // unsigned difference would wrap to a huge count of free slots.
    const auto free_slots = static_cast<std::int64_t>(_max_concurrent) - static_cast<std::int64_t>(_active.size());
    if (free_slots <= 0) return out;
    if (_single_task_id) {
        if (_qualifies_locked(*_single_task_id)) out.push_back(*_single_task_id);
        return out;
    }
    for (auto id : _queue) {
        if (static_cast<std::int64_t>(out.size()) >= free_slots) break;
        if (_qualifies_locked(id)) out.push_back(id);
    }
    return out;
}

// Looks for the first task that could run without asking for a free slot, unlike get_next_tasks.
std::optional<std::int64_t> QueueManager::get_next_pending() const {
    std::lock_guard lock(_lock);
    if (_global_pause) return std::nullopt;
    if (_single_task_id) {
        if (_qualifies_locked(*_single_task_id)) return _single_task_id;
        return std::nullopt;
    }
    for (auto id : _queue)
        if (_qualifies_locked(id)) return id;
    return std::nullopt;
}

// Choosing and marking happen under one lock, so two callers never get the same task. With a limit
// of 3 and 1 active task, at most 2 leases are returned. In single-task mode only that task is
// offered, and it needs a free slot like any other.
std::vector<RunLease> QueueManager::take_next_tasks() {
    std::vector<RunLease> out;
    std::lock_guard lock(_lock);
    if (_global_pause) return out;
    auto free_slots = static_cast<std::int64_t>(_max_concurrent) - static_cast<std::int64_t>(_active.size());
    auto take = [&](std::int64_t id) {
        // `at` finds the id, because _qualifies_locked has just looked it up under the same lock.
        auto task = _tasks.at(id);
        task->_run_alive = true;
        _active.insert(id);
        out.push_back(RunLease(std::move(task)));
    };
    if (free_slots <= 0) return out;
    if (_single_task_id) {
        if (_qualifies_locked(*_single_task_id)) take(*_single_task_id);
        return out;
    }
    for (auto id : _queue) {
        if (free_slots <= 0) break;
        if (_qualifies_locked(id)) {
            take(id);
            --free_slots;
        }
    }
    return out;
}

// The pipelined pack worker takes its tasks here. `_max_concurrent` is not consulted, since tasks
// whose packages wait or upload are active too and would use up the slots; the worker limits
// itself by the number of ready packages. An empty lease means that nothing can be taken now.
RunLease QueueManager::take_next_pending() {
    std::lock_guard lock(_lock);
    if (_global_pause) return {};
    std::optional<std::int64_t> chosen;
    if (_single_task_id) {
        if (_qualifies_locked(*_single_task_id)) chosen = _single_task_id;
    } else {
        for (auto id : _queue)
            if (_qualifies_locked(id)) {
                chosen = id;
                break;
            }
    }
    if (!chosen) return {};
    auto task = _tasks.at(*chosen);
    task->_run_alive = true;
    _active.insert(*chosen);
    return RunLease(std::move(task));
}

// Undoes a take when no work was done. The status is not touched, so a task that is still PENDING
// can be offered again at its old place.
void QueueManager::release_untaken(std::int64_t task_id) {
    std::lock_guard lock(_lock);
    _active.erase(task_id);
    auto it = _tasks.find(task_id);
    if (it != _tasks.end()) it->second->_run_alive = false;
}

// Brings back a task that honour_pause_request took out of the active set while its run lived on.
// The upload worker calls it before posting, so that pause_task treats the task as running again.
void QueueManager::mark_active(std::int64_t task_id) {
    std::lock_guard lock(_lock);
    _active.insert(task_id);
    auto it = _tasks.find(task_id);
    if (it != _tasks.end()) it->second->_run_alive = true;
}

bool QueueManager::is_active(std::int64_t task_id) const {
    std::lock_guard lock(_lock);
    return _active.count(task_id) > 0;
}

// Turns a requested pause into a real one when the run reaches a point where it can wait.
// `_run_alive` stays set: the slot is given up, but the run still owns the task, and a resume does
// not offer it to another worker. Returns false when there is no task or no open request.
bool QueueManager::honour_pause_request(std::int64_t task_id) {
    {
        std::lock_guard lock(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) return false;
        auto& task = *it->second;
        if (!task._pause_requested) return false;
        task._pause_requested = false;
        task._paused = true;
        task.status = TaskStatus::PAUSED;
        _active.erase(task_id);
    }
    emit task_updated(task_id);
    return true;
}

// Decides what becomes of a run whose upload was cut. A pause of the task or of the whole queue
// parks it; otherwise, for example when the user resumed it before the cut took effect, it goes
// back to PENDING. `_run_alive` is not cleared here, so the task is offered again only once its
// run has been ended. A removed task gives Gone, without a signal.
QueueManager::CutEnd QueueManager::end_cut_run(std::int64_t task_id) {
    CutEnd end = CutEnd::Gone;
    {
        std::lock_guard lock(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end() || it->second->_cancelled) return CutEnd::Gone;
        auto& task = *it->second;
        _active.erase(task_id);
        if (task._pause_requested || task._paused || _global_pause) {
            task._pause_requested = false;
            task._paused = true;
            task.status = TaskStatus::PAUSED;
            end = CutEnd::Parked;
        } else {
            task.status = TaskStatus::PENDING;
            end = CutEnd::Requeued;
        }
    }
    emit task_updated(task_id);
    _emit_stats();
    return end;
}

// Tests the pause and joins the active set under one lock, so a pause that comes in between cannot
// be missed. Held tells the caller to go on waiting. No free slot is asked for: a resumed run may
// take the active set above the limit.
QueueManager::Rejoin QueueManager::rejoin_after_pause(std::int64_t task_id) {
    std::lock_guard lock(_lock);
    auto it = _tasks.find(task_id);
    if (it == _tasks.end() || it->second->_cancelled) return Rejoin::Gone;
    auto& task = *it->second;
    if (task._paused) return Rejoin::Held;
    _active.insert(task_id);
    task._run_alive = true;
    return Rejoin::Rejoined;
}

// The caller holds `_lock`. True means that the queue is held again and the caller must emit
// global_paused(true) after unlocking. Example: task 7 was started alone from a held queue, so its
// end sets `_global_pause` and gives true; had the queue been running, the mode just ends and the
// result is false.
bool QueueManager::_check_single_task_done(std::int64_t task_id) {
    if (_single_task_id && *_single_task_id == task_id) {
        _single_task_id.reset();
        if (_resume_after_single) {
            _resume_after_single = false;
            return false;  // the queue was running before: it runs on
        }
        _global_pause = true;
        return true;
    }
    return false;
}

// The shared end of a task: it gives up the slot, ends single-task mode if this was its task, and
// records the result. `changed` is read before the status is written, under the lock, so when two
// paths fail the same task only the first gets true. An id that is no longer in the queue gives
// false.
bool QueueManager::_end_mark(std::int64_t task_id, EndMark mark, const std::string& error) {
    bool single_done = false;
    bool record = false;
    bool changed = false;
    {
        std::lock_guard lock(_lock);
        _active.erase(task_id);
        single_done = _check_single_task_done(task_id);
        auto it = _tasks.find(task_id);
        if (it != _tasks.end()) {
            record = true;
            auto& task = *it->second;
            switch (mark) {
                case EndMark::Completed:
                    changed = task.status != TaskStatus::COMPLETED;
                    task.status = TaskStatus::COMPLETED;
                    task.progress = 100.0;
                    break;
                case EndMark::Failed:
                    changed = task.status != TaskStatus::FAILED;
                    task.status = TaskStatus::FAILED;
                    // Takes `_fields_lock` while `_lock` is held. The UploadTask methods never
                    // take `_lock`, and it must stay that way, or two threads could wait for each
                    // other.
                    task.set_error_message(error);
                    task.retry_count += 1;
                    break;
                case EndMark::Duplicate:
                    changed = task.status != TaskStatus::DUPLICATE;
                    task.status = TaskStatus::DUPLICATE;
                    task.progress = 0.0;
                    break;
            }
        }
    }
    if (single_done) {
        log()->info("Single task #{} done — queue re-paused.", task_id);
        emit global_paused(true);
    }
    if (record) {
        if (mark == EndMark::Duplicate) log()->info("Task #{} marked as duplicate.", task_id);
        emit task_updated(task_id);
    }
    _emit_stats();
    return changed;
}

void QueueManager::mark_completed(std::int64_t task_id) { _end_mark(task_id, EndMark::Completed, {}); }
// True only when the task was not FAILED before, which lets a caller act once per failure. A
// repeated call still replaces the error text and raises the retry count.
bool QueueManager::mark_failed(std::int64_t task_id, const std::string& error) {
    return _end_mark(task_id, EndMark::Failed, error);
}
void QueueManager::mark_duplicate(std::int64_t task_id) { _end_mark(task_id, EndMark::Duplicate, {}); }

// An active task only gets a request, which its run serves at a point where it can stop; a task
// without a slot is paused on the spot. Completed and quarantined tasks are left alone.
void QueueManager::pause_task(std::int64_t task_id) {
    enum { Nothing, Requested, PausedNow } outcome = Nothing;
    TaskPtr running;
    {
        std::lock_guard lock(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) return;
        auto& task = *it->second;
        TaskStatus status = task.status;
        if (status == TaskStatus::COMPLETED || status == TaskStatus::QUARANTINED) return;
        if (_active.count(task_id)) {
            task._pause_requested = true;
            outcome = Requested;
            // Keeps the record alive past the lock, so that interrupt() can run its callbacks
            // without `_lock` held.
            running = it->second;
        } else {
            task._paused = true;
            task.status = TaskStatus::PAUSED;
            outcome = PausedNow;
        }
    }
    if (outcome == Requested) {
        log()->info("Task #{} pause requested (will pause after current stage).", task_id);
        // A task that posts parks at its next article, not at the end of its upload.
        running->interrupt();
        emit task_updated(task_id);
    } else {
        log()->info("Task #{} paused.", task_id);
        emit task_updated(task_id);
        _emit_stats();
    }
}

// Also withdraws a request that was not served yet: a task that is still UPLOADING keeps that
// status and works on. If its upload was already cut, end_cut_run finds no request and puts the
// task back in line.
void QueueManager::resume_task(std::int64_t task_id) {
    {
        std::lock_guard lock(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) return;
        auto& task = *it->second;
        task._paused = false;
        task._pause_requested = false;
        if (task.status == TaskStatus::PAUSED) task.status = TaskStatus::PENDING;
    }
    log()->info("Task #{} resumed.", task_id);
    emit task_updated(task_id);
    _emit_stats();
}

void QueueManager::remove_task(std::int64_t task_id) {
    std::optional<std::int64_t> ended_single;
    TaskPtr removed;
    {
        std::lock_guard lock(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) return;
        removed = _take_locked(it, ended_single);
        auto qit = std::find(_queue.begin(), _queue.end(), task_id);
        if (qit != _queue.end()) _queue.erase(qit);
    }
    log()->info("Task #{} removed.", task_id);
    // A task that posts stops at once: nothing of its upload counts.
    removed->interrupt();
    if (ended_single) {
        log()->info("Single task #{} done — queue re-paused.", task_id);
        emit global_paused(true);
    }
    emit task_removed(task_id);
    _emit_stats();
}

// Takes a task out of everything but `_queue`, which the callers clean up, one id or a whole batch
// at a time. The caller holds `_lock`, and `it` is invalid afterwards. `_cancelled` is how a run
// that still holds the record learns of the removal.
TaskPtr QueueManager::_take_locked(std::map<std::int64_t, TaskPtr>::iterator it, std::optional<std::int64_t>& ended_single) {
    const std::int64_t task_id = it->first;
    TaskPtr task = std::move(it->second);
    task->_cancelled = true;
    _active.erase(task_id);
    _forget_source(*task);
    _tasks.erase(it);
    // Removing the single task ends single-task mode: the queue is held again, as it
    // would be after the task had finished, instead of offering nothing forever.
    if (_check_single_task_done(task_id)) ended_single = task_id;
    return task;
}

// Exactly one of `task_ids` and `pick` is given; the other is null. Unknown ids are skipped, and
// an id listed twice is removed once, since the second lookup fails. The result names the tasks
// that really went.
std::vector<std::int64_t> QueueManager::_remove_batch(const std::vector<std::int64_t>* task_ids, const TaskFilter* pick,
                                                      bool only_unstarted, const TaskVisit* visit) {
    std::vector<std::int64_t> removed;
    std::vector<TaskPtr> gone;
    std::optional<std::int64_t> ended_single;
    {
        std::lock_guard lock(_lock);
        const auto take = [&](std::map<std::int64_t, TaskPtr>::iterator it) {
            const std::int64_t task_id = it->first;
            if (only_unstarted) {
                const TaskStatus st = it->second->status.load();
                const bool idle = st == TaskStatus::PENDING || st == TaskStatus::WAITING || st == TaskStatus::PAUSED;
                // The status alone does not show that a task is untouched: a packed task waiting
                // for its upload is WAITING too, and a parked run is PAUSED. The active set and
                // `_run_alive` tell these apart.
                if (!idle || _active.count(task_id) || it->second->_run_alive.load()) return;
            }
            gone.push_back(_take_locked(it, ended_single));
            removed.push_back(task_id);
        };
        if (task_ids) {
            removed.reserve(task_ids->size());
            gone.reserve(task_ids->size());
            for (const std::int64_t task_id : *task_ids) {
                if (auto it = _tasks.find(task_id); it != _tasks.end()) take(it);
            }
        } else {
            // `pick` runs with `_lock` held and must not call the manager. `take` leaves `_queue`
            // alone, so this loop stays valid; the ids are erased afterwards.
            for (const std::int64_t task_id : _queue) {
                auto it = _tasks.find(task_id);
                if (it != _tasks.end() && (*pick)(*it->second)) take(it);
            }
        }
        // One pass over the order, however many went.
        if (!removed.empty()) {
            // A sorted copy for the binary search; `removed` itself keeps the order of removal for
            // the signal and the caller.
            std::vector<std::int64_t> sorted = removed;
            std::sort(sorted.begin(), sorted.end());
            std::erase_if(_queue, [&](std::int64_t id) { return std::binary_search(sorted.begin(), sorted.end(), id); });
        }
    }
    if (removed.empty()) return removed;
    // A task that posts stops at once: nothing of its upload counts (a task that had not
    // started has no run to stop).
    if (!only_unstarted) {
        for (const TaskPtr& task : gone) task->interrupt();
    }
    // Called without the lock, after the tasks have left the queue and before this batch lets go
    // of them, so the records can still be read.
    if (visit) {
        for (const TaskPtr& task : gone) (*visit)(*task);
    }
    _release(std::move(gone));
    if (removed.size() == 1) {
        log()->info("Task #{} removed.", removed.front());
    } else {
        log()->info("{} tasks removed (first #{}, last #{}).", removed.size(), removed.front(), removed.back());
    }
    if (ended_single) {
        log()->info("Single task #{} done — queue re-paused.", *ended_single);
        emit global_paused(true);
    }
    emit tasks_removed(QList<qint64>(removed.begin(), removed.end()));
    _emit_stats();
    return removed;
}

void QueueManager::_release(std::vector<TaskPtr> tasks) {
    // Below this many, freeing them here costs less than handing them over.
    constexpr std::size_t RELEASE_ON_WORKER = 256;
    // A batch of 255 is freed when the parameter goes out of scope; from 256 on it moves to the
    // worker, so the calling thread does not wait for the memory. A task that a run still holds
    // lives on in both cases.
    if (tasks.size() < RELEASE_ON_WORKER) return;
    std::lock_guard lock(_release_lock);
    // The worker thread is made at the first large batch. `_release_lock` keeps two removals from
    // making it twice.
    if (!_release_worker) {
        _release_worker = std::make_unique<JobWorker<std::vector<TaskPtr>>>(
            "queue-release", [](std::vector<TaskPtr>& batch, std::stop_token) { batch.clear(); });
    }
    _release_worker->queue(std::move(tasks));
}

bool QueueManager::remove_task_if_not_started(std::int64_t task_id) {
    return !remove_tasks_if_not_started({task_id}).empty();
}

std::vector<std::int64_t> QueueManager::remove_tasks_if_not_started(const std::vector<std::int64_t>& task_ids) {
    return _remove_batch(&task_ids, nullptr, true);
}

std::vector<std::int64_t> QueueManager::remove_unstarted_if(const TaskFilter& pick, const TaskVisit& removed) {
    // An empty `removed` function is passed as null, because calling an empty std::function
    // throws.
    return _remove_batch(nullptr, &pick, true, removed ? &removed : nullptr);
}

std::vector<std::int64_t> QueueManager::remove_tasks(const std::vector<std::int64_t>& task_ids) {
    return _remove_batch(&task_ids, nullptr, false);
}

void QueueManager::remove_selected(const std::vector<std::int64_t>& task_ids) { remove_tasks(task_ids); }

// Only active tasks get a pause request. The others keep their status and are held back by
// `_global_pause`, which every method that picks tasks tests first.
void QueueManager::global_pause() {
    std::vector<TaskPtr> running;
    {
        std::lock_guard lock(_lock);
        _global_pause = true;
        _resume_after_single = false;  // paused by the user: held when the single task ends
        for (auto id : _active) {
            auto it = _tasks.find(id);
            // An id can be active without a record, as mark_active also inserts the id of a task
            // that has just been removed.
            if (it == _tasks.end()) continue;
            it->second->_pause_requested = true;
            running.push_back(it->second);
        }
    }
    // Tasks that post park at their next article.
    for (const auto& task : running) task->interrupt();
    log()->info("Queue: GLOBAL PAUSE");
    emit global_paused(true);
}

// Lifts the pauses of single tasks as well, along with single-task mode. A paused task whose
// status is no longer PAUSED keeps that status and only loses the flag.
void QueueManager::global_resume() {
    {
        std::lock_guard lock(_lock);
        _global_pause = false;
        _single_task_id.reset();
        _resume_after_single = false;
        for (auto& [id, task] : _tasks) {
            task->_pause_requested = false;
            if (task->_paused) {
                task->_paused = false;
                if (task->status == TaskStatus::PAUSED) task->status = TaskStatus::PENDING;
            }
        }
    }
    log()->info("Queue: GLOBAL RESUME");
    emit global_paused(false);
}

// Puts one task in front and runs it alone. `_resume_after_single` is recorded only when no single
// task is set yet: switching from one single task to another must keep the first answer, since
// `_global_pause` is false by then and would always read as a running queue.
bool QueueManager::start_single_task(std::int64_t task_id) {
    {
        std::lock_guard lock(_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end()) {
            log()->warn("Task #{} is not in the queue; single task mode not started.", task_id);
            return false;
        }
        auto& task = *it->second;
        // A run that is working (not parked at a stage boundary, no package waiting for
        // the upload worker) already does this task.
        const bool package_waits = task._package_waiting;
        if (task._run_alive && !task._paused && !package_waits) {
            log()->warn("Task #{} is already running; single task mode not started.", task_id);
            return false;
        }
        task._paused = false;
        task._pause_requested = false;
        // A packed task stays WAITING so that it goes on to its upload and is not packed again. A
        // run parked by a pause becomes PENDING and goes on by itself; `_run_alive` keeps it from
        // being taken a second time.
        task.status = package_waits ? TaskStatus::WAITING : TaskStatus::PENDING;
        // The task runs alone; when it ends the queue goes back to what the user had: held
        // again, or running when it was running before (a start never pauses a queue the
        // user has running).
        if (!_single_task_id) _resume_after_single = !_global_pause.load();
        _single_task_id = task_id;
        auto qit = std::find(_queue.begin(), _queue.end(), task_id);
        if (qit != _queue.end()) {
            _queue.erase(qit);
            _queue.push_front(task_id);
        }
        _global_pause = false;
    }
    log()->info("Task #{} prioritized (moved to front).", task_id);
    log()->info("Queue: SINGLE TASK MODE — Task #{}", task_id);
    emit global_paused(false);
    return true;
}

// Counts afresh from the records at each call, so no counters have to follow every status change.
// The caller holds `_lock`.
QueueStats QueueManager::_stats_locked() const {
    QueueStats s;
    std::int64_t remaining = 0;
    double speed = 0.0;
    for (const auto& [id, task] : _tasks) {
        const std::int64_t size = task->file_size;
        const TaskStatus status = task->status.load();
        switch (status) {
            case TaskStatus::PENDING:
            case TaskStatus::WAITING:
            case TaskStatus::PAUSED:
                ++s.pending;
                remaining += size;
                break;
            case TaskStatus::PACKING:
            case TaskStatus::GENERATING_PAR2:
            case TaskStatus::UPLOADING: {
                // What is still to post: all of it until the upload begins (packing and PAR2
                // post nothing, whatever share of the progress they make), then what the
                // upload has not posted yet.
                ++s.active;
                const std::int64_t to_post = task->bytes_to_post.load();
                // A negative `bytes_to_post` means that no figure is known, and the full size
                // counts. A 4000-byte task with 1000 bytes left adds 1000 while UPLOADING but 4000
                // while PACKING; a figure of 0 adds nothing.
                remaining += status == TaskStatus::UPLOADING && to_post >= 0 ? to_post : size;
                speed += task->speed_bps.load();
                break;
            }
            case TaskStatus::COMPLETED: ++s.completed; break;
            case TaskStatus::DUPLICATE: ++s.duplicates; break;
            case TaskStatus::FAILED:
            case TaskStatus::QUARANTINED: ++s.failed; break;
            case TaskStatus::CANCELLED: break;
        }
    }
    // Counts all records, including CANCELLED ones, which no other counter holds, so it can be
    // larger than the sum of the others.
    s.total = static_cast<std::int64_t>(_tasks.size());
    s.remaining_bytes = remaining;
    s.remaining_gb = bytes_to_gb_rounded(remaining);
    s.total_speed_bps = speed;
    // Bytes left over the summed speed of the active tasks: 3000000 bytes at 1500000 per second
    // give 2 seconds. Without a speed it is 0, which also avoids the division by zero.
    s.eta_seconds = speed > 0 ? static_cast<double>(remaining) / speed : 0.0;
    s.globally_paused = _global_pause;
    return s;
}

QueueStats QueueManager::get_stats() const {
    std::lock_guard lock(_lock);
    return _stats_locked();
}

// get_stats takes `_lock` itself, so callers release it first. Each call walks all tasks, which is
// why the batch methods call this once and not per task.
void QueueManager::_emit_stats() { emit queue_stats_changed(to_variant_map(get_stats())); }

}  // namespace corvan
