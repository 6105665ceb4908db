#include "app/backup/restore_worker.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "app/vpn/kill_switch_latch.h"
#include "core/system/logging.h"
#include "engine/download/usenet_downloader.h"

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
    if (ec) return "The restore folder cannot be created: " + dir.string() + " (" + ec.message() + ")";
    if (!fs::is_directory(dir, ec)) return "The restore target is not a folder: " + dir.string();
    std::string probe = (dir / ".corvan-write-test-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        const std::error_code why(errno, std::generic_category());
        return "The restore folder is not writable: " + dir.string() + " (" + why.message() + ")";
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

}  // namespace

RestoreWorker::RestoreWorker(RestoreJob job, QObject* parent) : QObject(parent), _job(std::move(job)) {
    qRegisterMetaType<RestoreReport>();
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
            emit finished_err(QStringLiteral("__KEY__bk.kill_switch_held"));
            return;
        }
        const auto provider = first_download_provider(_job.providers);
        if (!provider) {
            emit finished_err(QStringLiteral("__KEY__bk.no_dl_provider"));
            return;
        }
        if (auto reason = unwritable_reason(_job.dest_dir)) {
            emit finished_err(q(*reason));
            return;
        }
        if (!_engine) {
            emit finished_err(QStringLiteral("Restore failed: the download engine could not be made"));
            return;
        }
        const std::string name = _job.nzb_path.stem().string();
        emit log(q("📥 " + name + "..."));
        if (_cancel) {
            emit finished_err(_cut ? QStringLiteral("__KEY__bk.kill_switch_cut") : QStringLiteral("Restore cancelled."));
            return;
        }

        DownloadOptions opts;
        opts.password = _job.password;  // always the given one: never guessed from the NZB
        opts.auto_extract = true;
        opts.par_repair = true;
        if (!_job.temp_base_dir.empty()) opts.temp_base_dir = _job.temp_base_dir;
        // download() clears the engine's cancel flag as it begins, so a cancel that came
        // after the check above would be lost: every report of the run hands a pending
        // cancel to the engine again. The run reports its temp folder before it asks for
        // any article, so such a cancel ends it before anything is fetched.
        const auto keep_cancel = [this] {
            if (_cancel.load()) _engine->cancel();
        };
        opts.log_cb = [this, keep_cancel](const std::string& line) {
            keep_cancel();
            emit log(q("  " + line));
        };
        opts.progress_cb = [this, keep_cancel](double pct, double, const std::string&) {
            keep_cancel();
            emit progress(pct);
        };
        if (_before_download) _before_download();
        const DownloadResult result = _engine->download(_job.nzb_path, _job.dest_dir, provider->to_json(), opts);

        if (result.ok && !starts_with(result.content_name, EXTRACT_WARN_PREFIX)) {
            RestoreReport report;
            report.nzb_path = q(_job.nzb_path.string());
            report.dest_dir = q(_job.dest_dir.string());
            for (const auto& p : result.delivered) report.delivered << q(p.string());
            emit log(q("✅ " + name));
            emit log(q("📁 " + _job.dest_dir.string()));
            emit finished_ok(report);
            return;
        }
        QString error;
        if (result.ok || result.content_name == EXTRACT_FAILED_MARKER) {
            // The data arrived but did not unpack: a wrong password or a damaged archive.
            std::string kept;
            if (!result.delivered.empty()) kept = "; the downloaded archive parts were kept in " +
                                                  result.delivered.front().parent_path().string();
            error = q("Extraction failed (wrong password or damaged archive)" + kept);
        } else if (_cut) {
            error = QStringLiteral("__KEY__bk.kill_switch_cut");
        } else if (result.content_name == CANCELLED_MARKER || _cancel) {
            error = QStringLiteral("Restore cancelled.");
        } else if (result.content_name == DISK_GUARD_MARKER) {
            error = q("Restore stopped by the disk guard: not enough free space for " + _job.dest_dir.string());
        } else {
            error = QStringLiteral("__KEY__bk.dl_failed");
        }
        emit finished_err(error);
    } catch (const std::exception& e) {
        ::corvan::backup::log()->error("Restore of {} failed: {}", _job.nzb_path.string(), e.what());
        emit finished_err(q(std::string("Restore failed: ") + e.what()));
    } catch (...) {
        emit finished_err(QStringLiteral("Restore failed: unknown error"));
    }
}

}  // namespace corvan::backup
