#pragma once

// DownloadQueueThread: runs one download of the download page on a thread of its own.
// The page builds one worker per started task, connects its three signals and starts it;
// the worker calls UsenetDownloader::download with the task's values and reports the
// engine's progress reports and log lines as signals, and at the end the result.
//
// Threads: constructed, started and joined on the interface thread; the download runs on
// an owned thread ("dl-queue"). The signals are emitted on that thread (connect them
// queued). Exactly one finished_ok is emitted per run, as the thread's last action, also
// when the engine throws (success false, empty name). delivered() is filled before
// finished_ok and may be read once the thread has been joined. The destructor cancels the
// engine and joins.
//
// Failures: nothing escapes the thread; an engine error becomes a failed result and its
// text one log line.

#include <atomic>
#include <memory>
#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/system/json.h"
#include "core/system/owned_thread.h"

namespace corvan {

class UsenetDownloader;

// What one download is run with (from the task record and the live mirror setting).
struct DownloadJob {
    std::filesystem::path nzb_path;
    std::filesystem::path output_dir;
    Json provider = Json::object();
    std::string password;  // "" = none: the engine looks for one itself
    bool auto_extract = true;
    bool par_repair = true;
    std::string temp_base_dir;  // "" = the engine's default
    bool crc_check = true;
    bool mirror_mode = false;
    bool cleanup_archives = true;
    int max_connections = 0;  // 0 = the provider's own count
    // The live speed cap in KB/s (0: none), which the page keeps up to date with the settings.
    std::shared_ptr<std::atomic<std::int64_t>> speed_limit_kib;
    int retry_count = 3;
    // How long a full output folder is waited for before the files are kept (none: the
    // engine's own bound).
    std::optional<std::chrono::milliseconds> space_wait{};
};

class DownloadQueueThread : public QObject {
    Q_OBJECT

public:
    DownloadQueueThread(std::shared_ptr<UsenetDownloader> downloader, DownloadJob job);
    ~DownloadQueueThread() override;

    void start();
    bool running() const { return _thread.running(); }
    // Waits at most `timeout` for the run to end; true when it has ended and was joined.
    bool join_for(std::chrono::milliseconds timeout);

    // Absolute paths this run placed in the output folder (read after the join).
    const std::vector<std::filesystem::path>& delivered() const { return _delivered; }
    const DownloadJob& job() const { return _job; }

    // The hand-over mark of the signals, one for all runs: marked sent before each emit on
    // the run's thread; a queued receiver marks it received before it reads the arguments
    // (see core/system/queued_handover.h).
    static const void* reports_channel();

signals:
    void progress(double percent, double speed, const QString& status);
    void log_msg(const QString& line);
    void finished_ok(bool success, const QString& content_name, double dl_seconds, double dl_bytes);

private:
    void _run();

    std::shared_ptr<UsenetDownloader> _dl;
    DownloadJob _job;
    std::vector<std::filesystem::path> _delivered;
    OwnedThread _thread;
};

}  // namespace corvan
