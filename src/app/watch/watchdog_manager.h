#pragma once

// WatchdogManager: watches up to MAX_WATCH_FOLDERS folders and reports every entry that
// turns up directly inside one of them (created there, moved in, or renamed inside it),
// never deeper ones: a folder copied in is one report. An initial scan reports what a
// folder already holds. Every report is one emission of
// `file_detected(folder id, path, listed)`: `path` holds the entry's path as the file
// system names it (its native bytes, whatever the locale: a name that is not valid UTF-8
// arrives intact); `listed` is true for the reports of a listing (the initial scan, or
// the rescan after an inotify queue overflow) and false for a live report of an entry
// just created or moved in (a file renamed over an existing name included).
// Entries that leave a folder (deleted, moved out, renamed away) are announced through
// `entry_gone`, so an owner that remembers reported names can forget them. Writes to an
// entry are announced through `entry_written`: once when writing begins (closed false:
// the first IN_MODIFY since the file was last closed) and once when its writer closes it
// (closed true: IN_CLOSE_WRITE after such a write), so an owner never takes a file that a
// writer still holds open, however long the writer pauses. For a folder entry these are
// the writes of the files anywhere below it (closed once none of them is open), and a
// file or folder made, removed or moved below it is a write that is over at once.
//
// A folder whose own watch ends (the folder deleted, or the file system holding it
// unmounted: IN_DELETE_SELF or IN_UNMOUNT, then IN_IGNORED; or renamed away:
// IN_MOVE_SELF, or its path naming another folder than the one watched) is announced
// through `folder_lost` with the reason; its observer then looks for it every
// REWATCH_INTERVAL and, once the path names the folder again, watches it again, announces
// `folder_back` and lists it like a rescan (every entry reported with `listed` true), so
// what arrived meanwhile is taken up. A folder is known by what its path named when it was
// first found there: a link or a folder, owned by the user (the effective uid). It is
// watched again only on an object of that kind that the user owns (after an unmount: not
// the mount point's own folder that the unmount uncovered); a file, a link where a folder
// was, a folder where a link was, or another user's folder is announced lost with that
// reason, and never listed nor followed. A folder that is not there when its watch starts
// (a disk not plugged in, a file in its place) is added all the same and is lost from the
// start (announced from start_watching): it is watched the same way once it appears. The
// folder's own path is followed only when it is known as a link.
//
// One observer per folder: an inotify descriptor (IN_CREATE, IN_MOVED_TO, IN_DELETE,
// IN_MOVED_FROM, IN_MODIFY, IN_CLOSE_WRITE on the folder itself and on every folder below
// its folder entries, links not followed; IN_ONLYDIR) read by an owned thread named
// "watch-<id>", which also waits on an eventfd so stop_watching wakes it at once and
// joins it (bounded by STOP_JOIN). No observer thread outlives the manager.
//
// Threads: the public operations belong to one thread (the owner's); they hold `_lock`
// only around the folder and observer tables, and never emit a signal while holding it
// (an observer is stopped and joined with it let go), so a receiver connected directly may
// call back into the manager. Live reports are emitted on the observer
// threads (a receiver on another thread gets them queued); scan reports on the thread
// that runs the scan. Failures: add_folder and start_watching throw
// std::invalid_argument with the texts below (add_folder: the limit reached); an observer that cannot be set up throws
// std::system_error from start_watching.

#include <QByteArray>
#include <QObject>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvan {

class FolderObserver;

class WatchdogManager : public QObject {
    Q_OBJECT

public:
    static constexpr const char* LOGGER_NAME = "src.engine.watchdog_manager";
    static constexpr int MAX_WATCH_FOLDERS = 10;
    static constexpr std::chrono::milliseconds STOP_JOIN{5000};
    static constexpr std::chrono::milliseconds REWATCH_INTERVAL{500};
    // Why a folder is not watched (any more).
    // Missing: the path named no folder when its watch began. Moved: the folder was renamed
    // away (or its path names another folder now). NotAFolder: a file (or other non-folder)
    // stands at the path. Link: a link stands where a folder was; NotALink: a folder stands
    // where the link was. OtherOwner: the folder there (or the link) is not the user's.
    // Unwatchable: the folder is there but no watch can be set on it (no permission to read
    // it, or no inotify instance or watch left).
    enum class Loss { Deleted = 1, Unmounted = 2, Missing = 3, Moved = 4, NotAFolder = 5, Link = 6, NotALink = 7,
                      OtherOwner = 8, Unwatchable = 9 };
    // A device and inode (what an unmount uncovered at a folder's path).
    using Stands = std::pair<dev_t, ino_t>;

    explicit WatchdogManager(QObject* parent = nullptr);
    ~WatchdogManager() override;

    // `link`: whether the folder's path is a link, as known from before (nullopt: learnt
    // from the first folder found there).
    // `uncovered`: what an unmount uncovered at the path, as a manager before this one saw
    // it (that folder is not the watch folder; see uncovered_of).
    int add_folder(const std::filesystem::path& folder, std::optional<bool> link = std::nullopt,
                   std::optional<Stands> uncovered = std::nullopt);
    void remove_folder(int folder_id);
    void start_watching(int folder_id);
    void stop_watching(int folder_id);
    void start_all();
    void stop_all();
    std::vector<std::filesystem::path> initial_scan(int folder_id);
    std::map<int, std::vector<std::filesystem::path>> initial_scan_all();
    std::map<int, std::filesystem::path> get_folders() const;
    int folder_count() const;
    // True while the folder's observer runs and its folder is watched (not lost).
    bool is_watching(int folder_id) const;
    // Why the folder's watch ended, while it is not back; any thread.
    std::optional<Loss> loss_of(int folder_id) const;
    // Whether the folder's path is a link, once a folder was found there; any thread.
    std::optional<bool> root_is_link(int folder_id) const;
    // What an unmount uncovered at the folder's path, from the unmount until the folder is
    // back (kept once the observer is stopped); any thread. A reload hands it to the next manager, so the bare mount point is never armed.
    std::optional<Stands> uncovered_of(int folder_id) const;

    void _on_file_detected(int folder_id, const std::filesystem::path& path, bool listed = false);

    // The hand-over mark of every report (file_detected, entry_gone, entry_written), one for all managers:
    // marked sent before each emit. A queued receiver marks it received first thing, before
    // it reads anything, the captures of its slot included (a manager is connected on the
    // reload thread; see core/system/queued_handover.h).
    static const void* reports_channel();

    // The native bytes of a path, as the signals carry them, and back.
    static QByteArray path_bytes(const std::filesystem::path& path);
    static std::filesystem::path path_of(const QByteArray& bytes);

signals:
    void file_detected(int folder_id, QByteArray path, bool listed);
    void scan_completed(int folder_id, int count);
    void entry_gone(int folder_id, QByteArray path);
    void entry_written(int folder_id, QByteArray path, bool closed);
    // `folder` as added; `why` a Loss value. Emitted on the observer thread.
    void folder_lost(int folder_id, QByteArray folder, int why);
    // `link`: the folder's path is a link (as it was when first found).
    void folder_back(int folder_id, QByteArray folder, bool link);

private:
    // Takes the folder's observer out (under _lock); ended with the lock let go.
    std::unique_ptr<FolderObserver> _take_observer(int folder_id);
    void _end_observer(int folder_id, std::unique_ptr<FolderObserver> observer);
    void _set_lost(int folder_id, std::optional<Loss> why);

    mutable std::mutex _lock;
    std::map<int, std::filesystem::path> _folders;
    std::map<int, std::unique_ptr<FolderObserver>> _observers;
    std::vector<int> _start_order;
    int _next_id = 1;
    // Written by the observer threads (never under _lock: an owner holding it joins them).
    mutable std::mutex _lost_lock;
    std::map<int, Loss> _lost_folders;
    std::map<int, bool> _learnt;  // folder id -> its path is a link (once found)
    std::map<int, bool> _kinds;   // as add_folder was told (under _lock)
    std::map<int, Stands> _uncovered_at_add;  // as add_folder was told (under _lock)
    std::map<int, Stands> _uncovered;  // folder id -> what an unmount uncovered (under _lost_lock)
};

}  // namespace corvan
