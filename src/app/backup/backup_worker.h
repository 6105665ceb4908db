#pragma once

// BackupWorker: one backup run on a thread of its own. It forms the units of the sources
// it is given (backup_units), and carries each unit in turn through the pipeline:
// snapshot staged → 7-Zip volumes (password on standard input, encrypted headers) under
// the program's 7-Zip lock → PAR2 recovery files (20 %) → posting through an uploader
// that takes its connections from the program's connection budget → the unit's NZB
// index file, under a name reserved so no earlier backup's NZB is ever replaced → the
// snapshot committed → `finished_ok`. Each unit's temporary folder is removed before the
// next unit begins; what a killed run left (unit folders, empty reserved NZB files) is
// removed when the next run starts.
//
// Every unit is stored below a folder of its source's name ("<source>/<sub-folder>/…",
// "<source>/<loose file>"), so restoring all units of a source into one folder gives back
// the source's tree. Links to folders (and dangling links) inside a unit are left out with
// a warning; 7-Zip would follow them, into loops or out of the source.
//
// A unit is a success only when every one of its articles was posted and its NZB was
// written; anything else (packing, posting, an incomplete upload, a cancel) is a
// `finished_err` for that unit, its staged snapshot is discarded and its NZB reservation
// removed, and the run goes on with the next unit. A run-wide failure (no 7-Zip program,
// no upload provider) is one `finished_err` whose report has the unit id "ALL".
//
// Threads: constructed, started, cancelled and destroyed on the owner's thread (the GUI
// thread); the run executes on an owned thread "backup-run". Every signal is emitted on
// that thread or on the uploader's posting threads (`progress`): connect them queued.
// `run_finished` is always the run's last signal, also after a cancel; once it arrived
// the owner may join (join_for) and drop the worker. The destructor cancels and joins.
// Failures: nothing escapes the thread; every error becomes a `finished_err`. The archive
// password is never written to a log line, a signal or a command line.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/backup/backup_time.h"
#include "app/backup/backup_units.h"
#include "core/settings/provider.h"
#include "core/system/owned_thread.h"
#include "core/system/queued_handover.h"

namespace corvan {
class ConnectionBudget;
class KillSwitchLatch;
class SevenZipMutex;
class UploadPacers;
struct UploadParams;
struct UploadResult;
}  // namespace corvan

namespace corvan::backup {

class SnapshotStore;

// The unit id / name of a failure of the whole run.
inline constexpr const char* ALL_UNITS = "ALL";

// Everything one backup run needs, as value copies taken on the GUI thread when the run
// starts (the worker never reads the settings store). The pointers name program-wide
// objects that must outlive the worker.
struct BackupJob {
    // The sources of this run in row order, each with its own mode, compression and
    // volume size (a unit is packed with its own source's options).
    std::vector<SourceOptions> sources;
    std::string password;  // archive password of every unit; never logged
    // The settings list "providers"; the first enabled record with a server whose usage
    // allows uploads serves the run.
    std::vector<ProviderRecord> providers;
    // Working base folder (the setting data_dir, "~" already expanded): temporary units
    // go to <work_dir>/backup_temp, NZB files by default to <work_dir>/backup_nzb.
    std::filesystem::path work_dir;
    std::filesystem::path nzb_dir;  // the setting backup_nzb_dir; empty: <work_dir>/backup_nzb
    // A unit whose every article is posted waits this long for room to write its NZB into
    // nzb_dir (a log line says so); failing that it is kept in a rescue folder with room
    // (rescue_folders: <work_dir>/nzb-recovered first). Its snapshot waits as long.
    std::chrono::milliseconds nzb_space_wait{std::chrono::minutes(10)};
    // Tool folder holding 7zz and parpar (the verified copies of the tool check; see
    // backup_tool_dir in backup_tools.h).
    std::filesystem::path tool_dir;
    // backup_no_newsgroup: true posts to the neutral group "alt.binaries.boneless" only;
    // false posts to `newsgroups` (the upload setting "newsgroups"), like any upload.
    bool no_newsgroup = true;
    std::vector<std::string> newsgroups;
    int par2_redundancy_percent = 20;
    // Shared with the upload queue and the downloads; null: the run uses none (tests).
    ConnectionBudget* budget = nullptr;
    SevenZipMutex* sevenz_mutex = nullptr;
    // The servers' upload speed limits, shared with the upload queue: the backup posts
    // under the same limit as every upload to its server. Null: the provider's limit
    // holds this run alone (tests).
    UploadPacers* pacers = nullptr;
    // The committed folder snapshots; each unit is staged before packing, committed on
    // success and discarded on failure, and each source is pruned to its current units.
    // Null: no snapshots are kept.
    std::shared_ptr<SnapshotStore> snapshots;
    // The clock of the backup times and of the NZB file's date.
    Clock clock = system_clock();
    // Test seam: adjusts each unit's upload right before it is posted (time-outs, trust
    // anchors of a test server).
    std::function<void(UploadParams&)> adjust_upload;
    // Test seam: called once a unit's NZB is kept, right before its snapshot is committed.
    std::function<void(const BackupUnit&)> before_snapshot_commit;
    // The VPN kill switch: while it holds the run does not start; when it trips the run
    // ends at once like a cancel (every posting connection closed), and the units it cut
    // short report why ("__KEY__bk.kill_switch_cut"). Null: none.
    std::shared_ptr<KillSwitchLatch> kill_switch;
};

// What the worker reports about one unit. For a failure of a whole source (it cannot be
// listed, or lies inside the backup's own working folders) `unit_id` is empty; for a
// failure of the whole run `unit_id` and `unit_name` are ALL_UNITS and `source_path` is
// empty.
struct BackupUnitReport {
    QString unit_id;      // key of the unit's history entry (unique, stable across runs)
    QString unit_name;    // the folder's own name, for display
    QString source_path;  // the `path` of the source record the unit belongs to, exactly as given
    QString nzb_path;     // finished_ok: the unit's NZB index file (absolute)
    QString date;         // finished_ok: backup time in the stored ISO form (backup_time.h)
    int unit_index = 0;   // 1-based position in the run; 0 for a source or run failure
    int unit_count = 0;   // units in the run
};

class BackupWorker : public QObject {
    Q_OBJECT

public:
    explicit BackupWorker(BackupJob job, QObject* parent = nullptr);
    ~BackupWorker() override;
    BackupWorker(const BackupWorker&) = delete;
    BackupWorker& operator=(const BackupWorker&) = delete;

    // Starts the run (once).
    void start();
    // Asks the run to end: the running tool is stopped, the upload takes no further
    // article, no further unit starts. The unit that was cut short reports finished_err.
    void cancel();
    bool running() const { return _thread.running(); }
    bool cancelled() const { return _cancel.load(); }
    // Waits at most `timeout` for the run to end; true when it ended and was joined.
    bool join_for(std::chrono::milliseconds timeout);
    // The hand-over mark of the signals, one for all runs: marked sent on the run's thread
    // before each emit (after its arguments are made); a queued receiver marks it received
    // before it reads them (see core/system/queued_handover.h).
    static const void* reports_channel();

signals:
    // One line for the page's log; a text "__KEY__<key>" is a translation key.
    void log(const QString& line);
    // Progress of the unit being worked on, 0..100 over its stages (pack 0–40, PAR2
    // 40–50, post 50–100).
    void progress(const QString& unit_id, const QString& unit_name, double percent);
    // One unit was posted completely; its snapshot is committed and its NZB written. The
    // report comes as its fields, in the order of BackupUnitReport's members: a signal
    // handed to another thread carries Qt's own value types (handover::emit_marked).
    void finished_ok(const QString& unit_id, const QString& unit_name, const QString& source_path,
                     const QString& nzb_path, const QString& date, int unit_index, int unit_count);
    // One unit, one source or the whole run failed (the report's fields as above);
    // `error` is a text for the log or "__KEY__<key>".
    void finished_err(const QString& unit_id, const QString& unit_name, const QString& source_path,
                      const QString& nzb_path, const QString& date, int unit_index, int unit_count,
                      const QString& error);
    // The run ended (always the last signal): the sources all of whose units succeeded,
    // and those with at least one failed unit (or that could not be read), each as given.
    void run_finished(const QStringList& sources_ok, const QStringList& sources_failed);

private:
    // Emits a signal on the run's thread as a marked hand-over (reports_channel).
    template <class... Params, class... Args>
    void _send(void (BackupWorker::*signal)(Params...), Args&&... args) {
        handover::emit_marked(reports_channel(), this, signal, std::forward<Args>(args)...);
    }
    // Emits finished_ok or finished_err with the fields of `unit`, then `more`.
    template <class... Params, class... More>
    void _send_report(void (BackupWorker::*signal)(Params...), const BackupUnitReport& unit, More&&... more) {
        _send(signal, unit.unit_id, unit.unit_name, unit.source_path, unit.nzb_path, unit.date, unit.unit_index,
              unit.unit_count, std::forward<More>(more)...);
    }
    struct Run;
    void _run(std::stop_token stop);
    // One unit through the pipeline; true when it was posted completely.
    void _clean_leftovers(Run& run);
    bool _backup_unit(Run& run, const BackupUnit& unit, int index, int count);
    // The unit's 7-Zip volumes (under the 7-Zip lock).
    std::vector<std::filesystem::path> _pack(Run& run, const BackupUnit& unit, const std::filesystem::path& unit_dir,
                                             const std::function<void(double)>& progress);
    // The index of a unit whose every article was posted, kept whatever the disk (see there).
    void _keep_nzb(Run& run, const BackupUnit& unit, const UploadParams& params, const UploadResult& result,
                   std::filesystem::path& reserved);

    BackupJob _job;
    std::atomic<bool> _cancel{false};
    OwnedThread _thread;
};

}  // namespace corvan::backup

