#include "engine/tasks/processor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "automation/auto_cleanup.h"
#include "automation/auto_inject.h"
#include "constants/constants.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/storage/database.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/text.h"
#include "engine/codec/nzb_writer.h"
#include "engine/safeguards/disk_guard.h"
#include "engine/safeguards/io_protection.h"
#include "engine/safeguards/quarantine.h"
#include "i18n/translator.h"
#include "utils/fingerprint.h"
#include "utils/header_generator.h"
#include "utils/mapping_output.h"
#include "utils/nzb_handler.h"
#include "utils/password_generator.h"
#include "wrappers/parpar_wrapper.h"
#include "wrappers/seven_zip.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.processor")

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// A history row kept for later (its disk had no room) and back.
constexpr const char* KEPT_ROW_PREFIX = "corvan-history-";
constexpr const char* KEPT_ROW_SUFFIX = ".json";

Json row_to_json(const Database::CompletedUpload& r) {
    Json j{{"original_name", r.original_name},
           {"original_size", r.original_size},
           {"file_hash", r.file_hash},
           {"upload_seconds", r.upload_seconds},
           {"uploaded_bytes", r.uploaded_bytes}};
    auto opt = [&j](const char* key, const std::optional<std::string>& v) {
        if (v) j[key] = *v;
    };
    opt("header_name", r.header_name);
    opt("password", r.password);
    opt("provider", r.provider);
    opt("newsgroup", r.newsgroup);
    opt("nzb_path", r.nzb_path);
    opt("nzb_pending", r.nzb_pending);
    if (r.source) j["source"] = Json{{"folder", r.source->folder}, {"size", r.source->size}, {"changed", r.source->changed}};
    return j;
}

// Throws (Json's errors) on a document that is not such a row.
Database::CompletedUpload row_from_json(const Json& j) {
    Database::CompletedUpload r;
    r.original_name = j.at("original_name").get<std::string>();
    r.original_size = j.at("original_size").get<std::int64_t>();
    r.file_hash = j.at("file_hash").get<std::string>();
    r.upload_seconds = j.value("upload_seconds", 0.0);
    r.uploaded_bytes = j.value("uploaded_bytes", std::int64_t{0});
    auto opt = [&j](const char* key) -> std::optional<std::string> {
        const auto it = j.find(key);
        if (it == j.end() || it->is_null()) return std::nullopt;
        return it->get<std::string>();
    };
    r.header_name = opt("header_name");
    r.password = opt("password");
    r.provider = opt("provider");
    r.newsgroup = opt("newsgroup");
    r.nzb_path = opt("nzb_path");
    r.nzb_pending = opt("nzb_pending");
    if (const auto it = j.find("source"); it != j.end() && it->is_object()) {
        r.source = Database::CompletedUpload::Source{it->at("folder").get<std::string>(),
                                                     it->at("size").get<std::int64_t>(),
                                                     it->at("changed").get<double>()};
    }
    return r;
}

// A folder or file of this user that nobody else may write (kept rows are read back from
// shared places such as the temp folder: one planted by another user is never believed).
bool own_private(const fs::path& p, bool folder) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The rescue folders a kept row may lie in, the same at every start (nothing of a task).
std::vector<fs::path> kept_row_folders(const fs::path& data_dir, const fs::path& full) {
    return rescue_folders(data_dir / "nzb-recovered", {}, full);
}

// The summed size of the files that exist.
std::int64_t files_size(const std::vector<fs::path>& files) {
    std::int64_t total = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        if (!ec) total += static_cast<std::int64_t>(size);
    }
    return total;
}

// The PAR2 block size setting for the tool: a whole number of bytes as a number (0: the
// tool's automatic size), any other text ("1 MB", "Auto") as it stands.
ParParBlockSize block_size_of(const std::optional<std::string>& setting) {
    if (!setting) return std::monostate{};
    const std::string& text = *setting;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 19) {
        return static_cast<std::int64_t>(std::stoll(text));
    }
    return text;
}

std::string fixed1(double v) { return fmt::format("{:.1f}", v); }

// Removes `path` without following links, passing over what cannot be removed.
void remove_tree_best_effort(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec) return;
    if (st.type() == fs::file_type::directory) {
        std::vector<fs::path> children;
        fs::directory_iterator it(path, ec);
        if (!ec) {
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                children.push_back(it->path());
            }
        }
        for (const auto& child : children) remove_tree_best_effort(child);
    }
    fs::remove(path, ec);
}

// `text` with every occurrence of `secret` shown as "***".
std::string mask_in(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

// True when `path` is a link or a folder below which one lies (no link is followed).
bool holds_link(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) return true;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec)) return true;
    }
    return false;
}

// Creates the missing folders of `dir` readable by their owner only: a folder made here
// holds NZB files whose names carry archive passwords.
void make_private_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code ec;
        if (fs::create_directory(*it, ec)) {
            fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace);
        } else if (ec) {
            throw fs::filesystem_error("cannot create folder", *it, ec);
        }
    }
}

std::chrono::system_clock::time_point from_epoch_seconds(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

fs::path _bin_dir(const fs::path& app_root) {
#ifdef _WIN32
    return app_root / BIN_DIR_WINDOWS;
#else
    return app_root / BIN_DIR_LINUX;
#endif
}

SevenZipOptions archive_options(const UploadSettings& settings) {
    SevenZipOptions opts;
    opts.method = settings.compression_method;
    opts.compression_level = settings.compression_level;
    opts.dictionary_size = settings.dictionary_size;
    opts.word_size = settings.word_size;
    opts.solid_blocks = settings.solid_archive;
    opts.part_size_mb = settings.custom_part_size_mb;
    opts.part_count = settings.part_count_divider;
    return opts;
}

ParParOptions par2_options(const UploadSettings& settings) {
    ParParOptions opts;
    opts.redundancy_percent = settings.par_redundancy;
    opts.block_size = block_size_of(settings.par_block_size);
    opts.distribution = settings.par_distribution;
    opts.threads = settings.par_threads;
    return opts;
}

// ------------------------------------------------------------------------ construction

Processor::Processor(QueueManager* queue, PipelineManager* pipeline, QuarantineManager* quarantine,
                     fs::path app_root, Database* database, ConfigManager* config, SecurityManager* security,
                     Shared shared)
    : QObject(nullptr),
      _queue(queue),
      _pipeline(pipeline),
      _quarantine(quarantine),
      _app_root(std::move(app_root)),
      _db(database),
      _config(config),
      _security(security),
      _shared(std::move(shared)),
      _own_budget(_shared.connection_budget ? nullptr : std::make_unique<ConnectionBudget>()),
      _own_sevenz(_shared.sevenz_mutex ? nullptr : std::make_unique<SevenZipMutex>()),
      _own_pacers(_shared.upload_pacers ? nullptr : std::make_unique<UploadPacers>()),
      _budget(_shared.connection_budget ? _shared.connection_budget : _own_budget.get()),
      _sevenz(_shared.sevenz_mutex ? _shared.sevenz_mutex : _own_sevenz.get()),
      _pacers(_shared.upload_pacers ? _shared.upload_pacers : _own_pacers.get()) {}

Processor::~Processor() {
    if (_running) stop();
    _running = false;
    _wake.notify_all();
    {
        std::lock_guard lock(_pkg_lock);
        _pkg_signalled = true;
    }
    _pkg_event.notify_all();
    // Everything still alive is asked to stop (tools are terminated, waits end) and joined.
    for (auto* t : {&_process_thread, &_pack_thread, &_upload_thread}) t->request_stop();
    _reap_runs(true);
    for (auto* t : {&_process_thread, &_pack_thread, &_upload_thread}) t->join();
    _reap_runs(true);
    // Kept packages of cut uploads are of no use to a later program run.
    _free_kept_uploads(true);
}

void Processor::_init_wrappers() {
    const fs::path bin = _shared.tool_dir.empty() ? _bin_dir(_app_root) : _shared.tool_dir;
#ifdef _WIN32
    const std::string suffix = ".exe";
#else
    const std::string suffix;
#endif
    _seven_zip = std::make_unique<SevenZip>(bin / ("7zz" + suffix));
    _parpar = std::make_unique<ParPar>(bin / ("parpar" + suffix));
    _uploader = std::make_unique<NativeUploader>(_budget);
    log()->info("Binary wrappers initialized.");
}

namespace {
// The settings snapshot of the run on this thread (see RunSettings).
thread_local const UploadSettings* run_settings = nullptr;
}  // namespace

Processor::RunSettings::RunSettings(const TaskRun& run) : _previous(run_settings) { run_settings = &run.settings; }

Processor::RunSettings::~RunSettings() { run_settings = _previous; }

UploadSettings Processor::_settings() const {
    // Inside a run every step reads the one snapshot the run took at its start.
    if (run_settings) return *run_settings;
    return read_upload_settings(_config);
}

void Processor::set_webhook_notifier(WebhookNotifier notifier) {
    std::lock_guard lock(_notifier_lock);
    _webhook_notifier = std::move(notifier);
}

std::size_t Processor::run_threads() const {
    std::lock_guard lock(_runs_lock);
    return _runs.size();
}

// ------------------------------------------------------------------------ start and stop

void Processor::start() {
    if (_running) {
        log()->warn("Processor already running; start ignored.");
        return;
    }
    _init_wrappers();
    // What RAM-mode runs of this user left when they ended abruptly; the folders of live
    // instances are kept (OwnedFolder).
    if (const int left = remove_abandoned(_shared.ram_root, RAM_RUN_PREFIX); left > 0)
        log()->info("Processor: removed {} RAM folder(s) left by an earlier run.", left);
    _running = true;
    {
        std::lock_guard lock(_kept_rows_lock);
        _kept_rows_done = false;  // this start looks for rows kept by an earlier one
    }
    const std::string mode = _settings().processing_mode;
    log()->info("Processor: processing_mode = '{}' (config type: {})", mode, _config ? "ConfigManager" : "NoneType");
    auto launch = [this](const std::string& name, void (Processor::*body)(std::stop_token)) {
        return OwnedThread(name, [this, body](std::stop_token st) { (this->*body)(st); });
    };
    if (mode == "pipelined") {
        {
            std::lock_guard lock(_pkg_lock);
            _upload_packages.clear();
            _pkg_signalled = false;
        }
        _pack_thread = launch("PackWorker", &Processor::_pack_worker);
        _upload_thread = launch("UploadWorker", &Processor::_upload_worker);
        log()->info("Processor started (PIPELINED mode).");
    } else {
        _process_thread = launch("Processor", &Processor::_process_loop);
        log()->info("Processor started.");
    }
}

void Processor::stop() {
    _running = false;
    {
        std::lock_guard lock(_wake_lock);
    }
    _wake.notify_all();
    {
        std::lock_guard lock(_pkg_lock);
        _pkg_signalled = true;
    }
    _pkg_event.notify_all();
    // A thread still running after 10 s is left running here and joined at destruction.
    for (auto* t : {&_process_thread, &_pack_thread, &_upload_thread}) {
        t->request_stop();
        t->join_for(10s);
    }
    if (_uploader) {
        try {
            _uploader->cleanup();
        } catch (...) {
        }
    }
    log()->info("Processor stopped.");
}

bool Processor::_sleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::unique_lock lock(_wake_lock);
    _wake.wait_for(lock, stop, d, [this] { return !_running.load(); });
    return _running && !stop.stop_requested();
}

// ------------------------------------------------------------------------ dispatcher

void Processor::_reap_runs(bool all) {
    std::list<OwnedThread> finished;
    {
        std::lock_guard lock(_runs_lock);
        for (auto it = _runs.begin(); it != _runs.end();) {
            if (all || !it->running()) {
                auto next = std::next(it);
                finished.splice(finished.end(), _runs, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    if (all) {
        for (auto& r : finished) r.request_stop();
    }
    for (auto& r : finished) r.join();
}

void Processor::_process_loop(std::stop_token stop) {
    // Off the caller's thread (the window's): what an abrupt end left to place.
    _place_pending_nzbs();
    while (_running && !stop.stop_requested()) {
        try {
            _reap_runs(false);
            _free_kept_uploads(false);
            // Selection and activation are one step of the queue: a task taken here is
            // active and flagged with a live run, so it cannot be handed out twice.
            if (!_provider_ready()) {
                _sleep(500ms, stop);
                continue;
            }
            for (auto& taken : _queue->take_next_tasks()) {
                const std::int64_t id = taken->id;
                if (!_running || stop.stop_requested()) {
                    // Stopped during this pass: the rest of it is not started.
                    _queue->release_untaken(id);
                    continue;
                }
                // The lease goes with the run; the thread's body is copyable, so it
                // travels in a shared box and is taken out when the run begins.
                auto lease = std::make_shared<RunLease>(std::move(taken));
                try {
                    OwnedThread run("Task-" + std::to_string(id),
                                    [this, lease](std::stop_token st) { _process_task(st, std::move(*lease)); });
                    std::lock_guard lock(_runs_lock);
                    _runs.push_back(std::move(run));
                } catch (const std::exception& e) {
                    log()->error("Task #{} could not be started: {}", id, e.what());
                    _mark_failed(id, e.what());
                    lease->release();
                }
            }
        } catch (const std::exception& e) {
            log()->error("Dispatcher error: {}", e.what());
        } catch (...) {
            log()->error("Dispatcher error: unknown");
        }
        _sleep(500ms, stop);
    }
}

// ------------------------------------------------------------------------ the task run

void Processor::_process_task(std::stop_token stop, RunLease lease) {
    // The run's life ends with the lease, on every path: the task may be handed out again.
    const TaskPtr task = lease.task();

    TaskRun run;
    run.task = task;
    run.id = task->id;
    run.stop = stop;
    run.tool_stop = std::make_shared<std::stop_source>();
    std::stop_callback forward_stop(stop, [ts = run.tool_stop] { ts->request_stop(); });

    RunSettings settings_scope(run);
    try {
        // Removed before the run began: nothing to do and nothing to report.
        if (_is_cancelled(run.id, *task)) return;

        bool begun = false;
        try {
            begun = _begin_run(run);
        } catch (const PauseInterrupt& e) {
            _interrupted_run(run, e.what());
            return;
        } catch (const std::exception& e) {
            // Not the source's fault (settings, working folders): no strike.
            _fail_run(run, e.what(), false);
            return;
        }
        if (!begun) return;

        try {
            // A run that goes on with a cut upload's package neither checks nor packs again.
            if (!run.resume) {
                if (!_entry_checks(run)) {
                    _cleanup_temp(run.task_dir);
                    return;
                }
                _pack(run);
                _par2(run);
            }
            _upload(run);
            _record(run);
            _export_mapping(run);
            _finish(run);
        } catch (const RunParked& e) {
            _interrupted_run(run, e.what(), true);
        } catch (const RunRemoved& e) {
            _removed_run(run, e.what());
        } catch (const PauseInterrupt& e) {
            _interrupted_run(run, e.what());
        } catch (const NoStrikeError& e) {
            _fail_run(run, e.what(), false);
        } catch (const std::exception& e) {
            // Only what the source itself caused counts a strike (see NoStrikeError); a task
            // folder without room for the task is the machine's lack, never the source's,
            // and nothing after the last article is the source's doing.
            _fail_run(run, e.what(), !run.all_posted && !_lacked_room(run));
        } catch (...) {
            _fail_run(run, "Unknown error", !run.all_posted && !_lacked_room(run));
        }
    } catch (...) {
        // Last line: the endings themselves failed. Free the slot all the same.
        log()->critical("Task #{}: run ended by an unhandled error", run.id);
        try {
            _mark_failed(run.id, "Internal error");
        } catch (...) {
        }
        try {
            _cleanup_temp(run.task_dir);
        } catch (...) {
        }
    }
}

bool Processor::_begin_run(TaskRun& run) {
    const auto id = run.id;
    UploadTask& task = *run.task;
    // One snapshot of the settings for the whole run (both halves in pipelined mode): a
    // change on a settings page applies from the next run on, never half-way.
    run.settings = read_upload_settings(_config);
    const UploadSettings& settings = run.settings;
    const auto provider = _get_primary_provider();
    if (!provider) {
        // The provider went away after the task was taken: it goes back to waiting.
        _queue->set_status(id, TaskStatus::PENDING);
        _queue->release_untaken(id);
        _told_no_provider = -1;
        _provider_ready();
        return false;
    }
    emit task_started(id);
    if (run.pipelined) {
        log()->info("[PIPE] Packing task #{}: {}", id, task.original_name);
    } else {
        log()->info("Processing task #{}: {}", id, task.original_name);
    }

    run.niceness = settings.process_niceness;
    run.data_dir = fs::path(settings.data_dir);
    if (_adopt_kept_upload(run, *provider)) {
        run.nzb_dir = run.data_dir / "nzb";
        make_private_dirs(run.nzb_dir);
        return true;
    }

    run.password = _generate_password();
    // The password travels in the NZB's file name: refuse one that cannot, before any work.
    if (auto problem = NZBHandler::password_name_problem(run.password)) throw std::runtime_error(*problem);
    run.header_name = settings.header_obfuscation ? _generate_header() : task.original_name;
    const fs::path temp_base = settings.temp_dir.empty() ? run.data_dir / "temp" : fs::path(settings.temp_dir);
    const bool ram_only = settings.ram_only_mode;

    // RAM mode uses a RAM-backed folder only when it can hold the package; otherwise the
    // task goes to disk (or, RAM-only, waits for RAM), and only a disk folder is checked
    // against the disk space minimum.
    const fs::path disk_dir = temp_base / ("task_" + std::to_string(id));
    run.space_needed = _space_needed(task, settings);
    run.ram = false;
    if (!settings.ram_mode_enabled) {
        run.task_dir = disk_dir;
    } else if (std::string why; auto ram = _get_ram_temp_dir(id, run.space_needed, &why)) {
        run.task_dir = *ram;
        run.ram = true;
        log()->info("{}Task #{}: RAM mode active → {}", run.log_prefix, id, ram->string());
    } else if (!ram_only) {
        run.task_dir = disk_dir;
        log()->warn("{}Task #{}: RAM mode unavailable ({}), using disk → {}", run.log_prefix, id, log_text(why),
                    disk_dir.string());
        emit task_stage_changed(id, qtext(tr_message("engine.ram_unavailable_disk", {tr_nested("reason", why)})));
    } else {
        log()->info("{}Task #{}: RAM-Only mode — waiting for RAM ({})...", run.log_prefix, id, log_text(why));
        emit task_stage_changed(id, qtext(tr_message("engine.waiting_ram_reason", {tr_nested("reason", why)})));
        // Six waits of one step (30 s by default) without room end the run; time spent
        // parked by a pause does not count.
        int polls = 0;
        for (;;) {
            if (!_sleep(_hooks.wait_step, run.stop)) throw std::runtime_error("Processor stopped while waiting for RAM");
            // A pause asked for now is served here; a removal ends the run.
            _check_pause_between_stages(id, run.task);
            std::string why_now;
            if (auto again = _get_ram_temp_dir(id, run.space_needed, &why_now)) {
                run.task_dir = *again;
                run.ram = true;
                log()->info("{}Task #{}: RAM freed → {}", run.log_prefix, id, again->string());
                break;
            }
            if (why_now != why) {
                why = why_now;
                emit task_stage_changed(id, qtext(tr_message("engine.waiting_ram_reason", {tr_nested("reason", why)})));
            }
            if (++polls >= 6) {
                log()->warn("{}Task #{}: no RAM (RAM-only mode): {}", run.log_prefix, id, log_text(why));
                throw NoStrikeError(tr_message("engine.ram_only_failed", {tr_nested("reason", why)}));
            }
        }
    }
    // Task numbers start at 1 with every program start: a folder of this name can be a
    // leftover of an earlier session that ended abruptly. The tools collect their output
    // by name from this folder, so what lies in it would be posted as this task's own.
    _cleanup_temp(run.task_dir);
    fs::create_directories(run.task_dir);
    run.task_dir_made = true;
    run.nzb_dir = run.data_dir / "nzb";
    make_private_dirs(run.nzb_dir);
    run.pack_source = task.source_path;
    return true;
}

bool Processor::_entry_checks(TaskRun& run) {
    const auto id = run.id;
    UploadTask& task = *run.task;

    // Sequential runs show "waiting" during the check; a pipelined task stays pending
    // until its package is handed over, which is what "waiting" means there.
    _enter_stage(run, PipelineStage::IO_CHECK, "I/O Check",
                 run.pipelined ? std::nullopt : std::optional<TaskStatus>(TaskStatus::WAITING));
    if (run.settings.io_protection_enabled) {
        if (fs::is_directory(task.source_path)) {
            IOProtection::check_directory_ready(task.source_path);
        } else {
            IOProtection::check_file_ready(task.source_path);
        }
        if (!run.pipelined) log()->info("Task #{}: I/O check passed.", id);
    } else if (!run.pipelined) {
        log()->info("Task #{}: I/O protection disabled, skipping.", id);
    }
    _check_pause_between_stages(id, run.task);

    // What the source looks like before it is read: the fingerprint and the packed
    // archive must both be of this content. A watch folder's source follows no link out
    // of that folder.
    run.source_start = IOProtection::source_state(task.source_path, task.watch_root);
    // A watch folder's entry that is gone has nothing to compare against later.
    if (!task.watch_root.empty() && !run.source_start)
        throw NoStrikeError(tr_message("engine.source_missing", {{"name", task.original_name}}));
    if (run.source_start && run.source_start->refused_count > 0) {
        const fs::path& link = run.source_start->refused_links.front();
        throw NoStrikeError(
            tr_message("engine.link_outside", {{"link", link.lexically_relative(task.watch_root).string()}}));
    }

    _enter_stage(run, PipelineStage::DUPE_CHECK, "Dupe Check");
    _record_kept_rows();  // an upload recorded late is a duplicate too
    run.file_hash = _compute_hash(task.source_path);
    // An unreadable source has no fingerprint and is never taken for a duplicate.
    if (_db && !run.file_hash.empty() && !run.settings.force_reupload &&
        _db->is_duplicate(run.file_hash, task.original_name)) {
        log()->info("{}Task #{}: Duplicate detected, skipping.", run.log_prefix, id);
        _queue->mark_duplicate(id);
        emit task_stage_changed(id, qtext("Duplicate"));
        return false;
    }

    _enter_stage(run, PipelineStage::AUTO_INJECT, "Auto-Inject");
    _auto_inject(run);
    return true;
}

void Processor::_pack(TaskRun& run) {
    const auto id = run.id;
    _enter_stage(run, PipelineStage::PACKING, "Packing", TaskStatus::PACKING);

    // The guard checks the file system the volumes go to; a RAM-backed folder was chosen
    // only because it can hold them (the pipelined half waits for disk space before).
    const UploadSettings& settings = run.settings;
    if (!run.ram && !run.pipelined && settings.disk_guard_enabled) {
        DiskGuard guard(run.task_dir, GuardNumber(settings.disk_guard_min_free_gb),
                        GuardNumber(settings.disk_emergency_percent));
        const Json status = guard.check();
        const std::string message = status.value("message", "");
        if (status.value("emergency", false)) throw NoStrikeError("Disk emergency — aborting: " + message);
        if (!status.value("can_pack", false)) throw NoStrikeError("Insufficient disk space — aborting: " + message);
    }

    SevenZipOptions opts = archive_options(settings);
    opts.archive_name = run.header_name;
    opts.encrypt_headers = true;
    opts.niceness = run.niceness;
    opts.stop_token = run.tool_stop->get_token();
    _resolve_watch_links(run, opts);
    auto task = run.task;
    auto tool_stop = run.tool_stop;
    opts.progress_callback = [this, id, task, tool_stop, gate = run.progress](double pct) {
        if (task->_cancelled || task->_source_changed) tool_stop->request_stop();
        if (gate->pass(pct)) emit task_progress(id, pct * 0.4);
    };

    if (_sevenz->is_locked()) {
        auto holder = _sevenz->owner().value_or("");
        if (holder.empty()) holder = "unknown";
        log()->info("{}Task #{}: Waiting for 7zip (held by {})...", run.log_prefix, id, holder);
    }
    // Sequential packing waits up to 10 minutes and serves a pause while it waits; the
    // pipelined pack half tries once for 30 s. A stop or a removal ends either wait.
    const std::string owner = (run.pipelined ? "pipe-pack-" : "upload-pack-") + std::to_string(id);
    const double lock_wait = run.pipelined ? 30.0 : 600.0;
    const bool serve_pause = !run.pipelined;
    for (;;) {
        const auto result = _sevenz->acquire_abortable(owner, lock_wait, run.stop, [this, id, task, serve_pause] {
            return !_running || task->_cancelled || (serve_pause && task->_pause_requested) || !_queue->get_task(id);
        });
        if (result == SevenZipMutex::AcquireResult::Acquired) break;
        if (result == SevenZipMutex::AcquireResult::TimedOut) {
            throw NoStrikeError("7zip mutex timeout — could not acquire lock for packing");
        }
        // Aborted: a pause parks the task here; a removal or a stop ends the run.
        _check_pause_between_stages(id, task);
        if (!_running || run.stop.stop_requested()) throw PauseInterrupt("Task #" + std::to_string(id) + " cancelled.");
    }
    // Parked while waiting for the lock: the resume left the task "pending" and the last
    // stage text "Paused", though it packs now.
    if (task->status != TaskStatus::PACKING) {
        _set_stage(id, PipelineStage::PACKING, "Packing");
        _queue->set_status(id, TaskStatus::PACKING);
    }
    struct Release {
        SevenZipMutex& m;
        ~Release() { m.release(); }
    };
    {
        Release release{*_sevenz};
        try {
            run.archive_parts = _seven_zip->compress(run.pack_source, run.task_dir, run.password, opts);
        } catch (const SevenZipError&) {
            if (_is_cancelled(id, *task) || run.stop.stop_requested()) {
                throw PauseInterrupt("Task #" + std::to_string(id) + " cancelled.");
            }
            _check_source_unchanged(run);
            throw;
        }
    }
    if (_hooks.packed) _hooks.packed(id);
    // An archive of a source that changed while it was read holds part old, part new.
    _check_source_unchanged(run);
    if (run.archive_parts.empty()) throw std::runtime_error("7-Zip wrote no archive");
    log()->info("{}Task #{}: Packed → {} parts", run.log_prefix, id, run.archive_parts.size());
    _check_pause_between_stages(id, task);
}

void Processor::_par2(TaskRun& run) {
    const auto id = run.id;
    _enter_stage(run, PipelineStage::PAR2, "Generating PAR2", TaskStatus::GENERATING_PAR2);

    ParParOptions opts = par2_options(run.settings);
    opts.niceness = run.niceness;
    opts.stop_token = run.tool_stop->get_token();
    auto task = run.task;
    auto tool_stop = run.tool_stop;
    opts.progress_callback = [this, id, task, tool_stop, gate = run.progress](double pct) {
        if (task->_cancelled || task->_source_changed) tool_stop->request_stop();
        if (gate->pass(pct)) emit task_progress(id, 40.0 + pct * 0.1);
    };
    try {
        run.par_files = _parpar->generate(run.archive_parts, run.task_dir, opts);
    } catch (const ParParError& e) {
        if (_is_cancelled(id, *task) || run.stop.stop_requested()) {
            throw PauseInterrupt("Task #" + std::to_string(id) + " cancelled.");
        }
        if (task->_source_changed) throw NoStrikeError(tr_message("engine.source_changed"));
        // The tool reads only the program's own archives in the task folder: its failure
        // (a crash, the task folder's disk) is never the source's doing.
        throw NoStrikeError(e.what());
    }
    if (task->_source_changed) throw NoStrikeError(tr_message("engine.source_changed"));
    log()->info("{}Task #{}: PAR2 → {} recovery files", run.log_prefix, id, run.par_files.size());
    _check_pause_between_stages(id, task);
}

std::vector<std::string> Processor::_resolve_newsgroups(const UploadTask& task) const {
    std::vector<std::string> groups;
    if (task.newsgroups) {
        for (const auto& g : *task.newsgroups) {
            if (g != "__none__") groups.push_back(g);
        }
    }
    if (!groups.empty()) return groups;
    return _settings().newsgroups;
}

void Processor::abort_uploads() {
    std::shared_ptr<std::stop_source> cut;
    {
        std::lock_guard lock(_cut_lock);
        cut = std::exchange(_upload_cut, std::make_shared<std::stop_source>());
    }
    cut->request_stop();
    log()->warn("All uploads cut: every upload connection is closed.");
    if (_uploader) {
        try {
            _uploader->cleanup();
        } catch (...) {
        }
    }
}

void Processor::set_upload_cut_observer(std::function<void(std::int64_t)> observer) {
    std::lock_guard lock(_cut_lock);
    _cut_observer = std::move(observer);
}

void Processor::_upload(TaskRun& run) {
    const auto id = run.id;
    UploadTask& task = *run.task;
    std::vector<fs::path> files = run.archive_parts;
    files.insert(files.end(), run.par_files.begin(), run.par_files.end());
    // The queue's Remaining and ETA: all of these files are still to post (the progress
    // reports bring it down), set before the task shows as uploading.
    const std::int64_t to_post = files_size(files);
    task.bytes_to_post = to_post;
    _enter_stage(run, PipelineStage::UPLOADING, "Uploading", TaskStatus::UPLOADING);

    const auto provider = _get_primary_provider();
    if (!provider) throw NoStrikeError("No Usenet provider configured.");
    const ProviderRecord& p = *provider;
    const UploadSettings& settings = run.settings;
    const int article_size = settings.article_size;
    // A resumed upload goes to the groups its first articles went to.
    if (!run.resume) run.newsgroups = _resolve_newsgroups(task);
    std::string joined;
    for (const auto& g : run.newsgroups) joined += (joined.empty() ? "" : ",") + g;
    log()->info("Task #{}: Newsgroups → {}", id, joined);

    const int check = settings.nyuu_check_connections;
    const int connections = p.connection_count(10);
    log()->info("Task #{}: Provider: {} | Connections: {} | Article size: {} | SSL: {} | Check connections: {}", id,
                p.host, connections, article_size, p.ssl ? "True" : "False", check);

    if (!settings.nzb_output_dir.empty()) {
        run.nzb_dir = fs::path(settings.nzb_output_dir);
        make_private_dirs(run.nzb_dir);
    }

    UploadParams params;
    params.input_files = files;
    params.host = p.host;
    params.port = p.port;
    params.username = p.username;
    params.password = p.password;
    params.ssl = p.ssl;
    params.connections = connections;
    params.provider_usage = std::string(usage_key(p.usage));
    params.newsgroups = run.newsgroups;
    // No NZB from the uploader: once every article is on the server the run writes it
    // itself, straight into the NZB folder (_keep_nzb), holding on to the list of what was
    // posted until it is written somewhere.
    params.article_size = article_size;
    params.random_email = settings.nyuu_random_email;
    if (!params.random_email) {
        params.from_email = settings.nyuu_from_email;
        params.poster_name = settings.nyuu_poster_name;
    }
    params.check_retries = check;
    params.resume = run.resume;
    // The server's one limit, shared with every other upload and backup posting to it.
    params.pacer = _pacers->for_host(p.host, p.speed_limit_kbps);
    params.niceness = run.niceness;
    // Stopping the processor and the kill switch's cut both end the upload and every wait
    // of its connections at once (they carry the upload's own token): a server that holds
    // its reply keeps neither a shutdown nor a cut waiting for the read time-out.
    // The kill switch asks for the pause before it cuts. A cut made after the last stage
    // boundary but before the cut is taken here would not reach this upload, so a pause
    // asked for by then is served before anything is posted: the run parks at this
    // boundary and takes the cut current when it goes on (the upload half of the
    // pipelined mode does not park: it ends parked like a cut upload).
    std::shared_ptr<std::stop_source> cut;
    std::stop_token interrupt;
    for (;;) {
        {
            std::lock_guard lock(_cut_lock);
            cut = _upload_cut;
        }
        // Armed before the flags are read: a pause or a removal from here on reaches the
        // upload through the token, one before it through the flags.
        interrupt = task.arm_interrupt();
        if (_is_cancelled(id, task)) throw RunRemoved("Task #" + std::to_string(id) + " removed before its upload.");
        if (!run.task->_pause_requested) break;
        if (run.pipelined) {
            if (!_queue->honour_pause_request(id)) break;
            if (run.resume) {
                // The package of an earlier cut stays kept, with what is on the server.
                UploadResult kept;
                kept.poster = run.resume->poster;
                kept.segments = run.resume->posted;
                _keep_cut_upload(run, params, kept);
            }
            emit task_stage_changed(id, qtext("Paused"));
            throw RunParked("Task #" + std::to_string(id) + " paused before its upload.");
        }
        _check_pause_between_stages(id, run.task);
        _enter_stage(run, PipelineStage::UPLOADING, "Uploading", TaskStatus::UPLOADING);
    }
    std::stop_source upload_stop;
    std::stop_callback stop_on_run(run.stop, [&upload_stop] { upload_stop.request_stop(); });
    std::stop_callback stop_on_cut(cut->get_token(), [&upload_stop] { upload_stop.request_stop(); });
    params.stop = upload_stop.get_token();
    // A pause or a removal of the task ends the upload at its next article (not at the end
    // of the stage): a pause parks it like a cut, a removal drops it.
    // Under a speed limit the articles in flight of a removed task are given up at their
    // next slice rather than finished: nothing of the run counts.
    std::stop_source halt;
    std::stop_source drop;
    std::stop_callback halt_on_interrupt(interrupt, [&halt, &drop, task = run.task] {
        if (task->_cancelled) drop.request_stop();
        halt.request_stop();
    });
    params.halt = halt.get_token();
    params.drop = drop.get_token();
    params.connect_options.stop = upload_stop.get_token();
    // A source written again while it is posted: the upload ends, and the run fails below.
    params.progress_callback = [this, id, gate = run.progress, task = run.task, halt = upload_stop, to_post](
                                   double pct, double speed) mutable {
        if (task->_source_changed) halt.request_stop();
        task->bytes_to_post = static_cast<std::int64_t>(static_cast<double>(to_post) * (1.0 - pct / 100.0));
        if (gate->pass(pct)) emit task_progress(id, 50.0 + pct * 0.5);
        // Every article's speed goes out (the relay keeps a task's last one per pass): articles
        // that finish together (a connection each, under the limit) would otherwise leave the
        // row on the figure of the first of them.
        emit task_speed(id, speed);
    };
    if (_hooks.adjust_upload) _hooks.adjust_upload(params);

    run.upload_bytes = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        if (!ec) run.upload_bytes += static_cast<std::int64_t>(size);
    }
    const auto started = std::chrono::steady_clock::now();
    emit task_speed(id, 0.1);
    try {
        run.result = _uploader->upload(params);
    } catch (const std::exception& e) {
        // Connections, login, budget and header settings: never the source's fault. A
        // shutdown or a cut that came while the connections were still opening ends the
        // upload this way too; that is no failure of the task but a run with nothing
        // more posted, which ends below like any other stopped or cut run.
        if (!run.stop.stop_requested() && !cut->stop_requested() && !halt.stop_requested()) {
            throw NoStrikeError(e.what());
        }
        UploadResult nothing_more;
        if (run.resume) {
            nothing_more.poster = run.resume->poster;
            nothing_more.segments = run.resume->posted;
            nothing_more.posted = static_cast<int>(nothing_more.segments.size());
        }
        nothing_more.error = e.what();
        run.result = std::move(nothing_more);
    }
    // Added to the time of the runs before a resume: the bytes are the whole package.
    run.upload_elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const auto& r = run.result;
    if (r.complete() && _is_cancelled(id, task)) {
        // Removed once the last article was posted: a removal all the same, so nothing of
        // the run counts or stays, as for one removed while posting.
        emit task_stage_changed(id, qtext(tr_message("engine.upload_cancelled", {{"posted", r.posted}, {"total", r.total}})));
        emit task_speed(id, 0.0);
        log()->info("{}Task #{} cancelled: its upload had posted all {} articles; nothing is recorded.", run.log_prefix,
                    id, r.total);
        throw RunRemoved("Task #" + std::to_string(id) + " removed after its upload.");
    }
    if (r.complete()) {
        emit task_stage_changed(id, qtext(tr_message("engine.upload_done", {{"posted", r.posted}, {"total", r.total}})));
    } else {
        // The summary says what ended the upload: a pause, a removal, or a fault.
        const bool removed = _is_cancelled(id, task);
        const bool paused = !removed && halt.stop_requested() && !cut->stop_requested() && !run.stop.stop_requested();
        const char* summary = removed ? "engine.upload_cancelled" : paused ? "engine.upload_paused" : "engine.upload_incomplete";
        emit task_stage_changed(id, qtext(tr_message(summary, {{"posted", r.posted}, {"total", r.total}})));
        emit task_speed(id, 0.0);
        if (task._source_changed && !run.stop.stop_requested()) {
            throw NoStrikeError(tr_message("engine.source_changed"));
        }
        // Cut short because the program shuts down: not the source's fault, so it ends
        // like any other stopped wait, without a strike against the source.
        if (run.stop.stop_requested()) throw PauseInterrupt("Task #" + std::to_string(id) + " cancelled.");
        if (_is_cancelled(id, task)) {
            // Removed while posting: nothing of the run counts or stays (no NZB, no
            // mapping entry, no history, no statistics); the source is left as it is.
            log()->info("{}Task #{} cancelled: its upload stopped after {}/{} articles; nothing is recorded.",
                        run.log_prefix, id, r.posted, r.total);
            throw RunRemoved("Task #" + std::to_string(id) + " removed while posting.");
        }
        if (halt.stop_requested() && !cut->stop_requested()) {
            // Paused while posting: parked at the article boundary like a cut upload, with
            // its package and the articles on the server kept for the rest.
            _keep_cut_upload(run, params, r);
            const auto end = _queue->end_cut_run(id);
            log()->info("{}Task #{}: upload paused after {}/{} articles; {}.", run.log_prefix, id, r.posted, r.total,
                        end == QueueManager::CutEnd::Parked ? "the rest is posted once resumed"
                                                            : "it goes back to the queue");
            if (end == QueueManager::CutEnd::Parked) emit task_stage_changed(id, qtext("Paused"));
            throw RunParked("Task #" + std::to_string(id) + " upload paused.");
        }
        if (cut->stop_requested()) {
            // Kill switch: the task is parked (the pause requested with the cut); once the
            // queue is resumed it posts what the server has not taken yet.
            std::function<void(std::int64_t)> observer;
            {
                std::lock_guard lock(_cut_lock);
                observer = _cut_observer;
            }
            if (observer) observer(id);
            // Nothing of this run counts: no NZB, no history, no notice. Its package and
            // the articles the server took are kept for the task's next run. The task is
            // handed back to the queue before the run ends, so a resume that comes at
            // once finds it waiting (and its package) and is never taken for a failure.
            _keep_cut_upload(run, params, r);
            const auto end = _queue->end_cut_run(id);
            log()->warn("{}Task #{}: upload cut by the kill switch after {}/{} articles; {}.", run.log_prefix, id,
                        r.posted, r.total,
                        end == QueueManager::CutEnd::Parked ? "paused until the queue is resumed"
                                                            : "it goes back to the queue");
            if (end == QueueManager::CutEnd::Parked) emit task_stage_changed(id, qtext("Paused"));
            throw RunParked("Task #" + std::to_string(id) + " upload cut by the kill switch.");
        }
        // A partial post is not an upload: the task fails and its source stays.
        std::string text = fmt::format("Upload incomplete: {}/{} articles posted", r.posted, r.total);
        if (!r.error.empty()) text += " (" + r.error + ")";
        throw NoStrikeError(text);
    }
    if (run.pipelined) {
        if (run.upload_elapsed > 0) {
            log()->info("[PIPE] Task #{}: Upload done ({} MB in {}s)", id, fixed1(run.upload_bytes / 1048576.0),
                        fixed1(run.upload_elapsed));
        }
    } else if (run.upload_elapsed > 0) {
        log()->info("Task #{}: Upload complete. ({} MB in {}s)", id, fixed1(run.upload_bytes / 1048576.0),
                    fixed1(run.upload_elapsed));
    } else {
        log()->info("Task #{}: Upload complete.", id);
    }
    // This task's own figures (the uploader is shared by concurrent runs): the package over
    // the time of the runs that posted it.
    const double speed = run.upload_elapsed > 0 ? run.upload_bytes / run.upload_elapsed : 0.0;
    task.set_upload_figures(speed, run.upload_elapsed);
    emit task_speed(id, 0.0);

    // Every article is on the server: from here on no local failure fails the task, and
    // its last writes share one wait for room.
    run.all_posted = true;
    run.last_writes_until = std::chrono::steady_clock::now() + _hooks.nzb_space_wait;
    // The NZB is made in memory: it is recorded with the history row before its file is
    // placed (_record).
    if (!r.segments.empty()) run.nzb_document = nzb_document(run.newsgroups, r.segments, r.poster);
}

NzbSpaceWait Processor::_last_write_wait(TaskRun& run, const std::string& stage_key, const std::string& what,
                                         const fs::path& folder) {
    NzbSpaceWait wait;
    wait.space_wait = _hooks.nzb_space_wait;
    wait.until = run.last_writes_until;
    wait.waiting = [this, &run, stage_key, what, folder, told = false](const std::string& error) mutable {
        if (!std::exchange(told, true)) {
            log()->warn("{}Task #{}: no room to write the {} into {} ({}); all articles are posted, so it waits for "
                        "space.",
                        run.log_prefix, run.id, what, folder.string(), error);
        }
        emit task_stage_changed(run.id, qtext(tr_message(stage_key)));
    };
    wait.pause = [this, &run] { return _sleep(_hooks.wait_step, run.stop); };
    return wait;
}

std::vector<fs::path> Processor::_rescue_folders(const TaskRun& run, const fs::path& full) const {
    // Beside the source, where its owner looks for it; for a watch folder's entry beside
    // that folder (inside it a rescued file would be taken for a new entry).
    const UploadTask& task = *run.task;
    const fs::path beside =
        task.watch_root.empty() ? fs::path(task.source_path).parent_path() : task.watch_root.parent_path();
    return rescue_folders(run.data_dir / "nzb-recovered", beside, full);
}

void Processor::_export_mapping(TaskRun& run) {
    const auto id = run.id;
    UploadTask& task = *run.task;
    const std::string& mapping_setting = run.settings.mapping_output_dir;
    const fs::path export_dir = mapping_setting.empty() ? run.data_dir / "mappings" : fs::path(mapping_setting);
    const std::string display = run.tagged_nzb ? run.tagged_nzb->filename().string()
                                               : NZBHandler::tagged_name(task.original_name, run.password);
    if (_hooks.last_write) _hooks.last_write(id, "mapping");
    std::optional<std::string> error;
    // The entry joins the list once (once its folder is there); a retry writes the list again.
    bool added = false;
    const auto uploaded_at = std::chrono::system_clock::now();
    auto add_into = [&](const fs::path& folder) {
        fs::create_directories(folder);
        added = true;
        return MappingOutput::write_archive_export(folder, task.original_name, run.header_name, run.password,
                                                   run.newsgroups, from_epoch_seconds(task.created_at), uploaded_at,
                                                   display, _shared.translator);
    };
    try {
        error = write_waiting_for_room(
            [&] {
                if (added) {
                    MappingOutput::rewrite_archive_export(export_dir, _shared.translator);
                    return;
                }
                add_into(export_dir);
            },
            _last_write_wait(run, "engine.waiting_disk_record", "export list", export_dir));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (_hooks.last_write) _hooks.last_write(id, "mapping_done");
    if (!error) return;
    // The export folder cannot take it: the first rescue folder that can keeps the list.
    for (const auto& rescue : _rescue_folders(run, export_dir)) {
        try {
            const fs::path kept =
                added ? MappingOutput::rewrite_archive_export(rescue, _shared.translator) : add_into(rescue);
            log()->warn("{}Task #{}: the export list could not be written into {} ({}); it is kept at {}.",
                        run.log_prefix, id, export_dir.string(), *error, kept.string());
            run.last_words.push_back(
                tr_message("engine.mapping_recovered", {{"folder", export_dir.string()}, {"path", kept.string()}}));
            emit task_stage_changed(id, qtext(run.last_words.back()));
            return;
        } catch (const std::exception&) {
        }
    }
    log()->error("{}Task #{}: the export list could not be written into {} nor into a rescue folder ({}).",
                 run.log_prefix, id, export_dir.string(), *error);
}

void Processor::_keep_nzb(TaskRun& run) {
    const auto id = run.id;
    if (!run.nzb_document) return;
    // Written beside its place under a working name of the task's own (no length limit
    // from the source's name, no other run's file in its way), then given its tagged name
    // by one rename that never replaces.
    auto write_into = [&](const fs::path& folder) {
        make_private_dirs(folder);
        const fs::path working = folder / ("corvan-task-" + std::to_string(id) + ".nzb");
        const fs::path tmp = write_document_beside(*run.nzb_document, working);
        try {
            return NZBHandler::tag_with_password(tmp, run.password, folder, run.task->original_name);
        } catch (...) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw;
        }
    };
    NzbSpaceWait wait = _last_write_wait(run, "engine.waiting_disk_nzb", "NZB", run.nzb_dir);
    // When the NZB folder cannot take it, a rescue folder on a disk with room keeps it.
    KeptNzb kept;
    if (_hooks.last_write) _hooks.last_write(id, "nzb");
    try {
        kept = keep_posted_nzb(write_into, run.nzb_dir, _rescue_folders(run, run.nzb_dir), wait);
    } catch (const NzbKeepError& e) {
        throw NoStrikeError(e.what());
    }
    run.tagged_nzb = kept.path;
    // The tagged name carries the password: the log shows it masked.
    log()->info("{}Task #{}: NZB tagged → {}", run.log_prefix, id,
                mask_in(run.tagged_nzb->filename().string(), run.password));
    if (_hooks.last_write) _hooks.last_write(id, "nzb_done");
    if (!kept.recovered) return;
    run.nzb_recovered = true;
    const std::string shown = mask_in(run.tagged_nzb->string(), run.password);
    log()->warn("{}Task #{}: the NZB could not be written into {} ({}); it is kept at {}.", run.log_prefix, id,
                run.nzb_dir.string(), kept.error, shown);
    emit task_stage_changed(id, qtext(tr_message("engine.nzb_recovered", {{"path", shown}})));
}

void Processor::_record(TaskRun& run) {
    UploadTask& task = *run.task;
    // The last moment before the task counts as posted: a source written again since it
    // was packed is not recorded as posted (its new content is queued anew).
    if (task._source_changed) {
        // Not recorded as posted, but what is on the server keeps its index.
        _keep_nzb(run);
        throw NoStrikeError(tr_message("engine.source_changed"));
    }
    if (!_db) {
        _keep_nzb(run);
        return;
    }
    // What was packed: with extras, the working copy, whose top-level entries link into
    // the source.
    // Every article is posted: a source that cannot be read any more (a network mount
    // gone, a link loop, a file removed mid-walk) never costs the row or the NZB. Its size
    // then is what was posted.
    std::int64_t size = run.upload_bytes;
    try {
        std::int64_t measured = 0;
        std::error_code ec;
        if (run.pack_source != task.source_path && fs::is_directory(run.pack_source, ec)) {
            for (const auto& entry : fs::directory_iterator(run.pack_source)) measured += _get_source_size(entry.path());
        } else {
            measured = _get_source_size(task.source_path);
        }
        size = measured;
    } catch (const std::exception& e) {
        log()->warn("{}Task #{}: the source cannot be measured after its post ({}); its size is taken as posted.",
                    run.log_prefix, run.id, e.what());
    }
    // The history row and the day's statistics in one transaction: both or neither.
    Database::CompletedUpload done;
    done.original_name = task.original_name;
    done.original_size = size;
    done.file_hash = run.file_hash;
    done.header_name = run.header_name;
    done.password = run.password;
    // Recorded before the NZB file is placed, with the NZB itself: a crash between the
    // two leaves the row, and the next start places the NZB from it (_place_pending_nzbs).
    if (run.nzb_document) {
        done.nzb_path = (run.nzb_dir / NZBHandler::tagged_name(task.original_name, run.password)).string();
        done.nzb_pending = *run.nzb_document;
    }
    done.upload_seconds = run.upload_elapsed;
    done.uploaded_bytes = run.upload_bytes;
    // A watch folder's next start skips a source recorded so (unless it changed since).
    if (!task.watch_root.empty() && run.source_start) {
        done.source = Database::CompletedUpload::Source{task.watch_root.string(), run.source_start->size,
                                                        run.source_start->newest};
    }
    if (_hooks.last_write) _hooks.last_write(run.id, "history");
    std::optional<std::string> error;
    try {
        error = write_waiting_for_room([&] { run.row_id = _db->record_completed_upload(done); },
                                       _last_write_wait(run, "engine.waiting_disk_record", "history row",
                                                        _db->db_path().parent_path()));
    } catch (const DatabaseError& e) {
        error = e.what();
    }
    if (_hooks.last_write) _hooks.last_write(run.id, "history_done");
    _keep_nzb(run);
    if (run.row_id && run.tagged_nzb) {
        // The row names the file as placed and lets go of its copy of the NZB.
        try {
            const auto placed = write_waiting_for_room(
                [&] { _db->set_placed_nzb(*run.row_id, run.tagged_nzb->string()); },
                _last_write_wait(run, "engine.waiting_disk_record", "history row", _db->db_path().parent_path()));
            if (placed) {
                log()->warn("{}Task #{}: the history row could not be told where the NZB lies ({}); the next start "
                            "does it.",
                            run.log_prefix, run.id, *placed);
            }
        } catch (const std::exception& e) {
            log()->warn("{}Task #{}: the history row could not be told where the NZB lies ({}); the next start does "
                        "it.",
                        run.log_prefix, run.id, e.what());
        }
    }
    if (_hooks.last_write) _hooks.last_write(run.id, "placed");
    if (!error) return;
    // Every article is posted and the NZB is kept: the task is done all the same. The row
    // waits in a small file on a disk with room and is entered at the next start (before
    // any duplicate check or watch folder entry is taken), so the upload is never posted
    // again; the task says what is missing and where the NZB and the row lie.
    if (run.tagged_nzb) {
        done.nzb_path = run.tagged_nzb->string();
        done.nzb_pending.reset();  // the file is placed: the row names it
    }
    const fs::path kept_row = _keep_row_for_later(run, row_to_json(done));
    const std::string nzb = run.tagged_nzb ? mask_in(run.tagged_nzb->string(), run.password) : std::string("-");
    if (!kept_row.empty()) {
        log()->error("{}Task #{}: the upload could not be entered in the history ({}); its NZB is at {}, the entry is "
                     "kept at {} and entered at the next start.",
                     run.log_prefix, run.id, *error, nzb, kept_row.string());
        run.last_words.push_back(
            tr_message("engine.record_kept", {{"error", *error}, {"path", nzb}, {"row", kept_row.string()}}));
    } else {
        log()->error("{}Task #{}: the upload could not be entered in the history ({}); its NZB is at {}.",
                     run.log_prefix, run.id, *error, nzb);
        run.last_words.push_back(tr_message("engine.record_missing", {{"error", *error}, {"path", nzb}}));
    }
    emit task_stage_changed(run.id, qtext(run.last_words.back()));
}

fs::path Processor::_keep_row_for_later(const TaskRun& run, const Json& row) {
    const std::string text = row.dump(2, ' ', false, Json::error_handler_t::replace);
    const std::string name = std::string(KEPT_ROW_PREFIX) + std::to_string(::time(nullptr)) + "-" +
                             std::to_string(run.id) + "-" + std::to_string(::getpid()) + KEPT_ROW_SUFFIX;
    const fs::path full = _db ? _db->db_path().parent_path() : fs::path();
    for (const auto& folder : kept_row_folders(run.data_dir, full)) {
        try {
            make_private_dirs(folder);
            if (!own_private(folder, true)) continue;
            file_safety::write_atomic(folder / name, text);
            std::lock_guard lock(_kept_rows_lock);
            _kept_rows_done = false;  // the next task's duplicate check enters it once there is room
            return folder / name;
        } catch (const std::exception& e) {
            log()->warn("{}Task #{}: the history entry could not be kept in {}: {}", run.log_prefix, run.id,
                        folder.string(), e.what());
        }
    }
    return {};
}

void Processor::_record_kept_rows() {
    std::lock_guard lock(_kept_rows_lock);
    if (_kept_rows_done || !_db) return;
    _kept_rows_done = true;  // unless a row still finds no room (then each task looks again)
    const std::string data_dir = _settings().data_dir;
    if (data_dir.empty()) return;
    for (const auto& folder : kept_row_folders(data_dir, {})) {
        std::error_code ec;
        if (!own_private(folder, true)) continue;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path file = it->path();
            const std::string n = file.filename().string();
            if (!n.starts_with(KEPT_ROW_PREFIX) || !n.ends_with(KEPT_ROW_SUFFIX) || !own_private(file, false)) continue;
            try {
                std::ifstream in(file, std::ios::binary);
                const Database::CompletedUpload row = row_from_json(Json::parse(in));
                in.close();
                _db->record_completed_upload(row);
                std::error_code rm;
                fs::remove(file, rm);
                log()->info("Processor: the history entry of {} kept at {} is entered.", row.original_name,
                            file.string());
            } catch (const DatabaseError& e) {
                _kept_rows_done = false;
                log()->warn("Processor: the history entry kept at {} could not be entered ({}); it is tried again.",
                            file.string(), e.what());
            } catch (const std::exception& e) {
                log()->warn("Processor: the history entry kept at {} is not one ({}); it is left as it is.",
                            file.string(), e.what());
            }
        }
    }
}

void Processor::_finish(TaskRun& run) {
    const auto id = run.id;
    UploadTask& task = *run.task;
    _enter_stage(run, PipelineStage::CLEANUP, "Cleanup");
    _cleanup(run);
    emit task_progress(id, 100.0);
    task.set_posted_identity(run.header_name, run.password);
    _pipeline->complete_task(id);
    _queue->mark_completed(id);
    emit task_completed(id);
    if (run.nzb_recovered && run.tagged_nzb) {
        // Where the NZB is, once more as the task's last word (the clean-up came after it).
        emit task_stage_changed(
            id, qtext(tr_message("engine.nzb_recovered", {{"path", mask_in(run.tagged_nzb->string(), run.password)}})));
    }
    for (const auto& word : run.last_words) emit task_stage_changed(id, qtext(word));
    log()->info("✓ {}Task #{} completed: {} → {}", run.log_prefix, id, task.original_name, run.header_name);
}

void Processor::_fail_run(TaskRun& run, const std::string& error, bool count_strike) {
    const auto id = run.id;
    // Every step is tried on its own: whatever fails, the slot is freed and the folder removed.
    auto attempt = [id](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            log()->error("Task #{}: {} failed: {}", id, what, e.what());
        } catch (...) {
            log()->error("Task #{}: {} failed", id, what);
        }
    };
    log()->error("Task #{} failed: {}", id, log_text(error));
    attempt("stage tracker", [&] { _pipeline->fail_task(id, error); });
    // A run ended because the processor stops (the program ends) is no failed upload.
    attempt("queue", [&] { _mark_failed(id, error, !run.stop.stop_requested()); });
    if (count_strike && _quarantine) {
        attempt("quarantine", [&] {
            if (_quarantine->record_failure(run.task->source_path, error)) _queue->set_status(id, TaskStatus::QUARANTINED);
        });
    }
    attempt("signal", [&] { emit task_failed(id, qtext(error)); });
    attempt("clean-up", [&] { _cleanup_temp(run.task_dir); });
}

void Processor::_mark_failed(std::int64_t task_id, const std::string& error, bool counts) {
    if (!_queue->mark_failed(task_id, error) || !counts || !_db) return;
    try {
        _db->record_stats(0, false);
    } catch (const std::exception& e) {
        log()->error("Task #{}: the failed upload could not be counted: {}", task_id, e.what());
    }
}

void Processor::_interrupted_run(TaskRun& run, const std::string& text, bool parked) {
    const auto id = run.id;
    if (parked) {
        // The task went back to the queue before the run ended; its status may already
        // have moved on (a resume), so it is not looked at here.
        log()->info("Task #{} parked; it runs again once resumed.", id);
        log()->debug("{}", text);
        try {
            if (_hooks.run_parked) _hooks.run_parked(id);
        } catch (...) {
        }
        if (!run.folder_kept) _cleanup_temp(run.task_dir);
        return;
    }
    // Said as what happened: a removal names the cancel (the run's own text tells whether
    // it came during a pause); a stop of the processor (a quit) cancelled nothing.
    if (_is_cancelled(id, *run.task)) {
        log()->info("{}", text);
    } else {
        log()->info("Task #{} stopped with the processor.", id);
        log()->debug("{}", text);
    }
    // Stopped while waiting but neither removed nor parked: the task still holds its slot.
    try {
        if (!_is_cancelled(id, *run.task) && run.task->status != TaskStatus::PAUSED) {
            _mark_failed(id, "Processor stopped", false);
            emit task_failed(id, qtext("Processor stopped"));
        }
    } catch (...) {
    }
    _cleanup_temp(run.task_dir);
}

void Processor::_removed_run(TaskRun& run, const std::string& text) {
    log()->debug("{}", text);
    // The task has left the queue: no end mark, no signal; only its working folder goes.
    _cleanup_temp(run.task_dir);
}

// ------------------------------------------------------------------------ cut uploads

void Processor::_keep_cut_upload(TaskRun& run, const UploadParams& params, const UploadResult& result) {
    KeptUpload kept;
    kept.task = run.task;
    kept.password = run.password;
    kept.header_name = run.header_name;
    kept.file_hash = run.file_hash;
    kept.ram = run.ram;
    kept.task_dir = run.task_dir;
    kept.pack_source = run.pack_source;
    kept.source_start = run.source_start;
    kept.archive_parts = run.archive_parts;
    kept.par_files = run.par_files;
    for (const auto& f : params.input_files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        kept.sizes.push_back(ec ? static_cast<std::uintmax_t>(-1) : size);
    }
    kept.newsgroups = run.newsgroups;
    kept.article_size = params.article_size;
    kept.host = params.host;
    kept.port = params.port;
    kept.posted.poster = result.poster;
    kept.posted.posted = result.segments;
    kept.upload_seconds = run.upload_elapsed;
    std::vector<fs::path> replaced;
    {
        std::lock_guard lock(_kept_lock);
        auto it = _kept.find(run.id);
        if (it != _kept.end() && it->second.task_dir != kept.task_dir) replaced.push_back(it->second.task_dir);
        _kept[run.id] = std::move(kept);
    }
    run.folder_kept = true;
    for (const auto& dir : replaced) _cleanup_temp(dir);
    log()->info("{}Task #{}: its package and the {} articles on the server are kept for the rest of the upload.",
                run.log_prefix, run.id, result.segments.size());
}

bool Processor::_adopt_kept_upload(TaskRun& run, const ProviderRecord& provider) {
    std::optional<KeptUpload> kept;
    {
        std::lock_guard lock(_kept_lock);
        auto it = _kept.find(run.id);
        if (it == _kept.end()) return false;
        kept = std::move(it->second);
        _kept.erase(it);
    }
    std::string why;
    if (kept->task.lock() != run.task) {
        why = "its kept package belongs to another task";
    } else if (provider.host != kept->host || provider.port != kept->port) {
        why = "the upload server has changed";
    } else {
        std::size_t i = 0;
        for (const auto* list : {&kept->archive_parts, &kept->par_files}) {
            for (const auto& f : *list) {
                std::error_code ec;
                const auto size = fs::file_size(f, ec);
                if (ec || i >= kept->sizes.size() || size != kept->sizes[i]) why = "the files kept from it are gone";
                ++i;
            }
        }
    }
    if (!why.empty()) {
        log()->warn("{}Task #{}: its cut upload cannot go on ({}); it is packed and posted whole.", run.log_prefix,
                    run.id, why);
        _cleanup_temp(kept->task_dir);
        return false;
    }
    run.password = kept->password;
    run.header_name = kept->header_name;
    run.file_hash = kept->file_hash;
    run.ram = kept->ram;
    run.task_dir = kept->task_dir;
    run.task_dir_made = true;
    run.pack_source = kept->pack_source;
    // The history records a watch folder's source with its folder, as an uncut run does.
    run.source_start = std::move(kept->source_start);
    run.archive_parts = std::move(kept->archive_parts);
    run.par_files = std::move(kept->par_files);
    run.newsgroups = std::move(kept->newsgroups);
    run.upload_elapsed = kept->upload_seconds;
    // The articles still to post are cut as the first ones were.
    run.settings.article_size = static_cast<int>(kept->article_size);
    log()->info("{}Task #{}: goes on with its cut upload; {} articles are on the server, the rest is posted.",
                run.log_prefix, run.id, kept->posted.posted.size());
    run.resume = std::move(kept->posted);
    return true;
}

void Processor::_free_kept_uploads(bool all) {
    std::vector<std::pair<std::int64_t, fs::path>> freed;
    {
        std::lock_guard lock(_kept_lock);
        for (auto it = _kept.begin(); it != _kept.end();) {
            bool drop = all;
            if (!drop) {
                const TaskPtr task = it->second.task.lock();
                drop = !task || task->_cancelled || _queue->get_task(it->first) != task ||
                       task_status_ended(task->status.load());
            }
            if (drop) {
                freed.emplace_back(it->first, it->second.task_dir);
                it = _kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [id, dir] : freed) {
        log()->info("Task #{}: the package kept from its cut upload is freed.", id);
        _cleanup_temp(dir);
    }
}

// ------------------------------------------------------------------------ boundaries

void Processor::_set_stage(std::int64_t task_id, PipelineStage stage, const std::string& name) {
    _pipeline->set_stage(task_id, stage);
    emit task_stage_changed(task_id, qtext(name));
}

void Processor::_enter_stage(const TaskRun& run, PipelineStage stage, const std::string& name,
                             std::optional<TaskStatus> status) {
    if (_hooks.before_stage) _hooks.before_stage(run.id, stage);
    _set_stage(run.id, stage, name);
    if (status) _queue->set_status(run.id, *status);
}

void Processor::_check_source_unchanged(TaskRun& run) const {
    const UploadTask& task = *run.task;
    // Compared first: a change seen here names the entry, whoever noticed it first.
    if (!run.source_start) {
        if (task._source_changed) throw NoStrikeError(tr_message("engine.source_changed"));
        return;
    }
    const auto now = IOProtection::source_state(task.source_path, task.watch_root);
    if (now && now->refused_count > 0) {
        const fs::path& link = now->refused_links.front();
        throw NoStrikeError(
            tr_message("engine.link_outside", {{"link", link.lexically_relative(task.watch_root).string()}}));
    }
    if (!now || !now->same_content_as(*run.source_start)) {
        log()->warn("{}Task #{}: {} changed while it was packed.", run.log_prefix, run.id, task.original_name);
        throw NoStrikeError(tr_message("engine.source_changed_while_packed", {{"name", task.original_name}}));
    }
    if (task._source_changed) throw NoStrikeError(tr_message("engine.source_changed"));
}

void Processor::_resolve_watch_links(TaskRun& run, SevenZipOptions& opts) {
    const UploadTask& task = *run.task;
    if (task.watch_root.empty()) return;
    // What someone else dropped in a watch folder can swap a link in at any moment:
    // 7-Zip follows none. A link inside the folder is packed as what it leads to, read
    // from the program's own copy, made without following a link it has not judged.
    opts.store_links_as_links = true;
    if (run.pack_source != task.source_path || !run.source_start || run.source_start->followed_links == 0) return;
    const fs::path resolved = run.task_dir / ".resolved";
    _copy_watch_entry(run, resolved);
    run.pack_source = resolved / task.source_path.filename();
}

bool Processor::_is_cancelled(std::int64_t task_id, const UploadTask& task) const {
    return task._cancelled || !_queue->get_task(task_id);
}

void Processor::_check_cancel(std::int64_t task_id, const TaskPtr& task) {
    const bool cancelled = task ? _is_cancelled(task_id, *task) : !_queue->get_task(task_id);
    if (cancelled) throw PauseInterrupt("Task #" + std::to_string(task_id) + " cancelled.");
}

void Processor::_check_pause_between_stages(std::int64_t task_id, const TaskPtr& task_ptr) {
    const TaskPtr task = task_ptr ? task_ptr : _queue->get_task(task_id);
    _check_cancel(task_id, task);
    if (!task->_pause_requested) return;
    if (!_queue->honour_pause_request(task_id)) {
        _check_cancel(task_id, task);
        return;
    }
    log()->info("Task #{} paused between stages.", task_id);
    emit task_stage_changed(task_id, qtext("Paused"));
    for (;;) {
        while (task->_paused && !task->_cancelled && _running) {
            std::unique_lock lock(_wake_lock);
            _wake.wait_for(lock, 300ms, [this] { return !_running.load(); });
        }
        if (task->_cancelled || !_running) {
            throw PauseEnded("Task #" + std::to_string(task_id) + " cancelled during pause.");
        }
        // Released: back into the active set, unless the task was removed or held again
        // between the look at its flags and this step.
        const auto rejoin = _queue->rejoin_after_pause(task_id);
        if (rejoin == QueueManager::Rejoin::Rejoined) break;
        if (rejoin == QueueManager::Rejoin::Gone) {
            throw PauseEnded("Task #" + std::to_string(task_id) + " cancelled during pause.");
        }
    }
    log()->info("Task #{} resumed from pause, continuing pipeline.", task_id);
}

// ------------------------------------------------------------------------ task inputs

std::string Processor::_generate_password() const {
    const UploadSettings settings = _settings();
    if (settings.password_mode == "manual") {
        const std::string pw = PasswordGenerator::manual(settings.manual_password);
        if (!pw.empty()) return pw;
        log()->warn("Manual password is empty — falling back to auto-generated password");
    }
    if (!settings.pw_auto_length) throw std::invalid_argument("pw_auto_length is not a whole number");
    return PasswordGenerator::automatic(*settings.pw_auto_length, settings.pw_auto_letters, settings.pw_auto_digits,
                                        settings.pw_auto_special);
}

std::string Processor::_generate_header() const { return HeaderGenerator::generate(); }

std::string Processor::_compute_hash(const fs::path& path) const { return fingerprint::source_hash(path); }

std::int64_t Processor::_get_source_size(const fs::path& path) const { return fingerprint::source_size(path); }

bool Processor::_provider_ready() {
    if (_get_primary_provider()) {
        _told_no_provider = -1;
        return true;
    }
    const std::optional<std::int64_t> next = _queue->get_next_pending();
    if (next && *next != _told_no_provider.exchange(*next)) {
        log()->warn("Task #{}: no upload provider; set a provider's use to 'Upload' or 'Both'.", *next);
        emit task_stage_changed(*next, qtext(tr_message("engine.no_provider")));
    }
    return false;
}

std::optional<ProviderRecord> Processor::_get_primary_provider() const {
    // A record without a server is never chosen (the provider page may hold one).
    return _settings().provider;
}

// ------------------------------------------------------------------------ injection, clean-up

void Processor::_auto_inject(TaskRun& run) {
    const auto id = run.id;
    UploadTask& task = *run.task;
    run.pack_source = task.source_path;
    if (!run.settings.inject_problem.empty()) throw std::invalid_argument(run.settings.inject_problem);
    const std::vector<std::string>& list = run.settings.inject_files;
    if (list.empty()) return;
    AutoInject injector(list);

    // The extra files go into the run's own working copy, never into the user's folder.
    const fs::path stage_root = run.task_dir / ".inject";
    std::vector<fs::path> written;
    if (fs::is_directory(task.source_path)) {
        std::string name = task.source_path.filename().string();
        if (name.empty() || name == "." || name == "..") name = task.original_name;
        std::set<std::string> replaced;
        for (const auto& f : injector.files()) replaced.insert(f.filename().string());
        if (!task.watch_root.empty()) {
            // A watch folder's entry is packed with no link followed: the working copy is
            // the program's own copy of it (see _resolve_watch_links).
            _copy_watch_entry(run, stage_root);
            const fs::path work = stage_root / task.source_path.filename();
            for (const auto& entry : fs::directory_iterator(work)) {
                if (replaced.count(entry.path().filename().string()) && !entry.is_directory()) fs::remove(entry.path());
            }
            written = injector.inject(work);
            run.pack_source = work;
            if (!written.empty()) log()->info("Task #{}: {} extra file(s) added.", id, written.size());
            return;
        }
        const fs::path work = stage_root / name;
        fs::create_directories(work);
        // The working copy links every top-level entry of the source (7-Zip packs what a
        // link points to), so the archive holds the folder plus the extras.
        for (const auto& entry : fs::directory_iterator(task.source_path)) {
            const std::string entry_name = entry.path().filename().string();
            // An extra file replaces the source's file of that name in the copy (never
            // through the link); a folder of that name stays and the copy fails as usual.
            if (replaced.count(entry_name) && !entry.is_directory()) continue;
            fs::create_symlink(fs::absolute(entry.path()), work / entry_name);
        }
        written = injector.inject(work);
        run.pack_source = work;
    } else {
        // A single file is packed alone; its extras stay in the working folder.
        fs::create_directories(stage_root);
        written = injector.inject(stage_root);
    }
    if (!written.empty()) log()->info("Task #{}: {} extra file(s) added.", id, written.size());
}

void Processor::_send_webhook(const UploadTask& task, const std::string& header, const std::string& password) {
    try {
        const Json enabled = _settings().webhooks;
        WebhookNotifier notifier;
        {
            std::lock_guard lock(_notifier_lock);
            notifier = _webhook_notifier;
        }
        if (!notifier || enabled.empty()) return;
        notifier(enabled, "✓ Upload complete: " + task.original_name + "\nHeader: " + header + "\nPassword: " + password);
    } catch (const std::exception& e) {
        log()->warn("Webhook notification failed: {}", e.what());
    }
}

void Processor::_cleanup(TaskRun& run) {
    const bool originals = run.settings.cleanup_originals;
    AutoCleanup cleanup(originals);
    if (run.settings.cleanup_archives) {
        std::vector<fs::path> posted = run.archive_parts;
        posted.insert(posted.end(), run.par_files.begin(), run.par_files.end());
        cleanup.cleanup_archives(posted);
    }
    if (originals) cleanup.cleanup_originals(run.task->source_path);
    _cleanup_temp(run.task_dir);
}

void Processor::_cleanup_temp(const fs::path& temp_dir) {
    if (temp_dir.empty()) return;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(temp_dir, ec)) || ec) return;
    remove_tree_best_effort(temp_dir);
    log()->debug("Temp directory cleaned: {}", temp_dir.string());
}

void Processor::_place_pending_nzbs() {
    struct Told {
        const Processor::Hooks& hooks;
        ~Told() {
            if (hooks.pending_placed) hooks.pending_placed();
        }
    } told{_hooks};
    if (!_db) return;
    _record_kept_rows();
    std::vector<Database::PendingNzb> pending;
    try {
        pending = _db->pending_nzbs();
    } catch (const std::exception& e) {
        log()->warn("Processor: the uploads recorded before their NZB was placed could not be read: {}", e.what());
        return;
    }
    for (const auto& p : pending) {
        const fs::path intended = p.nzb_path;
        try {
            fs::path placed = intended;
            std::error_code ec;
            // Placed before the crash came: the file is there with the recorded document.
            if (!(fs::is_regular_file(intended, ec) && fs::file_size(intended, ec) == p.document.size())) {
                make_private_dirs(intended.parent_path());
                const fs::path tmp = write_document_beside(p.document, intended.parent_path() / "corvan-recovered.nzb");
                try {
                    placed = NZBHandler::tag_with_password(tmp, p.password, intended.parent_path(), p.original_name);
                } catch (...) {
                    fs::remove(tmp, ec);
                    throw;
                }
                log()->warn("Processor: the NZB of {}, recorded before an abrupt end, is placed at {}.",
                            p.original_name, mask_in(placed.string(), p.password));
            }
            _db->set_placed_nzb(p.id, placed.string());
        } catch (const std::exception& e) {
            log()->error("Processor: the NZB of {} could not be placed at {} ({}); it stays in the history and is "
                         "tried again at the next start.",
                         p.original_name, mask_in(intended.string(), p.password), e.what());
        }
    }
}

// ------------------------------------------------------------------------ waits

bool Processor::_wait_for_disk_space(const fs::path& temp_dir, std::int64_t task_id, const TaskPtr& task) {
    const UploadSettings settings = _settings();
    const GuardNumber min_free = GuardNumber(settings.disk_guard_min_free_gb);
    DiskGuard guard(temp_dir, min_free, GuardNumber(settings.disk_emergency_percent));
    while (_running) {
        if (task) _check_pause_between_stages(task_id, task);
        const Json status = guard.check();
        if (status.value("emergency", false)) return false;
        if (status.value("can_pack", false)) return true;
        log()->info("Task #{}: Waiting for disk space ({} GB free, need {} GB)...", task_id,
                    fixed1(status.value("free_gb", 0.0)), min_free.text());
        emit task_stage_changed(task_id, qtext("@@engine.waiting_disk"));
        if (!_sleep(_hooks.wait_step)) break;
    }
    return false;
}

bool Processor::_wait_for_memory(std::int64_t task_id, int timeout, bool ram_intensive, const TaskPtr& task) {
    const std::uint64_t threshold = ram_intensive ? MEM_WAIT_BYTES : MEM_DISK_BYTES;
    auto mb = [](std::uint64_t bytes) { return static_cast<long long>(std::nearbyint(bytes / 1048576.0)); };
    int waited = 0;
    while (_running) {
        if (task) _check_pause_between_stages(task_id, task);
        const auto measured = _hooks.available_memory ? _hooks.available_memory() : ParPar::available_memory_bytes();
        if (!measured) throw std::runtime_error("Available memory could not be measured");
        const std::uint64_t available = *measured;
        if (available < MEM_EMERGENCY_BYTES) {
            log()->critical("Task #{}: MEMORY EMERGENCY — only {} MB free. Aborting.", task_id, mb(available));
            return false;
        }
        if (available >= threshold) return true;
        log()->warn("Task #{}: Low memory ({} MB free, need {} MB). Waiting for uploads to free memory...", task_id,
                    mb(available), mb(threshold));
        emit task_stage_changed(task_id, qtext("@@engine.waiting_memory"));
        if (!_sleep(_hooks.wait_step)) break;
        waited += 5;
        if (waited >= timeout) {
            log()->error("Task #{}: Memory wait timeout ({}s). Still only {} MB free.", task_id, timeout, mb(available));
            return false;
        }
    }
    return false;
}

std::uint64_t Processor::_space_needed(const UploadTask& task, const UploadSettings& settings) const {
    // Archive volumes plus PAR2 files, with a margin; a watch folder's entry that holds a
    // link, or gets extra files, is packed from the program's own copy of it, made in the
    // task folder too.
    const auto source = static_cast<std::uint64_t>(std::max<std::int64_t>(0, _get_source_size(task.source_path)));
    auto need = static_cast<std::uint64_t>(static_cast<double>(source) * RAM_THRESHOLD_MULTIPLIER) + (64ULL << 20);
    if (!task.watch_root.empty()) {
        std::error_code ec;
        const bool injects = !settings.inject_files.empty() && fs::is_directory(task.source_path, ec);
        if (injects || holds_link(task.source_path)) need += source;
    }
    return need;
}

bool Processor::_lacked_room(const TaskRun& run) const {
    if (!run.task_dir_made || run.space_needed == 0) return false;
    try {
        // What the task itself wrote there is room it would have had for the rest.
        const auto own = static_cast<std::uint64_t>(std::max<std::int64_t>(0, fingerprint::source_size(run.task_dir)));
        return DiskGuard::system_fs_usage(run.task_dir.string()).free + own < run.space_needed;
    } catch (const std::exception&) {
        return false;
    }
}

void Processor::_copy_watch_entry(const TaskRun& run, const fs::path& dest_dir) {
    const UploadTask& task = *run.task;
    try {
        IOProtection::copy_resolved(task.source_path, task.watch_root, dest_dir, run.tool_stop->get_token());
    } catch (const IOProtectionWriteError& e) {
        // The copy's own side: the disk (or RAM) of the task folder, never the source.
        log()->warn("{}Task #{}: the working copy of {} cannot be written: {}", run.log_prefix, run.id,
                    task.original_name, e.what());
        throw NoStrikeError(tr_message("engine.copy_write_failed", {{"name", task.original_name}, {"err", e.reason()}}));
    } catch (const IOProtectionError& e) {
        log()->warn("{}Task #{}: {} cannot be read as it was checked: {}", run.log_prefix, run.id,
                    task.original_name, e.what());
        throw NoStrikeError(tr_message("engine.source_changed_while_packed", {{"name", task.original_name}}));
    }
}

std::optional<fs::path> Processor::_get_ram_temp_dir(std::int64_t task_id, std::uint64_t need,
                                                     std::string* why) const {
    std::string reason;
    auto result = [&]() -> std::optional<fs::path> {
#ifdef _WIN32
        (void)task_id;
        (void)need;
        return std::nullopt;
#else
        try {
            const fs::path& root = _shared.ram_root;
            const fs::path shm = root.parent_path();
            if (!fs::is_directory(shm)) {
                reason = tr_message("engine.ram_reason_missing", {{"path", shm.string()}});
                return std::nullopt;
            }
            // What other tasks already wrote there is no longer free space, so it is counted by
            // the free-space query.
            if (DiskGuard::system_fs_usage(shm.string()).free < need) {
                reason = tr_message("engine.ram_reason_no_room", {{"path", shm.string()}});
                return std::nullopt;
            }
            const auto memory = _hooks.available_memory ? _hooks.available_memory() : ParPar::available_memory_bytes();
            if (!memory || *memory < need + MEM_DISK_BYTES) {
                reason = tr_message("engine.ram_reason_no_memory");
                return std::nullopt;
            }
            fs::path base;
            {
                std::lock_guard lock(_ram_run_lock);
                // The run's folder is made again when it is gone (removed by hand, or the
                // whole root with it); the root is this user's own, checked before each use.
                if (_ram_run) {
                    struct stat st {};
                    if (::lstat(_ram_run->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                        st.st_uid != ::getuid()) {
                        log()->warn("Processor: the RAM folder {} is gone; it is made again.", _ram_run->path().string());
                        _ram_run.reset();
                    }
                }
                if (!_ram_run) {
                    reason = ram_root_problem(root);
                    if (!reason.empty()) return std::nullopt;
                    _ram_run = OwnedFolder::make(root, RAM_RUN_PREFIX);
                }
                base = _ram_run->path();
            }
            // The task's folder gets a name of its own, made new (a task number is used again
            // by every program start).
            std::string dir = (base / ("task_" + std::to_string(task_id) + "-XXXXXX")).string();
            if (::mkdtemp(dir.data()) == nullptr) {
                reason = tr_message("engine.ram_reason_cannot_make",
                                    {{"path", base.string()}, {"err", std::generic_category().message(errno)}});
                return std::nullopt;
            }
            return fs::path(dir);
        } catch (const std::exception& e) {
            reason = tr_message("engine.ram_reason_cannot_make", {{"path", _shared.ram_root.string()}, {"err", e.what()}});
            return std::nullopt;
        }
#endif
    }();
    if (why) *why = reason;
    return result;
}

}  // namespace corvan
