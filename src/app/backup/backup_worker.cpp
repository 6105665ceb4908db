#include "app/backup/backup_worker.h"


#include <condition_variable>
#include <fstream>
#include <mutex>
#include <iterator>
#include <set>
#include <system_error>

#include "app/backup/snapshot_store.h"
#include "app/vpn/kill_switch_latch.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "engine/codec/nzb_writer.h"
#include "engine/safeguards/sevenzip_mutex.h"
#include "engine/upload/native_uploader.h"
#include "wrappers/parpar_wrapper.h"
#include "wrappers/seven_zip.h"
#include "i18n/translator.h"

namespace corvan::backup {

CORVAN_MODULE_LOGGER("src.app.backup.backup_worker")

namespace fs = std::filesystem;

namespace {

// The step of the wait for room to write an NZB.
constexpr std::chrono::milliseconds NZB_SPACE_STEP{250};

QString q(const std::string& text) { return QString::fromStdString(text); }

// One step of a wait for room: false once the run is stopped (at once, not after the step).
bool pause_for_room(const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, NZB_SPACE_STEP, [] { return false; });
    return !stop.stop_requested();
}

// One failed unit: the message the page shows after the unit's name.
struct UnitFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Removes a folder tree on every path out of a scope; errors are ignored (a folder left
// behind is removed again before the next backup of the same unit).
struct TreeRemoval {
    fs::path dir;
    ~TreeRemoval() {
        try {
            file_safety::remove_tree_nofollow(dir);
        } catch (const std::exception& e) {
            ::corvan::backup::log()->warn("Backup: could not remove {}: {}", dir.string(), e.what());
        }
    }
};

// Passes a progress value on only when it moved by a whole percent (or reached the end),
// so a tool that prints many lines a second does not flood the page's queue.
class ProgressGate {
public:
    bool pass(double pct) {
        std::lock_guard lk(_mu);
        if (pct < 100.0 && pct - _last < 1.0 && _last >= 0.0) return false;
        _last = pct;
        return true;
    }

private:
    std::mutex _mu;
    double _last = -1.0;
};

std::vector<std::string> posting_groups(const BackupJob& job) {
    std::vector<std::string> groups;
    if (!job.no_newsgroup) {
        for (const auto& g : job.newsgroups) {
            if (!g.empty() && g != "__none__") groups.push_back(g);
        }
    }
    if (groups.empty()) groups.emplace_back(DEFAULT_NEWSGROUP);
    return groups;
}

}  // namespace

BackupWorker::BackupWorker(BackupJob job, QObject* parent) : QObject(parent), _job(std::move(job)) {}

const void* BackupWorker::reports_channel() {
    static const char channel = 0;
    return &channel;
}

BackupWorker::~BackupWorker() {
    cancel();
    _thread.join();
}

void BackupWorker::start() {
    if (_thread.joinable()) return;  // a worker runs once
    _thread = OwnedThread("backup-run", [this](std::stop_token stop) { _run(stop); });
}

void BackupWorker::cancel() {
    _cancel = true;
    _thread.request_stop();
}

bool BackupWorker::join_for(std::chrono::milliseconds timeout) { return _thread.join_for(timeout); }

// ------------------------------------------------------------------------------- the run

// Everything one run keeps between its steps (on the worker thread only).
struct BackupWorker::Run {
    std::stop_source stop;  // set by the worker's stop token, its cancel flag or the kill switch
    std::atomic<bool> cut{false};  // the kill switch ended the run
    fs::path seven_zip;
    fs::path parpar;
    ProviderRecord provider;
    fs::path temp_base;
    fs::path nzb_dir;
    std::vector<std::string> groups;
    std::set<std::string> failed_sources;  // source paths as given
};

namespace {

// The run's closing line, from what failed: `failed` of `units` units, and the sources
// not wholly backed up (those that formed no unit among them).
std::string end_of_run_line(std::size_t units, std::size_t failed, const std::set<std::string>& failed_sources) {
    if (failed_sources.empty()) return "__KEY__bk.all_done";
    if (failed < units) return tr_message("bk.run_partly_failed", {{"count", failed_sources.size()}});
    return "__KEY__bk.run_failed";
}

}  // namespace

void BackupWorker::_run(std::stop_token stop) {
    Run run;
    std::stop_callback forward(stop, [&run] { run.stop.request_stop(); });
    if (_cancel) run.stop.request_stop();
    // The kill switch ends the run like a cancel: the posting connections close at once.
    KillSwitchLatch::Watch kill_watch;
    if (_job.kill_switch) {
        kill_watch = _job.kill_switch->watch([&run] {
            run.cut = true;
            run.stop.request_stop();
        });
    }

    QStringList sources_ok;
    QStringList sources_failed;
    BackupUnitReport all;
    all.unit_id = all.unit_name = QString::fromLatin1(ALL_UNITS);

    auto fail_all = [&](const QString& error) {
        _send_report(&BackupWorker::finished_err, all, error);
        for (const auto& s : _job.sources) run.failed_sources.insert(s.path.string());
    };

    try {
        run.seven_zip = _job.tool_dir / "7zz";
        run.parpar = _job.tool_dir / "parpar";
        std::error_code ec;
        const auto provider = first_upload_provider(_job.providers);
        if (run.cut) {
            // The switch held when the run was to begin: nothing is packed or posted.
            fail_all(QStringLiteral("__KEY__bk.kill_switch_held"));
        } else if (!fs::is_regular_file(run.seven_zip, ec)) {
            fail_all(q(tr_message("bk.err_7zip_missing", {{"path", run.seven_zip.string()}})));
        } else if (!provider) {
            fail_all(QStringLiteral("__KEY__bk.no_upload_provider"));
        } else {
            run.provider = *provider;
            run.temp_base = _job.work_dir / "backup_temp";
            run.nzb_dir = _job.nzb_dir.empty() ? _job.work_dir / "backup_nzb" : _job.nzb_dir;
            fs::create_directories(run.temp_base);
            fs::permissions(run.temp_base, fs::perms::owner_all, fs::perm_options::replace);
            fs::create_directories(run.nzb_dir);
            _clean_leftovers(run);
            run.groups = posting_groups(_job);

            // Form every source's units first, so each report can say "unit i of n".
            std::vector<BackupUnit> units;
            for (const auto& source : _job.sources) {
                BackupUnitReport src_report;
                src_report.unit_name = q(folder_name(source.path));
                src_report.source_path = q(source.path.string());
                std::string problem;
                if (!fs::is_directory(source.path, ec)) {
                    problem = tr_message("bk.err_folder_missing", {{"path", source.path.string()}});
                } else if (file_safety::resolves_within(source.path, run.temp_base) ||
                           file_safety::resolves_within(source.path, run.nzb_dir)) {
                    problem = tr_message("bk.err_folder_inside", {{"path", source.path.string()}});
                }
                std::vector<BackupUnit> formed;
                if (problem.empty()) formed = form_source_units(source, &problem);
                if (!problem.empty()) {
                    _send_report(&BackupWorker::finished_err, src_report, q(problem));
                    run.failed_sources.insert(source.path.string());
                    continue;
                }
                const auto subfolders = std::count_if(formed.begin(), formed.end(),
                                                      [](const BackupUnit& u) { return u.kind == UnitKind::Subfolder; });
                if (subfolders > 0) {
                    _send(&BackupWorker::log, q(tr_message("bk.log_subfolders", {{"folder", folder_name(source.path)},
                                                                                  {"count", subfolders}})));
                }
                if (_job.snapshots) _job.snapshots->prune_to_units(source.path, formed);
                units.insert(units.end(), formed.begin(), formed.end());
            }

            bool stopped = false;
            std::size_t units_failed = 0;
            for (std::size_t i = 0; i < units.size(); ++i) {
                if (run.stop.stop_requested()) {
                    // Units never started count against their sources.
                    for (std::size_t j = i; j < units.size(); ++j) run.failed_sources.insert(units[j].source.string());
                    _send(&BackupWorker::log, run.cut ? QStringLiteral("__KEY__bk.kill_switch_cut")
                                                      : q(tr_message("bk.log_cancelled")));
                    stopped = true;
                    break;
                }
                if (!_backup_unit(run, units[i], static_cast<int>(i + 1), static_cast<int>(units.size()))) {
                    run.failed_sources.insert(units[i].source.string());
                    ++units_failed;
                }
            }
            // The last line says how the run ended (a stop said it above): finished only
            // when nothing failed.
            if (!stopped) _send(&BackupWorker::log, q(end_of_run_line(units.size(), units_failed, run.failed_sources)));
        }
    } catch (const std::exception& e) {
        ::corvan::backup::log()->error("Backup run failed: {}", e.what());
        fail_all(q(tr_message("bk.err_backup_failed", {{"err", std::string(e.what())}})));
    } catch (...) {
        ::corvan::backup::log()->error("Backup run failed: unknown error");
        fail_all(q(tr_message("bk.err_backup_failed", {{"err", "?"}})));
    }

    for (const auto& s : _job.sources) {
        (run.failed_sources.count(s.path.string()) ? sources_failed : sources_ok) << q(s.path.string());
    }
    _send(&BackupWorker::run_finished, sources_ok, sources_failed);
}


// A run that was killed (power loss, a crash) leaves its unit folders with archive volumes
// in the temp folder and the NZB names it had reserved, still empty. Only one backup runs
// at a time, so what lies there at the start of a run is such a leftover.
void BackupWorker::_clean_leftovers(Run& run) {
    std::error_code ec;
    for (fs::directory_iterator it(run.temp_base, ec), end; !ec && it != end; it.increment(ec)) {
        try {
            file_safety::remove_tree_nofollow(it->path());
        } catch (const std::exception& e) {
            ::corvan::backup::log()->warn("Backup: could not remove {}: {}", it->path().string(), e.what());
        }
    }
    for (fs::directory_iterator it(run.nzb_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!is_reserved_nzb_name(it->path().filename().string())) continue;
        if (!fs::is_regular_file(it->symlink_status(fec)) || fs::file_size(it->path(), fec) != 0 || fec) continue;
        if (fs::remove(it->path(), fec)) {
            ::corvan::backup::log()->info("Backup: removed the empty NZB of an interrupted run: {}",
                                          it->path().filename().string());
        }
    }
}

// ------------------------------------------------------------------------------ one unit

std::vector<fs::path> BackupWorker::_pack(Run& run, const BackupUnit& unit, const fs::path& unit_dir,
                                          const std::function<void(double)>& progress) {
    // What 7-Zip packs, and under which names. Every unit lies in the archive below a folder
    // of its source's name: a whole source as "<source>/…", a sub-folder as
    // "<source>/<sub-folder>/…", the loose files as "<source>/<file>". Restoring every unit
    // of a source into one folder thus gives back the source's tree. 7-Zip runs in the
    // source's parent folder and gets these names relative to it.
    fs::path source_dir = fs::absolute(unit.source).lexically_normal();
    if (!source_dir.has_filename() && source_dir.has_parent_path()) source_dir = source_dir.parent_path();
    const fs::path top = source_dir.filename();
    SevenZipOptions opts;
    fs::path source = unit.path;
    if (top.empty() && unit.kind == UnitKind::LooseFiles) {
        throw UnitFailure(tr_message("bk.err_loose_files", {{"path", unit.source.string()}}));
    }
    if (!top.empty()) {
        if (unit.kind == UnitKind::LooseFiles) {
            // The loose files are gathered as links in a folder of the source's name inside
            // the unit folder; 7-Zip stores what each link points to. Names reach 7-Zip
            // only as directory entries, so every name the file system allows is stored as
            // it is (a list file would lose trailing blanks, line breaks and bytes that
            // are not UTF-8).
            const fs::path farm = unit_dir / "loose";
            fs::create_directories(farm / top);
            for (const auto& file : unit.files) fs::create_symlink(fs::absolute(file), farm / top / file.filename());
            opts.working_dir = farm;
            source = top;
        } else {
            opts.working_dir = source_dir.parent_path();
            source = unit.kind == UnitKind::Subfolder ? top / unit.name : top;
        }
    }
    // 7-Zip follows links. A link to a folder (a loop would fail the unit on every run, a
    // link out of the source would pull foreign data in) or to nothing is left out, with a
    // warning; a link to a file brings the file's content, as a file.
    if (unit.kind != UnitKind::LooseFiles) {
        std::error_code ec;
        fs::recursive_directory_iterator it(unit.path, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code lec;
            if (!it->is_symlink(lec) || fs::is_regular_file(it->path(), lec)) continue;
            const fs::path rel = source / it->path().lexically_relative(unit.path);
            const fs::path target = fs::read_symlink(it->path(), lec);
            _send(&BackupWorker::log, q(tr_message("bk.log_link_skipped", {{"name", unit.name},
                                                                            {"link", rel.string()},
                                                                            {"target", target.string()}})));
            opts.exclude.push_back(top.empty() ? it->path() : rel);
        }
    }

    opts.archive_name = unit.id;
    opts.part_size_mb = std::max(1, unit.volume_mb);
    opts.compression_level = unit.compression_level;
    opts.encrypt_headers = true;
    opts.progress_callback = progress;
    opts.stop_token = run.stop.get_token();

    // The 7-Zip runs of the program take turns (uploads pack, downloads extract); a backup
    // waits for its turn like any upload, as long as it takes, until it is cancelled.
    std::optional<SevenZipLock> lock;
    if (_job.sevenz_mutex) {
        bool told = false;
        for (;;) {
            const std::string holder = _job.sevenz_mutex->owner().value_or("");
            if (!told && _job.sevenz_mutex->is_locked()) {
                _send(&BackupWorker::log, q(tr_message("bk.log_waiting_7z", {{"name", unit.name},
                                                                            {"holder", holder.empty() ? "?" : holder}})));
                told = true;
            }
            lock.emplace(*_job.sevenz_mutex, "backup-" + unit.id, 600.0, run.stop.get_token());
            if (lock->owns_lock()) break;
            if (lock->result() == SevenZipMutex::AcquireResult::Aborted || run.stop.stop_requested()) {
                throw UnitFailure(tr_message("bk.err_cancelled"));
            }
        }
    }
    const SevenZip zip(run.seven_zip);
    auto parts = zip.compress(source, unit_dir / "out", _job.password, opts);
    if (parts.empty()) throw SevenZipError("7-Zip wrote no archive");
    return parts;
}

// Every article of the unit is on the server: its index is written into the reserved name
// `reserved`, a full disk waited out (a log line says so) and, failing that, kept under a
// name of its own in <work_dir>/nzb-recovered (the log says where). `reserved` then names
// the file kept.
void BackupWorker::_keep_nzb(Run& run, const BackupUnit& unit, const UploadParams& params,
                             const UploadResult& result, fs::path& reserved) {
    if (result.segments.empty()) throw UnitFailure(tr_message("bk.err_no_nzb"));
    auto write_into = [&](const fs::path& folder) {
        if (folder == run.nzb_dir) return _generate_nzb(params.newsgroups, result.segments, reserved, result.poster);
        const fs::path target = reserve_nzb_path(folder, unit, _job.clock().date());
        try {
            return _generate_nzb(params.newsgroups, result.segments, target, result.poster);
        } catch (...) {
            std::error_code ec;
            fs::remove(target, ec);
            throw;
        }
    };
    NzbSpaceWait wait;
    wait.space_wait = _job.nzb_space_wait;
    wait.waiting = [&, told = false](const std::string& error) mutable {
        if (std::exchange(told, true)) return;
        ::corvan::backup::log()->warn("Backup: no room to write the NZB of {} into {} ({}); all {} articles are "
                                      "posted, so it waits for space.",
                                      unit.id, run.nzb_dir.string(), error, result.posted);
        _send(&BackupWorker::log, q(tr_message("bk.waiting_disk_nzb", {{"name", unit.name}})));
    };
    wait.pause = [stop = run.stop.get_token()] { return pause_for_room(stop); };
    KeptNzb kept;
    try {
        kept = keep_posted_nzb(write_into, run.nzb_dir,
                               rescue_folders(_job.work_dir / "nzb-recovered", unit.source.parent_path(), run.nzb_dir),
                               wait);
    } catch (const NzbKeepError& e) {
        throw UnitFailure(tr_message("bk.err_backup_failed", {{"err", std::string(e.what())}}));
    }
    if (!kept.recovered) return;
    std::error_code ec;
    fs::remove(reserved, ec);  // the empty name in the NZB folder
    reserved = kept.path;
    ::corvan::backup::log()->warn("Backup: the NZB of {} could not be written into {} ({}); it is kept at {}.",
                                  unit.id, run.nzb_dir.string(), kept.error, kept.path.string());
    _send(&BackupWorker::log,
          q(tr_message("bk.nzb_recovered", {{"name", unit.name}, {"path", kept.path.string()}})));
}

bool BackupWorker::_backup_unit(Run& run, const BackupUnit& unit, int index, int count) {
    BackupUnitReport report;
    report.unit_id = q(unit.id);
    report.unit_name = q(unit.name);
    report.source_path = q(unit.source.string());
    report.unit_index = index;
    report.unit_count = count;

    const QString qid = q(unit.id), qname = q(unit.name);
    auto stage_progress = [this, qid, qname, gate = std::make_shared<ProgressGate>()](double from, double span) {
        return [this, qid, qname, gate, from, span](double pct) {
            const double overall = from + std::clamp(pct, 0.0, 100.0) * span / 100.0;
            if (gate->pass(overall)) _send(&BackupWorker::progress, qid, qname, overall);
        };
    };

    _send(&BackupWorker::log, q("🔐 " + unit.name + "..."));
    const fs::path unit_dir = run.temp_base / unit.id;
    std::optional<fs::path> nzb_reserved;
    bool nzb_kept = false;
    bool staged = false;
    try {
        file_safety::remove_tree_nofollow(unit_dir);  // a leftover of an interrupted run
        fs::create_directories(unit_dir);
        TreeRemoval cleanup{unit_dir};

        // The unit's files as they are now; committed only when the unit succeeds.
        if (_job.snapshots) {
            if (!_job.snapshots->stage(unit)) {
                throw UnitFailure(tr_message("bk.err_read_incomplete", {{"path", unit.path.string()}}));
            }
            staged = true;
        }

        std::vector<fs::path> files;
        try {
            files = _pack(run, unit, unit_dir, stage_progress(0.0, 40.0));
        } catch (const UnitFailure&) {
            throw;
        } catch (const std::exception& e) {
            throw UnitFailure(run.stop.stop_requested()
                                  ? tr_message("bk.err_cancelled")
                                  : tr_message("bk.err_encryption", {{"err", std::string(e.what())}}));
        }
        _send(&BackupWorker::log, q(tr_message("bk.log_parts", {{"name", unit.name}, {"count", files.size()}})));

        // PAR2: without the program, or when it fails, the unit is posted without
        // recovery files (a log line says so).
        std::error_code ec;
        if (!fs::is_regular_file(run.parpar, ec)) {
            _send(&BackupWorker::log, QStringLiteral("__KEY__bk.parpar_missing"));
        } else {
            try {
                _send(&BackupWorker::log, q(tr_message("bk.log_par2", {{"pct", _job.par2_redundancy_percent},
                                                                     {"name", unit.name}})));
                ParParOptions popts;
                popts.redundancy_percent = _job.par2_redundancy_percent;
                popts.progress_callback = stage_progress(40.0, 10.0);
                popts.stop_token = run.stop.get_token();
                const auto par_files = ParPar(run.parpar).generate(files, unit_dir / "out", popts);
                _send(&BackupWorker::log, q(tr_message("bk.log_par2_files", {{"count", par_files.size()}})));
                files.insert(files.end(), par_files.begin(), par_files.end());
            } catch (const std::exception& e) {
                if (run.stop.stop_requested()) throw UnitFailure(tr_message("bk.err_cancelled"));
                _send(&BackupWorker::log, q(tr_message("bk.log_par2_failed", {{"err", std::string(e.what())}})));
            }
        }

        // Post. The NZB name is reserved first (never an earlier backup's file); the index
        // is written from the list of posted articles only when every article was posted.
        nzb_reserved = reserve_nzb_path(run.nzb_dir, unit, _job.clock().date());
        UploadParams params;
        params.input_files = files;
        params.host = run.provider.host;
        params.port = run.provider.port;
        params.username = run.provider.username;
        params.password = run.provider.password;
        params.ssl = run.provider.ssl;
        params.connections = run.provider.connection_count(5);
        params.provider_usage = std::string(usage_key(run.provider.usage));
        params.newsgroups = run.groups;
        params.pacer = _job.pacers ? _job.pacers->for_host(run.provider.host, run.provider.speed_limit_kbps)
                                   : std::make_shared<UploadPacer>(run.provider.speed_limit_kbps * 1024.0);
        const auto post_progress = stage_progress(50.0, 50.0);
        params.progress_callback = [post_progress](double pct, double) { post_progress(pct); };
        params.stop = run.stop.get_token();
        if (_job.adjust_upload) _job.adjust_upload(params);
        // A cancel or the kill switch also cuts every wait of the posting connections.
        params.connect_options.stop = run.stop.get_token();
        params.budget_user = "backup";  // its own share beside the upload queue's

        _send(&BackupWorker::log, q(tr_message("bk.log_uploading", {{"name", unit.name}, {"count", files.size()}})));
        UploadResult result;
        try {
            NativeUploader uploader(_job.budget);
            result = uploader.upload(params);
            uploader.cleanup();
        } catch (const std::exception& e) {
            throw UnitFailure(tr_message("bk.err_upload", {{"err", std::string(e.what())}}));
        }
        if (!result.complete()) {
            if (run.stop.stop_requested()) throw UnitFailure(tr_message("bk.err_cancelled"));
            if (result.error.empty()) {
                throw UnitFailure(tr_message("bk.err_upload_incomplete", {{"posted", result.posted}, {"total", result.total}}));
            }
            throw UnitFailure(tr_message("bk.err_upload_incomplete_why",
                                         {{"posted", result.posted}, {"total", result.total}, {"err", result.error}}));
        }
        _keep_nzb(run, unit, params, result, *nzb_reserved);
        // The unit's articles are on the server and its index is kept: from here on nothing
        // removes it, whatever the last write does.
        nzb_kept = true;
        _send(&BackupWorker::log, q(tr_message("bk.log_uploaded", {{"name", unit.name}})));

        if (staged) {
            if (_job.before_snapshot_commit) _job.before_snapshot_commit(unit);
            NzbSpaceWait wait;
            wait.space_wait = _job.nzb_space_wait;
            wait.waiting = [&, told = false](const std::string& error) mutable {
                if (std::exchange(told, true)) return;
                ::corvan::backup::log()->warn("Backup: no room to save the state of {} ({}); its articles are "
                                              "posted, so it waits for space.",
                                              unit.id, error);
                _send(&BackupWorker::log, q(tr_message("bk.waiting_disk_state", {{"name", unit.name}})));
            };
            wait.pause = [stop = run.stop.get_token()] { return pause_for_room(stop); };
            std::optional<std::string> error;
            try {
                error = write_waiting_for_room(
                    [&] {
                        if (!_job.snapshots->commit(unit)) {
                            ::corvan::backup::log()->warn("Backup: no staged snapshot to commit for {}", unit.id);
                        }
                    },
                    wait);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (error) {
                // The unit counts as posted (its NZB is kept); only its state is the old
                // one, so the next run posts it again.
                _job.snapshots->discard(unit);
                ::corvan::backup::log()->error("Backup: the state of {} could not be saved ({}); its NZB is kept at "
                                               "{}.",
                                               unit.id, *error, nzb_reserved->string());
                _send(&BackupWorker::log,
                      q(tr_message("bk.snapshot_not_saved",
                                   {{"name", unit.name}, {"path", nzb_reserved->string()}, {"err", *error}})));
            }
        }
        staged = false;
        report.nzb_path = q(nzb_reserved->string());
        report.date = q(format_backup_time(_job.clock()));
    } catch (const std::exception& e) {
        if (staged) _job.snapshots->discard(unit);
        if (nzb_reserved && !nzb_kept) {
            std::error_code ec;
            fs::remove(*nzb_reserved, ec);
        }
        const bool unit_fault = dynamic_cast<const UnitFailure*>(&e) != nullptr;
        std::string error =
            unit_fault ? e.what() : tr_message("bk.err_backup_failed", {{"err", std::string(e.what())}});
        if (run.cut) error = "__KEY__bk.kill_switch_cut";  // the lost tunnel, not the unit
        ::corvan::backup::log()->warn("Backup of {} failed: {}", unit.id, log_text(error));
        _send_report(&BackupWorker::finished_err, report, q(error));
        return false;
    }
    _send_report(&BackupWorker::finished_ok, report);
    return true;
}

}  // namespace corvan::backup
