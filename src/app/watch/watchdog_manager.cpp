#include "app/watch/watchdog_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <stdexcept>
#include <system_error>

#include "core/system/logging.h"
#include "core/system/owned_thread.h"
#include "core/system/queued_handover.h"

namespace fs = std::filesystem;

namespace corvan {

CORVAN_MODULE_LOGGER(WatchdogManager::LOGGER_NAME)

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// How the log names a reason.
const char* loss_word(WatchdogManager::Loss why) {
    switch (why) {
        case WatchdogManager::Loss::Deleted: return "deleted";
        case WatchdogManager::Loss::Unmounted: return "unmounted";
        case WatchdogManager::Loss::Missing: return "missing";
        case WatchdogManager::Loss::Moved: return "moved away";
        case WatchdogManager::Loss::NotAFolder: return "not a folder";
        case WatchdogManager::Loss::Link: return "a link, not followed";
        case WatchdogManager::Loss::NotALink: return "a folder where the link was";
        case WatchdogManager::Loss::OtherOwner: return "of another user";
        case WatchdogManager::Loss::Unwatchable: return "no watch can be set on it";
    }
    return "not watched";
}

}  // namespace

// One folder's observer: an inotify watch on the folder itself, one on every folder below
// a folder entry, and a thread that reads them. Only entries directly in the folder are
// reported (inotify on a folder names its direct children only); what happens below a
// folder entry is reported as a write of that entry.
class FolderObserver {
public:
    using Report = std::function<void(const fs::path& path, bool is_dir)>;
    using Gone = std::function<void(const fs::path& path)>;
    using Rescan = std::function<void()>;
    using Written = std::function<void(const fs::path& path, bool closed)>;
    // The folder's own watch ended (the folder deleted, moved, or its file system
    // unmounted; or what took its place is refused), or the folder is watched again.
    // Called on the observer thread only.
    // `uncovered`: what an unmount uncovered at the path, while the loss is for it.
    using Lost = std::function<void(WatchdogManager::Loss why, std::optional<WatchdogManager::Stands> uncovered)>;
    // `link`: the folder's path is a link.
    using Back = std::function<void(bool link)>;

    // `link`: whether the folder's path is a link, as known from before (nullopt: learnt
    // from the first folder found there).
    // `uncovered`: what an unmount uncovered at the path, as seen before (not the folder).
    FolderObserver(int id, fs::path root, std::optional<bool> link, std::optional<WatchdogManager::Stands> uncovered,
                   Report report, Gone gone, Rescan rescan, Written written, Lost lost, Back back)
        : _id(id), _root(std::move(root)), _report(std::move(report)), _gone(std::move(gone)),
          _rescan(std::move(rescan)), _written(std::move(written)), _lost(std::move(lost)), _back(std::move(back)) {
        _link = link;
        _uncovered = uncovered;
        _inotify.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_inotify.fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
        _wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (_wake.fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        // The mount point's own folder that an unmount uncovered is not the folder: still
        // lost for the unmount (a reload does not take it).
        const bool bare = _is_uncovered();
        const Look look = bare ? Look{} : _arm();
        if (bare) {
            _why = WatchdogManager::Loss::Unmounted;
            log()->warn("Watchdog #{}: folder is not watched ({}): {}", _id, loss_word(*_why), _root.string());
        } else if (look.verdict != Verdict::Watched) {
            // Not the folder (yet, or no longer): lost from the start, and watched once it
            // is there, like a folder that went away. The owner announces it (after its
            // lock is let go) before the thread starts. A folder no watch can be set on
            // (no permission, no inotify watch left) is tried again the same way.
            _why = look.verdict == Verdict::Refused ? look.why
                   : _arm_failed()                   ? WatchdogManager::Loss::Unwatchable
                                                     : WatchdogManager::Loss::Missing;
            if (*_why == WatchdogManager::Loss::Unwatchable) {
                log()->warn("Watchdog #{}: no watch can be set on {}: {}", _id, _root.string(),
                            std::strerror(_arm_errno));
            } else if (*_why == WatchdogManager::Loss::Missing) {
                log()->warn("Watchdog #{}: folder is missing: {}", _id, _root.string());
            } else {
                log()->warn("Watchdog #{}: folder is not watched ({}): {}", _id, loss_word(*_why), _root.string());
            }
        }
    }

    // Why the folder is not watched as the observer starts (before start()).
    std::optional<WatchdogManager::Loss> initial_loss() const { return _why; }
    // Whether the folder's path is a link, once known (before start()).
    std::optional<bool> link() const { return _link; }
    // What an unmount uncovered at the path while the folder is lost for it (observer
    // thread; its owner reads it through uncovered_of once the observer is stopped).
    std::optional<WatchdogManager::Stands> uncovered() const { return _uncovered; }

    void start() {
        _thread = OwnedThread("watch-" + std::to_string(_id), [this](std::stop_token st) { _run(st); });
    }

    ~FolderObserver() { stop(WatchdogManager::STOP_JOIN); }

    // Wakes the thread and joins it within `bound`; false when it is still running.
    bool stop(std::chrono::milliseconds bound) {
        if (!_thread.joinable()) return true;
        _thread.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(_wake.fd, &one, sizeof one);
        return _thread.join_for(bound);
    }

private:
    // What the folder's path names, judged by what the folder is known as: a link only
    // when the path was a link when it was first found, and a folder of the user only.
    enum class Verdict { Watched, Fits, Absent, Refused, Failed };
    struct Look {
        Verdict verdict = Verdict::Absent;
        WatchdogManager::Loss why{};
        bool link = false;
        dev_t dev{};
        ino_t ino{};
    };
    Look _look() const {
        struct stat ls {};
        if (::lstat(_root.c_str(), &ls) != 0) return {};
        const bool link = S_ISLNK(ls.st_mode);
        if (_link && *_link != link)
            return {Verdict::Refused, link ? WatchdogManager::Loss::Link : WatchdogManager::Loss::NotALink};
        struct stat st = ls;
        if (link && ::stat(_root.c_str(), &st) != 0) return {};  // a link to nothing: nothing to watch yet
        if (!S_ISDIR(st.st_mode)) return {Verdict::Refused, WatchdogManager::Loss::NotAFolder};
        if (st.st_uid != _owner || (link && ls.st_uid != _owner))
            return {Verdict::Refused, WatchdogManager::Loss::OtherOwner};
        return {Verdict::Fits, {}, link, st.st_dev, st.st_ino};
    }

    // Watches the folder itself and the folders below its folder entries (on the observer
    // thread, or before it runs), when its path names what the folder is known as.
    Look _arm() {
        _arm_errno = 0;
        Look look = _look();
        if (look.verdict != Verdict::Fits) return look;
        // The folder itself is followed only when it is known as a link (the entries below
        // it never are); IN_ONLYDIR refuses anything else that took its place meanwhile.
        const std::uint32_t follow = look.link ? 0 : IN_DONT_FOLLOW;
        _root_wd = ::inotify_add_watch(_inotify.fd, _root.c_str(),
                                       (MASK & ~IN_DONT_FOLLOW) | follow | IN_DELETE_SELF | IN_MOVE_SELF);
        if (_root_wd < 0) {
            _arm_errno = errno;
            look.verdict = Verdict::Failed;
            return look;
        }
        // Swapped between the look and the watch: not this one; looked at again later.
        const Look again = _look();
        if (again.verdict != Verdict::Fits || again.link != look.link || again.dev != look.dev ||
            again.ino != look.ino) {
            ::inotify_rm_watch(_inotify.fd, _root_wd);
            _root_wd = -1;
            return again.verdict == Verdict::Refused ? again : Look{};
        }
        _link = look.link;
        _stands = std::pair(look.dev, look.ino);
        std::error_code ec;
        for (fs::directory_iterator d(_root, ec), end; !ec && d != end; d.increment(ec)) {
            std::error_code kind;
            if (d->is_directory(kind) && !d->is_symlink(kind)) _watch_tree(d->path().filename().string(), d->path().filename());
        }
        look.verdict = Verdict::Watched;
        return look;
    }

    // The folder's own watch has ended (`why`: moved, or after IN_IGNORED deleted or
    // unmounted): every watch below it goes, entries held as written are let go, and the
    // owner hears why. The folder is looked for again every REWATCH_INTERVAL (see
    // _try_rearm).
    void _lose(std::optional<WatchdogManager::Loss> moved = std::nullopt) {
        for (const auto& [wd, below] : std::exchange(_below, {})) ::inotify_rm_watch(_inotify.fd, wd);
        // A watch that still stands (the folder moved away) ends here; its IN_IGNORED and
        // the rest of its events are passed over.
        if (moved && _root_wd >= 0) ::inotify_rm_watch(_inotify.fd, _root_wd);
        _writing.clear();
        for (const auto& [entry, count] : std::exchange(_open, {})) _written(_root / entry, true);
        _root_wd = -1;
        _stands.reset();
        const WatchdogManager::Loss why = moved ? *moved
                                          : std::exchange(_unmounting, false) ? WatchdogManager::Loss::Unmounted
                                                                               : WatchdogManager::Loss::Deleted;
        _unmounting = false;
        _uncovered.reset();
        if (why == WatchdogManager::Loss::Unmounted) {
            // What the path names once the file system is gone (the mount point's own,
            // empty folder) is not the folder: it is watched again when something else is
            // mounted there, or the folder is made anew.
            struct stat st {};
            if (::stat(_root.c_str(), &st) == 0) _uncovered = std::pair(st.st_dev, st.st_ino);
        }
        log()->warn("Watchdog #{}: folder is gone ({}): {}", _id, loss_word(why), _root.string());
        _why = why;
        _lost(why, _uncovered);
    }

    // While the folder is watched: its path must still name the folder watched (a parent
    // renamed, a link pointed elsewhere, a folder swapped in). Not judged while events
    // wait: an unmount's IN_UNMOUNT is read first (false: judged after they are read).
    bool _check_stands() {
        pollfd pending{_inotify.fd, POLLIN, 0};
        if (::poll(&pending, 1, 0) > 0) return false;
        const Look now = _look();
        if (now.verdict == Verdict::Fits && _stands == std::pair(now.dev, now.ino)) return true;
        _lose(now.verdict == Verdict::Refused ? now.why : WatchdogManager::Loss::Moved);
        return true;
    }

    // While the folder's watch is gone: watches it again once the path names a folder of
    // the kind it is known as and of the user (not the one an unmount uncovered), then
    // lists it, so what arrived meanwhile is reported like a rescan's entries. Something
    // else there is reported as the reason it is not watched.
    void _try_rearm() {
        if (_is_uncovered()) return;
        const Look look = _arm();
        if (look.verdict == Verdict::Refused && _why != look.why) {
            log()->warn("Watchdog #{}: folder is not watched ({}): {}", _id, loss_word(look.why), _root.string());
            _why = look.why;
            _lost(look.why, _uncovered);
        }
        if (look.verdict == Verdict::Failed && _arm_failed() && _why != WatchdogManager::Loss::Unwatchable) {
            log()->warn("Watchdog #{}: no watch can be set on {}: {}", _id, _root.string(), std::strerror(_arm_errno));
            _why = WatchdogManager::Loss::Unwatchable;
            _lost(*_why, _uncovered);
        }
        if (look.verdict != Verdict::Watched) return;
        _uncovered.reset();
        _why.reset();
        log()->info("Watchdog #{}: folder is back and watched again: {}", _id, _root.string());
        _back(look.link);
        _rescan();
    }

    // The path names what an unmount uncovered there.
    bool _is_uncovered() const {
        struct stat st {};
        return _uncovered && ::stat(_root.c_str(), &st) == 0 && *_uncovered == std::pair(st.st_dev, st.st_ino);
    }
    // The watch could not be set for a reason other than the path naming nothing.
    bool _arm_failed() const { return _arm_errno != 0 && _arm_errno != ENOENT && _arm_errno != ENOTDIR; }

    static constexpr std::uint32_t MASK =
        IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW;
    // Folders watched below the folder entries, at most: beyond it a tree settles on
    // quiet alone (logged once).
    static constexpr std::size_t MAX_TREE_WATCHES = 20000;

    // A folder watched below a folder entry: the entry's name and the folder's path
    // below the watched folder (the entry's name first).
    struct Below {
        std::string entry;
        fs::path rel;
    };

    // Watches `rel` and every folder below it (links not followed). Called on the
    // observer thread (or before it runs).
    void _watch_tree(const std::string& entry, const fs::path& rel) {
        if (_below.size() >= MAX_TREE_WATCHES) {
            if (!std::exchange(_tree_limit_logged, true))
                log()->warn("Watchdog #{}: {} folders below the entries are watched; deeper ones settle on quiet.",
                            _id, MAX_TREE_WATCHES);
            return;
        }
        const int wd = ::inotify_add_watch(_inotify.fd, (_root / rel).c_str(), MASK);
        if (wd < 0) {
            if (errno == ENOSPC && !std::exchange(_tree_limit_logged, true))
                log()->warn("Watchdog #{}: no inotify watch left for {}; deeper folders settle on quiet.", _id,
                            rel.string());
            return;
        }
        _below[wd] = Below{entry, rel};
        std::error_code ec;
        for (fs::directory_iterator d(_root / rel, ec), end; !ec && d != end; d.increment(ec)) {
            std::error_code kind;
            if (d->is_directory(kind) && !d->is_symlink(kind)) _watch_tree(entry, rel / d->path().filename());
        }
    }

    // Ends the watches of `rel` and of every folder below it.
    void _unwatch_tree(const fs::path& rel) {
        for (auto it = _below.begin(); it != _below.end();) {
            const fs::path& r = it->second.rel;
            const auto [a, b] = std::mismatch(rel.begin(), rel.end(), r.begin(), r.end());
            if (a == rel.end()) {
                ::inotify_rm_watch(_inotify.fd, it->first);
                it = _below.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A file of `entry` (`key`: its path below the watched folder) is written: the entry
    // is reported written once per spell, however many of its files are.
    void _begin(const std::string& entry, const std::string& key) {
        if (!_writing.insert(key).second) return;
        if (_open[entry]++ == 0) _written(_root / entry, false);
    }
    // Its writer closed it: the entry is reported closed once none of its files is open.
    void _end(const std::string& entry, const std::string& key, bool report = true) {
        if (!_writing.erase(key)) return;
        auto it = _open.find(entry);
        if (it == _open.end() || --it->second > 0) return;
        _open.erase(it);
        if (report) _written(_root / entry, true);
    }
    // Something below `entry` was made, removed or moved: a write of the entry that is
    // over at once (unless a file of it is still open).
    void _touch(const std::string& entry) {
        if (_open.count(entry)) return;
        _written(_root / entry, false);
        _written(_root / entry, true);
    }
    // Forgets the writes of `entry` (it left the folder).
    void _drop(const std::string& entry) {
        _open.erase(entry);
        std::erase_if(_writing, [&](const std::string& key) {
            return key == entry || key.compare(0, entry.size() + 1, entry + "/") == 0;
        });
    }

    void _below_event(const inotify_event& ev) {
        const auto at = _below.find(ev.wd);
        if (at == _below.end()) return;
        if (ev.mask & IN_IGNORED) {
            _below.erase(at);
            return;
        }
        if (ev.len == 0) return;
        const Below where = at->second;
        const fs::path rel = where.rel / ev.name;
        const std::string key = rel.string();
        const bool dir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & IN_MODIFY) {
            if (!dir) _begin(where.entry, key);
        } else if (ev.mask & IN_CLOSE_WRITE) {
            _end(where.entry, key);
        } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            if (dir) _watch_tree(where.entry, rel);
            _touch(where.entry);
        } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
            if (dir) _unwatch_tree(rel);
            _end(where.entry, key, false);
            _touch(where.entry);
        }
    }

    void _run(std::stop_token st) {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{_inotify.fd, POLLIN, 0}, {_wake.fd, POLLIN, 0}};
        // The folder's stand is judged every REWATCH_INTERVAL by the steady clock, in
        // every turn of the loop once its events are drained: a folder written to all the
        // time is judged as often as a quiet one.
        using Clock = std::chrono::steady_clock;
        auto next_look = Clock::now() + WatchdogManager::REWATCH_INTERVAL;
        while (!st.stop_requested()) {
            const auto now = Clock::now();
            if (now >= next_look) {
                // Events waiting are read first; the stand is judged in the next turn.
                const bool judged = _root_wd < 0 ? (_try_rearm(), true) : _check_stands();
                if (judged) next_look = Clock::now() + WatchdogManager::REWATCH_INTERVAL;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now());
            const int r = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count() + 1)));
            if (r < 0) {
                if (errno == EINTR) continue;
                log()->error("Watchdog #{}: poll failed: {}", _id, std::strerror(errno));
                return;
            }
            if (fds[1].revents || st.stop_requested()) return;
            if (r == 0) continue;
            for (;;) {
                const ssize_t len = ::read(_inotify.fd, buf, sizeof buf);
                if (len <= 0) break;
                for (ssize_t off = 0; off < len;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                    if (st.stop_requested()) return;
                    if (ev->mask & IN_Q_OVERFLOW) {
                        log()->warn("Watchdog #{}: event queue overflowed, folder scanned again.", _id);
                        // Closes may have been lost: each entry held as written is let go
                        // (a write that goes on holds it again).
                        _writing.clear();
                        for (const auto& [entry, count] : std::exchange(_open, {})) _written(_root / entry, true);
                        _rescan();
                        continue;
                    }
                    if (_root_wd < 0) continue;  // the rest of a watch that ended
                    if (ev->wd != _root_wd) {
                        _below_event(*ev);
                        continue;
                    }
                    // The folder's file system goes (IN_UNMOUNT, then IN_IGNORED), or the
                    // folder is deleted (IN_DELETE_SELF, then IN_IGNORED): its watch has
                    // ended once IN_IGNORED arrives.
                    if (ev->mask & IN_UNMOUNT) _unmounting = true;
                    if (ev->mask & IN_IGNORED) {
                        _lose();
                        continue;
                    }
                    // The folder renamed away: its events from now on are another
                    // path's; the path is watched again once a folder is there.
                    if (ev->mask & IN_MOVE_SELF) {
                        _lose(WatchdogManager::Loss::Moved);
                        continue;
                    }
                    if (ev->mask & IN_DELETE_SELF) continue;
                    if (ev->len == 0) continue;
                    const std::string name = ev->name;
                    const fs::path path = _root / name;
                    const bool dir = (ev->mask & IN_ISDIR) != 0;
                    if (ev->mask & IN_MODIFY) {
                        // Reported once per spell of writing, not once per write.
                        if (!dir) _begin(name, name);
                    } else if (ev->mask & IN_CLOSE_WRITE) {
                        _end(name, name);
                    } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                        // A folder's tree is watched before it is reported: a write below
                        // it from then on holds it.
                        if (dir) _watch_tree(name, name);
                        // The watch service logs each reported entry once ("Watchdog
                        // detected"); here it is a detail for debugging only.
                        log()->debug("[Watchdog #{}] New {}: {}", _id, dir ? "folder" : "file", name);
                        _report(path, dir);
                    } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                        if (dir) _unwatch_tree(name);
                        _drop(name);
                        _gone(path);
                    }
                }
            }
        }
    }

    int _id;
    fs::path _root;
    Report _report;
    Gone _gone;
    Rescan _rescan;
    Written _written;
    Lost _lost;
    Back _back;
    const uid_t _owner = ::geteuid();
    // Observer thread only (and its owner before start()):
    std::optional<bool> _link;  // the path is a link (known once a folder was found there)
    std::optional<WatchdogManager::Loss> _why;  // why it is not watched, while it is not
    std::optional<std::pair<dev_t, ino_t>> _stands;  // the folder watched, while it is
    int _arm_errno = 0;
    bool _unmounting = false;  // IN_UNMOUNT came; IN_IGNORED follows
    std::optional<std::pair<dev_t, ino_t>> _uncovered;  // what the path named after an unmount
    std::set<std::string> _writing;     // files written since their last close, by path below the folder
    std::map<std::string, int> _open;   // entry name -> how many of its files are in _writing
    std::map<int, Below> _below;        // watch descriptor -> folder below an entry
    bool _tree_limit_logged = false;
    int _root_wd = -1;
    Fd _inotify;
    Fd _wake;
    OwnedThread _thread;
};

WatchdogManager::WatchdogManager(QObject* parent) : QObject(parent) {}

WatchdogManager::~WatchdogManager() {
    handover::received(this);  // deleted later by the reload thread (handover::delete_later)
    try {
        stop_all();
    } catch (...) {
    }
}

int WatchdogManager::add_folder(const fs::path& folder, std::optional<bool> link, std::optional<Stands> uncovered) {
    std::lock_guard lock(_lock);
    if (static_cast<int>(_folders.size()) >= MAX_WATCH_FOLDERS) {
        throw std::invalid_argument("Maximum of " + std::to_string(MAX_WATCH_FOLDERS) + " watch folders reached.");
    }
    // A path that names nothing yet, or something other than a folder, is a folder to come
    // (see start_watching).
    const int id = _next_id++;
    _folders[id] = folder;
    if (link) _kinds[id] = *link;
    if (uncovered) _uncovered_at_add[id] = *uncovered;
    log()->info("Watch folder #{} added: {}", id, folder.string());
    return id;
}

void WatchdogManager::remove_folder(int folder_id) {
    std::unique_ptr<FolderObserver> observer;
    {
        std::lock_guard lock(_lock);
        observer = _take_observer(folder_id);
        _folders.erase(folder_id);
        _kinds.erase(folder_id);
        _uncovered_at_add.erase(folder_id);
    }
    _end_observer(folder_id, std::move(observer));
    log()->info("Watch folder #{} removed.", folder_id);
}

void WatchdogManager::start_watching(int folder_id) {
    FolderObserver* started = nullptr;
    std::optional<Loss> initial;
    std::optional<bool> link;
    std::optional<Stands> uncovered;
    fs::path root;
    {
        std::lock_guard lock(_lock);
        auto it = _folders.find(folder_id);
        if (it == _folders.end()) throw std::invalid_argument("Unknown folder ID: " + std::to_string(folder_id));
        if (_observers.count(folder_id)) return;
        root = it->second;
        const auto kind = _kinds.find(folder_id);
        const auto bare = _uncovered_at_add.find(folder_id);
        auto observer = std::make_unique<FolderObserver>(
            folder_id, root, kind == _kinds.end() ? std::nullopt : std::optional(kind->second),
            bare == _uncovered_at_add.end() ? std::nullopt : std::optional(bare->second),
            [this, folder_id](const fs::path& p, bool) { _on_file_detected(folder_id, p); },
            [this, folder_id](const fs::path& p) {
                const QByteArray bytes = path_bytes(p);
                handover::emit_marked(reports_channel(), this, &WatchdogManager::entry_gone, folder_id, bytes);
            },
            [this, folder_id, root] {
                std::error_code ec;
                for (fs::directory_iterator d(root, ec), end; !ec && d != end; d.increment(ec)) {
                    _on_file_detected(folder_id, d->path(), true);
                }
            },
            [this, folder_id](const fs::path& p, bool closed) {
                const QByteArray bytes = path_bytes(p);
                handover::emit_marked(reports_channel(), this, &WatchdogManager::entry_written, folder_id, bytes,
                                      closed);
            },
            [this, folder_id, root](Loss why, std::optional<Stands> bare) {
                _set_lost(folder_id, why);
                {
                    std::lock_guard state(_lost_lock);
                    if (bare) {
                        _uncovered[folder_id] = *bare;
                    } else {
                        _uncovered.erase(folder_id);
                    }
                }
                handover::emit_marked(reports_channel(), this, &WatchdogManager::folder_lost, folder_id,
                                      path_bytes(root), static_cast<int>(why));
            },
            [this, folder_id, root](bool is_link) {
                _set_lost(folder_id, std::nullopt);
                {
                    std::lock_guard state(_lost_lock);
                    _learnt[folder_id] = is_link;
                    _uncovered.erase(folder_id);
                }
                handover::emit_marked(reports_channel(), this, &WatchdogManager::folder_back, folder_id,
                                      path_bytes(root), is_link);
            });
        initial = observer->initial_loss();
        link = observer->link();
        uncovered = observer->uncovered();
        started = observer.get();
        _observers[folder_id] = std::move(observer);
        _start_order.push_back(folder_id);
    }
    // Announced with the lock let go (a receiver may call back into the manager), and
    // before the observer runs (its folder_back comes after).
    {
        std::lock_guard state(_lost_lock);
        if (link) _learnt[folder_id] = *link;
        if (initial && uncovered) _uncovered[folder_id] = *uncovered;
    }
    if (initial) {
        _set_lost(folder_id, *initial);
        handover::emit_marked(reports_channel(), this, &WatchdogManager::folder_lost, folder_id, path_bytes(root),
                              static_cast<int>(*initial));
    }
    // The observer is only removed on this thread (the operations' own), so it is there.
    started->start();
    log()->info("Watchdog started for folder #{}: {}", folder_id, root.string());
}

void WatchdogManager::stop_watching(int folder_id) {
    std::unique_ptr<FolderObserver> observer;
    {
        std::lock_guard lock(_lock);
        observer = _take_observer(folder_id);
    }
    _end_observer(folder_id, std::move(observer));
}

std::unique_ptr<FolderObserver> WatchdogManager::_take_observer(int folder_id) {
    auto it = _observers.find(folder_id);
    if (it == _observers.end()) return nullptr;
    std::unique_ptr<FolderObserver> observer = std::move(it->second);
    _observers.erase(it);
    std::erase(_start_order, folder_id);
    return observer;
}

void WatchdogManager::_end_observer(int folder_id, std::unique_ptr<FolderObserver> observer) {
    if (!observer) return;
    // Joined with the lock let go: a receiver of its last report may call back into the manager.
    if (!observer->stop(STOP_JOIN)) log()->warn("Watchdog #{}: observer did not end in time.", folder_id);
    observer.reset();
    _set_lost(folder_id, std::nullopt);
    log()->info("Watchdog stopped for folder #{}.", folder_id);
}

void WatchdogManager::start_all() {
    std::vector<int> ids;
    {
        std::lock_guard lock(_lock);
        for (const auto& [id, path] : _folders) ids.push_back(id);
    }
    for (int id : ids) {
        // One folder that cannot be watched leaves the others watched: it is lost with why.
        try {
            start_watching(id);
        } catch (const std::system_error& e) {
            fs::path root;
            {
                std::lock_guard lock(_lock);
                const auto it = _folders.find(id);
                if (it == _folders.end()) continue;
                root = it->second;
            }
            log()->error("Watchdog #{}: folder cannot be watched ({}): {}", id, e.what(), root.string());
            _set_lost(id, Loss::Unwatchable);
            handover::emit_marked(reports_channel(), this, &WatchdogManager::folder_lost, id, path_bytes(root),
                                  static_cast<int>(Loss::Unwatchable));
        }
    }
}

void WatchdogManager::stop_all() {
    std::vector<int> ids;
    {
        std::lock_guard lock(_lock);
        ids = _start_order;
    }
    for (int id : ids) stop_watching(id);
}

std::vector<fs::path> WatchdogManager::initial_scan(int folder_id) {
    fs::path folder;
    {
        std::lock_guard lock(_lock);
        auto it = _folders.find(folder_id);
        if (it == _folders.end()) return {};
        folder = it->second;
    }
    std::vector<fs::path> found;
    if (const auto why = loss_of(folder_id)) {
        // Not the folder (missing, or something else in its place): never listed through
        // it; its observer lists it once it is back.
        log()->info("Initial scan for folder #{}: the folder is {}.", folder_id, loss_word(*why));
        emit scan_completed(folder_id, 0);
        return found;
    }
    std::error_code ec;
    fs::directory_iterator dir(folder, ec);
    for (fs::directory_iterator end; !ec && dir != end; dir.increment(ec)) {
        const fs::path entry = dir->path();
        found.push_back(entry);
        _on_file_detected(folder_id, entry, true);
    }
    if (ec == std::errc::no_such_file_or_directory) {
        // A folder not there (yet): its observer lists it once it is.
        log()->info("Initial scan for folder #{}: the folder is missing.", folder_id);
    } else if (ec) {
        log()->error("Initial scan error for folder #{}: {}", folder_id, ec.message());
    }
    log()->info("Initial scan for folder #{}: {} items found.", folder_id, found.size());
    emit scan_completed(folder_id, static_cast<int>(found.size()));
    return found;
}

std::map<int, std::vector<fs::path>> WatchdogManager::initial_scan_all() {
    std::map<int, std::vector<fs::path>> result;
    for (const auto& [id, path] : get_folders()) result[id] = initial_scan(id);
    return result;
}

std::map<int, fs::path> WatchdogManager::get_folders() const {
    std::lock_guard lock(_lock);
    return _folders;
}

int WatchdogManager::folder_count() const {
    std::lock_guard lock(_lock);
    return static_cast<int>(_folders.size());
}

bool WatchdogManager::is_watching(int folder_id) const {
    {
        std::lock_guard lock(_lock);
        if (_observers.count(folder_id) == 0) return false;
    }
    return !loss_of(folder_id);
}

std::optional<bool> WatchdogManager::root_is_link(int folder_id) const {
    std::lock_guard lock(_lost_lock);
    const auto it = _learnt.find(folder_id);
    return it == _learnt.end() ? std::nullopt : std::optional(it->second);
}

std::optional<WatchdogManager::Stands> WatchdogManager::uncovered_of(int folder_id) const {
    std::lock_guard lock(_lost_lock);
    const auto it = _uncovered.find(folder_id);
    // Kept after the observer stopped (a reload reads it then), until the folder is back.
    return it == _uncovered.end() ? std::nullopt : std::optional(it->second);
}

std::optional<WatchdogManager::Loss> WatchdogManager::loss_of(int folder_id) const {
    std::lock_guard lock(_lost_lock);
    const auto it = _lost_folders.find(folder_id);
    return it == _lost_folders.end() ? std::nullopt : std::optional(it->second);
}

void WatchdogManager::_set_lost(int folder_id, std::optional<Loss> why) {
    std::lock_guard lock(_lost_lock);
    if (why) {
        _lost_folders[folder_id] = *why;
    } else {
        _lost_folders.erase(folder_id);
    }
}

void WatchdogManager::_on_file_detected(int folder_id, const fs::path& path, bool listed) {
    const QByteArray bytes = path_bytes(path);
    // The receivers mark it received (see reports_channel).
    handover::emit_marked(reports_channel(), this, &WatchdogManager::file_detected, folder_id, bytes, listed);
}

const void* WatchdogManager::reports_channel() {
    static const char channel = 0;
    return &channel;
}

QByteArray WatchdogManager::path_bytes(const fs::path& path) {
    const auto& native = path.native();
    return QByteArray(native.data(), static_cast<qsizetype>(native.size()));
}

fs::path WatchdogManager::path_of(const QByteArray& bytes) {
    return fs::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace corvan
