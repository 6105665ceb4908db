#pragma once

// WatchService: the controller's half of automatic intake. It turns the settings
// `watch_folders` / `watch_folders_disabled` into one running WatchdogManager, turns every
// reported entry into an upload task (AppController::add_files, with the newsgroups of
// the longest `watch_folder_newsgroups` folder containing it) and raises `watchdog_new`
// for each task that was actually created.
//
// Settling. A reported entry is queued only once it has settled (EntrySettler: nothing
// about it changed for IO_STABILITY_CHECK_SECONDS, and no writer holds it open), so a
// file still being copied in is not handed to the processor half written, and one that
// is gone before then (a file written under a temporary name and renamed) is dropped.
// Names that mark an unfinished download or copy (watch::unfinished_name) are never
// held: their final name is reported when they are renamed; nor is an empty file that
// settles (a placeholder under the final name, before the finished file is renamed over
// it or written into it, either of which is reported on its own). An entry written again
// after it was queued (for a folder: a file below it written, or anything below it made,
// removed or moved) is held and settled again; a task of it that has not started is
// taken out of the queue, a running one fails ("source changed while it was posted"), and
// the entry is queued anew once it has settled (the duplicate check keeps identical
// content out). Tasks are looked up in the queue's index of sources, never by a scan.
// Entries present at a reload that have settled already are queued before `reloaded`.
//
// Links. A watch folder may hold what anyone dropped there: an entry that is a link, or a
// folder holding links, is queued only when every link leads to a place inside the
// watched folder. Otherwise it is not queued, the log says why, and the watch page shows
// it (refused(), `notices_changed`); a change below it judges it again. Its task carries
// the folder (watch_root), so the processor checks the same before it packs.
//
// Announcements. Each task created is announced (webhook event `watchdog_new`); those the
// dispatcher dropped because too many waited are counted per folder
// (dropped_announcements(), shown on the watch page).
//
// Posted before. The entries a listing finds (a start's, a reload's) that were posted
// before from the same watch folder and have not changed since (name, size and newest
// change as the history recorded them) are not queued again; one log line sums them up
// and the watch page shows their count (skipped_posted).
//
// Seen sets. The service remembers, per watched folder, the names it has handled. The
// reports of a listing (a reload's scan, the rescan after an inotify overflow) handle only
// names not handled before. A live report (an entry just created or moved in) always goes
// to the intake, whose in-queue check keeps out a second task for a queued source: a new
// file renamed over a name handled before (how rsync, downloaders and backup scripts put
// a finished file in place) is new content. Names that leave a folder are forgotten, and
// so are the sources of tasks that remove_tasks_from_folder took out (so switching a
// folder back on queues them again). A reload forgets the names its listing no longer
// found, judged by the listing's own moment: a name reported by the new watcher (an entry
// that arrived after the listing, while the reload's entries were still being queued)
// is kept.
//
// Threads. Everything public runs on the GUI thread. reload_watchdog() never blocks it:
// stopping the old manager, setting up inotify and listing the folders run on an owned
// thread ("watch-reload"); the reports reach the GUI thread queued, and `reloaded` is
// emitted there once every report of that reload has been handled. Reports are handled
// in batches (one add_files call per group of newsgroups, at most FLUSH_BATCH entries per
// event-loop pass), so a thousand files dropped at once cost a few passes, not a thousand,
// and a folder of ten thousand entries never blocks the interface for long.
//
// scan_folder() lists only a folder that is watched (enabled, in the running manager, not
// lost), and only while its path names what the folder is known as (a folder of the user,
// a link only when it was one); anything else ends with `folder_scanned` of 0.
// scan_folder() never blocks it either: listing the folder and comparing its entries with
// the queued sources (links resolved) run on an owned worker ("watch-scan", one scan at a
// time, in the order asked); the entries found go to AppController::add_files_async, and
// `folder_scanned` is emitted on the GUI thread.
//
// A watched folder that goes (deleted, moved, its file system unmounted, or replaced by a
// file, a link or another user's folder) is reported by folders() as not watched, with
// why, until its observer finds it again (see watchdog_manager.h); `watching_changed`
// tells the pages both moments. folders() is the watcher's own state as its reports
// brought it (never a look at the disk): the pages show "Active" only while a folder is
// watched. What each folder's path was when first found (a link or not) is kept across
// reloads while the folder is listed, so a reload does not take a link in a folder's place. Its entries then
// come as a listing's reports: names handled before it went are not handled again, the
// rest are queued as they settle.
//
// API for pages (watch-folder page, dashboard): folders(), set_enabled(), reload_watchdog()
// with the `reloaded` signal, remove_tasks_from_folder(), scan_folder() with
// `folder_scanned`.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_service.h"
#include "app/watch/entry_settler.h"
#include "app/watch/watchdog_manager.h"
#include "core/system/owned_thread.h"

namespace corvan {

class AppController;
class ConfigManager;
template <class Job>
class JobWorker;
class WebhookDispatcher;

struct WatchFolderInfo {
    std::string path;  // as stored in `watch_folders`
    bool enabled = true;
    // The running manager watches it (false while disabled, not there as the folder it is
    // known as, reloading, or beyond the limit).
    bool watched = false;
    // Why the enabled folder is not watched, as the watcher reported it.
    std::optional<WatchdogManager::Loss> lost;
};

// An entry of a watch folder that was not queued because a link in it leads outside.
struct WatchRefusal {
    std::string name;  // the entry's name
    std::string link;  // the first such link, relative to the watch folder
    std::size_t links = 0;  // how many such links it holds
};

class WatchService : public QObject, public AppService {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds RELOAD_JOIN{15000};
    // Entries queued per event-loop pass, so a large folder never blocks the interface long.
    static constexpr std::size_t FLUSH_BATCH = 500;
    // Entries written again whose tasks are looked up (and taken out) per event-loop pass.
    static constexpr std::size_t REWRITE_BATCH = 200;

    WatchService(AppController& controller, ConfigManager& config, WebhookDispatcher* webhooks,
                 QObject* parent = nullptr);
    ~WatchService() override;

    std::string name() const override { return "watchdog"; }
    void start() noexcept override;
    bool stop(std::chrono::milliseconds bound) noexcept override;

    // ---- for pages --------------------------------------------------------------------
    // Every listed folder's state, from the watcher's own reports (no look at the disk).
    std::vector<WatchFolderInfo> folders() const;
    std::optional<WatchFolderInfo> folder(const std::string& path) const;
    // The translator key of the text that says why a folder is not watched.
    static const char* loss_key(WatchdogManager::Loss why);
    // Why `folder` (as stored) is no longer watched, while it is gone since the watcher was built.
    std::optional<WatchdogManager::Loss> loss_of(const std::string& folder) const;
    // Switches a listed folder on or off (`watch_folders_disabled`). Off takes the
    // folder's unstarted tasks out of the queue; both reload the watcher.
    void set_enabled(const std::string& folder, bool enabled);
    // Rebuilds the watcher from the settings off the GUI thread; `reloaded` follows.
    // A request while a reload runs is carried out once that one has ended.
    void reload_watchdog();
    bool reload_running() const { return _reload_busy; }
    // Takes the tasks of `folder` that have not started out of the queue; the count.
    int remove_tasks_from_folder(const std::string& folder_path);
    // Queues the entries of one folder that no queued task has as its source; returns at
    // once (the folder is listed off the GUI thread), `folder_scanned` follows.
    void scan_folder(const std::string& folder_path);

    // The entries of `folder` (as stored in `watch_folders`) not queued for a link that
    // leads outside, in the order they were refused.
    std::vector<WatchRefusal> refused(const std::string& folder) const;
    // How many entries of `folder` the last start's (or reload's) listing did not queue
    // because they were posted before from it and have not changed since.
    std::size_t skipped_posted(const std::string& folder) const;
    // How many announcements of new entries of `folder` (webhook event `watchdog_new`)
    // the notifications dropped because too many waited already.
    std::size_t dropped_announcements(const std::string& folder) const;

    // The running manager (null while idle or reloading).
    WatchdogManager* manager() const { return _watchdog.get(); }
    // Names handled for `folder` (tests).
    std::set<std::string> seen(const std::string& folder) const;
    // Where reported entries wait until they have settled (tests set its period, clocks
    // and pass hook).
    EntrySettler& settler() { return *_settler; }
    // Test seam: runs on the reload thread once the folders are watched and listed,
    // before the new manager is handed over (a test holds a reload there).
    void set_reload_hold(std::function<void()> hold);

signals:
    // After a reload: the number of folders the new manager watches.
    void reloaded(int folder_count);
    // Tasks created from watch-folder entries (after their add_files call).
    void tasks_created(int count);
    // A scan_folder() call ended: `queued` entries went to the file intake (0 for a
    // folder that is missing or cannot be listed).
    void folder_scanned(const QString& folder, int queued);
    // What refused() returns changed.
    void notices_changed();
    // A watched folder's watch ended (deleted, unmounted) or it is watched again: what
    // folders() reports changed.
    void watching_changed();

private:
    struct Handover;
    struct ScanJob;

    void _start_reload();
    void _finish_reload();
    void _complete_reload();
    void _on_watchdog_detected(const std::filesystem::path& path, bool listed, unsigned generation);
    void _on_entry_gone(const std::filesystem::path& path, unsigned generation);
    void _on_entry_written(const std::filesystem::path& path, bool closed);
    // Lets go of the entries settling in the folder with key `key`.
    void _forget_held_in(const std::string& key);
    // Lets go of one settling entry (the settler forgets it, its name leaves the seen set).
    std::map<std::string, std::uint64_t>::iterator _let_go(std::map<std::string, std::uint64_t>::iterator it);
    void _on_folder_lost(const std::filesystem::path& folder, std::optional<WatchdogManager::Loss> why,
                         unsigned generation);
    // The tasks of the entries written again since the last call (_rewritten, at most
    // REWRITE_BATCH per call): unstarted ones removed, running ones told to fail.
    void _sources_rewritten();
    // A task of `path` that was told its source changed and has not ended yet (an
    // indexed look-up in the queue; called on the settle threads).
    bool _failing_task_of(const std::filesystem::path& path) const;
    void _announce_notices();
    // `failing`: the settled entries (native paths) whose earlier task is still ending.
    void _on_settled(std::vector<EntrySettler::Settled> entries, const std::set<std::string>& failing);
    void _on_skipped(std::vector<EntrySettler::Settled> entries);
    void _flush();
    void _scan(ScanJob& job, std::stop_token stop);
    void _scan_done(const std::string& folder, std::vector<std::filesystem::path> add,
                    const std::optional<std::vector<std::string>>& newsgroups);
    std::vector<std::string> _active_folders() const;

    AppController& _controller;
    ConfigManager& _config;
    WebhookDispatcher* _webhooks;

    std::unique_ptr<WatchdogManager> _watchdog;
    std::map<std::string, std::set<std::string>> _seen;  // folder path text -> names
    std::vector<std::filesystem::path> _pending;  // native paths, never through QString
    // Entries handed to the settler and not yet back (native path -> the settler's epoch
    // of the hold): only these are queued when they settle, from the hold of that epoch.
    std::map<std::string, std::uint64_t> _held;
    std::map<std::string, std::vector<WatchRefusal>> _refused;  // folder key -> entries
    std::map<std::string, std::size_t> _skipped;  // folder key -> entries not queued again
    std::map<std::string, std::size_t> _dropped;  // folder key -> announcements dropped
    // Folders of the running manager whose watch has ended (folder key -> why).
    std::map<std::string, WatchdogManager::Loss> _lost;
    // What each folder's path was when it was first found there (folder key -> a link),
    // kept across reloads: a folder that comes back as something else is not watched.
    std::map<std::string, bool> _kinds;
    // What an unmount uncovered at a folder's path (folder key -> device and inode), kept
    // across reloads while the folder is lost to the unmount: the bare mount point is not
    // the folder.
    std::map<std::string, WatchdogManager::Stands> _uncovered;
    bool _notices_changed = false;
    // Size and newest change of the settled entries in _pending (native path), for their
    // announcement.
    std::map<std::string, std::pair<std::int64_t, double>> _facts;
    // Names the manager of the running reload reported before its listing was handed
    // over: present after the listing, so its pruning keeps them.
    std::map<std::string, std::set<std::string>> _fresh;
    unsigned _generation = 0;  // of the newest manager; reports carry their manager's
    std::mutex _hold_lock;
    std::function<void()> _reload_hold;
    bool _flush_scheduled = false;
    std::vector<std::filesystem::path> _rewritten;  // entries written again, not yet handled
    bool _rewrite_scheduled = false;

    OwnedThread _reload_thread;
    std::shared_ptr<Handover> _handover;
    bool _reload_busy = false;
    bool _reload_again = false;
    bool _stopped = false;
    std::unique_ptr<EntrySettler> _settler;
    std::unique_ptr<JobWorker<ScanJob>> _scan_worker;  // made last, stopped first
};

}  // namespace corvan
