#pragma once

// RestoreWorker: restores one backup unit from its NZB index file on a thread of its own.
// It checks that the destination folder can be written (creating it when missing), chooses
// the first provider that allows downloads, and runs the download engine with PAR2 repair
// and extraction (password on 7-Zip's standard input) into a folder of its own inside the
// destination, whose content it then merges into the destination (folders both hold are
// merged; a file already there stays and the restored one gets a free name beside it), so
// the units of one source restored into one folder rebuild one tree. Every move refuses
// to replace and crosses file systems (a mount point inside the destination); what cannot
// be placed stays in the restore's folder, which is then kept (named without its leading
// dot) and named in the failure. The engine
// takes its connections from the program's connection budget, its 7-Zip runs under the
// program's 7-Zip lock, and it obeys the disk guard. The engine's lines are forwarded with
// two blanks in front.
//
// A restore is a success only when the engine reports success with a clean extraction:
// an extraction warning (wrong password, damaged archive, no 7-Zip program), a failed
// extraction, a disk-guard stop, a cancel or an incomplete download are failures.
//
// Threads: constructed, started, cancelled and destroyed on the owner's thread (the GUI
// thread); the run executes on an owned thread "backup-restore". Signals are emitted on
// that thread: connect them queued. Exactly one of finished_ok / finished_err is emitted,
// as the run's last signal; afterwards the owner may join (join_for) and drop the worker.
// The destructor cancels the engine and joins.
// A cancel ends the run at any moment, also one that arrives while the engine is just
// starting (the engine clears its flag as a run begins; the worker hands it on again).
// Failures: nothing escapes the thread; every error becomes finished_err. The password is
// never logged.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/provider.h"
#include "core/system/json.h"
#include "core/system/owned_thread.h"
#include "core/system/queued_handover.h"

namespace corvan {
class ConnectionBudget;
class KillSwitchLatch;
class SevenZipMutex;
class UsenetDownloader;
}  // namespace corvan

namespace corvan::backup {

// Everything one restore needs, as value copies taken when it starts.
struct RestoreJob {
    std::filesystem::path nzb_path;  // the unit's NZB index file
    std::string password;            // archive password; never logged
    std::filesystem::path dest_dir;  // created when missing; must be writable
    // The settings list "providers"; the first record with a server whose usage allows
    // downloads serves the restore.
    std::vector<ProviderRecord> providers;
    std::filesystem::path tool_dir;  // folder holding 7zz (backup_tool_dir)
    std::filesystem::path par2_binary;  // empty: "par2" from the search path
    // Where the engine keeps its temporary download folder; empty: its default.
    std::filesystem::path temp_base_dir;
    // How long a full destination is waited for before the fetched files are kept (none:
    // the engine's own bound).
    std::optional<std::chrono::milliseconds> space_wait;
    // The download disk guard (`enabled`, `max_percent`, `min_free_gb`), as the download
    // page builds it; none: no guard.
    std::optional<Json> disk_guard;
    // Shared with uploads and downloads; null: none (tests).
    ConnectionBudget* budget = nullptr;
    SevenZipMutex* sevenz_mutex = nullptr;
    // The VPN kill switch: while it holds the restore does not start; when it trips the
    // download is cancelled and the run reports why ("__KEY__bk.kill_switch_cut").
    std::shared_ptr<KillSwitchLatch> kill_switch;
};

// What a successful restore reports.
struct RestoreReport {
    QString nzb_path;
    QString dest_dir;          // the destination folder, as given
    QStringList delivered;     // absolute paths the restore placed in the destination
};

// What merge_restored did: the top-level entries of the destination that received
// something, and one text ("<path>: <reason>") per entry that could not be placed and
// stayed where it was.
struct MergeOutcome {
    std::vector<std::filesystem::path> placed;
    std::vector<std::string> failures;
};

// Moves everything in `from` into `to`: what `to` lacks is moved in whole, a folder both
// have is merged entry by entry, and an entry whose name is taken (also by a file made
// while the merge runs) is placed beside it under a free name "name (2)", "name (3)", …,
// with a `warn` line. Never replaces anything; an entry that cannot be moved is left in
// `from` and reported, and the merge goes on with the next one.
MergeOutcome merge_restored(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::function<void(const std::string&)>& warn);

class RestoreWorker : public QObject {
    Q_OBJECT

public:
    explicit RestoreWorker(RestoreJob job, QObject* parent = nullptr);
    ~RestoreWorker() override;
    RestoreWorker(const RestoreWorker&) = delete;
    RestoreWorker& operator=(const RestoreWorker&) = delete;

    void start();
    // Stops the download and any running tool; the run ends with finished_err.
    void cancel();
    bool running() const { return _thread.running(); }
    bool join_for(std::chrono::milliseconds timeout);
    // The hand-over mark of the signals, one for all runs: marked sent on the run's thread
    // before each emit (after its arguments are made); a queued receiver marks it received
    // before it reads them (see core/system/queued_handover.h).
    static const void* reports_channel();
    // Test seam: runs on the worker after its last own cancel check, right before the
    // download engine starts (set before start()).
    void set_before_download(std::function<void()> hook) { _before_download = std::move(hook); }

signals:
    // One line for the page's log; a text "__KEY__<key>" is a translation key.
    void log(const QString& line);
    void progress(double percent);
    // The restore's report as its fields, in the order of RestoreReport's members: a
    // signal handed to another thread carries Qt's own value types (handover::emit_marked).
    void finished_ok(const QString& nzb_path, const QString& dest_dir, const QStringList& delivered);
    // `error` is a text for the log or "__KEY__<key>".
    void finished_err(const QString& error);

private:
    // Emits a signal on the run's thread as a marked hand-over (reports_channel).
    template <class... Params, class... Args>
    void _send(void (RestoreWorker::*signal)(Params...), Args&&... args) {
        handover::emit_marked(reports_channel(), this, signal, std::forward<Args>(args)...);
    }
    void _run(std::stop_token stop);

    RestoreJob _job;
    std::shared_ptr<UsenetDownloader> _engine;  // set before the thread starts
    std::atomic<bool> _cancel{false};
    std::atomic<bool> _cut{false};  // the kill switch cancelled the run
    std::function<void()> _before_download;
    OwnedThread _thread;
};

}  // namespace corvan::backup

