#include "app/watch/watchdog_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    // The folder's own watch ended (the folder deleted, or its file system unmounted), or
    // the folder is watched again.
    using Lost = std::function<void(WatchdogManager::Loss why)>;
    using Back = std::function<void()>;

    FolderObserver(int id, fs::path root, Report report, Gone gone, Rescan rescan, Written written, Lost lost,
                   Back back)
        : _id(id), _root(std::move(root)), _report(std::move(report)), _gone(std::move(gone)),
          _rescan(std::move(rescan)), _written(std::move(written)), _lost(std::move(lost)), _back(std::move(back)) {
        _inotify.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_inotify.fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
        _wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (_wake.fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        if (!_arm()) {
            // No folder at the path yet (or no longer): lost from the start, and watched
            // once it is there, like a folder that went away.
            if (errno != ENOENT && errno != ENOTDIR)
                throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + _root.string());
            log()->warn("Watchdog #{}: folder is missing: {}", _id, _root.string());
            _lost(WatchdogManager::Loss::Missing);
        }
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
    // Watches the folder itself and the folders below its folder entries (on the observer
    // thread, or before it runs); false when the folder cannot be watched.
    bool _arm() {
        // The folder itself is followed when its path is a link (the entries below it never are).
        _root_wd = ::inotify_add_watch(_inotify.fd, _root.c_str(), (MASK & ~IN_DONT_FOLLOW) | IN_DELETE_SELF);
        if (_root_wd < 0) return false;
        std::error_code ec;
        for (fs::directory_iterator d(_root, ec), end; !ec && d != end; d.increment(ec)) {
            std::error_code kind;
            if (d->is_directory(kind) && !d->is_symlink(kind)) _watch_tree(d->path().filename().string(), d->path().filename());
        }
        return true;
    }

    // The folder's own watch has ended: every watch below it goes, entries held as written
    // are let go, and the owner hears why. The folder is looked for again every
    // REWATCH_INTERVAL (see _try_rearm).
    void _lose() {
        for (const auto& [wd, below] : std::exchange(_below, {})) ::inotify_rm_watch(_inotify.fd, wd);
        _writing.clear();
        for (const auto& [entry, count] : std::exchange(_open, {})) _written(_root / entry, true);
        _root_wd = -1;
        const WatchdogManager::Loss why = std::exchange(_unmounting, false) ? WatchdogManager::Loss::Unmounted
                                                                            : WatchdogManager::Loss::Deleted;
        _uncovered.reset();
        if (why == WatchdogManager::Loss::Unmounted) {
            // What the path names once the file system is gone (the mount point's own,
            // empty folder) is not the folder: it is watched again when something else is
            // mounted there, or the folder is made anew.
            struct stat st {};
            if (::stat(_root.c_str(), &st) == 0) _uncovered = std::pair(st.st_dev, st.st_ino);
        }
        log()->warn("Watchdog #{}: folder is gone ({}): {}", _id,
                    why == WatchdogManager::Loss::Unmounted ? "unmounted" : "deleted", _root.string());
        _lost(why);
    }

    // While the folder's watch is gone: watches it again once the path names a folder
    // (not the one an unmount uncovered), then lists it, so what arrived meanwhile is
    // reported like a rescan's entries.
    void _try_rearm() {
        struct stat st {};
        if (::stat(_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        if (_uncovered && *_uncovered == std::pair(st.st_dev, st.st_ino)) return;
        if (!_arm()) return;
        _uncovered.reset();
        log()->info("Watchdog #{}: folder is back and watched again: {}", _id, _root.string());
        _back();
        _rescan();
    }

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
        while (!st.stop_requested()) {
            const int timeout = _root_wd < 0 ? static_cast<int>(WatchdogManager::REWATCH_INTERVAL.count()) : -1;
            const int r = ::poll(fds, 2, timeout);
            if (r < 0) {
                if (errno == EINTR) continue;
                log()->error("Watchdog #{}: poll failed: {}", _id, std::strerror(errno));
                return;
            }
            if (fds[1].revents || st.stop_requested()) return;
            if (r == 0) {
                if (_root_wd < 0) _try_rearm();
                continue;
            }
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
    // Observer thread only:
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

int WatchdogManager::add_folder(const fs::path& folder) {
    std::lock_guard lock(_lock);
    if (static_cast<int>(_folders.size()) >= MAX_WATCH_FOLDERS) {
        throw std::invalid_argument("Maximum of " + std::to_string(MAX_WATCH_FOLDERS) + " watch folders reached.");
    }
    // A path that names nothing yet is a folder to come (see start_watching).
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
        throw std::invalid_argument("Path is not a directory: " + folder.string());
    const int id = _next_id++;
    _folders[id] = folder;
    log()->info("Watch folder #{} added: {}", id, folder.string());
    return id;
}

void WatchdogManager::remove_folder(int folder_id) {
    std::lock_guard lock(_lock);
    _stop_watching_unlocked(folder_id);
    _folders.erase(folder_id);
    log()->info("Watch folder #{} removed.", folder_id);
}

void WatchdogManager::start_watching(int folder_id) {
    std::lock_guard lock(_lock);
    auto it = _folders.find(folder_id);
    if (it == _folders.end()) throw std::invalid_argument("Unknown folder ID: " + std::to_string(folder_id));
    if (_observers.count(folder_id)) return;
    const fs::path root = it->second;
    auto observer = std::make_unique<FolderObserver>(
        folder_id, root, [this, folder_id](const fs::path& p, bool) { _on_file_detected(folder_id, p); },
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
            handover::emit_marked(reports_channel(), this, &WatchdogManager::entry_written, folder_id, bytes, closed);
        },
        [this, folder_id, root](Loss why) {
            _set_lost(folder_id, why);
            handover::emit_marked(reports_channel(), this, &WatchdogManager::folder_lost, folder_id, path_bytes(root),
                                  static_cast<int>(why));
        },
        [this, folder_id, root] {
            _set_lost(folder_id, std::nullopt);
            handover::emit_marked(reports_channel(), this, &WatchdogManager::folder_back, folder_id, path_bytes(root));
        });
    _observers[folder_id] = std::move(observer);
    _start_order.push_back(folder_id);
    log()->info("Watchdog started for folder #{}: {}", folder_id, root.string());
}

void WatchdogManager::stop_watching(int folder_id) {
    std::lock_guard lock(_lock);
    _stop_watching_unlocked(folder_id);
}

void WatchdogManager::_stop_watching_unlocked(int folder_id) {
    auto it = _observers.find(folder_id);
    if (it == _observers.end()) return;
    std::unique_ptr<FolderObserver> observer = std::move(it->second);
    _observers.erase(it);
    std::erase(_start_order, folder_id);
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
    for (int id : ids) start_watching(id);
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
