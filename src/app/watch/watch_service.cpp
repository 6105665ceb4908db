#include "app/watch/watch_service.h"

#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "app/app_controller.h"
#include "app/file_intake.h"
#include "app/notify/webhook_dispatcher.h"
#include "app/settings_keys_app.h"
#include "app/size_measurer.h"
#include "app/watch/watch_paths.h"
#include "app/watch/watchdog_manager.h"
#include "constants/constants.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/job_worker.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "core/storage/database.h"
#include "engine/safeguards/io_protection.h"
#include "engine/tasks/queue_manager.h"
#include "utils/fingerprint.h"
#include "utils/utf8.h"

namespace fs = std::filesystem;

namespace corvan {

CORVAN_MODULE_LOGGER(AppController::LOGGER_NAME)

namespace {

// The key of a folder in the seen sets: normalised, without a trailing separator.
std::string folder_key(const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string name_of(const fs::path& p) { return p.filename().string(); }

std::optional<std::vector<std::string>> exact_newsgroups(const Json& map, const std::string& key) {
    if (!map.is_object()) return std::nullopt;
    auto it = map.find(key);
    if (it == map.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> groups;
    for (const auto& g : *it) {
        if (g.is_string()) groups.push_back(g.get<std::string>());
    }
    return groups;
}

// True when a completed upload has the entry's name and size and the entry has not
// changed since that upload ended: posted before, judged from the history and the
// entry's status alone (its content is never read for an announcement).
bool posted_before(Database& db, const fs::path& source, std::int64_t size, double newest) {
    return db.has_completed_upload(source.filename().string(), folder_key(source.parent_path()), size, newest);
}

}  // namespace

// What the reload thread hands to the GUI thread: the new manager and, per folder, the
// names present when it was listed.
struct WatchService::Handover {
    std::mutex lock;
    std::unique_ptr<WatchdogManager> manager;
    std::map<std::string, std::set<std::string>> present;
    std::map<std::string, bool> kinds;  // folder key -> its path is a link, as first found
    // folder key -> what an unmount uncovered there, for the folders lost to one.
    std::map<std::string, WatchdogManager::Stands> uncovered;
    bool ready = false;
};

// One scan_folder() call: the folder, its newsgroups and the sources the queue held when
// it was asked.
struct WatchService::ScanJob {
    std::string folder;
    // The folder is watched (enabled, in the running manager, not lost), and whether its
    // path is known as a link: a folder that is not is never listed.
    bool watched = false;
    std::optional<bool> link;
    std::optional<std::vector<std::string>> newsgroups;
    std::vector<fs::path> queued;
};

WatchService::WatchService(AppController& controller, ConfigManager& config, WebhookDispatcher* webhooks,
                           QObject* parent)
    : QObject(parent), _controller(controller), _config(config), _webhooks(webhooks) {
    _settler = std::make_unique<EntrySettler>([this](std::vector<EntrySettler::Settled> settled) {
        // On the settle thread: a listed entry (a start's or reload's) that was posted
        // before from this folder and has not changed since is not queued again. One
        // indexed look-up each, off the GUI thread.
        // The entries whose earlier task is still ending ("source changed") are looked
        // up here too, in the queue's index of sources.
        std::vector<EntrySettler::Settled> skipped;
        std::set<std::string> failing;
        Database& db = _controller.database();
        std::erase_if(settled, [&](EntrySettler::Settled& e) {
            if (!e.listed || e.refused_count > 0 || !posted_before(db, e.path, e.size, e.newest)) return false;
            skipped.push_back(std::move(e));
            return true;
        });
        for (const auto& e : settled) {
            if (_failing_task_of(e.path)) failing.insert(e.path.native());
        }
        handover::post_to(this, [this, skipped = std::move(skipped)]() mutable { _on_skipped(std::move(skipped)); });
        // Handed over in portions, one event-loop pass each: ten thousand entries settling
        // at once never hold the window for long.
        for (std::size_t at = 0; at < settled.size(); at += FLUSH_BATCH) {
            const auto from = settled.begin() + static_cast<std::ptrdiff_t>(at);
            const auto to = settled.begin() + static_cast<std::ptrdiff_t>(std::min(settled.size(), at + FLUSH_BATCH));
            std::vector<EntrySettler::Settled> portion(std::make_move_iterator(from), std::make_move_iterator(to));
            handover::post_to(this, [this, portion = std::move(portion), failing]() mutable {
                _on_settled(std::move(portion), failing);
            });
        }
    });
    _scan_worker = std::make_unique<JobWorker<ScanJob>>(
        "watch-scan", [this](ScanJob& job, std::stop_token stop) { _scan(job, stop); },
        [this](ScanJob& job, const std::string&) {
            const std::string folder = job.folder;
            handover::post_to(this, [this, folder] { _scan_done(folder, {}, std::nullopt); });
        });
}

WatchService::~WatchService() { stop(RELOAD_JOIN); }

void WatchService::start() noexcept {
    try {
        reload_watchdog();
    } catch (const std::exception& e) {
        log()->error("Watchdog could not start: {}", e.what());
    }
}

bool WatchService::stop(std::chrono::milliseconds bound) noexcept {
    try {
        _stopped = true;
        bool ok = true;
        if (_scan_worker && !_scan_worker->stop(bound)) ok = false;
        if (_settler && !_settler->stop(bound)) ok = false;
        if (_reload_thread.joinable() && !_reload_thread.join_for(bound)) ok = false;
        if (_watchdog) _watchdog->stop_all();
        if (_handover) {
            std::lock_guard lock(_handover->lock);
            if (_handover->manager) _handover->manager->stop_all();
            _handover->manager.reset();
        }
        return ok;
    } catch (const std::exception& e) {
        log()->error("Watchdog stop failed: {}", e.what());
        return false;
    }
}

std::vector<std::string> WatchService::_active_folders() const {
    const auto folders = settings::get(_config, settings::WATCH_FOLDERS);
    const auto disabled = settings::get(_config, settings::WATCH_FOLDERS_DISABLED);
    std::vector<std::string> active;
    for (const auto& f : folders) {
        if (std::find(disabled.begin(), disabled.end(), f) == disabled.end()) active.push_back(f);
    }
    return active;
}

std::vector<WatchFolderInfo> WatchService::folders() const {
    // Taken from the watcher's own state (its reports reach this thread queued), never from
    // a look at the disk: a folder on a hanging network mount does not hold the window.
    const auto disabled = settings::get(_config, settings::WATCH_FOLDERS_DISABLED);
    std::set<std::string> watched;
    if (_watchdog) {
        for (const auto& [id, folder] : _watchdog->get_folders()) watched.insert(folder_key(folder));
    }
    std::vector<WatchFolderInfo> out;
    for (const auto& f : settings::get(_config, settings::WATCH_FOLDERS)) {
        WatchFolderInfo info;
        info.path = f;
        info.enabled = std::find(disabled.begin(), disabled.end(), f) == disabled.end();
        info.lost = info.enabled ? loss_of(f) : std::nullopt;
        info.watched = info.enabled && !info.lost && watched.count(folder_key(fs::path(f))) != 0;
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<WatchFolderInfo> WatchService::folder(const std::string& path) const {
    for (auto& info : folders()) {
        if (info.path == path) return info;
    }
    return std::nullopt;
}

const char* WatchService::loss_key(WatchdogManager::Loss why) {
    switch (why) {
        case WatchdogManager::Loss::Deleted: return "wf.unwatched_deleted";
        case WatchdogManager::Loss::Unmounted: return "wf.unwatched_unmounted";
        case WatchdogManager::Loss::Missing: return "wf.unwatched_missing";
        case WatchdogManager::Loss::Moved: return "wf.unwatched_moved";
        case WatchdogManager::Loss::NotAFolder: return "wf.unwatched_not_folder";
        case WatchdogManager::Loss::Link: return "wf.unwatched_link";
        case WatchdogManager::Loss::NotALink: return "wf.unwatched_not_link";
        case WatchdogManager::Loss::OtherOwner: return "wf.unwatched_owner";
        case WatchdogManager::Loss::Unwatchable: return "wf.unwatched_unwatchable";
    }
    return "wf.unwatched_missing";
}

std::optional<WatchdogManager::Loss> WatchService::loss_of(const std::string& folder) const {
    const auto it = _lost.find(folder_key(fs::path(folder)));
    return it == _lost.end() ? std::nullopt : std::optional(it->second);
}

void WatchService::set_enabled(const std::string& folder, bool enabled) {
    auto disabled = settings::get(_config, settings::WATCH_FOLDERS_DISABLED);
    const bool listed = std::find(disabled.begin(), disabled.end(), folder) != disabled.end();
    if (enabled && listed) {
        std::erase(disabled, folder);
        settings::set(_config, settings::WATCH_FOLDERS_DISABLED, disabled);
    } else if (!enabled && !listed) {
        disabled.push_back(folder);
        settings::set(_config, settings::WATCH_FOLDERS_DISABLED, disabled);
        remove_tasks_from_folder(folder);
    }
    reload_watchdog();
}

// ------------------------------------------------------------------------------ reloading

void WatchService::reload_watchdog() {
    if (_stopped) return;
    if (_reload_busy) {
        _reload_again = true;
        return;
    }
    _start_reload();
}

void WatchService::_start_reload() {
    _reload_busy = true;
    _reload_again = false;
    if (_reload_thread.joinable()) _reload_thread.join();  // it has handed over already
    WatchdogManager* old = _watchdog.release();
    auto handover = std::make_shared<Handover>();
    _handover = handover;
    const std::vector<std::string> active = _active_folders();
    QThread* gui = QThread::currentThread();
    const unsigned gen = ++_generation;
    // What each folder is known as (a link or not) from when it was first found; a folder
    // taken off the list is forgotten (added again, it is learnt again).
    {
        std::set<std::string> listed;
        for (const auto& f : settings::get(_config, settings::WATCH_FOLDERS)) listed.insert(folder_key(fs::path(f)));
        std::erase_if(_kinds, [&](const auto& k) { return listed.count(k.first) == 0; });
        std::erase_if(_uncovered, [&](const auto& u) { return listed.count(u.first) == 0; });
    }
    const std::map<std::string, bool> kinds = _kinds;
    const std::map<std::string, WatchdogManager::Stands> uncovered_before = _uncovered;
    _fresh.clear();
    // The new manager starts from the folders as they are now.
    if (!_lost.empty()) {
        _lost.clear();
        emit watching_changed();
    }
    // The new listing's skipped entries are counted afresh.
    if (!_skipped.empty()) {
        _skipped.clear();
        _notices_changed = true;
        _announce_notices();
    }
    std::function<void()> hold;
    {
        std::lock_guard lock(_hold_lock);
        hold = _reload_hold;
    }
    _reload_thread = OwnedThread("watch-reload", [this, old, handover, active, gui, gen, hold, kinds,
                                                  uncovered_before](std::stop_token st) {
        // What an unmount uncovered stays known across the reload: the bare mount point is
        // not the folder (the old manager's word is the newest).
        std::map<std::string, WatchdogManager::Stands> uncovered = uncovered_before;
        try {
            if (old) {
                old->stop_all();
                for (const auto& [id, folder] : old->get_folders()) {
                    if (const auto bare = old->uncovered_of(id)) {
                        uncovered[folder_key(folder)] = *bare;
                    } else {
                        uncovered.erase(folder_key(folder));
                    }
                }
                // Deleted on its own thread, after the reports it posted.
                handover::delete_later(old);
            }
            std::unique_ptr<WatchdogManager> mgr;
            if (!active.empty() && !st.stop_requested()) {
                mgr = std::make_unique<WatchdogManager>();
                // The manager marks each report as sent (see reports_channel); the slots'
                // captures are written here, on this thread, so the mark comes before them.
                connect(
                    mgr.get(), &WatchdogManager::file_detected, this,
                    [this, gen](int, const QByteArray& p, bool listed) {
                        handover::received(WatchdogManager::reports_channel());
                        _on_watchdog_detected(WatchdogManager::path_of(p), listed, gen);
                    },
                    Qt::QueuedConnection);
                connect(
                    mgr.get(), &WatchdogManager::entry_gone, this,
                    [this, gen](int, const QByteArray& p) {
                        handover::received(WatchdogManager::reports_channel());
                        _on_entry_gone(WatchdogManager::path_of(p), gen);
                    },
                    Qt::QueuedConnection);
                connect(
                    mgr.get(), &WatchdogManager::folder_lost, this,
                    [this, gen](int, const QByteArray& folder, int why) {
                        handover::received(WatchdogManager::reports_channel());
                        _on_folder_lost(WatchdogManager::path_of(folder), static_cast<WatchdogManager::Loss>(why), gen);
                    },
                    Qt::QueuedConnection);
                connect(
                    mgr.get(), &WatchdogManager::folder_back, this,
                    [this, gen](int, const QByteArray& folder, bool link) {
                        handover::received(WatchdogManager::reports_channel());
                        const fs::path path = WatchdogManager::path_of(folder);
                        if (gen == _generation) _kinds.emplace(folder_key(path), link);
                        _on_folder_lost(path, std::nullopt, gen);
                    },
                    Qt::QueuedConnection);
                connect(
                    mgr.get(), &WatchdogManager::entry_written, this,
                    [this](int, const QByteArray& p, bool closed) {
                        handover::received(WatchdogManager::reports_channel());
                        _on_entry_written(WatchdogManager::path_of(p), closed);
                    },
                    Qt::QueuedConnection);
                for (const auto& text : active) {
                    const fs::path path(text);
                    // A folder not there yet, or something else in its place, is watched
                    // from when the folder is there (the manager reports it lost meanwhile).
                    const auto kind = kinds.find(folder_key(path));
                    const auto bare = uncovered.find(folder_key(path));
                    try {
                        mgr->add_folder(path, kind == kinds.end() ? std::nullopt : std::optional(kind->second),
                                        bare == uncovered.end() ? std::nullopt : std::optional(bare->second));
                    } catch (const std::invalid_argument& e) {
                        log()->warn("Watchdog: {}", e.what());
                    }
                }
                mgr->start_all();
                std::map<std::string, std::set<std::string>> present;
                std::map<std::string, bool> learnt;
                for (const auto& [id, entries] : mgr->initial_scan_all()) {
                    // A folder not there was not listed: what was seen in it stays known.
                    const std::string key = folder_key(mgr->get_folders().at(id));
                    if (const auto link = mgr->root_is_link(id)) learnt[key] = *link;
                    if (const auto bare = mgr->uncovered_of(id)) {
                        uncovered[key] = *bare;
                    } else {
                        uncovered.erase(key);
                    }
                    if (mgr->loss_of(id)) continue;
                    auto& names = present[key];
                    for (const auto& e : entries) names.insert(e.filename().string());
                }
                log()->info("Watchdog: Monitoring {} folder(s).", mgr->folder_count());
                if (hold) hold();
                mgr->moveToThread(gui);
                std::lock_guard lock(handover->lock);
                handover->present = std::move(present);
                handover->kinds = std::move(learnt);
            }
            {
                std::lock_guard lock(handover->lock);
                handover->manager = std::move(mgr);
                handover->uncovered = std::move(uncovered);
                handover->ready = true;
            }
        } catch (const std::exception& e) {
            log()->error("Watchdog reload failed: {}", e.what());
            std::lock_guard lock(handover->lock);
            handover->uncovered = std::move(uncovered);
            handover->ready = true;
        }
        // Posted after every scan report of this thread, so it is handled after them.
        handover::post_to(this, [this] { _finish_reload(); });
    });
}

void WatchService::_on_folder_lost(const fs::path& folder, std::optional<WatchdogManager::Loss> why,
                                  unsigned generation) {
    if (generation != _generation || _stopped) return;  // a report of a manager replaced since
    const std::string key = folder_key(folder);
    if (why) {
        _lost[key] = *why;
        // What was settling there is let go; it is listed again once the folder is back.
        _forget_held_in(key);
    } else if (_lost.erase(key) == 0) {
        return;
    }
    emit watching_changed();
}

void WatchService::_finish_reload() {
    std::map<std::string, std::set<std::string>> present;
    if (_handover) {
        std::lock_guard lock(_handover->lock);
        if (!_handover->ready) return;
        _watchdog = std::move(_handover->manager);
        present = std::move(_handover->present);
        // A kind once known stays (a folder that became a link is not taken as a link).
        for (const auto& [key, link] : _handover->kinds) _kinds.emplace(key, link);
        _uncovered = std::move(_handover->uncovered);
    }
    // Names that were no longer in a folder when it was listed are forgotten (a new entry
    // of that name is new); what the new manager reported since stays, whether or not the
    // listing saw it. Pruned now, before any later report, against the listing's moment.
    for (auto& [folder, names] : _seen) {
        auto it = present.find(folder);
        if (it == present.end()) continue;
        const auto fresh = _fresh.find(folder);
        for (auto n = names.begin(); n != names.end();) {
            const bool keep = it->second.count(*n) || (fresh != _fresh.end() && fresh->second.count(*n));
            n = keep ? std::next(n) : names.erase(n);
        }
    }
    _fresh.clear();
    // Entries still settling in a folder that is no longer watched are let go, and their
    // names forgotten: the folder's listing once it is watched again queues them.
    for (auto it = _held.begin(); it != _held.end();) {
        if (present.count(folder_key(fs::path(it->first).parent_path()))) {
            ++it;
        } else {
            it = _let_go(it);
        }
    }
    // The listing's entries that have settled already are queued before `reloaded`: the
    // settler's next pass looks at all of them first.
    _settler->after_pass([this] { handover::post_to(this, [this] { _complete_reload(); }); });
}

void WatchService::_complete_reload() {
    // The scan's reports are queued first, batch by batch, between other events.
    if (!_pending.empty() && !_stopped) {
        _flush();
        QTimer::singleShot(0, this, [this] { _complete_reload(); });
        return;
    }
    _reload_busy = false;
    log()->info("Watchdog reloaded with updated folder list.");
    const int count = _watchdog ? _watchdog->folder_count() : 0;
    if (_reload_again && !_stopped) {
        _start_reload();
    }
    emit reloaded(count);
}

// ------------------------------------------------------------------------------- reports

void WatchService::_on_watchdog_detected(const fs::path& path, bool listed, unsigned generation) {
    if (_stopped) return;
    const std::string folder = folder_key(path.parent_path());
    const std::string name = path.filename().string();
    if (generation == _generation && _reload_busy) _fresh[folder].insert(name);
    if (!_seen[folder].insert(name).second && listed) {
        log()->debug("Watchdog: {} handled before.", path.string());
        return;
    }
    log()->info("Watchdog detected: {}", path.string());
    if (watch::unfinished_name(name)) {
        // A download or copy still running under its temporary name: its final name is
        // reported on its own when it is renamed.
        log()->info("Watchdog: {} is unfinished; held until it is renamed.", name);
        return;
    }
    // Queued once it has settled (_on_settled).
    _held[path.native()] = _settler->add(path, listed);
}

void WatchService::_on_entry_written(const fs::path& path, bool closed) {
    if (_stopped) return;
    const std::string name = path.filename().string();
    if (watch::unfinished_name(name)) return;
    const auto held = _held.find(path.native());
    if (closed) {
        // The writer is done: the settle period starts now.
        if (held != _held.end()) _settler->release(path);
        return;
    }
    if (held == _held.end()) {
        // Written after it was queued: what was queued is not what the file holds now.
        // A task that has not started goes; a running one fails rather than post it.
        // Gathered and handled in batches: thousands of entries written at once cost a
        // few event-loop passes.
        _rewritten.push_back(path);
        if (!_rewrite_scheduled) {
            _rewrite_scheduled = true;
            QTimer::singleShot(0, this, [this] { _sources_rewritten(); });
        }
        _seen[folder_key(path.parent_path())].insert(name);
    }
    _held[path.native()] = _settler->hold_open(path);
}

void WatchService::_sources_rewritten() {
    _rewrite_scheduled = false;
    if (_stopped) {
        _rewritten.clear();
        return;
    }
    const std::size_t take = std::min(_rewritten.size(), REWRITE_BATCH);
    std::vector<fs::path> batch(_rewritten.begin(), _rewritten.begin() + static_cast<std::ptrdiff_t>(take));
    _rewritten.erase(_rewritten.begin(), _rewritten.begin() + static_cast<std::ptrdiff_t>(take));
    if (!_rewritten.empty()) {
        _rewrite_scheduled = true;
        QTimer::singleShot(0, this, [this] { _sources_rewritten(); });
    }
    QueueManager& queue = _controller.queue();
    // Indexed look-ups of the entries' tasks (never a scan of the queue), and the
    // unstarted ones taken out in one step.
    std::vector<std::pair<TaskPtr, std::string>> found;
    std::vector<std::int64_t> ids;
    for (const fs::path& path : batch) {
        for (auto& task : queue.tasks_of_source(intake_path_value(path))) {
            ids.push_back(task->id);
            found.emplace_back(std::move(task), name_of(path));
        }
    }
    const auto removed = queue.remove_tasks_if_not_started(ids);
    const std::set<std::int64_t> gone(removed.begin(), removed.end());
    for (const auto& [task, name] : found) {
        if (gone.count(task->id)) {
            log()->info("Watchdog: {} is written again; task #{} removed until it has settled.", name, task->id);
        } else {
            task->_source_changed = true;
            log()->warn("Watchdog: {} is written again while task #{} posts it; that task fails.", name, task->id);
        }
    }
}

bool WatchService::_failing_task_of(const fs::path& path) const {
    const auto tasks = _controller.queue().tasks_of_source(intake_path_value(path));
    return std::any_of(tasks.begin(), tasks.end(), [](const TaskPtr& t) { return t->_source_changed.load(); });
}

void WatchService::_on_settled(std::vector<EntrySettler::Settled> entries, const std::set<std::string>& failing) {
    if (_stopped) return;
    for (auto& e : entries) {
        // Let go of meanwhile (its folder switched off or no longer watched), or held
        // again since this look (written again).
        const auto held = _held.find(e.path.native());
        if (held == _held.end() || held->second != e.epoch) continue;
        _held.erase(held);
        const std::string folder = folder_key(e.path.parent_path());
        const std::string name = name_of(e.path);
        auto& refused = _refused[folder];
        const auto before = refused.size();
        std::erase_if(refused, [&](const WatchRefusal& r) { return r.name == name; });
        if (e.refused_count > 0) {
            // A link that leads out of the folder would post what lies there.
            const std::string link = e.refused_links.front().lexically_relative(e.path.parent_path()).string();
            log()->warn("Watchdog: {} not queued: a link in it leads outside the watch folder ({}; {} in all).", name,
                        link, e.refused_count);
            refused.push_back({sanitize_utf8(name), sanitize_utf8(link), e.refused_count});
            _notices_changed = true;
            continue;
        }
        if (refused.size() != before) _notices_changed = true;
        if (!e.tree && e.size == 0) {
            // An empty file under its final name is a placeholder (a browser's, before it
            // renames the finished download over it): its content, written in place or
            // renamed over it, is reported on its own.
            log()->info("Watchdog: {} is empty; held until it is written.", name);
            continue;
        }
        if (failing.count(e.path.native())) {
            // Its earlier task is still ending ("source changed while it was posted") and
            // would keep this one out of the queue: looked at again after a settle period.
            _held[e.path.native()] = _settler->add(e.path, e.listed);
            continue;
        }
        _facts[e.path.native()] = {e.size, e.newest};
        _pending.push_back(std::move(e.path));
    }
    _announce_notices();
    if (!_pending.empty() && !_flush_scheduled) {
        _flush_scheduled = true;
        QTimer::singleShot(0, this, [this] { _flush(); });
    }
}

void WatchService::_on_skipped(std::vector<EntrySettler::Settled> entries) {
    if (_stopped || entries.empty()) return;
    std::size_t count = 0;
    std::string first;
    std::string last;
    for (const auto& e : entries) {
        const auto held = _held.find(e.path.native());
        if (held == _held.end() || held->second != e.epoch) continue;
        _held.erase(held);
        ++_skipped[folder_key(e.path.parent_path())];
        (count++ == 0 ? first : last) = name_of(e.path);
    }
    if (count == 0) return;
    if (count == 1) {
        log()->info("Watchdog: {} was posted before and has not changed since; not queued again.", first);
    } else {
        log()->info("Watchdog: {} entries were posted before and have not changed since; not queued again "
                    "(first {}, last {}).",
                    count, first, last);
    }
    _notices_changed = true;
    _announce_notices();
}

void WatchService::_on_entry_gone(const fs::path& path, unsigned generation) {
    // An entry that leaves before it settled (a temporary name renamed) is not queued.
    if (_held.erase(path.native())) _settler->forget(path);
    const std::string folder = folder_key(path.parent_path());
    if (auto r = _refused.find(folder); r != _refused.end()) {
        if (std::erase_if(r->second, [&](const WatchRefusal& x) { return x.name == name_of(path); }) > 0) {
            _notices_changed = true;
            _announce_notices();
        }
    }
    auto it = _seen.find(folder);
    if (it != _seen.end()) it->second.erase(path.filename().string());
    if (generation == _generation) {
        auto f = _fresh.find(folder);
        if (f != _fresh.end()) f->second.erase(path.filename().string());
    }
}

void WatchService::_flush() {
    _flush_scheduled = false;
    if (_pending.empty() || _stopped) {
        _pending.clear();
        _facts.clear();
        return;
    }
    const std::size_t take = std::min(_pending.size(), FLUSH_BATCH);
    std::vector<fs::path> batch(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(take));
    _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(take));
    if (!_pending.empty() && !_flush_scheduled) {
        _flush_scheduled = true;
        QTimer::singleShot(0, this, [this] { _flush(); });
    }
    try {
        const Json map = settings::get(_config, settings::WATCH_FOLDER_NEWSGROUPS);
        // Group by watch folder and newsgroups, keeping the order of the reports inside
        // each group.
        struct Group {
            fs::path root;
            std::optional<std::vector<std::string>> ng;
            std::vector<fs::path> paths;
        };
        std::vector<Group> groups;
        for (auto& item : batch) {
            auto ng = watch::newsgroups_for(map, item);
            const fs::path root(folder_key(item.parent_path()));
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const Group& g) { return g.ng == ng && g.root == root; });
            if (it == groups.end()) {
                groups.push_back(Group{root, std::move(ng), {}});
                it = std::prev(groups.end());
            }
            it->paths.push_back(std::move(item));
        }
        // The size and newest change each entry had when it settled.
        std::map<std::string, std::pair<std::int64_t, double>> facts;
        for (const auto& [root, ng, paths] : groups) {
            for (const auto& p : paths) {
                if (auto it = _facts.find(p.native()); it != _facts.end()) {
                    facts.insert(*it);
                    _facts.erase(it);
                }
            }
        }
        int created = 0;
        const bool force_reupload = settings::get(_config, settings::FORCE_REUPLOAD);
        for (auto& [root, ng, paths] : groups) {
            const auto ids = _controller.add_paths(paths, ng, root);
            created += static_cast<int>(ids.size());
            if (!_webhooks) continue;
            // Announcements beyond the dispatcher's bound are dropped: the page says so.
            const std::size_t dropped_before = _webhooks->dropped_announcements();
            struct CountDropped {
                WatchService& service;
                const std::string folder;
                const std::size_t before;
                ~CountDropped() {
                    const std::size_t now = service._webhooks->dropped_announcements();
                    if (now <= before) return;
                    service._dropped[folder] += now - before;
                    service._notices_changed = true;
                }
            } count_dropped{*this, folder_key(root), dropped_before};
            for (const auto id : ids) {
                const auto task = _controller.queue().get_task(id);
                if (!task) continue;
                const fs::path source = task->source_path;
                const std::string stamp = AppController::_now_str();
                const auto fact = facts.find(source.native());
                const std::optional<std::pair<std::int64_t, double>> settled =
                    fact == facts.end() ? std::nullopt : std::optional(fact->second);
                // An entry posted before is not announced again: every start lists the
                // whole folder, and its posted entries end as duplicates. The check reads
                // the history and the entry's size and change time from when it settled,
                // never its content: a sender thread is busy for one query, so no other
                // notice (vpn_lost, upload_done) waits behind a start's announcements.
                Database* db = force_reupload ? nullptr : &_controller.database();
                _webhooks->fire_event("watchdog_new", [source, stamp, db, settled](
                                                          std::stop_token stop) -> std::optional<Json> {
                    const std::int64_t size = settled ? settled->first : SizeMeasurer::measure(source, stop);
                    if (stop.stop_requested()) return std::nullopt;
                    if (db && settled && posted_before(*db, source, size, settled->second)) {
                        log()->info("Watchdog: {} was posted before; not announced.", source.filename().string());
                        return std::nullopt;
                    }
                    Json data = Json::object();
                    // A name that is not valid UTF-8 is shown with replacement characters.
                    data["filename"] = sanitize_utf8(source.filename().string());
                    data["filesize"] = AppController::_format_size(size);
                    data["timestamp"] = stamp;
                    return data;
                });
            }
        }
        if (created > 0) emit tasks_created(created);
    } catch (const std::exception& e) {
        log()->error("Watchdog: queueing failed: {}", e.what());
    }
    _announce_notices();
}

// ------------------------------------------------------------------ folder-level operations

std::map<std::string, std::uint64_t>::iterator WatchService::_let_go(std::map<std::string, std::uint64_t>::iterator it) {
    const fs::path entry(it->first);
    _settler->forget(entry);
    // Never queued: its name is not handled, so a later listing takes it up.
    if (auto seen = _seen.find(folder_key(entry.parent_path())); seen != _seen.end()) seen->second.erase(name_of(entry));
    return _held.erase(it);
}

void WatchService::_forget_held_in(const std::string& key) {
    // Judged by the folder an entry lies in (the entry itself may be a link).
    for (auto it = _held.begin(); it != _held.end();) {
        const fs::path entry(it->first);
        it = folder_key(entry.parent_path()) == key ? _let_go(it) : std::next(it);
    }
}

int WatchService::remove_tasks_from_folder(const std::string& folder_path) {
    if (folder_path.empty()) return 0;
    // The folder's tasks are picked by their paths as written (the watcher reports entries
    // below the folder as the settings name it, and keeps that name as the task's watch
    // root), never by resolving them on the disk: one string comparison per task, however
    // many are queued, picked under the queue's lock without a copy of it.
    const std::string key = folder_key(fs::path(folder_path));
    const fs::path folder(key);
    // Switching the folder back on queues them again. The tasks of one folder share the
    // text before their name, so its key (made from the parent) is looked up once per run
    // of equal texts.
    std::string parent_text;
    bool parent_known = false;
    auto seen = _seen.end();
    const std::vector<std::int64_t> removed = _controller.queue().remove_unstarted_if(
        [&](const UploadTask& task) {
            // A watch root is stored as folder_key made it; a task the user chose has none.
            return task.watch_root.empty() ? watch::path_within(folder, task.source_path)
                                           : task.watch_root.native() == key;
        },
        [&](const UploadTask& task) {
            const std::string_view source = task.source_path.native();
            const std::size_t slash = source.find_last_of('/');
            const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
            if (!parent_known || source.substr(0, name_at) != parent_text) {
                parent_text.assign(source.substr(0, name_at));
                parent_known = true;
                seen = _seen.find(folder_key(task.source_path.parent_path()));
            }
            if (seen != _seen.end()) seen->second.erase(std::string(source.substr(name_at)));
        });
    // Entries of the folder still settling are let go as well.
    _forget_held_in(key);
    if (!removed.empty()) log()->info("Removed {} tasks from folder '{}'.", removed.size(), folder_path);
    return static_cast<int>(removed.size());
}

void WatchService::scan_folder(const std::string& folder_path) {
    if (_stopped || !_scan_worker) return;
    ScanJob job;
    job.folder = folder_path;
    // The watcher's own state (no look at the disk here).
    const auto info = folder(folder_path);
    job.watched = info && info->watched;
    if (const auto kind = _kinds.find(folder_key(fs::path(folder_path))); kind != _kinds.end()) job.link = kind->second;
    job.newsgroups = exact_newsgroups(settings::get(_config, settings::WATCH_FOLDER_NEWSGROUPS), folder_path);
    // A copy of the queue's sources (no disk access here); the worker resolves them.
    const auto tasks = _controller.queue().get_all_tasks();
    job.queued.reserve(tasks.size());
    for (const auto& task : tasks) job.queued.push_back(task->source_path);
    _scan_worker->queue(std::move(job));
}

// On the scan worker: the folder's entries (hidden ones skipped, in name order) that no
// queued task has as its source, both sides with their links resolved.
void WatchService::_scan(ScanJob& job, std::stop_token stop) {
    const fs::path folder(job.folder);
    std::vector<fs::path> add;
    std::error_code ec;
    // Only a folder that is watched, and only while its path names what it is known as: a
    // folder of the user, a link only when it was one (never listed through what took a
    // lost folder's place).
    bool fits = job.watched;
    if (!fits) log()->warn("Folder '{}' is not watched; not scanned.", job.folder);
    if (fits) {
        struct stat ls {};
        struct stat st {};
        fits = ::lstat(folder.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode) == job.link.value_or(false) &&
               ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               ls.st_uid == ::geteuid();
        if (!fits) log()->warn("Folder '{}' is not the folder watched; not scanned.", job.folder);
    }
    if (fits && fs::is_directory(folder, ec)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator d(folder, ec), end; !ec && d != end && !stop.stop_requested(); d.increment(ec)) {
            entries.push_back(d->path());
        }
        const bool listed = !ec;
        if (!listed) {
            log()->error("Folder '{}' could not be listed: {}", job.folder, ec.message());
            entries.clear();
        }
        std::sort(entries.begin(), entries.end());
        std::set<std::string> queued;
        for (const auto& source : job.queued) {
            if (stop.stop_requested()) return;
            std::error_code tec;
            queued.insert(fs::weakly_canonical(fs::absolute(source), tec).string());
        }
        for (const auto& e : entries) {
            if (stop.stop_requested()) return;
            const std::string name = e.filename().string();
            if (name.rfind('.', 0) == 0 || watch::unfinished_name(name)) continue;
            std::error_code tec;
            if (queued.count(fs::weakly_canonical(e, tec).string())) continue;
            // The same link rule as for reported entries.
            const auto state = IOProtection::source_state(e, folder, stop);
            if (state && state->refused_count > 0) {
                log()->warn("Watchdog: {} not queued: a link in it leads outside the watch folder ({}).", name,
                            state->refused_links.front().lexically_relative(folder).string());
                continue;
            }
            add.push_back(e);
        }
        if (listed) log()->info("Folder '{}' scanned and files re-added.", job.folder);
    }
    if (stop.stop_requested()) return;
    handover::post_to(this, [this, folder = job.folder, add = std::move(add), ng = job.newsgroups]() mutable {
        _scan_done(folder, std::move(add), ng);
    });
}

void WatchService::_scan_done(const std::string& folder, std::vector<fs::path> add,
                              const std::optional<std::vector<std::string>>& newsgroups) {
    if (_stopped) return;
    const int count = static_cast<int>(add.size());
    if (!add.empty()) _controller.add_paths_async(std::move(add), newsgroups, fs::path(folder_key(folder)));
    emit folder_scanned(QString::fromStdString(folder), count);
}

void WatchService::set_reload_hold(std::function<void()> hold) {
    std::lock_guard lock(_hold_lock);
    _reload_hold = std::move(hold);
}

void WatchService::_announce_notices() {
    if (!std::exchange(_notices_changed, false)) return;
    emit notices_changed();
}

std::size_t WatchService::skipped_posted(const std::string& folder) const {
    auto it = _skipped.find(folder_key(folder));
    return it == _skipped.end() ? 0 : it->second;
}

std::size_t WatchService::dropped_announcements(const std::string& folder) const {
    auto it = _dropped.find(folder_key(folder));
    return it == _dropped.end() ? 0 : it->second;
}

std::vector<WatchRefusal> WatchService::refused(const std::string& folder) const {
    auto it = _refused.find(folder_key(folder));
    return it == _refused.end() ? std::vector<WatchRefusal>{} : it->second;
}

std::set<std::string> WatchService::seen(const std::string& folder) const {
    auto it = _seen.find(folder_key(folder));
    return it == _seen.end() ? std::set<std::string>{} : it->second;
}

}  // namespace corvan
