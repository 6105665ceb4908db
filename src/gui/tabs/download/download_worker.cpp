/*
 * Translates a DownloadJob into DownloadOptions, makes the engine's blocking download call with
 * them and turns what comes back into signals. Control goes from start() into _run() on the worker
 * thread; the engine reports through two callbacks on the way, and the normal and the failing path
 * end at the same closing emit. Only _delivered stays in the object as a result, the other values
 * travel as signal arguments.
 */
#include "gui/tabs/download/download_worker.h"

#include <exception>
#include <utility>

#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "engine/download/usenet_downloader.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.download_tab")

namespace corvan {
namespace fs = std::filesystem;

DownloadQueueThread::DownloadQueueThread(std::shared_ptr<UsenetDownloader> downloader, DownloadJob job)
    : QObject(nullptr), _dl(std::move(downloader)), _job(std::move(job)) {}

DownloadQueueThread::~DownloadQueueThread() {
    // Cancelling has to come before the join: join() waits for _run() to return, which would
    // otherwise take as long as the rest of the download.
    if (_thread.running() && _dl) _dl->cancel();
    _thread.join();
}

void DownloadQueueThread::start() {
    _thread = OwnedThread("dl-queue", [this](std::stop_token) { _run(); });
}

bool DownloadQueueThread::join_for(std::chrono::milliseconds timeout) { return _thread.join_for(timeout); }

void DownloadQueueThread::_run() {
    bool success = false;
    QString content_name;
    double seconds = 0.0;
    double bytes = 0.0;
    try {
        DownloadOptions options;
        // Empty job values are not copied, so the default of DownloadOptions stays in force for
        // them.
        if (!_job.password.empty()) options.password = _job.password;
        options.auto_extract = _job.auto_extract;
        options.par_repair = _job.par_repair;
        if (!_job.temp_base_dir.empty()) options.temp_base_dir = fs::path(_job.temp_base_dir);
        options.crc_check = _job.crc_check;
        if (_job.space_wait) options.space_wait = *_job.space_wait;
        options.keep_delivery_record = true;  // the page drops it once its queue file holds the end
        options.mirror_mode = _job.mirror_mode;
        options.progress_cb = [this](double percent, double speed, const std::string& status) {
            const QString text = QString::fromStdString(status);
            handover::emit_marked(reports_channel(), this, &DownloadQueueThread::progress, percent, speed, text);
        };
        options.log_cb = [this](const std::string& line) {
            const QString text = QString::fromStdString(line);
            handover::emit_marked(reports_channel(), this, &DownloadQueueThread::log_msg, text);
        };
        options.max_connections = _job.max_connections;
        options.speed_limit_kib = _job.speed_limit_kib;
        options.retry_count = _job.retry_count;
        options.cleanup_archives = _job.cleanup_archives;
        const DownloadResult result = _dl->download(_job.nzb_path, _job.output_dir, _job.provider, std::move(options));
        success = result.ok;
        content_name = QString::fromStdString(result.content_name);
        seconds = result.seconds;
        bytes = static_cast<double>(result.bytes);
        _delivered = result.delivered;
    } catch (const std::exception& e) {
        log()->error("Download failed with an error: {}", e.what());
        const QString text = QStringLiteral("\u274C ") + QString::fromStdString(e.what());
        handover::emit_marked(reports_channel(), this, &DownloadQueueThread::log_msg, text);
        success = false;
        // The exception may come after some results were already stored, for instance from a
        // string conversion, so they are reset here and a failure does not carry half a result.
        content_name.clear();
        seconds = 0.0;
        bytes = 0.0;
        _delivered.clear();
    } catch (...) {
        log()->error("Download failed with an unknown error");
        success = false;
        content_name.clear();
        _delivered.clear();
    }
    handover::emit_marked(reports_channel(), this, &DownloadQueueThread::finished_ok, success, content_name, seconds,
                          bytes);
}

const void* DownloadQueueThread::reports_channel() {
    // The address is the mark, not the value: a function-local static has one address for the
    // whole run of the program, the same for every worker.
    static const char channel = 0;
    return &channel;
}

}  // namespace corvan
