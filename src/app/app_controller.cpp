#include "app/app_controller.h"
#include "app/dashboard/queue_view.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QTimer>

#include <cmath>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "app/display_format.h"
#include "app/file_intake.h"
#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_scheduler.h"
#include "app/forum/forum_auto_poster.h"
#include "app/notify/event_data.h"
#include "app/notify/webhook_dispatcher.h"
#include "app/notify/webhook_manager.h"
#include "app/vpn/vpn_guard.h"
#include "app/watch/watch_service.h"
#include "app/security_manager.h"
#include "app/size_measurer.h"
#include "constants/constants.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "engine/safeguards/disk_guard.h"
#include "engine/safeguards/quarantine.h"
#include "engine/tasks/pipeline_manager.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "engine/upload/upload_pacer.h"
#include "i18n/translator.h"
#include "utils/utf8.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER(AppController::LOGGER_NAME)

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

const QString DASH = QStringLiteral("\u2014");

// The first `n` code points of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return text.substr(0, std::min(i, text.size()));
}

QVariantMap stats_map(const QueueStats& stats) {
    const std::string text = stats.to_json().dump();
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().toVariantMap();
}

// Runs one relay or command step; an error is logged and goes no further.
template <class Step>
void guarded(const char* what, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        try {
            log()->error("{} failed: {}", what, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log()->error("{} failed.", what);
        } catch (...) {
        }
    }
}

// A run that completed too late in the shutdown for its notice and posts.
void log_unannounced(std::int64_t task_id) {
    log()->warn("Task #{} completed after the program's shutdown began: no notice and no forum post were sent for it.",
                task_id);
}

// The row state of a task that failed with `error`: a message or "Failed: <reason>", which
// the page shows in the user's language.
std::string failed_row_text(const AppController& c, const std::string& error) {
    // Decided from the message's key, never from words of its text (which may hold file names).
    if (dash::is_no_provider_message(error)) {
        return error.find(webhook::KEY_NO_DOWNLOAD_PROVIDER) == 2 ? tr_message(webhook::KEY_NO_DOWNLOAD_PROVIDER)
                                                                  : tr_message(webhook::KEY_NO_UPLOAD_PROVIDER);
    }
    // An engine message ("@@key") is shown in the user's language. The row is narrow; the
    // whole reason is in its tip and in the page log.
    return "Failed: " + utf8_cut(c._render(error), 60);
}

}  // namespace

// ---------------------------------------------------------------------------- relay buffer

struct AppController::RelayEvent {
    enum class Kind { Started, Progress, Speed, Stage, Completed, Failed };
    RelayEvent(Kind k, std::int64_t id, double v = 0.0, double t = 0.0, std::string s = {})
        : kind(k), task_id(id), value(v), at(t), text(std::move(s)) {}
    Kind kind;
    std::int64_t task_id;
    double value;
    double at;  // monotonic seconds of a speed report
    std::string text;
};

// Written by the processor's threads, drained on the GUI thread. A progress or speed
// report overwrites the task's previous one as long as no other report of that task
// came after it, so the order of reports is kept while a flood of figures collapses
// into one value per task and pass.
struct AppController::RelayState {
    std::mutex lock;
    std::function<double()> clock = &steady_seconds;
    std::vector<RelayEvent> events;
    std::map<std::int64_t, std::size_t> open_progress;
    std::map<std::int64_t, std::size_t> open_speed;
    bool posted = false;         // a relay pass is scheduled
    bool urgent_posted = false;  // an immediate pass is scheduled
    bool closed = false;         // the controller stopped: reports are dropped
    bool completions_only = false;  // the engine is ending: only completions are taken
};

// ---------------------------------------------------------------------------- construction

AppController::AppController(fs::path app_root, fs::path data_dir, ConfigManager* config, Database* database,
                             SecurityManager* security, Translator* translator, QObject* parent)
    : QObject(parent),
      _app_root(std::move(app_root)),
      _data_dir(std::move(data_dir)),
      _config(config),
      _db(database),
      _security(security),
      _tr(translator),
      _pacers(std::make_unique<UploadPacers>()),
      _relay(std::make_shared<RelayState>()) {
    if (!_config || !_db) throw std::invalid_argument("AppController needs the settings store and the database");

    _queue = std::make_unique<QueueManager>(settings::get(*_config, settings::CONCURRENCY));
    const std::string mode = settings::get(*_config, settings::PROCESSING_MODE);
    _pipeline = std::make_unique<PipelineManager>(pipeline_mode_from_setting(mode));
    _quarantine = std::make_unique<QuarantineManager>(_data_dir / QUARANTINE_DIR, _db);
    _disk_guard = std::make_unique<DiskGuard>(DiskGuard::from_config(_data_dir, _config));
    // The processor finds its tools below the root it is given: the verified copies of
    // the tool check when there are any.
    const fs::path tool_root = _security ? _security->tool_root() : _app_root;
    if (!_budget) _budget = std::make_unique<ConnectionBudget>();
    if (!_sevenz) _sevenz = std::make_unique<SevenZipMutex>();
    ProcessorShared shared;
    shared.connection_budget = _budget.get();
    shared.sevenz_mutex = _sevenz.get();
    shared.upload_pacers = _pacers.get();
    shared.translator = _tr;
    _processor = std::make_unique<Processor>(_queue.get(), _pipeline.get(), _quarantine.get(), tool_root, _db,
                                             _config, _security, shared);

    // The processor reports on its own threads straight into the relay buffer.
    auto* p = _processor.get();
    connect(p, &Processor::task_started, this,
            [this](qint64 id) { _report(RelayEvent(RelayEvent::Kind::Started, id)); }, Qt::DirectConnection);
    connect(p, &Processor::task_progress, this,
            [this](qint64 id, double pct) { _report_progress(id, pct); }, Qt::DirectConnection);
    connect(p, &Processor::task_speed, this,
            [this](qint64 id, double bps) { _report_speed(id, bps); }, Qt::DirectConnection);
    connect(p, &Processor::task_stage_changed, this,
            [this](qint64 id, const QString& stage) {
                _report(RelayEvent(RelayEvent::Kind::Stage, id, 0.0, 0.0, stage.toStdString()));
            },
            Qt::DirectConnection);
    connect(p, &Processor::task_completed, this,
            [this](qint64 id) { _report(RelayEvent(RelayEvent::Kind::Completed, id)); }, Qt::DirectConnection);
    connect(p, &Processor::task_failed, this,
            [this](qint64 id, const QString& error) {
                _report(RelayEvent(RelayEvent::Kind::Failed, id, 0.0, 0.0, error.toStdString()));
            },
            Qt::DirectConnection);

    _relay_timer = new QTimer(this);
    _relay_timer->setSingleShot(true);
    connect(_relay_timer, &QTimer::timeout, this, [this] { _drain_relay(); });

    _stats_timer = new QTimer(this);
    connect(_stats_timer, &QTimer::timeout, this, [this] {
        guarded("Upload speed limits", [this] { apply_speed_limits(); });
        guarded("Queue statistics", [this] { _emit_stats(); });
    });
    _stats_timer->start(STATS_INTERVAL_MS);

    connect(_queue.get(), &QueueManager::task_removed, this, &AppController::task_removed, Qt::DirectConnection);
    connect(_queue.get(), &QueueManager::tasks_removed, this, &AppController::tasks_removed, Qt::DirectConnection);

    _forum_poster = std::make_unique<forum::ForumAutoPoster>(_config, nullptr,
                                                             forum::ForumAutoPoster::queue_file(_data_dir));
    // No forum post goes out while the kill switch holds (as no cloud backup does).
    _forum_poster->set_kill_switch(_kill_latch);
    _sizes = std::make_unique<SizeMeasurer>([this](std::int64_t id, std::int64_t size) {
        handover::post_to(
            this, [this, id, size] { guarded("Task size", [&] { _on_size_measured(id, size); }); });
    });

    _intake = std::make_unique<FileIntake>([this](IntakeBatch batch) {
        auto found = std::make_shared<IntakeBatch>(std::move(batch));
        handover::post_to(this, [this, found] {
            if (_stopped) return;
            guarded("add_files", [&] { _add_found(std::move(*found)); });
        });
    });

    // Notifications and watch folders.
    _webhooks = std::make_unique<WebhookDispatcher>(_config, _tr);
    _processor->set_webhook_notifier(legacy_webhook_notifier());
    auto watch = std::make_unique<WatchService>(*this, *_config, _webhooks.get());
    _watch = watch.get();
    add_service(std::move(watch));
    // Feed auto-poll: the NZBs a background poll fetched reach the GUI thread by _auto_enqueue.
    {
        auto scheduler = std::make_unique<feeds::FeedScheduler>(*_config, _data_dir, [this](std::vector<feeds::PollEntry> entries) {
            handover::post_to(this, [this, batch = feeds::entries_to_variant(entries)] { emit _auto_enqueue(batch); });
        });
        // Items given up by a background poll are shown on the feed pages, not only logged.
        scheduler->set_report([this](const feeds::FeedRecord& record, const std::vector<feeds::FetchFailure>& failures) {
            QVariantList items = feeds::given_up_to_variant(record, failures);
            if (items.isEmpty()) return;
            handover::post_to(this, [this, items] { emit feed_items_given_up(items); });
        });
        add_service(std::move(scheduler));
    }

    // VPN guard with its kill switch; start() empties the private runtime folder.
    {
        VpnGuard::KillSwitch kill;
        kill.cut_uploads = [this] { _cut_uploads(); };
        kill.send_lost = [this] {
            QVariantMap data;
            data.insert("status", qtext(_t(webhook::KEY_VPN_LOST)));
            data.insert("timestamp", qtext(_now_str()));
            _fire_event("vpn_lost", data);
        };
        // Root runs only root's programs: the tunnels get the shipped tool folder, checked
        // at start-up and root's own when installed (Elevation checks it again before each
        // root run), never the private copies the user owns (those are for the tools the
        // user runs). The secrets, records and sockets live in this data folder's own
        // runtime folder.
        const fs::path tool_dir = _security ? _security->source_bin_dir() : _bin_dir(_app_root);
        VpnGuard::Options vpn_options;
        vpn_options.runtime_dir = VpnRuntimeDir::default_path(_data_dir);
        auto guard = std::make_unique<VpnGuard>(*_config, tool_dir, std::move(kill), std::move(vpn_options));
        _vpn = guard.get();
        connect(_vpn, &VpnGuard::status_changed, this, &AppController::vpn_status_changed);
        // A tunnel that is up again ends the kill switch's hold (the queue stays paused
        // until the user resumes it), and so does the user's resume. Only the up record of
        // a tunnel that came up with its own routes does: a "still up" record (a stop that
        // failed) carries its reason and ends nothing.
        connect(_vpn, &VpnGuard::status_changed, this, [this](const QVariantMap& status) {
            if (status.value("connected").toBool() && status.value("error").toString().isEmpty()) {
                guarded("Kill switch", [this] { _end_kill_switch_hold(); });
            }
        });
        connect(_queue.get(), &QueueManager::global_paused, this, [this](bool paused) {
            if (!paused) guarded("Kill switch", [this] { _end_kill_switch_hold(); });
        });
        add_service(std::move(guard));
    }

    log()->info("AppController initialized.");
}

AppController::~AppController() {
    try {
        stop();
    } catch (...) {
    }
    // Engine threads end before the objects they use go.
    _processor.reset();
    _engine_teardown.join();
    _intake.reset();
    _sizes.reset();
    _services.clear();
}

std::string AppController::_t(const std::string& key) const { return _tr ? _tr->t(key) : key; }

std::string AppController::_render(const std::string& text) const {
    if (_tr) return _tr->render(text);
    return is_tr_message(text) ? plain_message(text).substr(2) : text;
}

ConnectionBudget& AppController::connection_budget() {
    if (!_budget) _budget = std::make_unique<ConnectionBudget>();
    return *_budget;
}
SevenZipMutex& AppController::sevenz_mutex() {
    if (!_sevenz) _sevenz = std::make_unique<SevenZipMutex>();
    return *_sevenz;
}

void AppController::apply_speed_limits() {
    const auto providers = read_providers(*_config);
    _pacers->apply(providers);
    // The connection counts follow the stored list the same way: a changed count reaches
    // every running user of the host through the budget.
    connection_budget().set_counts(providers);
}

void AppController::apply_queue_settings() {
    const int wanted = std::max(1, settings::get(*_config, settings::CONCURRENCY));
    if (_queue->max_concurrent() != wanted) _queue->set_concurrency(wanted);
}

void AppController::set_monotonic_clock(std::function<double()> clock) {
    std::lock_guard lock(_relay->lock);
    _relay->clock = std::move(clock);
}

void AppController::add_service(std::unique_ptr<AppService> service) {
    if (service) _services.push_back(std::move(service));
}

// ---------------------------------------------------------------------------- start and stop

void AppController::start() {
    _processor->start();
    _started = true;
    for (auto& service : _services) {
        log()->debug("Starting service {}.", service->name());
        service->start();
    }
    // The forum posts the last run's quit kept go out now.
    guarded("Forum auto-post", [this] { _forum_poster->restore(); });
    log()->info("AppController: Processor and watchdog started.");
}

void AppController::stop() {
    if (_stopped) return;
    _stopped = true;
    const auto deadline = std::chrono::steady_clock::now() + STOP_BOUND;
    auto left = [&deadline] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };

    std::vector<std::int64_t> running;
    guarded("Processor stop", [&] {
        for (const auto& task : _queue->get_all_tasks()) {
            if (task && _queue->is_active(task->id)) running.push_back(task->id);
        }
    });
    bool all_stopped = _stop_engine(left());
    // What the engine reported up to its end (a run that completed while it ended among it)
    // is taken up now, while notices and forum posts can still go out.
    guarded("Relay", [this] { _drain_relay(); });
    // The rows of the runs the stop cut say so, and the figures show nothing running.
    guarded("Processor stop", [&] {
        for (const std::int64_t id : running) {
            const auto task = _queue->get_task(id);
            if (task && task->status.load() != TaskStatus::COMPLETED) {
                emit task_updated(id, QStringLiteral("Stopped"), -1.0, DASH);
            }
        }
        _task_speeds.clear();
        _emit_stats();
    });
    for (auto it = _services.rbegin(); it != _services.rend(); ++it) {
        if (!(*it)->stop(left())) {
            log()->warn("Service {} did not stop in time.", (*it)->name());
            all_stopped = false;
        }
    }
    if (_webhooks && !_webhooks->stop(left())) all_stopped = false;
    if (_sizes && !_sizes->stop(left())) all_stopped = false;
    if (_intake && !_intake->stop(left())) all_stopped = false;
    if (_forum_poster && !_forum_poster->stop(left())) all_stopped = false;
    _stats_timer->stop();
    _relay_timer->stop();
    {
        std::lock_guard lock(_relay->lock);
        _relay->closed = true;
        for (const auto& e : _relay->events) {
            if (e.kind == RelayEvent::Kind::Completed) log_unannounced(e.task_id);
        }
        _relay->events.clear();
        _relay->open_progress.clear();
        _relay->open_speed.clear();
    }
    _threads_stopped = all_stopped;
    if (!all_stopped) log()->warn("AppController: some threads did not end in time.");
    log()->info("AppController: All systems stopped.");
}

bool AppController::_stop_engine(std::chrono::milliseconds bound) {
    // The processor's own stop ends its dispatcher and workers; its destructor then ends
    // and joins every task run (tools are terminated, uploads cut short). A run that ends
    // this way is an interruption, never a failure of its source: no strike is counted.
    // The destructor waits without bound, so it runs on a helper thread that we wait for
    // at most `bound`; the database stays open while a run might still use it.
    guarded("Processor stop", [this] { _processor->stop(); });
    Processor* processor = _processor.release();
    // The runs it ends report nothing more, except a completion: such a run has its history
    // row, so it is announced like any other (stop() drains the relay once the engine is down).
    {
        std::lock_guard lock(_relay->lock);
        _relay->completions_only = true;
    }
    processor->moveToThread(nullptr);
    _engine_teardown = OwnedThread("engine-stop", [processor](std::stop_token) { delete processor; });
    return _engine_teardown.join_for(bound);  // else joined by the destructor
}

// ---------------------------------------------------------------------------- commands

void AppController::pause_task(std::int64_t task_id) {
    guarded("pause_task", [&] { _queue->pause_task(task_id); });
}
void AppController::resume_task(std::int64_t task_id) {
    guarded("resume_task", [&] { _queue->resume_task(task_id); });
}
void AppController::start_single_task(std::int64_t task_id) {
    guarded("start_single_task", [&] {
        _queue->start_single_task(task_id);
        if (_processor) _processor->wake_upload_worker();
    });
}
void AppController::remove_task(std::int64_t task_id) {
    guarded("remove_task", [&] { _queue->remove_task(task_id); });
}
void AppController::remove_tasks(const std::vector<std::int64_t>& task_ids) {
    guarded("remove_tasks", [&] { _queue->remove_tasks(task_ids); });
}
void AppController::pause_all() {
    guarded("pause_all", [&] { _queue->global_pause(); });
}
void AppController::resume_all() {
    guarded("resume_all", [&] { _queue->global_resume(); });
}
void AppController::toggle_global_pause() {
    guarded("toggle_global_pause", [&] {
        if (_queue->is_globally_paused()) {
            _queue->global_resume();
        } else {
            _queue->global_pause();
        }
    });
}

// ---------------------------------------------------------------------------- VPN guard

VpnAvailability AppController::vpn_can_connect() { return _vpn->vpn_can_connect(); }
void AppController::vpn_connect() { _vpn->vpn_connect(); }
void AppController::vpn_disconnect() { _vpn->vpn_disconnect(); }
bool AppController::vpn_connected() const { return _vpn->vpn_connected(); }

void AppController::_cut_uploads() {
    // Pause first, so the runs the abort ends are parked rather than failed and nothing
    // new starts; then every upload connection is cut where it stands.
    guarded("Kill switch pause", [this] { _queue->global_pause(); });
    guarded("Kill switch abort", [this] {
        if (_processor) _processor->abort_uploads();
    });
    // Cloud backups and restores post and fetch through engines of their own.
    guarded("Kill switch hold", [this] { _kill_latch->trip(); });
    emit kill_switch_changed();
}

void AppController::_end_kill_switch_hold() {
    if (!_kill_latch->clear()) return;
    log()->info("Kill switch hold ended: cloud backups and restores may start again.");
    emit kill_switch_changed();
}

// ---------------------------------------------------------------------------- file intake

std::vector<std::int64_t> AppController::add_files(const QStringList& paths,
                                                   std::optional<std::vector<std::string>> newsgroups) {
    if (paths.isEmpty()) return {};
    std::vector<std::int64_t> ids;
    guarded("add_files", [&] { ids = _add_found(IntakeBatch{FileIntake::probe(paths), std::move(newsgroups), {}}); });
    return ids;
}

void AppController::add_files_async(const QStringList& paths, std::optional<std::vector<std::string>> newsgroups) {
    if (paths.isEmpty() || !_intake) return;
    _intake->queue(paths, std::move(newsgroups));
}

std::vector<std::int64_t> AppController::add_paths(const std::vector<fs::path>& paths,
                                                   std::optional<std::vector<std::string>> newsgroups,
                                                   const fs::path& watch_root) {
    if (paths.empty()) return {};
    std::vector<std::int64_t> ids;
    guarded("add_files", [&] {
        ids = _add_found(IntakeBatch{FileIntake::probe(paths), std::move(newsgroups), watch_root});
    });
    return ids;
}

void AppController::add_paths_async(std::vector<fs::path> paths, std::optional<std::vector<std::string>> newsgroups,
                                    fs::path watch_root) {
    if (paths.empty() || !_intake) return;
    _intake->queue(std::move(paths), std::move(newsgroups), std::move(watch_root));
}

void AppController::set_intake_hold(std::function<void()> hold) {
    if (_intake) _intake->set_hold(std::move(hold));
}

std::vector<std::int64_t> AppController::_add_found(IntakeBatch batch) {
    std::vector<std::int64_t> ids;
    if (batch.found.empty()) return ids;
    std::vector<QueueManager::NewTask> tasks;
    std::vector<bool> folder;
    tasks.reserve(batch.found.size());
    folder.reserve(batch.found.size());
    // The log gets summaries of the portion, never a line per path: a large intake runs
    // on the GUI thread, and each record is written and flushed where it is made.
    SkippedDuplicates skipped;
    for (auto& p : batch.found) {
        if (_queue->has_source(p.path)) {
            skipped.add(p.path);
            continue;
        }
        folder.push_back(p.folder);
        tasks.push_back({std::move(p.path), p.size, batch.watch_root});
    }
    skipped.log_and_clear();
    if (tasks.empty()) return ids;
    // The disk guard looks at the volume once per call, not once per path.
    if (settings::get(*_config, settings::DISK_GUARD_ENABLED)) {
        bool room = true;
        guarded("Disk guard", [&] { room = _disk_guard->can_pack(); });
        if (!room) log()->warn("Disk guard: low space \u2014 task queued but packing may be paused.");
    }
    guarded("add_files", [&] { ids = _queue->add_tasks(tasks, batch.newsgroups); });
    if (ids.size() != tasks.size()) return {};
    // Several tasks: the queue's one line names the count, the first and the last.
    if (ids.size() == 1 && !folder[0]) {
        log()->info("Task #{} added: {} ({})", ids[0], tasks[0].source_path.filename().string(),
                    format_size(tasks[0].file_size, NumberStyle{}));
    }
    _announce_budget = ANNOUNCE_AT_ONCE;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        guarded("add_files", [&] {
            if (folder[i]) {
                _sizes->queue(ids[i], tasks[i].source_path);
            } else {
                _announce_task(ids[i], tasks[i].source_path.filename().string(), tasks[i].file_size);
            }
        });
    }
    _announce_budget = -1;
    return ids;
}

std::int64_t AppController::_get_size(const fs::path& path) { return SizeMeasurer::measure(path); }

void AppController::_on_size_measured(std::int64_t task_id, std::int64_t size) {
    if (_stopped) return;
    auto task = _queue->get_task(task_id);
    if (!task) return;  // removed while it was measured: nothing to announce
    _queue->update_task(task_id, Json{{"file_size", size}});
    if (_announce_task(task_id, task->source_path.filename().string(), size)) _show_late_state(task_id);
}

void AppController::_show_late_state(std::int64_t task_id) {
    const auto task = _queue->get_task(task_id);
    if (!task) return;
    // A task the processor took (or even finished) before its row existed: the row gets
    // the state the task is in now; an end state is never overwritten by "Processing".
    switch (task->status.load()) {
        case TaskStatus::PENDING:
        case TaskStatus::PAUSED:
        case TaskStatus::CANCELLED:
            break;
        case TaskStatus::COMPLETED:
            emit task_updated(task_id, QStringLiteral("Completed"), 100.0, DASH);
            break;
        case TaskStatus::DUPLICATE:
            emit task_updated(task_id, QStringLiteral("Duplicate"), -1.0, DASH);
            break;
        case TaskStatus::FAILED:
        case TaskStatus::QUARANTINED:
            emit task_updated(task_id, qtext(failed_row_text(*this, task->error_message())), -1.0, DASH);
            break;
        default:
            emit task_updated(task_id, QStringLiteral("Processing"), task->progress.load(), QString());
    }
}

bool AppController::_announce_task(std::int64_t task_id, const std::string& name, std::int64_t size) {
    // Order is kept: once announcements wait, every later one waits behind them.
    if (!_announce_backlog.empty() || _announce_budget == 0) {
        _announce_backlog.push_back({task_id, name, size});
        if (!_announce_scheduled) {
            _announce_scheduled = true;
            QTimer::singleShot(0, this, [this] { guarded("Task announcements", [this] { _drain_announcements(); }); });
        }
        return false;
    }
    if (_announce_budget > 0) --_announce_budget;
    emit task_added(task_id, qtext(name), qtext(_format_size(size)));
    return true;
}

void AppController::_drain_announcements() {
    _announce_scheduled = false;
    // A turn ends after ANNOUNCE_PORTION rows or DRAIN_TURN_MS of work, whichever comes
    // first: with the whole window connected a row costs far more than here, and the
    // window must answer between two turns.
    constexpr qint64 DRAIN_TURN_MS = 20;
    QElapsedTimer turn;
    turn.start();
    for (int n = 0; n < ANNOUNCE_PORTION && !_announce_backlog.empty(); ++n) {
        if (n > 0 && turn.elapsed() >= DRAIN_TURN_MS) break;
        const Announcement a = std::move(_announce_backlog.front());
        _announce_backlog.pop_front();
        if (_stopped || !_queue->get_task(a.id)) continue;  // removed meanwhile: nothing to show
        emit task_added(a.id, qtext(a.name), qtext(_format_size(a.size)));
        _show_late_state(a.id);
    }
    if (!_announce_backlog.empty()) {
        _announce_scheduled = true;
        QTimer::singleShot(0, this, [this] { guarded("Task announcements", [this] { _drain_announcements(); }); });
    }
}

// ---------------------------------------------------------------------------- relay

void AppController::_report(RelayEvent event) {
    auto& r = *_relay;
    {
        std::lock_guard lock(r.lock);
        const bool completion = event.kind == RelayEvent::Kind::Completed;
        // The engine outlived stop()'s bound: the upload is recorded, but unannounced.
        if (r.closed && completion) log_unannounced(event.task_id);
        if (r.closed || (r.completions_only && !completion)) return;
        // Figures reported before this event stay before it.
        r.open_progress.erase(event.task_id);
        r.open_speed.erase(event.task_id);
        r.events.push_back(std::move(event));
    }
    _schedule_relay(true);
}

void AppController::_report_progress(std::int64_t task_id, double progress) {
    auto& r = *_relay;
    {
        std::lock_guard lock(r.lock);
        if (r.closed || r.completions_only) return;
        auto it = r.open_progress.find(task_id);
        if (it != r.open_progress.end()) {
            r.events[it->second].value = progress;
        } else {
            r.open_progress[task_id] = r.events.size();
            r.events.emplace_back(RelayEvent::Kind::Progress, task_id, progress);
        }
    }
    _schedule_relay(false);
}

void AppController::_report_speed(std::int64_t task_id, double speed_bps) {
    auto& r = *_relay;
    {
        std::lock_guard lock(r.lock);
        if (r.closed || r.completions_only) return;
        const double now = r.clock();
        auto it = r.open_speed.find(task_id);
        if (it != r.open_speed.end()) {
            r.events[it->second].value = speed_bps;
            r.events[it->second].at = now;
        } else {
            r.open_speed[task_id] = r.events.size();
            r.events.emplace_back(RelayEvent::Kind::Speed, task_id, speed_bps, now);
        }
    }
    _schedule_relay(false);
}

// Any thread. At most one ordinary and one immediate pass are scheduled at a time.
void AppController::_schedule_relay(bool urgent) {
    auto& r = *_relay;
    bool post = false;
    {
        std::lock_guard lock(r.lock);
        if (urgent && !r.urgent_posted) {
            r.urgent_posted = true;
            r.posted = true;
            post = true;
        } else if (!r.posted) {
            r.posted = true;
            post = true;
        }
    }
    if (!post) return;
    handover::post_to(
        this,
        [this, urgent] {
            guarded("Relay", [&] {
                const auto since = std::chrono::steady_clock::now() - _last_relay;
                const auto gap = std::chrono::milliseconds(RELAY_INTERVAL_MS);
                if (urgent || since >= gap) {
                    _drain_relay();
                } else if (!_relay_timer->isActive()) {
                    _relay_timer->start(
                        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gap - since).count()));
                }
            });
        });
}

void AppController::_drain_relay() {
    std::vector<RelayEvent> events;
    {
        std::lock_guard lock(_relay->lock);
        events.swap(_relay->events);
        _relay->open_progress.clear();
        _relay->open_speed.clear();
        _relay->posted = false;
        _relay->urgent_posted = false;
    }
    _relay_timer->stop();
    _last_relay = std::chrono::steady_clock::now();
    for (const auto& e : events) {
        guarded("Task event relay", [&] {
            switch (e.kind) {
                case RelayEvent::Kind::Started: _on_task_started(e.task_id); break;
                case RelayEvent::Kind::Progress: _on_task_progress(e.task_id, e.value); break;
                case RelayEvent::Kind::Speed: _on_task_speed(e.task_id, e.value, e.at); break;
                case RelayEvent::Kind::Stage: _on_task_stage(e.task_id, e.text); break;
                case RelayEvent::Kind::Completed: _on_task_completed(e.task_id); break;
                case RelayEvent::Kind::Failed: _on_task_failed(e.task_id, e.text); break;
            }
        });
    }
}

void AppController::_on_task_started(std::int64_t task_id) {
    emit task_updated(task_id, QStringLiteral("Processing"), 0.0, DASH);
}

void AppController::_on_task_progress(std::int64_t task_id, double progress) {
    _queue->update_task(task_id, Json{{"progress", progress}});
    emit task_updated(task_id, QString(), progress, QString());
}

void AppController::_on_task_speed(std::int64_t task_id, double speed_bps, double reported_at) {
    _task_speeds[task_id] = TaskSpeed{speed_bps, reported_at};
    _queue->update_task(task_id, Json{{"speed_bps", speed_bps}});
    emit task_updated(task_id, QString(), -1.0, qtext(_format_speed(speed_bps)));
}

void AppController::_on_task_stage(std::int64_t task_id, const std::string& stage) {
    // Passed on as written (a state word or a message): the page decides from it and shows
    // it in the user's language.
    emit task_updated(task_id, qtext(stage), -1.0, QString());
}

void AppController::_on_task_completed(std::int64_t task_id) {
    emit task_updated(task_id, QStringLiteral("Completed"), 100.0, DASH);
    const auto task = _queue->get_task(task_id);
    const double elapsed = task ? task->upload_elapsed().value_or(0.0) : 0.0;
    const double speed = task ? task->final_speed_bps().value_or(0.0) : 0.0;
    QVariantMap data;
    data.insert("filename", task ? qtext(task->source_path.filename().string()) : QString::number(task_id));
    data.insert("filesize", task ? qtext(_format_size(task->file_size)) : QStringLiteral("?"));
    data.insert("status", qtext(_t(webhook::KEY_UPLOAD_OK)));
    data.insert("duration", qtext(_format_duration(elapsed)));
    data.insert("speed", speed > 0 ? qtext(_format_speed(speed)) : DASH);
    data.insert("timestamp", qtext(_now_str()));
    _fire_event("upload_done", data);
    if (task) _trigger_auto_post(*task);
}

void AppController::_on_task_failed(std::int64_t task_id, const std::string& error) {
    const std::string status = failed_row_text(*this, error);
    emit task_updated(task_id, qtext(status), -1.0, DASH);
    const auto task = _queue->get_task(task_id);
    QVariantMap data;
    data.insert("filename", task ? qtext(task->source_path.filename().string()) : QString::number(task_id));
    data.insert("filesize", task ? qtext(_format_size(task->file_size)) : QStringLiteral("?"));
    data.insert("status", qtext(_t(webhook::KEY_UPLOAD_FAILED)));
    data.insert("error_details", qtext(first_chars(_render(error), 200)));
    data.insert("timestamp", qtext(_now_str()));
    _fire_event("upload_failed", data);
}

void AppController::_fire_event(const std::string& event_key, const QVariantMap& data) {
    if (_webhooks) _webhooks->fire_event(event_key, webhook::event_data(event_key, data));
}

void AppController::_emit_stats() {
    // Speed and ETA read the one measurement the rows show: the sum of the tasks' last
    // reports. A task's report holds until its next one, until the task stops running, or
    // until it is older than SPEED_REPORT_MAX_AGE_S (an outage: nothing goes out, so no
    // report comes); then it counts as 0, and its row shows no speed. With no speed there
    // is no ETA. The mark an upload gives as it begins (0.1 B/s) is no measurement yet.
    const QueueStats stats = _queue->get_stats();
    QVariantMap map = stats_map(stats);
    double now = 0.0;
    {
        std::lock_guard lock(_relay->lock);
        now = _relay->clock();
    }
    double total = 0.0;
    double posted_since = 0.0;  // bytes posted since the reports, at their speeds
    for (auto it = _task_speeds.begin(); it != _task_speeds.end();) {
        const auto task = _queue->get_task(it->first);
        const TaskStatus status = task ? task->status.load() : TaskStatus::CANCELLED;
        if (status != TaskStatus::PACKING && status != TaskStatus::GENERATING_PAR2 && status != TaskStatus::UPLOADING) {
            it = _task_speeds.erase(it);
            continue;
        }
        const double age = std::max(0.0, now - it->second.at);
        if (age > SPEED_REPORT_MAX_AGE_S) {
            if (!it->second.stale_shown && it->second.bps >= 1.0) {
                it->second.stale_shown = true;
                _queue->update_task(it->first, Json{{"speed_bps", 0.0}});
                emit task_updated(it->first, QString(), -1.0, DASH);
            }
        } else if (it->second.bps >= 1.0) {
            total += it->second.bps;
            posted_since += it->second.bps * age;
        }
        ++it;
    }
    map.insert("total_speed_bps", total);
    if (total > 0.0) {
        // The remaining bytes are those of the last reports: the time since counts down.
        const double left = std::max(0.0, static_cast<double>(stats.remaining_bytes) - posted_since);
        map.insert("eta_seconds", left / total);
    } else {
        map.insert("eta_seconds", qint64(0));
    }
    emit queue_stats_updated(map);
}

// ---------------------------------------------------------------------------- formatting

std::string AppController::_format_size(std::int64_t bytes_val) { return format_size(bytes_val); }
std::string AppController::_format_speed(double bps) { return format_speed(bps); }
std::string AppController::_format_duration(double seconds) { return format_duration(seconds); }
std::string AppController::_now_str() { return now_str(); }

}  // namespace corvan
