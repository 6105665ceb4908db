// The cloud backup page's jobs: construction with its timers, backup start and
// completion, the scheduler, the change check on an owned thread, the retention
// warnings, restore start and completion, and shutdown.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "app/app_controller.h"
#include "app/backup/backup_tools.h"
#include "app/backup/backup_worker.h"
#include "app/backup/restore_worker.h"
#include "app/backup/retention.h"
#include "app/backup/snapshot_store.h"
#include "app/settings_keys_app.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "gui/background_job.h"
#include "gui/tabs/backup/cloud_backup_tab.h"
#include "gui/widgets/card_frame.h"

// Backs up the user's source folders, by hand or when due, and restores them from NZB files, while
// records and page state stay on the GUI thread. A request is checked on the page, then copied
// into a job for a worker, whose reports come back over queued signals and update history, source
// records and labels. _backup_running and _restore_running admit one run of each kind at a time.
// The end of a backup run settles the failure counts before it clears the run's state, then starts
// a change check. After shutdown sets _shut_down, the timed checks and the backup launch return at
// once.
CORVAN_MODULE_LOGGER("src.gui.tabs.cloud_backup_tab")

namespace corvan {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string trimmed(const QLineEdit* edit) { return edit->text().trimmed().toStdString(); }
// A path for which folder_name yields nothing is shown as given, so messages still name the
// source.
std::string name_of(const std::string& path) {
    const std::string name = backup::folder_name(fs::path(path));
    return name.empty() ? path : name;
}

// The limit holds for each wait, not for their sum: shutdown waits for four threads in turn, so it
// can block for about 40 s when each one uses its full time.
constexpr auto WORKER_JOIN = 10s;

}  // namespace

// Each pointer is reset only after its worker was joined. One that is still set after its run has
// ended therefore means a thread that did not stop in time.
struct CloudBackupTab::Jobs {
    std::unique_ptr<backup::BackupWorker> backup;
    std::unique_ptr<backup::RestoreWorker> restore;
};

// Members are initialised in the order the class declares them, so _clock must stay declared
// before _scheduler, which is built from it.
CloudBackupTab::CloudBackupTab(const TabContext& ctx, QWidget* parent)
    : QWidget(parent),
      _ctx(ctx),
      _clock(backup::system_clock()),
      _scheduler(std::make_unique<backup::BackupScheduler>(_clock)),
      _change_job(std::make_unique<BackgroundJob<std::vector<ChangeOutcome>>>(this, "backup-changes")),
      _jobs(std::make_unique<Jobs>()) {
    _size_job = std::make_unique<BackgroundJob<std::map<std::string, std::int64_t>>>(this, "backup-nzb-sizes");
    // Without a data directory _snapshots stays null. The page still works, but
    // _check_folder_changes then returns without checking.
    if (!_ctx.data_dir.empty()) _snapshots = std::make_shared<backup::SnapshotStore>(_ctx.data_dir / "backup_snapshots");
    // The timers are created further down and do not exist yet while these two calls run.
    _setup_ui();
    _load_config();

    // The timers are children of the page, so Qt deletes them with it. They are only created here,
    // and each one runs from its own start call.
    auto make_timer = [this](const char* name, int interval, void (CloudBackupTab::*slot)()) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QLatin1String(name));
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    };
    // Not started here: it is a single-shot delay, and starting it again before it fires begins
    // the delay anew, so a series of edits can end in one save.
    _save_timer = make_timer("_save_timer", SAVE_DELAY_MS, &CloudBackupTab::_save_config);
    _save_timer->setSingleShot(true);
    _retention_timer = make_timer("_retention_timer", RETENTION_INTERVAL_MS, &CloudBackupTab::_check_retention_warnings);
    _schedule_timer = make_timer("_schedule_timer", SCHEDULE_INTERVAL_MS, &CloudBackupTab::_check_scheduled_backups);
    _change_timer = make_timer("_change_timer", CHANGE_INTERVAL_MS, &CloudBackupTab::_check_folder_changes);
    _retention_timer->start();
    _schedule_timer->start();
    _change_timer->start();
    // An interval timer first fires after a whole interval, so these two checks get an early first
    // round. The page is the context object, which drops the call if the page is gone by then. The
    // scheduler has no early round and first looks after SCHEDULE_INTERVAL_MS.
    QTimer::singleShot(RETENTION_FIRST_MS, this, [this] { _check_retention_warnings(); });
    QTimer::singleShot(CHANGE_FIRST_MS, this, [this] { _check_folder_changes(); });

    // The workers use the controller's connection budget and 7-Zip lock: they are stopped
    // and joined when the application quits, before the controller stops.
    if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { shutdown(); });
}

// Usually a repeat of the call made at aboutToQuit, which the flag in shutdown turns into nothing.
// It does the work when the page is destroyed earlier, while its members and child widgets still
// exist.
CloudBackupTab::~CloudBackupTab() { shutdown(); }

// The scheduler is replaced because it was built with the former clock. Failures it had counted go
// with it; _take_up_backoff hands the stored ones to the new scheduler before the next result is
// noted.
void CloudBackupTab::set_clock(backup::Clock clock) {
    _clock = std::move(clock);
    _scheduler = std::make_unique<backup::BackupScheduler>(_clock);
}

QDateTime CloudBackupTab::_now() const { return _clock(); }

bool CloudBackupTab::change_check_running() const { return _change_job && _change_job->running(); }

// Runs once, whoever calls first. The flag is set before anything else so that work started from a
// late report or timer sees it. Each worker is told to cancel before it is waited for, and one
// that exceeds the limit stays in _jobs.
void CloudBackupTab::shutdown() {
    if (_shut_down) return;
    _shut_down = true;
    for (QTimer* t : {_retention_timer, _schedule_timer, _change_timer}) {
        if (t) t->stop();
    }
    // A delayed save may get no further chance to fire once the event loop has ended, so it is
    // written now, before the waits below.
    if (_save_pending) _save_config();
    if (_jobs->backup) {
        _jobs->backup->cancel();
        if (_jobs->backup->join_for(WORKER_JOIN)) _jobs->backup.reset();
    }
    if (_jobs->restore) {
        _jobs->restore->cancel();
        if (_jobs->restore->join_for(WORKER_JOIN)) _jobs->restore.reset();
    }
    if (_change_job) _change_job->stop_and_join(WORKER_JOIN);
    if (_size_job) _size_job->stop_and_join(WORKER_JOIN);
    log()->info("Backup page stopped.");
}

// ---- backup start and completion ---------------------------------------------------------

void CloudBackupTab::_start_backup() {
    // Clears the note of an earlier attempt, so that whatever is shown afterwards belongs to this
    // one. The checks below run from cheap state to form input, and the first that fails ends the
    // start.
    _start_note->hide();
    if (_backup_running) {
        _refuse(_start_note, _t("bk.already_running"));
        return;
    }
    if (_backup_sources.empty()) {
        _refuse(_start_note, _t("bk.no_sources"));
        return;
    }
    const std::vector<std::string> selected = _get_selected_sources();
    if (selected.empty()) {
        _refuse(_start_note, _t("bk.no_selected"));
        return;
    }
    // Outer whitespace is dropped here and in the repeat field, so " abc " and "abc" match, and
    // the backup is encrypted with the trimmed form.
    const std::string pw = trimmed(_bk_password);
    if (pw.empty()) {
        _refuse(_start_note, _t("bk.no_password"));
        return;
    }
    if (pw != trimmed(_bk_password2)) {
        _refuse(_start_note, _t("bk.pw_mismatch"));
        return;
    }
    BackupRequest request;
    request.folders = selected;
    request.password = pw;
    request.no_newsgroup = _bk_no_ng->isChecked();
    request.nzb_dir = trimmed(_bk_nzb_dir);
    const std::string saved = _stored_password();
    // Asks only when a different password is already saved, backups exist, and this very password
    // was not confirmed before. With "old" saved, 3 history entries and "new" typed, the question
    // names 3; after a yes _confirmed_change is "new" and the next start goes straight through.
    if (!saved.empty() && pw != saved && !_backup_history.empty() && pw != _confirmed_change) {
        // The callback owns a copy of the request, so a later yes launches what was checked above
        // even if the form has changed since. _launch_backup tests again whether a run has begun
        // or the page was shut down in the meantime.
        _ask(_t("bk.pw_confirm_title"),
             _t("bk.pw_confirm_msg", {{"count", static_cast<long long>(_backup_history.size())}}), false,
             [this, request](bool yes) {
                 if (!yes) {
                     _log(_t("bk.backup_cancelled"));
                     return;
                 }
                 _confirmed_change = request.password;
                 _launch_backup(request);
             });
        return;
    }
    _launch_backup(std::move(request));
}

// Without a controller or without a kill switch nothing is held, so both cases count as free to
// run.
bool CloudBackupTab::_kill_switch_holds() const {
    return _controller && _controller->kill_switch() && _controller->kill_switch()->held();
}

// The common way in for manual and scheduled requests. The run's state is set only after the
// launcher has returned true, so a start that was held or failed leaves the button enabled and no
// run marked.
void CloudBackupTab::_launch_backup(BackupRequest request) {
    if (_backup_running || _shut_down) return;
    // A lost tunnel holds every upload path until the user resumes or reconnects.
    if (_kill_switch_holds()) {
        if (!request.scheduled) {
            _refuse(_start_note, _t("bk.kill_switch_held"));
        } else if (!_hold_told) {
            _log(_t("bk.kill_switch_held"));
        }
        // The scheduler comes back on each tick while the hold lasts, so a scheduled request logs
        // it once and then stays quiet until a launch gets past this block. A held request is not
        // noted as a failed run, so the back-off does not grow.
        if (request.scheduled) _hold_told = true;
        return;
    }
    _hold_told = false;
    if (!request.scheduled) {
        _log(_t("bk.starting", {{"count", static_cast<long long>(request.folders.size())}}));
        for (const std::string& folder : request.folders) _log(QString::fromUtf8("  \U0001F4C1 ") + qs(folder));
    }
    bool started = false;
    try {
        // A launcher that is set replaces the real worker. An exception leaves started false, so
        // it takes the same path as a plain refusal after its text has been logged.
        started = _backup_launcher ? _backup_launcher(request) : _start_backup_worker(request);
    } catch (const std::exception& e) {
        _log(QString::fromUtf8("\u274C ") + QString::fromStdString(e.what()));
    }
    if (!started) {
        if (request.scheduled) {
            // The stored failures must reach the scheduler before the new one is noted. With 2
            // failures on record, a scheduler fresh from program start would otherwise count this
            // as the first. The result is then written back, with false because no run began and
            // run_started is not this request's to clear.
            _take_up_backoff(request.folders);
            for (const std::string& folder : request.folders) _scheduler->note_run_finished(folder, false);
            _keep_backoff(request.folders, false);
        } else {
            show_outcome(_start_note, _t("bk.backup_not_started"), Outcome::Failed);
        }
        return;
    }
    _start_note->hide();
    // The worker may already be running, but its reports are queued to this thread and are handled
    // only after control returns to the event loop, so they find the fields set here complete.
    _backup_running = true;
    _run_stamp = backup::format_backup_time(_now());
    _run_errors.clear();
    _run_scheduled = request.scheduled;
    _run_folders = request.folders;
    // Kept until the run reports its end: a run the program never saw end is a failed one.
    for (const std::string& folder : request.folders) {
        backup::SourceRecord* rec = _get_source_data(folder);
        if (!rec) continue;
        // A mark still present means the last run's end was never seen. For a record with
        // failed_runs 1 and run_started T1, a start at T2 gives failed_runs 2, last_failure T1 and
        // run_started T2.
        if (!rec->run_started.empty()) {
            ++rec->failed_runs;
            rec->last_failure = rec->run_started;
        }
        rec->run_started = _run_stamp;
    }
    // Written at once and not through the save delay, so that the mark is on record even if the
    // program ends abruptly during the run.
    _save_sources();
    _start_btn->setEnabled(false);
    _update_source_status_labels();
    log()->info("Backup started: {} source(s){}", request.folders.size(), request.scheduled ? " (scheduled)" : "");
}

// Gathers what the worker needs into a job, so that its thread does not read the page's widgets or
// records. Returning false, as without a configuration, is treated by _launch_backup as a start
// that failed.
bool CloudBackupTab::_start_backup_worker(const BackupRequest& request) {
    if (!_ctx.config) return false;
    backup::BackupJob job;
    for (const std::string& folder : request.folders) {
        backup::SourceOptions options;
        options.path = folder;
        // A folder without a record is still backed up, with the default mode, compression and
        // volume size of SourceOptions.
        if (const backup::SourceRecord* rec = _get_source_data(folder)) {
            options.mode = rec->mode;
            options.compression = rec->compression;
            options.volume_mb = rec->volume_mb;
        }
        job.sources.push_back(std::move(options));
    }
    job.password = request.password;
    job.providers = read_providers(*_ctx.config);
    job.work_dir = _work_dir();
    job.nzb_dir = request.nzb_dir;
    job.tool_dir = backup::backup_tool_dir(_ctx.security, _ctx.app_root);
    job.no_newsgroup = request.no_newsgroup;
    job.newsgroups = settings::get(*_ctx.config, settings::NEWSGROUPS);
    // These are borrowed pointers into the controller, so the worker must be joined before the
    // controller's objects go. Without a processor they are left at the job's defaults.
    if (_controller && _controller->processor()) {
        job.budget = &_controller->connection_budget();
        job.sevenz_mutex = &_controller->sevenz_mutex();
        job.pacers = &_controller->upload_pacers();
    }
    job.snapshots = _snapshots;
    job.clock = _clock;
    if (_controller) job.kill_switch = _controller->kill_switch();

    auto worker = std::make_unique<backup::BackupWorker>(std::move(job));
    // The signals come from the worker's thread. Qt::QueuedConnection moves each handler to the
    // page's thread, where labels, history and records may be touched without locks.
    connect(
        worker.get(), &backup::BackupWorker::log, this,
        [this](const QString& line) {
            handover::received(backup::BackupWorker::reports_channel());
            _on_backup_log(line);
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &backup::BackupWorker::finished_ok, this,
        [this](const QString& unit_id, const QString& unit_name, const QString& source, const QString& nzb,
               const QString& date, int, int) {
            handover::received(backup::BackupWorker::reports_channel());
            _on_backup_ok(unit_id, unit_name, source, nzb, date);
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &backup::BackupWorker::finished_err, this,
        [this](const QString& unit_id, const QString& unit_name, const QString& source, const QString&,
               const QString&, int, int, const QString& error) {
            handover::received(backup::BackupWorker::reports_channel());
            _on_backup_err(unit_id, unit_name, source, error);
        },
        Qt::QueuedConnection);
    // Queued events from one thread to one receiver keep their order, so unit reports sent before
    // this one are handled first. That matters because the end of the run clears _run_folders,
    // which the handler of a failed run still reads.
    connect(
        worker.get(), &backup::BackupWorker::run_finished, this,
        [this](const QStringList& ok, const QStringList& failed) {
            handover::received(backup::BackupWorker::reports_channel());
            _on_backup_run_finished(ok, failed);
        },
        Qt::QueuedConnection);
    // Started only after the connections above are made, because a signal emitted while nothing is
    // connected is lost.
    worker->start();
    _jobs->backup = std::move(worker);
    return true;
}

void CloudBackupTab::_on_backup_log(const QString& line) { _log(_shown(line)); }

void CloudBackupTab::_take_up_backoff(const std::vector<std::string>& folders) {
    // The failures in a row before this program run count on.
    for (const std::string& path : folders) {
        if (const backup::SourceRecord* rec = _get_source_data(path)) {
            // A failure time that is empty or cannot be parsed is passed on as an invalid
            // QDateTime, while the count is still taken up.
            _scheduler->take_up(path, rec->failed_runs, backup::parse_backup_time(rec->last_failure).value_or(QDateTime()));
        }
    }
}

// Copies the scheduler's view back into the records. run_ended tells the two callers apart: true
// after a run, which also clears the run_started mark, and false after a scheduled start that
// failed. The caller must not have reset _run_scheduled yet.
void CloudBackupTab::_keep_backoff(const std::vector<std::string>& folders, bool run_ended) {
    bool changed = false;
    for (const std::string& path : folders) {
        backup::SourceRecord* rec = _get_source_data(path);
        if (!rec) continue;
        if (run_ended && !rec->run_started.empty()) {
            rec->run_started.clear();
            changed = true;
        }
        // Only a scheduled run moves the back-off; the scheduler knows it once it saw one.
        const auto [count, last] = _scheduler->failures(path);
        // A count of zero is stored with an empty time, so that no old failure date remains beside
        // it.
        const std::string last_text = count > 0 ? backup::format_backup_time(last) : std::string();
        // A manual run that ended leaves the stored back-off alone. The second condition is needed
        // for the failed scheduled start, which gets here before _run_scheduled was set for it.
        if (_run_scheduled || !run_ended) {
            if (rec->failed_runs != count || rec->last_failure != last_text) {
                rec->failed_runs = count;
                rec->last_failure = last_text;
                changed = true;
            }
        }
    }
    if (changed) _save_sources();
}

// A failed write is logged and not thrown on, so the callers can finish changing the run's state.
// The records in memory keep the new values.
void CloudBackupTab::_save_sources() {
    if (!_ctx.config) return;
    try {
        settings::set(*_ctx.config, settings::BACKUP_SOURCES, backup::sources_to_json(_backup_sources));
    } catch (const std::exception& e) {
        log()->error("Backup sources could not be saved: {}", e.what());
    }
}

void CloudBackupTab::_on_backup_ok(const QString& unit_id, const QString& unit_name, const QString& source,
                                   const QString& nzb, const QString& date) {
    _log(_t("bk.backup_done", {{"name", unit_name.toStdString()}}));
    _log(QString::fromUtf8("  \U0001F4C4 NZB: ") + nzb);
    // The worker's own date is preferred. The current time stands in when it sent none, and then
    // serves both the history entry and the source's last_backup.
    const std::string when = date.isEmpty() ? backup::format_backup_time(_now()) : date.toStdString();
    backup::HistoryEntry entry;
    entry.id = unit_id.toStdString();
    entry.name = unit_name.toStdString();
    entry.date = when;
    entry.nzb = nzb.toStdString();
    entry.source = source.toStdString();
    // Every unit of one run carries the run's start, so a restore of that run finds them all.
    entry.run = _backup_running && !_run_stamp.empty() ? _run_stamp : when;
    // Copied because the entry is moved into the history below, while the closing log line still
    // needs both values.
    const std::string id = entry.id, name = entry.name;
    _nzb_sizes.erase(entry.nzb);  // the unit's NZB is measured afresh
    backup::record_backup(_backup_history, std::move(entry));
    // Exactly the record the unit belongs to: the worker reports its source's path as given.
    if (backup::SourceRecord* rec = _get_source_data(source.toStdString())) {
        rec->last_backup = when;
        // Cleared after the first finished unit, even if others of the source are still to come or
        // fail; the change check at the end of the run looks at the folder again. last_error is
        // left alone here, since only a source backed up whole loses it.
        rec->has_changes = false;
    }
    _save_config();
    _refresh_history_table();
    _update_source_status_labels();
    log()->info("Backup unit finished: {} ({})", name, id);
}

void CloudBackupTab::_on_backup_err(const QString& unit_id, const QString& unit_name, const QString& source,
                                    const QString& error) {
    // A failure of the whole run (no 7-Zip, no upload server) fails every source of the run,
    // and is named by them.
    const bool whole_run = unit_id == QLatin1String(backup::ALL_UNITS);
    std::vector<std::string> failed_sources;
    QStringList names;
    if (whole_run) {
        // Relies on _run_folders still being filled, as it is until the run's end is handled.
        failed_sources = _run_folders;
        for (const std::string& path : _run_folders) names << qs(name_of(path));
    } else {
        failed_sources.push_back(source.toStdString());
        // The best name available is used: the unit's, then the source folder's, then the bare
        // unit id. If the result is empty, the reason is logged and collected alone.
        names << (!unit_name.isEmpty() ? unit_name : !source.isEmpty() ? qs(name_of(source.toStdString())) : unit_id);
    }
    const QString name = names.join(", ");
    const QString reason = _shown(error);
    if (name.isEmpty()) {
        _log(QString::fromUtf8("\u274C ") + reason);
        _run_errors << reason;
    } else {
        _log(_t("bk.backup_failed", {{"name", name.toStdString()}}));
        _log("  " + reason);
        // Collected for the note that a manual run shows at its end, one line per failure, such as
        // "Photos: reason".
        _run_errors << name + ": " + reason;
    }
    bool changed = false;
    for (const std::string& path : failed_sources) {
        // The error is stored as the worker sent it, while the log and the note use the form from
        // _shown. Comparing first avoids a save when the same failure repeats.
        if (backup::SourceRecord* rec = _get_source_data(path); rec && rec->last_error != error.toStdString()) {
            rec->last_error = error.toStdString();
            changed = true;
        }
    }
    if (changed) _save_config();
    _update_source_status_labels();
    log()->warn("Backup unit failed: {}", whole_run ? std::string("whole run") : name.toStdString());
}

// The order matters: the back-off and the clean-up need _run_scheduled and _run_folders, so both
// are reset only after these steps. In a scheduled run of A, B and C with A reported ok and B
// failed, C appears in neither list and is noted as failed too.
void CloudBackupTab::_on_backup_run_finished(const QStringList& sources_ok, const QStringList& sources_failed) {
    if (_run_scheduled) {
        // Must come before the results are noted, so that they count on from the failures on
        // record.
        _take_up_backoff(_run_folders);
        for (const QString& path : sources_ok) _scheduler->note_run_finished(path.toStdString(), true);
        for (const QString& path : sources_failed) _scheduler->note_run_finished(path.toStdString(), false);
        // A run that reported neither (cancelled before it began) counts as failed.
        for (const std::string& path : _run_folders) {
            const QString q = qs(path);
            if (!sources_ok.contains(q) && !sources_failed.contains(q)) _scheduler->note_run_finished(path, false);
        }
    }
    _keep_backoff(_run_folders, true);
    // A source removed while the run backed it up: the units it finished wrote a snapshot.
    for (const std::string& path : _run_folders) {
        if (_snapshots && !_get_source_data(path)) _snapshots->remove(path);
    }
    // A source this run backed up whole is no longer failed.
    bool changed = false;
    for (const QString& path : sources_ok) {
        if (backup::SourceRecord* rec = _get_source_data(path.toStdString()); rec && !rec->last_error.empty()) {
            rec->last_error.clear();
            changed = true;
        }
    }
    if (changed) _save_config();
    // Kept in a local because the member is reset just below, while the decision about the note
    // comes after it. A scheduled run shows no note on the page.
    const bool scheduled = _run_scheduled;
    _backup_running = false;
    _run_scheduled = false;
    _run_folders.clear();
    _start_btn->setEnabled(true);
    _update_source_status_labels();
    if (!scheduled) _show_backup_outcome(sources_ok, sources_failed);
    // If the thread does not end in time the pointer is kept, and shutdown cancels it and waits
    // again.
    if (_jobs->backup && _jobs->backup->join_for(WORKER_JOIN)) _jobs->backup.reset();
    log()->info("Backup run finished: {} source(s) ok, {} failed.", sources_ok.size(), sources_failed.size());
    // Units that failed keep their changes; the check shows what is still not backed up.
    if (!_shut_down) _check_folder_changes();
}

void CloudBackupTab::_show_backup_outcome(const QStringList& sources_ok, const QStringList& sources_failed) {
    QStringList ok_names;
    for (const QString& path : sources_ok) ok_names << qs(name_of(path.toStdString()));
    // Both lists must be empty, since an error can be reported without a source being listed as
    // failed.
    if (sources_failed.isEmpty() && _run_errors.isEmpty()) {
        show_outcome(_start_note, _t("bk.backup_done", {{"name", ok_names.join(", ").toStdString()}}), Outcome::Done);
        return;
    }
    QStringList failed_names;
    for (const QString& path : sources_failed) failed_names << qs(name_of(path.toStdString()));
    QString text = _t("bk.backup_failed", {{"name", failed_names.join(", ").toStdString()}});
    if (!_run_errors.isEmpty()) text += "\n" + _run_errors.join("\n");
    // Judged by the sources listed as ok: one ok and one failed gives Partial, none ok gives
    // Failed.
    show_outcome(_start_note, text, ok_names.isEmpty() ? Outcome::Failed : Outcome::Partial);
}

// ---- scheduler ---------------------------------------------------------------------------------

void CloudBackupTab::_check_scheduled_backups() {
    if (_shut_down) return;
    std::vector<backup::ScheduledSource> sources;
    for (const backup::SourceRecord& rec : _backup_sources) {
        // The copies keep the order of _backup_sources, and decision.source is an index into this
        // list.
        sources.push_back({rec.path, rec.schedule, rec.last_backup, rec.run_started, rec.failed_runs, rec.last_failure});
    }
    backup::PasswordInputs pw;
    pw.typed = trimmed(_bk_password);
    pw.repeated = trimmed(_bk_password2);
    pw.saved = _stored_password();
    pw.history_exists = !_backup_history.empty();
    // The test for an empty field is needed because _confirmed_change is itself empty until a
    // change was confirmed; two empty strings would otherwise pass as a confirmation.
    pw.change_confirmed = !pw.typed.empty() && pw.typed == _confirmed_change;
    // One decision is taken per tick, so at most one source is started. Others that are due wait
    // for a later tick on which no backup is running.
    const backup::ScheduleDecision decision = _scheduler->check(sources, _backup_running, pw);
    if (decision.kind == backup::ScheduleDecision::Kind::Nothing) return;
    const backup::ScheduledSource& due = sources.at(decision.source);
    const std::string name = name_of(due.path);
    if (decision.kind == backup::ScheduleDecision::Kind::PasswordRefused) {
        switch (decision.password.verdict) {
            case backup::PasswordVerdict::NotConfirmed:
                _log(_t("bk.sched_pw_unconfirmed", {{"name", name}}));
                break;
            case backup::PasswordVerdict::ChangeNotConfirmed:
                _log(_t("bk.sched_pw_change_unconfirmed", {{"name", name}}));
                break;
            // Verdicts other than the two unconfirmed cases are reported as a due backup without a
            // password. A refusal is only logged here and is not noted as a failed run.
            default:
                _log(_t("bk.sched_due_no_pw", {{"name", name}}));
                break;
        }
        return;
    }
    _log(_t("bk.sched_starting",
            {{"name", name}, {"schedule", _schedule_text(QString::fromStdString(due.schedule)).toStdString()}}));
    BackupRequest request;
    request.folders = {due.path};
    // The password comes from the decision and not from the field, since the scheduler weighs the
    // typed and the saved one.
    request.password = decision.password.password;
    request.no_newsgroup = _bk_no_ng->isChecked();
    request.nzb_dir = trimmed(_bk_nzb_dir);
    request.scheduled = true;
    _launch_backup(std::move(request));
}

// ---- change check ------------------------------------------------------------------------------

void CloudBackupTab::_check_folder_changes() {
    if (_shut_down) return;
    if (_change_job->running()) {
        // One flag stands for any number of requests: three calls during a running check lead to
        // one more check, which then reads the source list as it is at that time.
        _change_again = true;
        return;
    }
    // Plain copies of what the check needs, so its thread does not read the records while the page
    // may change them.
    struct Input {
        std::string path;
        bool per_folder;
    };
    std::vector<Input> inputs;
    for (const backup::SourceRecord& rec : _backup_sources) {
        inputs.push_back({rec.path, rec.mode == backup::MODE_PER_FOLDER});
    }
    if (inputs.empty() || !_snapshots) return;
    const std::string main_label = _t("bk.main_folder").toStdString();
    // This copy of the shared pointer keeps the store alive for the thread, even if the page gives
    // up waiting for it and goes first.
    std::shared_ptr<backup::SnapshotStore> store = _snapshots;
    _change_job->start(
        [inputs, main_label, store](std::stop_token stop) {
            std::vector<ChangeOutcome> out;
            for (const Input& in : inputs) {
                // A stop leaves the remaining sources out of the result. They are then not visited
                // below and keep their stored state.
                if (stop.stop_requested()) break;
                ChangeOutcome outcome;
                outcome.path = in.path;
                outcome.changes = backup::check_source(fs::path(in.path), in.per_folder, store->load(in.path),
                                                       main_label, stop);
                out.push_back(std::move(outcome));
            }
            return out;
        },
        [this](std::vector<ChangeOutcome> outcomes) {
            bool stored_changed = false;
            std::vector<std::string> newly_changed;
            for (const ChangeOutcome& o : outcomes) {
                // Looked up again by path, because records may have been added or removed since
                // the inputs were copied.
                backup::SourceRecord* rec = _get_source_data(o.path);
                if (!rec) continue;  // removed while the check ran
                const backup::SourceChanges& c = o.changes;
                // A folder that could not be checked keeps what the last check found. Taking it
                // for unchanged would clear known changes, for instance while its drive is not
                // connected.
                if (c.state == backup::ChangeState::NotWatched || c.state == backup::ChangeState::Unavailable) continue;
                const bool had = rec->has_changes;
                const bool now = c.state == backup::ChangeState::Changed;
                const std::vector<std::string> subs = now ? c.changed_subs() : std::vector<std::string>{};
                const int count = now ? c.total.total() : 0;
                // Compared before the assignments below, so the configuration is saved only if a
                // flag, a subfolder list or a count really differs.
                if (had != now || rec->changed_subs != subs || rec->change_count != count) stored_changed = true;
                rec->has_changes = now;
                rec->changed_subs = subs;
                rec->change_count = count;
                // Uses the flag as it was before this check, which is why had is read before rec
                // is overwritten. The new state is already stored when the message is skipped.
                if (!backup::starts_changes(had, c)) continue;
                // Kinds with a count of zero are left out: 2 added, 0 modified and 1 removed gives
                // the texts for new and deleted files, joined by a comma.
                auto detail = [this](const backup::ChangeCounts& n) {
                    QStringList parts;
                    if (n.added) parts << _t("bk.new_files", {{"count", n.added}});
                    if (n.modified) parts << _t("bk.modified_files", {{"count", n.modified}});
                    if (n.removed) parts << _t("bk.deleted_files", {{"count", n.removed}});
                    return parts.join(", ").toStdString();
                };
                const std::string folder = name_of(rec->path);
                // A per-folder source gets one line for each changed group. Other modes, and a
                // result without groups, get a single line with the totals.
                if (rec->mode == backup::MODE_PER_FOLDER && !c.groups.empty()) {
                    for (const backup::ChangeGroup& g : c.groups) {
                        _log(_t("bk.changes_sub", {{"parent", folder}, {"sub", g.name}, {"detail", detail(g.counts)}}));
                    }
                } else {
                    _log(_t("bk.changes_detected", {{"name", folder}, {"detail", detail(c.total)}}));
                }
                newly_changed.push_back(rec->path + " (" + std::to_string(count) + " file(s))");
            }
            if (stored_changed) _save_config();
            _update_source_status_labels();
            for (const std::string& line : newly_changed) log()->info("Backup source changed: {}", line);
            // The flag is cleared before the call, so one waiting request leads to one further
            // check, and a request made during that check is recorded anew.
            if (std::exchange(_change_again, false)) _check_folder_changes();
        },
        [this](const std::string& error) {
            log()->warn("Backup change check failed: {}", error);
            // A failed check must also serve the waiting request, or it would stay open until
            // another check ends.
            if (std::exchange(_change_again, false)) _check_folder_changes();
        });
}

// ---- retention ---------------------------------------------------------------------------------

void CloudBackupTab::_check_retention_warnings() {
    if (_shut_down) return;
    std::vector<backup::HistoryRecord> records;
    // Muted entries are passed along with their mark, leaving it to retention_warnings to judge
    // them. This check only writes log lines and neither removes nor alters a history entry.
    for (const backup::HistoryEntry& e : _backup_history) records.push_back({e.id, e.name, e.date, e.nzb, e.muted});
    // The days and the switch are read from the widgets at each check, so a change counts from the
    // next round on without being saved first.
    const auto warnings =
        backup::retention_warnings(records, _now(), _bk_retention_days->value(), _bk_retention_warn->isChecked());
    for (const backup::RetentionWarning& w : warnings) {
        if (w.status.kind == backup::RetentionStatus::Kind::Warning) {
            _log(_t("bk.retention_log", {{"name", w.name}, {"days", w.status.days}, {"date", w.date}}));
        } else if (w.status.kind == backup::RetentionStatus::Kind::Future) {
            _log(_t("bk.future_log", {{"name", w.name}, {"date", w.date}, {"nzb", w.nzb}}));
        } else {
            _log(_t("bk.expired_log", {{"name", w.name}, {"days", w.status.days}, {"nzb", w.nzb}}));
        }
    }
}

// ---- restore -----------------------------------------------------------------------------------

void CloudBackupTab::_start_restore() {
    _restore_note->hide();
    if (_restore_running) {
        _refuse(_restore_note, _t("bk.restore_running"));
        return;
    }
    if (cache_cleanup_running()) {
        _refuse(_restore_note, _t("bk.restore_cache_cleanup"));
        return;
    }
    // The fields are filled by position: NZB, password, destination. The unit's name follows
    // further down, once it is known whether the file belongs to a backup in the history.
    RestoreRequest request{trimmed(_rs_nzb), trimmed(_rs_password), trimmed(_rs_dest)};
    if (request.nzb.empty()) {
        _refuse(_restore_note, _t("bk.no_nzb"));
        return;
    }
    if (request.password.empty()) {
        _refuse(_restore_note, _t("bk.no_decrypt_pw"));
        return;
    }
    if (request.dest.empty()) {
        _refuse(_restore_note, _t("bk.no_dest"));
        return;
    }
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined yields false
    // and is refused like a missing file.
    if (!fs::is_regular_file(fs::path(request.nzb), ec)) {
        _refuse(_restore_note, _t("bk.nzb_missing", {{"path", request.nzb}}));
        return;
    }
    switch (backup::check_restore_target(fs::path(request.dest))) {
        case backup::TargetRefusal::NotAFolder:
            _refuse(_restore_note, _t("bk.dest_not_folder", {{"path", request.dest}}));
            return;
        case backup::TargetRefusal::NotWritable:
            _refuse(_restore_note, _t("bk.dest_not_writable", {{"path", request.dest}}));
            return;
        case backup::TargetRefusal::None:
            break;
    }
    if (_kill_switch_holds()) {
        _refuse(_restore_note, _t("bk.kill_switch_held"));
        return;
    }
    // The folder's other units of the same run follow the chosen one into the same target,
    // one at a time; a unit of that run the history or the disk lacks makes it partial.
    std::deque<RestoreRequest> companions;
    RestoreProgress progress;
    progress.dest = QString::fromStdString(request.dest);
    const std::optional<backup::RestoreSet> set = _restore_set();
    // Without a matching set in the history the file name serves as the unit's name, so later
    // messages can still name it.
    request.unit = set ? set->unit->name : fs::path(request.nzb).filename().string();
    // Missing units are noted only when the companions were asked for. A restore of the chosen
    // unit alone can therefore end as complete, whatever else its run contained.
    if (set && _rs_with_companions->isChecked()) {
        for (const auto& [e, b] : set->companions) {
            if (!fs::is_regular_file(fs::path(b.nzb), ec)) {
                _log(_t("bk.nzb_missing", {{"path", b.nzb}}));
                progress.missing << qs(e->name);
                continue;
            }
            // Companions reuse the password and target of the chosen unit, as they come from the
            // same run.
            companions.push_back({b.nzb, request.password, request.dest, e->name});
        }
        for (const backup::HistoryEntry* e : set->missing) progress.missing << qs(e->name);
    }
    // The chosen unit has to start first. If it does not, the companions are dropped with this
    // return and no queue is left behind.
    if (!_launch_restore(request)) return;
    _restore_progress = std::move(progress);
    // Set again because the assignment above has replaced the progress in which _launch_restore
    // had already put the name.
    _restore_progress.current = request.unit;
    _restore_queue = std::move(companions);
}

// Starts a single unit and serves both the chosen one and its companions. It neither reads nor
// changes the queue, which stays with _on_restore_finished.
bool CloudBackupTab::_launch_restore(const RestoreRequest& request) {
    _log(_t("bk.restore_started", {{"name", fs::path(request.nzb).filename().string()}}));
    bool started = false;
    try {
        started = _restore_launcher ? _restore_launcher(request) : _start_restore_worker(request);
    } catch (const std::exception& e) {
        _log(QString::fromUtf8("\u274C ") + QString::fromStdString(e.what()));
    }
    if (!started) {
        // Only the name is recorded, so the summary can list the unit; the text of an exception
        // went to the log.
        _restore_progress.failed << qs(request.unit);
        return false;
    }
    _restore_note->hide();
    _restore_running = true;
    _restore_progress.current = request.unit;
    log()->info("Restore started: {}", fs::path(request.nzb).filename().string());
    return true;
}

bool CloudBackupTab::_start_restore_worker(const RestoreRequest& request) {
    if (!_ctx.config) return false;
    backup::RestoreJob job;
    job.nzb_path = request.nzb;
    job.password = request.password;
    job.dest_dir = request.dest;
    job.providers = read_providers(*_ctx.config);
    job.tool_dir = backup::backup_tool_dir(_ctx.security, _ctx.app_root);
    // With the guard switched off nothing is set, and the job keeps its default for disk_guard.
    if (settings::get(*_ctx.config, settings::DL_DISK_GUARD_ENABLED)) {
        job.disk_guard = Json{{"enabled", true},
                              {"max_percent", settings::get(*_ctx.config, settings::DL_DISK_EMERGENCY_PERCENT)},
                              {"min_free_gb", settings::get(*_ctx.config, settings::DL_MIN_FREE_GB)}};
    }
    if (_controller && _controller->processor()) {
        job.budget = &_controller->connection_budget();
        job.sevenz_mutex = &_controller->sevenz_mutex();
    }
    if (_controller) job.kill_switch = _controller->kill_switch();
    auto worker = std::make_unique<backup::RestoreWorker>(std::move(job));
    connect(
        worker.get(), &backup::RestoreWorker::log, this,
        [this](const QString& line) {
            handover::received(backup::RestoreWorker::reports_channel());
            _log(_shown(line));
        },
        Qt::QueuedConnection);
    // Success and failure both record the unit's outcome before they call _on_restore_finished.
    // Turned round, the next unit could already have replaced the current name, and the outcome
    // would be booked under it.
    connect(
        worker.get(), &backup::RestoreWorker::finished_ok, this,
        [this](const QString&, const QString& dest_dir, const QStringList&) {
            handover::received(backup::RestoreWorker::reports_channel());
            _on_restore_ok(dest_dir);
            _on_restore_finished();
        },
        Qt::QueuedConnection);
    connect(
        worker.get(), &backup::RestoreWorker::finished_err, this,
        [this](const QString& error) {
            handover::received(backup::RestoreWorker::reports_channel());
            _on_restore_err(error);
            _on_restore_finished();
        },
        Qt::QueuedConnection);
    worker->start();
    _jobs->restore = std::move(worker);
    return true;
}

void CloudBackupTab::_on_restore_ok(const QString& dest) {
    // The name comes from the progress, so current must still hold the unit that has just ended.
    const QString unit = qs(_restore_progress.current);
    _log(_t("bk.restore_unit_done", {{"name", unit.toStdString()}}));
    _log(QString::fromUtf8("  \U0001F4C1 ") + dest);
    _restore_progress.restored << unit;
    // The folder the worker reports replaces the requested one and is the one shown in the final
    // note.
    _restore_progress.dest = dest;
    log()->info("Restore unit finished: {}", dest.toStdString());
}

void CloudBackupTab::_on_restore_err(const QString& error) {
    const QString reason = _shown(error);
    _log(QString::fromUtf8("\u274C ") + reason);
    // Stored as name and reason in one text; the summary joins several of them with semicolons, as
    // a reason may contain commas.
    _restore_progress.failed << qs(_restore_progress.current) + ": " + reason;
    log()->warn("Restore failed.");
}

void CloudBackupTab::_show_restore_outcome() {
    const RestoreProgress& p = _restore_progress;
    if (p.restored.isEmpty() && p.failed.isEmpty()) return;  // nothing ran
    if (p.failed.isEmpty() && p.missing.isEmpty()) {
        _log(_t("bk.restore_done"));
        show_outcome(_restore_note, _t("bk.restore_done") + "\n" + p.dest, Outcome::Done);
        log()->info("Restore finished: {}", p.dest.toStdString());
        return;
    }
    if (p.restored.isEmpty() && p.missing.isEmpty() && p.failed.size() == 1) {
        // One unit, and it failed: the log's last line already says why.
        show_outcome(_restore_note, QString::fromUtf8("\u274C ") + p.failed.front(), Outcome::Failed);
        log()->warn("Restore ended incomplete: the unit failed.");
        return;
    }
    QStringList lines;
    if (!p.missing.isEmpty()) lines << _t("bk.restore_partial_missing", {{"units", p.missing.join(", ").toStdString()}});
    if (!p.failed.isEmpty()) lines << _t("bk.restore_partial_failed", {{"units", p.failed.join("; ").toStdString()}});
    // With A restored, B missing and C failed, the head names A, two lines follow for B and C, and
    // the outcome is Partial. With nothing restored the head says that all failed and the outcome
    // is Failed.
    const QString head = p.restored.isEmpty() ? _t("bk.restore_failed_all")
                                              : _t("bk.restore_partial", {{"units", p.restored.join(", ").toStdString()}});
    _log(head);
    for (const QString& line : lines) _log("  " + line);
    show_outcome(_restore_note, head + "\n" + lines.join("\n"), p.restored.isEmpty() ? Outcome::Failed : Outcome::Partial);
    log()->warn("Restore ended incomplete: {} unit(s) restored, {} missing, {} failed.", p.restored.size(),
                p.missing.size(), p.failed.size());
}

// Runs after each unit and either starts the next one or closes the whole restore. The old worker
// is joined first, because there is only one place for a restore worker.
void CloudBackupTab::_on_restore_finished() {
    _restore_running = false;
    if (_jobs->restore && _jobs->restore->join_for(WORKER_JOIN)) _jobs->restore.reset();
    // The next unit of the same restore; each unit reports its own outcome. A worker that
    // did not end in time keeps its place, and the units left are not started.
    if (_shut_down || _jobs->restore) {
        _restore_queue.clear();
        return;
    }
    // A companion that cannot start is recorded as failed and the next one is tried. With B and C
    // queued and B not starting, C is launched and the method returns; when C ends the queue is
    // empty and the summary follows.
    while (!_restore_queue.empty()) {
        const RestoreRequest next = std::move(_restore_queue.front());
        _restore_queue.pop_front();
        if (_launch_restore(next)) return;
    }
    _show_restore_outcome();
    // Emptied only after the summary has read it, so the lists of this restore do not run into the
    // next.
    _restore_progress = {};
}

}  // namespace corvan
