// Queue runner of the download page: starting the next download (with the page's disk
// guard), progress, post-processing of each result, statistics, and the queue file.

#include <QElapsedTimer>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app/download/download_post.h"
#include "app/download/download_queue_file.h"
#include "app/download/download_queue_writer.h"
#include "app/notify/event_data.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "core/system/logging.h"
#include "core/system/owned_thread.h"
#include "core/system/queued_handover.h"
#include "engine/codec/nzb_reader.h"
#include "engine/download/download_run.h"
#include "engine/download/usenet_downloader.h"
#include "engine/safeguards/connection_budget.h"
#include "gui/gui_text.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/download/download_worker.h"
#include "gui/widgets/queue_table.h"
#include "utils/nzb_handler.h"
#include "utils/utf8.h"
#include "i18n/shown_numbers.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.download_tab")

namespace corvan {
namespace fs = std::filesystem;

namespace {

const QString DASH = QStringLiteral("\u2014");

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string name_or_question(const DownloadTask* task) {
    return task && !task->name.empty() ? task->name : std::string("?");
}

}  // namespace

// ---------------------------------------------------------------------------- starting

void DownloadTab::_process_next() {
    if (_stopped || _dl_active_id) return;
    auto it = std::find_if(_dl_queue.begin(), _dl_queue.end(),
                           [](const DownloadTask& t) { return !is_final_status(t.status); });
    if (it == _dl_queue.end()) {
        _dl_active_id.reset();
        _dl_queue_paused = false;
        _status_label->setText(_t("download.status_ready"));
        _speed_label->clear();
        _set_start_face("download.start_queue", false);
        _start_btn->setVisible(true);
        return;
    }
    DownloadTask& task = *it;
    if (_cache_cleanup_holds()) return;
    if (_disk_guard_holds(task)) return;

    // A task restored while no provider could serve it takes the current one.
    if (!provider_has_host(task.provider)) {
        const Json provider = _get_selected_provider();
        if (!provider_has_host(provider)) {
            _log(_t("dl.no_provider_task", {{"name", task.name}}));
            _show_end(task.id, &task, "Failed", -1.0, dl_status::FAILED);
            _save_dl_queue();  // a restart must not fail it again
            _schedule_removal(task.id);
            _emit_dl_stats();
            _continue_queue(false);
            return;
        }
        task.provider = provider;
    }

    const std::int64_t id = task.id;
    const std::string name = task.name;
    _dl_active_id = id;
    // Running from here on (preparing, waiting for connections, connecting), not only from
    // its first progress report: the statistics count it as running.
    task.status = std::string(dl_status::DOWNLOADING);
    _dl_table->update_task_row(id, QStringLiteral("Downloading"), 0.0, DASH);
    try {
        std::optional<Json> guard;
        if (_config && settings::get(*_config, settings::DL_DISK_GUARD_ENABLED)) {
            guard = Json{{"enabled", true},
                         {"max_percent", settings::get(*_config, settings::DL_DISK_EMERGENCY_PERCENT)},
                         {"min_free_gb", settings::get(*_config, settings::DL_MIN_FREE_GB)}};
        }
        _downloader = std::make_shared<UsenetDownloader>(_seven_zip, _connection_budget, _sevenz_mutex, guard);
        _thread = std::make_unique<DownloadQueueThread>(_downloader, _job_for(task));
        // The run's thread marks each report as sent (DownloadQueueThread::reports_channel).
        connect(
            _thread.get(), &DownloadQueueThread::progress, this,
            [this](double percent, double speed, const QString& status) {
                handover::received(DownloadQueueThread::reports_channel());
                _on_progress(percent, speed, status);
            },
            Qt::QueuedConnection);
        _last_error_line.clear();
        connect(
            _thread.get(), &DownloadQueueThread::log_msg, this,
            [this](const QString& message) {
                handover::received(DownloadQueueThread::reports_channel());
                _log(message);
                const QString line = render_text(_tr, message);
                if (line.startsWith(QStringLiteral("\u274C"))) _last_error_line = line.mid(1).trimmed().toStdString();
            },
            Qt::QueuedConnection);
        connect(
            _thread.get(), &DownloadQueueThread::finished_ok, this,
            [this](bool success, const QString& content_name, double seconds, double bytes) {
                handover::received(DownloadQueueThread::reports_channel());
                _on_finished(success, content_name, seconds, bytes);
            },
            Qt::QueuedConnection);
        _thread->start();
    } catch (const std::exception& e) {
        log()->error("Cannot start the download of {}: {}", name, e.what());
        _thread.reset();
        _downloader.reset();
        _on_finished(false, QString(), 0.0, 0.0);
        return;
    }
    _disk_guard_retry_timer->stop();
    _start_btn->setVisible(true);
    _status_label->setText(_t("download.status_downloading", {{"name", name}}));
    _log(_t("dl.started", {{"name", name}}));
}

DownloadJob DownloadTab::_job_for_test(const DownloadTask& task) const { return _job_for(task); }

// The task's values and the live mirror setting, as one download runs with them.
DownloadJob DownloadTab::_job_for(const DownloadTask& task) const {
    DownloadJob job;
    job.nzb_path = task.nzb;
    job.output_dir = task.output_dir.empty() ? fs::path(settings::default_download_dir()) : task.output_dir;
    // The provider as stored now (found by its host): a count or login changed while the
    // task waited reaches it; a host no longer stored keeps the task's copy.
    job.provider = task.provider;
    if (_config && provider_has_host(task.provider)) {
        const std::string host = ConnectionBudget::host_key(task.provider["host"].get<std::string>());
        for (const Json& stored : settings::get(*_config, settings::PROVIDERS)) {
            if (provider_has_host(stored) && ConnectionBudget::host_key(stored["host"].get<std::string>()) == host) {
                job.provider = stored;
                break;
            }
        }
    }
    job.password = task.password;
    job.auto_extract = task.auto_extract;
    job.par_repair = task.par_repair;
    job.temp_base_dir = task.temp_dir;
    job.crc_check = task.crc_check;
    job.mirror_mode = _config && settings::get(*_config, settings::DL_MIRROR_MODE);
    job.cleanup_archives = task.cleanup_archives;
    // The download's own connection cap as the settings hold it when it starts.
    job.max_connections = _config ? settings::get(*_config, settings::DL_MAX_CONNECTIONS) : task.max_connections;
    // The limit as the settings hold it when the download starts; the page's one-second
    // tick carries a later change to the running download.
    _refresh_dl_speed_limit();
    job.speed_limit_kib = _dl_speed_limit_kib;
    job.retry_count = task.retry_count;
    job.space_wait = _space_wait;
    return job;
}

bool DownloadTab::_disk_guard_holds(const DownloadTask& task) {
    if (!_config || !settings::get(*_config, settings::DL_DISK_GUARD_ENABLED)) return false;
    const int max_percent = settings::get(*_config, settings::DL_DISK_EMERGENCY_PERCENT);
    const int min_free = settings::get(*_config, settings::DL_MIN_FREE_GB);
    const fs::path out = task.output_dir.empty() ? fs::path(settings::default_download_dir()) : task.output_dir;
    std::optional<DiskGuardVerdict> verdict;
    try {
        verdict = page_disk_guard(out, max_percent, min_free, _disk_query);
    } catch (const std::exception& e) {
        log()->debug("Disk guard measurement failed: {}", e.what());
        return false;
    }
    if (!verdict || !verdict->hold) return false;
    const NumberStyle numbers = shown_numbers();
    _log(_t("dl.disk_guard_log", {{"pct", numbers.number(verdict->percent, 1)},
                                  {"free", numbers.number(verdict->free_gb, 1)},
                                  {"max", max_percent},
                                  {"min", min_free}}));
    // The status names the limit that holds the queue back: a nearly empty disk below the
    // free-space minimum is not "0 % full".
    if (verdict->over_percent) {
        _status_label->setText(_t("download.status_disk_guard", {{"pct", fixed(verdict->percent, 0)}}));
    } else {
        const double free_gb = verdict->free_gb;
        const std::string free = free_gb < 1.0 ? numbers.amount(free_gb * 1024.0, 0, ByteUnit::MB)
                                               : numbers.amount(free_gb, 1, ByteUnit::GB);
        _status_label->setText(_t("download.status_disk_guard_free",
                                  {{"free", free}, {"min", numbers.amount(min_free, 0, ByteUnit::GB)}}));
    }
    _dl_active_id.reset();
    _start_disk_guard_retry();
    return true;
}

// While the cache clean-up empties dl_temp no download starts: the page waits as for the
// disk guard (one log line per wait) and tries again shortly.
bool DownloadTab::_cache_cleanup_holds() {
    if (!cache_cleanup_running()) return false;
    const QString waiting = _t("download.status_cache_cleanup");
    if (_status_label->text() != waiting) _log(_t("dl.cache_cleanup_wait"));
    _status_label->setText(waiting);
    _disk_guard_retry_timer->start(std::min(_retry_delay, CACHE_CLEANUP_RETRY_DELAY));
    return true;
}

void DownloadTab::_start_disk_guard_retry() { _disk_guard_retry_timer->start(_retry_delay); }

// A retry never starts a download while the queue is paused; resume-all starts it then.
void DownloadTab::_on_disk_guard_retry() {
    if (_stopped || _dl_queue_paused) return;
    _process_next();
}

// ---------------------------------------------------------------------------- progress and statistics

void DownloadTab::_on_progress(double percent, double speed, const QString& engine_status) {
    if (!_dl_active_id) return;
    // As the engine wrote it (a file name or a message): the table shows it in the user's
    // language and takes its buttons from the message's key.
    const QString& status = engine_status;
    const QString speed_text = QString::fromStdString(progress_speed_text(speed));
    if (_downloader && _downloader->is_paused()) return;
    _dl_table->update_task_row(*_dl_active_id, status, percent, speed_text);
    if (DownloadTask* task = _find_task(*_dl_active_id)) {
        task->progress = percent;
        task->status = std::string(dl_status::DOWNLOADING);
    }
    _speed_label->setText(QStringLiteral("\u26A1 ") + speed_text);
    _status_label->setText(QStringLiteral("\u2B07 ") + status + QStringLiteral(" \u2014 ") +
                           QString::fromStdString(shown_numbers().percent(percent, 1)));
    _note_dl_speed(speed);
    _emit_dl_stats();
}

void DownloadTab::_refresh_dl_speed_limit() const {
    if (_config) _dl_speed_limit_kib->store(download_speed_limit_kib(*_config));
}

void DownloadTab::_note_dl_speed(double speed_bps) {
    _dl_speed = speed_bps;
    _dl_speed_at = _stats_clock ? _stats_clock() : 0.0;
}

void DownloadTab::_on_dl_tick() {
    if (!_dl_active_id) return;
    _refresh_dl_speed_limit();  // a changed limit reaches the running download
    _age_dl_speed();
    _emit_dl_stats();
}

// The page's speed and the row's speed show no figure older than SPEED_REPORT_MAX_AGE_S:
// during repair, extraction, a stall or a lost connection no report comes.
void DownloadTab::_age_dl_speed() {
    if (!_dl_active_id || (_downloader && _downloader->is_paused()) || !_stats_clock) return;
    if (_stats_clock() - _dl_speed_at <= SPEED_REPORT_MAX_AGE_S) return;
    if (!_speed_label->text().isEmpty()) _speed_label->clear();
    _dl_table->update_task_row(*_dl_active_id, QString(), -1.0, DASH);
}

void DownloadTab::_emit_dl_stats() {
    const bool paused = _downloader && _downloader->is_paused();
    double speed = 0.0;
    if (_dl_active_id && !paused && _stats_clock &&
        _stats_clock() - _dl_speed_at <= SPEED_REPORT_MAX_AGE_S) {
        speed = _dl_speed;
    }
    if (!_dl_active_id) _dl_speed = 0.0;
    DownloadStats stats = compute_download_stats(_dl_queue, speed);
    if (paused && _dl_active_id && stats.running > 0) {  // held: waiting, not running
        --stats.running;
        ++stats.pending;
    }
    emit dl_stats_updated({{QStringLiteral("pending"), static_cast<qlonglong>(stats.pending)},
                           {QStringLiteral("running"), static_cast<qlonglong>(stats.running)},
                           {QStringLiteral("completed"), static_cast<qlonglong>(stats.completed)},
                           {QStringLiteral("speed_bps"), stats.speed_bps},
                           {QStringLiteral("remaining_bytes"), stats.remaining_bytes}});
}

// ---------------------------------------------------------------------------- finishing

void DownloadTab::_on_finished(bool success, const QString& content_name, double dl_seconds, double dl_bytes) {
    if (_stopped) return;  // closing: the task stays queued for the next run
    // The worker has emitted its last signal; its thread ends right after it.
    std::vector<fs::path> delivered;
    if (_thread) {
        if (_thread->join_for(SHUTDOWN_JOIN)) {
            delivered = _thread->delivered();
        } else {
            log()->error("Download thread still running after its result; kept until shutdown");
            _retired.push_back(std::move(_thread));
        }
    }
    const std::optional<std::int64_t> tid = _dl_active_id;
    const std::string content = content_name.toStdString();
    const bool disk_guard_stop = !success && content == DISK_GUARD_MARKER;
    const bool extract_warn = success && starts_with(content, EXTRACT_WARN_PREFIX);
    const bool undelivered = !success && content == DELIVERY_FAILED_MARKER;
    // The engine's record of the delivery, named after the NZB before its rename.
    fs::path ledger;
    if (const DownloadTask* task = tid ? _find_task(*tid) : nullptr) {
        const DownloadJob job = _job_for(*task);
        ledger = delivery_ledger_path(job.nzb_path, job.output_dir,
                                      job.temp_base_dir.empty() ? std::nullopt
                                                                : std::optional<fs::path>(job.temp_base_dir));
    }
    try {
        _sync_clear_btn_state();
        if (tid) _finish_task(*tid, success, content, dl_seconds, dl_bytes, delivered);
    } catch (const std::exception& e) {
        log()->error("Post-processing of a download failed: {}", e.what());
    }
    // The file keeps the task's end state and its NZB's new name, so a restart neither
    // fetches a finished task again nor loses it to the rename; the engine's record of the
    // delivery, which a restart before that reads instead, goes once the file holds it.
    if (tid) {
        if (undelivered || ledger.empty()) {
            _save_dl_queue();
        } else {
            _save_dl_queue([ledger] { forget_delivery(ledger); });
        }
    }
    if (tid && !disk_guard_stop && !extract_warn && !undelivered) _schedule_removal(*tid);
    _release_worker();
    _emit_dl_stats();
    _continue_queue(disk_guard_stop);
}

void DownloadTab::_finish_task(std::int64_t tid, bool success, const std::string& content_name, double dl_seconds,
                               double dl_bytes, const std::vector<fs::path>& delivered) {
    DownloadTask* task = _find_task(tid);
    const std::string nzb_name = task ? task->nzb.filename().string() : std::string();

    if (success && starts_with(content_name, EXTRACT_WARN_PREFIX)) {
        std::string real = content_name;
        for (std::size_t pos; (pos = real.find(EXTRACT_WARN_PREFIX)) != std::string::npos;) {
            real.erase(pos, std::string_view(EXTRACT_WARN_PREFIX).size());
        }
        _show_end(tid, task, "\u26A0 Extraction", 100.0, dl_status::EXTRACT_WARN);
        _log(_t("dl.extract_warn"));
        _log(_t("dl.extract_kept"));
        if (_db && task) {
            try {
                _db->record_download(_event_text(real.empty() ? name_or_question(task) : real, task, std::string::npos),
                                     _event_text(nzb_name, task, std::string::npos),
                                     static_cast<std::int64_t>(dl_bytes), "extract_warning",
                                     _t("dl.extract_error_detail").toStdString());
            } catch (const std::exception&) {
            }
        }
    } else if (!success && content_name == EXTRACT_FAILED_MARKER) {
        _show_end(tid, task, "\u274C Extraction", -1.0, dl_status::FAILED);
        _log(_t("dl.mirror_extract_fail"));
        if (task) _record_failure(task, nzb_name, "dl.mirror_error_detail");
    } else if (success) {
        _show_end(tid, task, "Completed", 100.0, dl_status::COMPLETED);
        _log(_t("dl.completed"));
        if (_notify) {
            const std::string filename =
                _event_text(!content_name.empty() ? content_name : (task ? task->name : std::string()), task,
                            std::string::npos);
            const std::string filesize = dl_bytes != 0 ? format_dl_size(static_cast<std::int64_t>(dl_bytes))
                                                       : (task ? std::to_string(task->size) : std::string("?"));
            _notify("download_done", Json{{"filename", filename},
                                          {"filesize", filesize},
                                          {"nzb_name", _event_text(nzb_name, task, std::string::npos)},
                                          {"duration", format_dl_duration(dl_seconds)},
                                          {"speed", format_dl_speed(dl_bytes, dl_seconds)},
                                          {"status", _t(webhook::KEY_DOWNLOAD_OK).toStdString()},
                                          {"timestamp", now_str()}});
        }
        if (task) {
            _delete_junk_files(delivered);
            _record_completed(*task, content_name, nzb_name, dl_seconds, dl_bytes);
            _settle_nzb(*task, content_name);
        }
    } else if (content_name == DELIVERY_FAILED_MARKER) {
        // Nothing is lost: the files wait (the engine's lines say where) for the row's ▶.
        _show_end(tid, task, "Not delivered", 100.0, dl_status::UNDELIVERED);
        _log(_t("dl.delivery_failed"));
    } else if (content_name == DISK_GUARD_MARKER) {
        _show_end(tid, task, "\u23F8 Disk Guard", 0.0, dl_status::QUEUED);
        _log(_t("dl.disk_guard_stop"));
    } else if (content_name == CANCELLED_MARKER) {
        // The user's ✕: the download ended as asked, so it is neither a failure in the
        // log nor in the statistics, and no failure event goes out.
        _show_end(tid, task, "Cancelled", -1.0, dl_status::CANCELLED);
        _log(_t("dl.cancelled"));
    } else {  // every other failure
        _show_end(tid, task, "Failed", -1.0, dl_status::FAILED);
        _log(_t("dl.failed"));
        if (_notify) {
            _notify("download_failed", Json{{"filename", _event_text(task ? task->name : std::string(), task,
                                                                     std::string::npos)},
                                            {"nzb_name", _event_text(nzb_name, task, std::string::npos)},
                                            {"status", _t(webhook::KEY_DOWNLOAD_FAILED).toStdString()},
                                            {"error_details", !_last_error_line.empty()
                                                                  ? _event_text(_last_error_line, task, 200)
                                                                  : _t(webhook::KEY_DOWNLOAD_ERROR).toStdString()},
                                            {"timestamp", now_str()}});
        }
        _record_failure(task, nzb_name, "dl.error_detail");
    }
}

// Text for the download events, which go to outside services, and for the statistics
// rows: the NZB's name carries
// the password tag, so the task's password and the one its name holds are masked; cut at
// `limit` characters (npos: no cut), never inside one (the event is JSON text).
std::string DownloadTab::_event_text(std::string text, const DownloadTask* task, std::size_t limit) const {
    if (task) {
        text = NZBHandler::hide_password(text, task->password);
        if (const auto named = detect_password(task->nzb); named && !named->empty()) {
            text = NZBHandler::hide_password(text, *named);
        }
    }
    return utf8_prefix(sanitize_utf8(text), limit);
}

void DownloadTab::_show_end(std::int64_t tid, DownloadTask* task, const char* row_text, double progress,
                            std::string_view status) {
    _dl_table->update_task_row(tid, QString::fromUtf8(row_text), progress, DASH);
    if (!task) return;
    task->status = std::string(status);
    if (progress >= 0) task->progress = progress;
}

// One failed download in the statistics and the history; a database error is dropped.
void DownloadTab::_record_failure(const DownloadTask* task, const std::string& nzb_name, std::string_view error_key) {
    if (!_db) return;
    try {
        _db->record_download_stats(0, false);
        _db->record_download(_event_text(name_or_question(task), task, std::string::npos),
                             _event_text(nzb_name, task, std::string::npos), 0, "failed", _t(error_key).toStdString());
    } catch (const std::exception&) {
    }
}

void DownloadTab::_record_completed(const DownloadTask& task, const std::string& content_name,
                                    const std::string& nzb_name, double dl_seconds, double dl_bytes) {
    if (!_db) return;
    try {
        // Without fetched bytes: the NZB's estimate, else the NZB file's own size.
        auto actual = static_cast<std::int64_t>(dl_bytes);
        if (actual == 0) actual = estimate_download_size(task.nzb);
        if (actual == 0) {
            std::error_code ec;
            const auto file_size = fs::file_size(task.nzb, ec);
            actual = ec ? 0 : static_cast<std::int64_t>(file_size);
        }
        _db->record_download_stats(actual, true, dl_seconds);
        // The statistics rows show these names: masked with the task's password as well.
        _db->record_download(_event_text(content_name.empty() ? name_or_question(&task) : content_name, &task,
                                         std::string::npos),
                             _event_text(nzb_name, &task, std::string::npos), actual, "completed");
    } catch (const std::exception& e) {
        log()->debug("Download stats record error: {}", e.what());
    }
}

// After a completed download the NZB is deleted (dl_delete_nzb) or named after the content.
void DownloadTab::_settle_nzb(DownloadTask& task, const std::string& content_name) {
    if (task.delete_nzb) {
        std::error_code ec;
        if (fs::remove(task.nzb, ec)) {
            _log(_t("dl.nzb_deleted", {{"name", NZBHandler::hide_password(task.nzb.filename().string(), task.password)}}));
        } else if (ec) {
            _log(_t("dl.nzb_delete_fail", {{"err", NZBHandler::hide_password(ec.message(), task.password)}}));
        }
        return;
    }
    if (content_name.empty()) return;
    // The password goes into the names of NZBs the user keeps (the folder `dl_nzb_dir`
    // names), never into the program's own copy in its data folder: the queue file holds
    // that path beside the encrypted password.
    DownloadTask naming = task;
    if (held_key(task.nzb.parent_path()) == held_key(download_data_base(_data_dir) / "nzb_cache")) {
        naming.nzb_password = false;
    }
    const NzbRenameOutcome renamed = rename_nzb_to_content(naming, content_name);
    if (renamed.kind == NzbRenameOutcome::Kind::Renamed) {
        _nzb_facts.erase(task.nzb.native());
        task.nzb = task.nzb.parent_path() / renamed.new_name;
        _log(_t("dl.nzb_renamed", {{"name", NZBHandler::hide_password(renamed.new_name, task.password)}}));
    } else if (renamed.kind == NzbRenameOutcome::Kind::Failed) {
        _log(_t("dl.nzb_rename_fail", {{"err", NZBHandler::hide_password(renamed.error, task.password)}}));
    }
}

// Junk removal after a completed download, only among what this download delivered.
void DownloadTab::_delete_junk_files(const std::vector<fs::path>& delivered) {
    if (!_config || !settings::get(*_config, settings::DL_DELETE_JUNK)) return;
    const int deleted = delete_junk_files(delivered, settings::get(*_config, settings::DL_JUNK_EXTENSIONS));
    if (deleted > 0) _log(_t("dl.junk_deleted", {{"count", deleted}}));
}

void DownloadTab::_release_worker() {
    _thread.reset();
    _downloader.reset();
    _dl_active_id.reset();
}

void DownloadTab::_continue_queue(bool disk_guard_stop) {
    if (_stopped) return;
    if (disk_guard_stop) {
        _speed_label->clear();
        if (_dl_queue_paused) {  // stays paused; resume-all starts the retry
            _set_start_face("download.resume_all", false);
            _status_label->setText(_t("download.status_paused"));
            return;
        }
        _set_start_face("download.start_queue", false);
        _status_label->setText(_t("dl.disk_guard_retry"));
        _start_disk_guard_retry();
        return;
    }
    if (_dl_single_mode) {
        _dl_single_mode = false;
        _set_start_face("download.start_queue", false);
        _status_label->setText(_t("download.status_ready"));
        _speed_label->clear();
        return;
    }
    if (_dl_queue_paused) {
        _set_start_face("download.resume_all", false);
        _status_label->setText(_t("download.status_paused"));
        _speed_label->clear();
        return;
    }
    _process_next();
}

// ---------------------------------------------------------------------------- removal of finished tasks

// With automatic removal on, a finished task leaves the queue, the table and the file a
// moment after it ended; with it off it stays until the user removes it.
void DownloadTab::_schedule_removal(std::int64_t tid) { _schedule_removals({tid}); }

void DownloadTab::_schedule_removals(std::vector<std::int64_t> ids) {
    if (ids.empty() || !_auto_remove_on()) return;
    // One timer for the tasks that end together (a restored queue's finished ones).
    auto* timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("_dl_remove_timer"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, timer, ids = std::move(ids)] {
        timer->deleteLater();
        // The removals that fall due together leave in one step: one pass over the queue,
        // one table update, one write of the file.
        const bool posted = !_due_removals.empty();
        _due_removals.insert(_due_removals.end(), ids.begin(), ids.end());
        if (!posted) QMetaObject::invokeMethod(this, [this] { _remove_due(); }, Qt::QueuedConnection);
    });
    timer->start(_remove_delay);
}

void DownloadTab::_remove_due() {
    if (_due_removals.empty()) return;
    _drop_tasks(std::exchange(_due_removals, {}));
    _save_dl_queue();
    _emit_dl_stats();
}

void DownloadTab::_drop_task(std::int64_t id) { _drop_tasks({id}); }

void DownloadTab::_drop_tasks(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    const std::unordered_set<std::int64_t> gone(ids.begin(), ids.end());
    // One pass that closes the gaps; the removed tasks are freed on later turns.
    std::vector<DownloadTask> removed;
    removed.reserve(std::min(gone.size(), _dl_queue.size()));
    auto kept = _dl_queue.begin();
    for (auto it = _dl_queue.begin(); it != _dl_queue.end(); ++it) {
        if (gone.count(it->id) != 0) {
            removed.push_back(std::move(*it));
        } else {
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
    }
    _dl_queue.erase(kept, _dl_queue.end());
    for (const DownloadTask& t : removed) _nzb_facts.erase(t.nzb.native());
    _released.release(std::move(removed));
    _dl_table->remove_task_rows(ids);
}

// ---------------------------------------------------------------------------- queue file

fs::path DownloadTab::_get_queue_file() const { return download_queue_file(_data_dir); }

HeldNzbs DownloadTab::_held_nzbs() const {
    HeldNzbs held;
    held.reserve(_dl_queue.size());
    for (const DownloadTask& t : _dl_queue) held.insert(_facts_of(t.nzb).held.native());
    return held;
}

const NzbFacts& DownloadTab::_facts_of(const fs::path& nzb) const {
    auto it = _nzb_facts.find(nzb.native());
    if (it == _nzb_facts.end()) it = _nzb_facts.emplace(nzb.native(), nzb_facts(nzb)).first;
    return it->second;
}

void DownloadTab::_save_dl_queue(std::function<void()> then) {
    // While the file is still being read it holds the queue: nothing could change it yet.
    if (_restore_thread) {
        if (then) then();
        return;
    }
    try {
        _queue_writer->save(queue_file_entries(_dl_queue, _unanswered_tasks), std::move(then));
    } catch (const std::exception& e) {
        log()->error("Failed to save dl queue: {}", e.what());
    }
}

bool DownloadTab::queue_save_pending() const { return _queue_writer && _queue_writer->pending(); }

void DownloadTab::_set_row_for_status(const DownloadTask& task) {
    if (task.status == dl_status::COMPLETED) {
        _show_end(task.id, nullptr, "Completed", 100.0, task.status);
    } else if (task.status == dl_status::EXTRACT_WARN) {
        _show_end(task.id, nullptr, "\u26A0 Extraction", 100.0, task.status);
    } else if (task.status == dl_status::FAILED) {
        _show_end(task.id, nullptr, "Failed", -1.0, task.status);
    } else if (task.status == dl_status::CANCELLED) {
        _show_end(task.id, nullptr, "Cancelled", -1.0, task.status);
    } else if (task.status == dl_status::UNDELIVERED) {
        _show_end(task.id, nullptr, "Not delivered", 100.0, task.status);
    }
}

// What the reading thread hands over: the restored tasks, the bytes each row shows (the
// NZB's own size where nothing is estimated, read there rather than on this thread) and
// the orphaned NZBs it removed.
struct DownloadTab::RestoreResult {
    RestoredQueue queue;
    std::vector<std::int64_t> shown_bytes;
    std::vector<NzbFacts> facts;  // of each task's NZB
    std::size_t orphans = 0;
};

void DownloadTab::_restore_dl_queue() {
    _restoring = true;
    const fs::path file = _get_queue_file();
    const fs::path data = _data_dir;
    const ConfigManager* cfg = _config;
    const std::int64_t first = _dl_next_id;
    _restore_thread = std::make_unique<OwnedThread>("dl-queue-restore", [this, file, data, cfg, first](std::stop_token stop) {
        auto result = std::make_shared<RestoreResult>();
        try {
            result->queue = restore_download_queue(file, first, cfg, stop);
            result->shown_bytes.reserve(result->queue.tasks.size());
            result->facts.reserve(result->queue.tasks.size());
            for (const DownloadTask& task : result->queue.tasks) {
                NzbFacts facts = nzb_facts(task.nzb);
                const auto own = facts.readable ? static_cast<std::int64_t>(facts.size) : 0;
                result->shown_bytes.push_back(task.size > 0 ? task.size : own);
                result->facts.push_back(std::move(facts));
            }
            // NZBs an earlier run left in the program's own NZB folder without a task (it
            // ended mid-poll or mid-batch) would come back as "name (1)" copies; a queue
            // that was not read whole keeps them all. No intake runs before this is done.
            if (!result->queue.error) {
                HeldNzbs held;
                for (const NzbFacts& f : result->facts) held.insert(f.held.native());
                result->orphans = remove_orphaned_nzbs(data, held);
            }
        } catch (const std::exception& e) {
            result->queue.error = e.what();
        }
        // Always answered: the page holds its intakes until it is.
        handover::post_to(this, [this, result] { _take_restored(*result); });
    });
}

void DownloadTab::_take_restored(RestoreResult& result) {
    if (_restore_thread) {
        _restore_thread->join();  // it has handed over already
        _restore_thread.reset();
    }
    if (_stopped) return;
    RestoredQueue& restored = result.queue;
    if (restored.error) log()->error("Failed to restore dl queue: {}", *restored.error);
    if (result.orphans > 0) log()->info("Removed {} NZB(s) without a task from the NZB cache.", result.orphans);
    _dl_queue.reserve(_dl_queue.size() + restored.tasks.size());
    _rows_to_show.reserve(restored.tasks.size());
    for (std::size_t i = 0; i < restored.tasks.size(); ++i) {
        DownloadTask& task = restored.tasks[i];
        _dl_next_id = std::max(_dl_next_id, task.id + 1);
        if (task.status == dl_status::COMPLETED || task.status == dl_status::FAILED ||
            task.status == dl_status::CANCELLED) {
            _restored_leaving.push_back(task.id);
        }
        _rows_to_show.emplace(task.id, result.shown_bytes[i]);
        _nzb_facts.insert_or_assign(task.nzb.native(), std::move(result.facts[i]));
        _dl_queue.push_back(std::move(task));
    }
    if (!restored.tasks.empty() && !restored.error) log()->info("Download queue restored: {} task(s).", restored.tasks.size());
    _show_restored_rows();
}

void DownloadTab::_show_restored_rows() {
    if (_stopped) return;
    // A portion per turn, bounded by time rather than by count, so the window answers
    // between portions whatever the machine.
    constexpr qint64 PORTION_MS = 15;
    QElapsedTimer spent;
    spent.start();
    bool more = false;
    if (!_rows_to_show.empty()) {
        // In queue order; a task that left the queue meanwhile is never shown.
        for (const DownloadTask& task : _dl_queue) {
            const auto it = _rows_to_show.find(task.id);
            if (it == _rows_to_show.end()) continue;
            _dl_table->add_task_row(task.id, QString::fromStdString(task.name),
                                    QString::fromStdString(queue_size_text(it->second, task.nzb)));
            _set_row_for_status(task);
            _rows_to_show.erase(it);
            if (spent.elapsed() >= PORTION_MS) {
                more = !_rows_to_show.empty();
                break;
            }
        }
    }
    if (more) {
        QTimer::singleShot(0, this, [this] { _show_restored_rows(); });
        return;
    }
    _rows_to_show.clear();
    _restoring = false;
    _schedule_removals(std::exchange(_restored_leaving, {}));
    _sync_clear_btn_state();
    _emit_dl_stats();
    // What came meanwhile, in its order; an action may hold nothing back any more.
    for (auto& action : std::exchange(_after_restore, {})) action();
}

bool DownloadTab::_hold_until_restored(std::function<void()> action) {
    if (!_restoring || _stopped) return false;
    _after_restore.push_back(std::move(action));
    return true;
}

}  // namespace corvan
