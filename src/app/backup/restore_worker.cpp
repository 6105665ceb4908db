#include "app/backup/restore_worker.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "app/vpn/kill_switch_latch.h"
#include "core/system/file_safety.h"
#include "core/system/owned_folder.h"
#include "core/system/logging.h"
#include "engine/codec/nzb_reader.h"
#include "engine/download/download_run.h"
#include "engine/download/usenet_downloader.h"
#include "i18n/translator.h"

namespace corvan::backup {

CORVAN_MODULE_LOGGER("src.app.backup.restore_worker")

namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Why `dir` cannot take the restore, or nothing when it can: it is created when missing
// (with its parents) and a file is created in it and removed again, which is the only
// test that also holds for read-only mounts and for the superuser.
std::optional<std::string> unwritable_reason(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tr_message("bk.restore_dest_create_failed", {{"path", dir.string()}, {"reason", ec.message()}});
    if (!fs::is_directory(dir, ec)) return tr_message("bk.restore_dest_no_folder", {{"path", dir.string()}});
    std::string probe = (dir / ".corvan-write-test-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        const std::error_code why(errno, std::generic_category());
        return tr_message("bk.restore_dest_unwritable", {{"path", dir.string()}, {"reason", why.message()}});
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

// `base` cut to at most `room` bytes, never inside a UTF-8 sequence.
std::string cut_to(std::string base, std::size_t room) {
    if (base.size() <= room) return base;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
    return base;
}

// A free name for `name` in `dir`: "name (2)", "name (3)", ... (before a file's extension).
// A name too long for the mark (a name of NAME_MAX bytes) has its stem shortened so the
// free name still fits.
fs::path free_name(const fs::path& dir, const fs::path& name) {
    const std::string stem = name.stem().string(), ext = name.extension().string();
    for (int n = 2;; ++n) {
        const std::string mark = " (" + std::to_string(n) + ")";
        // An extension that leaves no room for a stem counts as part of the name.
        const bool split = !stem.empty() && !ext.empty() && mark.size() + ext.size() < NAME_MAX;
        const std::string base = split ? stem : name.string();
        const std::string tail = split ? mark + ext : mark;
        const fs::path candidate = dir / (cut_to(base, NAME_MAX - tail.size()) + tail);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

}  // namespace

MergeOutcome merge_restored(const fs::path& from, const fs::path& to,
                            const std::function<void(const std::string&)>& warn) {
    MergeOutcome out;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        const fs::path wanted = to / entry.filename();
        fs::path target = wanted;
        try {
            // The move itself refuses to replace (no test first that a file created
            // meanwhile could slip past); across file systems it copies, flushes and only
            // then removes the restored entry.
            while (!file_safety::move_no_replace(entry, target)) {
                std::error_code ec;
                if (target == wanted && fs::is_directory(fs::symlink_status(target, ec)) &&
                    fs::is_directory(fs::symlink_status(entry, ec))) {
                    MergeOutcome inner = merge_restored(entry, target, warn);
                    out.failures.insert(out.failures.end(), inner.failures.begin(), inner.failures.end());
                    if (!inner.placed.empty()) out.placed.push_back(target);
                    target.clear();
                    break;
                }
                target = free_name(to, entry.filename());
            }
            if (target.empty()) continue;
            if (target != wanted) {
                warn(tr_message("bk.restore_renamed", {{"path", wanted.string()}, {"name", target.filename().string()}}));
            }
            out.placed.push_back(target);
        } catch (const std::exception& e) {
            // Stays where the restore put it; the caller keeps that folder.
            ::corvan::backup::log()->warn("Restore: {} could not be placed: {}", wanted.string(), e.what());
            out.failures.push_back(wanted.string() + ": " + e.what());
        }
    }
    return out;
}

namespace {

// The restore's own folder inside the destination, removed on every path out unless kept.
// It has an owner (OwnedFolder): one that a crash left is removed by the next restore into
// that destination, one that another restore fills now stays.
struct Staging {
    std::unique_ptr<OwnedFolder> owner;
    fs::path dir;
    // Keeps the folder with what it holds: renamed without its leading dot so a file
    // manager shows it (the hidden name stays when that fails). Returns where it is.
    fs::path keep() {
        fs::path kept = dir;
        const std::string name = dir.filename().string();
        if (name.starts_with('.')) {
            const fs::path visible = dir.parent_path() / name.substr(1);
            try {
                if (file_safety::rename_no_replace(dir, visible)) kept = visible;
            } catch (const std::exception& e) {
                ::corvan::backup::log()->warn("Restore: {} keeps its hidden name: {}", dir.string(), e.what());
            }
        }
        if (owner) owner->keep();
        dir.clear();
        return kept;
    }
    ~Staging() {
        try {
            owner.reset();  // removes the folder unless kept
        } catch (...) {
        }
    }
};

constexpr std::string_view STAGING_PREFIX = ".corvan-restore-";

}  // namespace

RestoreWorker::RestoreWorker(RestoreJob job, QObject* parent) : QObject(parent), _job(std::move(job)) {}

const void* RestoreWorker::reports_channel() {
    static const char channel = 0;
    return &channel;
}

RestoreWorker::~RestoreWorker() {
    cancel();
    _thread.join();
}

void RestoreWorker::start() {
    if (_thread.joinable()) return;  // a worker runs once
    try {
        DownloadEngineSetup setup;
        const fs::path seven_zip = _job.tool_dir / "7zz";
        std::error_code ec;
        if (!_job.tool_dir.empty() && fs::is_regular_file(seven_zip, ec)) setup.binary_7z = seven_zip;
        setup.binary_par2 = _job.par2_binary;
        setup.budget = _job.budget;
        setup.budget_user = "restore";  // its own share beside the download page's
        setup.sevenz_mutex = _job.sevenz_mutex;
        setup.disk_guard = _job.disk_guard;
        _engine = std::make_shared<UsenetDownloader>(std::move(setup));
    } catch (const std::exception& e) {
        // The run reports it (the engine stays absent).
        ::corvan::backup::log()->error("Restore: the download engine could not be made: {}", e.what());
    }
    _thread = OwnedThread("backup-restore", [this](std::stop_token stop) { _run(stop); });
}

void RestoreWorker::cancel() {
    _cancel = true;
    if (_engine) _engine->cancel();
    _thread.request_stop();
}

bool RestoreWorker::join_for(std::chrono::milliseconds timeout) { return _thread.join_for(timeout); }

void RestoreWorker::_run(std::stop_token) {
    try {
        // The kill switch cancels the download like the user would, and says why.
        KillSwitchLatch::Watch kill_watch;
        if (_job.kill_switch) {
            kill_watch = _job.kill_switch->watch([this] {
                _cut = true;
                _cancel = true;
                if (_engine) _engine->cancel();
            });
        }
        if (_cut) {
            _send(&RestoreWorker::finished_err, QStringLiteral("__KEY__bk.kill_switch_held"));
            return;
        }
        const auto provider = first_download_provider(_job.providers);
        if (!provider) {
            _send(&RestoreWorker::finished_err, QStringLiteral("__KEY__bk.no_dl_provider"));
            return;
        }
        if (auto reason = unwritable_reason(_job.dest_dir)) {
            _send(&RestoreWorker::finished_err, q(*reason));
            return;
        }
        if (!_engine) {
            _send(&RestoreWorker::finished_err, q(tr_message("bk.restore_no_engine")));
            return;
        }
        const std::string name = _job.nzb_path.stem().string();
        _send(&RestoreWorker::log, q("📥 " + name + "..."));
        if (_cancel) {
            _send(&RestoreWorker::finished_err,
                  _cut ? QStringLiteral("__KEY__bk.kill_switch_cut") : q(tr_message("bk.restore_cancelled")));
            return;
        }

        DownloadOptions opts;
        opts.password = _job.password;  // always the given one: never guessed from the NZB
        opts.auto_extract = true;
        opts.par_repair = true;
        if (!_job.temp_base_dir.empty()) opts.temp_base_dir = _job.temp_base_dir;
        // The engine delivers into a new staging folder each time: its record of the
        // delivery is kept under the destination, so a restore run again after a full disk
        // delivers the files it kept instead of fetching them again.
        opts.delivery_key = _job.dest_dir;
        opts.keep_delivery_record = true;
        if (_job.space_wait) opts.space_wait = *_job.space_wait;
        const fs::path ledger = delivery_ledger_path(_job.nzb_path, _job.dest_dir, opts.temp_base_dir);
        // download() clears the engine's cancel flag as it begins, so a cancel that came
        // after the check above would be lost: every report of the run hands a pending
        // cancel to the engine again. The run reports its temp folder before it asks for
        // any article, so such a cancel ends it before anything is fetched.
        const auto keep_cancel = [this] {
            if (_cancel.load()) _engine->cancel();
        };
        opts.log_cb = [this, keep_cancel](const std::string& line) {
            keep_cancel();
            _send(&RestoreWorker::log, q("  " + line));
        };
        opts.progress_cb = [this, keep_cancel](double pct, double, const std::string&) {
            keep_cancel();
            _send(&RestoreWorker::progress, pct);
        };
        // The engine places its result into a folder of the restore's own; from there it is
        // merged into the destination. So the units of one source, restored one after the
        // other into one folder, fill one tree "<source>/…" instead of "<source> (2)"
        // beside it.
        Staging staging;
        if (const int left = remove_abandoned(_job.dest_dir, STAGING_PREFIX); left > 0) {
            ::corvan::backup::log()->info("Restore: removed {} staging folder(s) an earlier restore left in {}.", left,
                                          _job.dest_dir.string());
        }
        try {
            staging.owner = OwnedFolder::make(_job.dest_dir, STAGING_PREFIX);
            staging.dir = staging.owner->path();
        } catch (const fs::filesystem_error& e) {
            _send(&RestoreWorker::finished_err,
                  q(tr_message("bk.restore_dest_unwritable",
                               {{"path", _job.dest_dir.string()}, {"reason", e.code().message()}})));
            return;
        }
        if (_before_download) _before_download();
        const DownloadResult result = _engine->download(_job.nzb_path, staging.dir, provider->to_json(), opts);

        // The engine wraps a result whose only top-level entry is hidden (a source named
        // ".config") into a folder named after the NZB: unwrap it.
        fs::path from = staging.dir;
        {
            const fs::path wrapper = staging.dir / safe_path_component(_job.nzb_path.stem().string(), "download");
            std::vector<fs::path> top, inner;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(staging.dir, ec)) top.push_back(e.path());
            if (top.size() == 1 && top.front() == wrapper && fs::is_directory(fs::symlink_status(wrapper, ec))) {
                for (const auto& e : fs::directory_iterator(wrapper, ec)) inner.push_back(e.path());
                if (inner.size() == 1 && inner.front().filename().string().starts_with('.') &&
                    fs::is_directory(fs::symlink_status(inner.front(), ec))) {
                    from = wrapper;
                }
            }
        }
        MergeOutcome merged;
        try {
            merged = merge_restored(from, _job.dest_dir,
                                    [this](const std::string& line) { _send(&RestoreWorker::log, q("  " + line)); });
        } catch (const std::exception& e) {
            merged.failures.push_back(_job.dest_dir.string() + ": " + e.what());
        }
        const std::vector<fs::path>& placed = merged.placed;
        // What could not be placed stays: the restore's folder is kept under a name the
        // user sees, and the restore is not a success.
        std::optional<QString> kept_error;
        if (!merged.failures.empty()) {
            const fs::path kept = staging.keep();
            kept_error = q(tr_message("bk.restore_merge_kept", {{"dest", _job.dest_dir.string()},
                                                                 {"path", kept.string()},
                                                                 {"reason", merged.failures.front()}}));
        }
        // Merged into the destination (or kept under a name of its own): the engine's record
        // has done its part. Files the engine could not deliver keep theirs.
        if (result.content_name != DELIVERY_FAILED_MARKER) forget_delivery(ledger);
        if (kept_error) {
            if (result.ok && !starts_with(result.content_name, EXTRACT_WARN_PREFIX)) {
                _send(&RestoreWorker::finished_err, *kept_error);
                return;
            }
            // The failure below says what else went wrong.
            _send(&RestoreWorker::log, QStringLiteral("  ") + *kept_error);
        }
        if (result.ok && !starts_with(result.content_name, EXTRACT_WARN_PREFIX)) {
            RestoreReport report;
            report.nzb_path = q(_job.nzb_path.string());
            report.dest_dir = q(_job.dest_dir.string());
            for (const auto& p : placed) report.delivered << q(p.string());
            _send(&RestoreWorker::log, q("✅ " + name));
            _send(&RestoreWorker::log, q("📁 " + _job.dest_dir.string()));
            _send(&RestoreWorker::finished_ok, report.nzb_path, report.dest_dir, report.delivered);
            return;
        }
        QString error;
        if (result.ok || result.content_name == EXTRACT_FAILED_MARKER) {
            // The data arrived but did not unpack: a wrong password or a damaged archive.
            error = q(placed.empty() ? tr_message("bk.restore_extract_failed")
                                     : tr_message("bk.restore_extract_failed_kept", {{"path", placed.front().string()}}));
        } else if (_cut) {
            error = QStringLiteral("__KEY__bk.kill_switch_cut");
        } else if (result.content_name == CANCELLED_MARKER || _cancel) {
            error = q(tr_message("bk.restore_cancelled"));
        } else if (result.content_name == DISK_GUARD_MARKER) {
            error = q(tr_message("bk.restore_disk_guard", {{"path", _job.dest_dir.string()}}));
        } else if (result.content_name == DELIVERY_FAILED_MARKER) {
            // Everything was fetched: nothing is lost, the next restore delivers it.
            error = q(tr_message("bk.restore_delivery_kept",
                                 {{"dest", _job.dest_dir.string()}, {"path", result.kept.string()}}));
        } else {
            error = QStringLiteral("__KEY__bk.dl_failed");
        }
        _send(&RestoreWorker::finished_err, error);
    } catch (const std::exception& e) {
        ::corvan::backup::log()->error("Restore of {} failed: {}", _job.nzb_path.string(), e.what());
        _send(&RestoreWorker::finished_err, q(tr_message("bk.restore_error", {{"reason", std::string(e.what())}})));
    } catch (...) {
        _send(&RestoreWorker::finished_err, q(tr_message("bk.restore_unknown_error")));
    }
}

}  // namespace corvan::backup
