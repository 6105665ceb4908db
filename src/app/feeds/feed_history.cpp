/*
 * Remembers handled feed GUIDs in memory, as an ordered list with a set beside it, and mirrors
 * them to a JSON file. A GUID comes in through mark, which sets the dirty flag; save then copies
 * the list, merges it with what the file holds and folds the file's extra entries back into
 * memory. keep_listed maintains a count per GUID that eviction consults. HistoryWriter carries
 * histories to a background thread that calls save and retries failures. Where both locks are
 * needed, _save_mutex is taken before _mutex; save and keep_listed do their file work with _mutex
 * free.
 */
#include "app/feeds/feed_history.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/download/download_queue_file.h"
#include "app/feeds/feed_record.h"
#include "core/system/file_safety.h"
#include "core/system/json.h"
#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.engine.newznab_poller")

namespace corvan::feeds {

namespace fs = std::filesystem;

// The registry holds weak pointers, so a history lives as long as its callers keep it and is
// loaded anew by a later open. The key is absolute and lexically normal:
// "data/../data/rss_history.json" and "data/rss_history.json" share one object, but symbolic links
// are not resolved.
std::shared_ptr<FeedHistory> FeedHistory::open(const fs::path& file) {
    static std::mutex registry_mutex;
    static std::map<fs::path, std::weak_ptr<FeedHistory>> registry;
    std::error_code ec;
    fs::path key = fs::absolute(file, ec).lexically_normal();
    if (ec) key = file.lexically_normal();
    static std::set<fs::path> reconciled;  // seen lists whose first load this run took the queue in
    std::shared_ptr<FeedHistory> history;
    {
        std::lock_guard lock(registry_mutex);
        if (auto existing = registry[key].lock()) return existing;
        // Built and loaded under the registry lock, so two threads opening the same file at once
        // cannot end up with two objects that each hold half of the marks.
        history = std::make_shared<FeedHistory>(key);
        // At the first load of the run, before anyone checks against it: what the download
        // queue held at start was handed off. Later in the run the marks of every hand-off
        // are in memory until written.
        if (!history->load_failed() && reconciled.insert(key).second) history->_take_queued();
        registry[key] = history;
        // Entries of histories nobody holds any more.
        for (auto it = registry.begin(); it != registry.end();) {
            it = it->second.expired() ? registry.erase(it) : std::next(it);
        }
    }
    // The two files agree again from here on.
    if (history->dirty()) history->save();
    return history;
}

namespace {

// "rss_listed.json" beside "rss_history.json".
fs::path listed_file(const fs::path& history) {
    // A name without the "_history.json" ending gets a suffix instead: "seen.json" gives
    // "seen.json.listed", so the listing never lands on the history file itself.
    std::string name = history.filename().string();
    const auto at = name.rfind("_history.json");
    name = at == std::string::npos ? name + ".listed" : name.substr(0, at) + "_listed.json";
    return history.parent_path() / name;
}

// A feed's name in the listed file: its poll key may be an address that carries a key.
std::string feed_digest(const std::string& feed) {
    return QCryptographicHash::hash(QByteArray::fromStdString(feed), QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace

// The order matters: the listings must be known before _evict runs, or an overlong file would lose
// GUIDs that a feed still lists. After a failed read the object starts empty with _load_failed
// set.
FeedHistory::FeedHistory(fs::path file) : _file(std::move(file)) {
    std::lock_guard lock(_mutex);
    std::vector<std::string> loaded;
    _load_failed = !_read(loaded);
    for (const auto& guid : loaded) _insert(guid);
    // The listings of the feeds' last polls before this start are spared as they were.
    _read_listed();
    _evict();
    if (!_load_failed) {
        log()->debug("Feed history loaded: {} seen items ({}).", _set.size(), _file.filename().string());
    }
}

// A missing file and an object without "seen" both count as an empty history and return true;
// false is kept for content that exists but cannot be used. Entries that are not strings, or are
// empty, are skipped. Only _file is touched here, which is why save can call this without _mutex.
bool FeedHistory::_read(std::vector<std::string>& out) const {
    std::error_code ec;
    if (!fs::is_regular_file(_file, ec)) {
        if (fs::exists(_file, ec)) {
            log()->warn("Feed history load error: {} is not a file", _file.string());
            return false;
        }
        return true;  // no history yet
    }
    try {
        std::ifstream in(_file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + _file.string());
        std::ostringstream text;
        text << in.rdbuf();
        const Json doc = Json::parse(text.str());
        if (!doc.is_object()) throw std::runtime_error("top level is not an object");
        if (!doc.contains("seen")) return true;
        const Json& seen = doc["seen"];
        if (!seen.is_array()) throw std::runtime_error("\"seen\" is not a list");
        for (const Json& v : seen) {
            if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
        }
        return true;
    } catch (const std::exception& e) {
        log()->warn("Feed history load error: {}: {}", _file.filename().string(), e.what());
        return false;
    }
}

// The set decides whether the list grows, so both hold the same GUIDs and a repeat keeps its first
// position.
void FeedHistory::_insert(const std::string& guid) {
    if (guid.empty()) return;
    if (_set.insert(guid).second) _order.push_back(guid);
}

namespace {

// Drops the oldest entries of `order` beyond MAX_ENTRIES, never one that a feed's last poll
// still listed (those stay, also beyond the bound: evicted, they would be fetched again
// at the next poll). Returns what was dropped.
std::vector<std::string> drop_oldest(std::vector<std::string>& order,
                                     const std::unordered_map<std::string, int>& listed) {
    std::vector<std::string> dropped;
    if (order.size() <= FeedHistory::MAX_ENTRIES) return dropped;
    // With 5002 entries the excess is 2. If the oldest is listed, it stays and the second and
    // third go, leaving 5000. When too few are unlisted, the excess is never used up and the list
    // stays longer than the bound.
    std::size_t excess = order.size() - FeedHistory::MAX_ENTRIES;
    std::vector<std::string> kept;
    kept.reserve(order.size());
    for (auto& g : order) {
        if (excess > 0 && listed.count(g) == 0) {
            dropped.push_back(std::move(g));
            --excess;
        } else {
            kept.push_back(std::move(g));
        }
    }
    // The strings were moved out of the old list in the loop, so it must be replaced as a whole.
    order = std::move(kept);
    return dropped;
}

}  // namespace

// Erases from the set what left the list; otherwise contains would go on reporting GUIDs that the
// file no longer holds.
void FeedHistory::_evict() {
    for (const auto& g : drop_oldest(_order, _listed)) _set.erase(g);
}

// Replaces one feed's listing and adjusts the count per GUID. A GUID listed by two feeds has count
// 2; when one feed drops it, the count falls to 1 and it is still spared. _save_mutex is held
// across the change and the write, so an older listing cannot overwrite a newer one on disk.
void FeedHistory::keep_listed(const std::string& feed, const std::vector<std::string>& guids) {
    std::vector<std::string> listing;
    for (const auto& g : guids) {
        if (!g.empty()) listing.push_back(g);
    }
    std::sort(listing.begin(), listing.end());
    // Each feed may count a GUID once only, and the sorted form lets the comparison below
    // recognise an unchanged listing whatever order the feed sent it in.
    listing.erase(std::unique(listing.begin(), listing.end()), listing.end());
    std::lock_guard save_lock(_save_mutex);
    {
        std::lock_guard lock(_mutex);
        auto& mine = _listed_by_feed[feed_digest(feed)];
        if (mine == listing) return;
        // The old listing is counted out and the new one in under the same lock, so no eviction
        // can run while a GUID present in both is briefly uncounted.
        for (const auto& g : mine) {
            if (auto it = _listed.find(g); it != _listed.end() && --it->second <= 0) _listed.erase(it);
        }
        mine = std::move(listing);
        for (const auto& g : mine) ++_listed[g];
    }
    _write_listed();
}

void FeedHistory::_read_listed() {
    const fs::path file = listed_file(_file);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    try {
        std::ifstream in(file, std::ios::binary);
        const Json doc = Json::parse(in);
        if (!doc.is_object() || !doc.contains("feeds") || !doc["feeds"].is_object()) {
            throw std::runtime_error("\"feeds\" is not a map");
        }
        for (const auto& [feed, list] : doc["feeds"].items()) {
            if (!list.is_array()) continue;
            // The keys in the file are already digests and are used as they stand, so the first
            // keep_listed after a restart finds its feed's old listing and can count it out.
            auto& mine = _listed_by_feed[feed];
            for (const Json& g : list) {
                if (g.is_string() && !g.get_ref<const std::string&>().empty()) mine.push_back(g.get<std::string>());
            }
            std::sort(mine.begin(), mine.end());
            mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
            for (const auto& g : mine) ++_listed[g];
        }
    } catch (const std::exception& e) {
        // Only the sparing of listed GUIDs is lost until each feed's next poll.
        log()->warn("Listed feed items unreadable ({}): {}", file.filename().string(), e.what());
    }
}

void FeedHistory::_write_listed() {
    Json feeds = Json::object();
    {
        // Copied under _mutex, written after it is released. Feeds with an empty listing are left
        // out of the file.
        std::lock_guard lock(_mutex);
        for (const auto& [feed, list] : _listed_by_feed) {
            if (!list.empty()) feeds[feed] = list;
        }
    }
    try {
        fs::create_directories(_file.parent_path());
        file_safety::write_atomic(listed_file(_file), Json{{"feeds", std::move(feeds)}}.dump(2, ' ', true));
    } catch (const std::exception& e) {
        log()->warn("Listed feed items not saved: {}", e.what());
    }
}

// The file name selects the kind of queue task; a history under any other name takes in nothing.
// The GUIDs are only marked in memory here, and open saves them once it has released the registry
// lock.
bool FeedHistory::_take_queued() {
    const std::string name = _file.filename().string();
    const FeedKind kind = name == NZN_HISTORY_FILE ? FeedKind::Newznab : FeedKind::Rss;
    if (name != NZN_HISTORY_FILE && name != RSS_HISTORY_FILE) return false;
    const std::vector<std::string> queued = queued_feed_guids(download_queue_file(_file.parent_path()), kind_name(kind));
    std::lock_guard lock(_mutex);
    if (_load_failed) return false;
    std::size_t added = 0;
    for (const auto& g : queued) {
        if (_set.count(g) != 0) continue;
        _insert(g);
        ++added;
    }
    if (added == 0) return false;
    _evict();
    _dirty = true;
    log()->info("Feed history: {} item(s) of the download queue taken in as seen ({}).", added, name);
    return true;
}

bool FeedHistory::contains(const std::string& guid) const {
    std::lock_guard lock(_mutex);
    return _set.count(guid) != 0;
}

// Returns one flag per GUID, in the order given, true where the history holds it: with only "a"
// seen, {a, b, a} gives {true, false, true}. A single lock covers them all, so the flags describe
// one state of the history.
std::vector<bool> FeedHistory::seen_flags(const std::vector<std::string>& guids) const {
    std::lock_guard lock(_mutex);
    std::vector<bool> out;
    out.reserve(guids.size());
    for (const auto& g : guids) out.push_back(_set.count(g) != 0);
    return out;
}

std::size_t FeedHistory::size() const {
    std::lock_guard lock(_mutex);
    return _set.size();
}

bool FeedHistory::load_failed() const {
    std::lock_guard lock(_mutex);
    return _load_failed;
}

// Costs a file read only while the history is marked unreadable. GUIDs marked in the meantime
// stay, and _dirty is left alone, so they are still written by the next save.
bool FeedHistory::usable() {
    std::lock_guard lock(_mutex);
    if (!_load_failed) return true;
    std::vector<std::string> loaded;
    if (!_read(loaded)) return false;
    for (const auto& guid : loaded) _insert(guid);
    _evict();
    _load_failed = false;
    log()->info("Feed history readable again: {} seen items ({}).", _set.size(), _file.filename().string());
    return true;
}

void FeedHistory::reset() {
    std::lock_guard save_lock(_save_mutex);
    std::lock_guard lock(_mutex);
    std::error_code ec;
    fs::path aside = _file;
    aside += ".broken";
    if (_load_failed && fs::exists(_file, ec)) {
        // An earlier ".broken" file makes way for this one. If the rename fails, the method
        // returns before clearing anything, so the unreadable file is not overwritten and the
        // history stays unusable.
        fs::remove(aside, ec);
        fs::rename(_file, aside, ec);
        if (ec) {
            log()->warn("Unreadable feed history could not be moved aside: {}", ec.message());
            return;
        }
        log()->warn("Unreadable feed history kept as {}.", aside.filename().string());
    }
    _order.clear();
    _set.clear();
    _load_failed = false;
    _dirty = false;
    try {
        file_safety::write_atomic(_file, serialise({}));
    } catch (const std::exception& e) {
        log()->warn("Feed history save error: {}", e.what());
    }
}

void FeedHistory::add(const std::vector<std::string>& guids) {
    if (mark(guids)) save();
}

// _insert updates the set at once, so a GUID repeated within the batch is caught by the same check
// as a known one. Eviction runs once, after the whole batch.
bool FeedHistory::mark(const std::vector<std::string>& guids) {
    std::lock_guard lock(_mutex);
    bool changed = false;
    for (const auto& g : guids) {
        if (g.empty() || _set.count(g)) continue;
        _insert(g);
        changed = true;
    }
    if (changed) {
        _evict();
        _dirty = true;
    }
    return changed;
}

bool FeedHistory::dirty() const {
    std::lock_guard lock(_mutex);
    return _dirty;
}

// _load_failed is lifted only once the empty list has replaced the file; if the write fails, an
// unreadable file still on disk keeps the history blocked.
void FeedHistory::clear() {
    std::lock_guard save_lock(_save_mutex);
    std::lock_guard lock(_mutex);
    _order.clear();
    _set.clear();
    _dirty = false;
    try {
        file_safety::write_atomic(_file, serialise({}));
        _load_failed = false;
    } catch (const std::exception& e) {
        log()->warn("Feed history save error: {}", e.what());
    }
    log()->info("Feed history cleared.");
}

// Works on the current list, not on the copy save wrote, so marks made during the write survive.
// File {a, b, c} and memory {c, d} give {a, b, c, d}. _dirty is not set, since the added entries
// came from the file.
void FeedHistory::_take_in(const std::vector<std::string>& on_disk) {
    std::vector<std::string> merged;
    for (const auto& g : on_disk) {
        if (!g.empty() && _set.insert(g).second) merged.push_back(g);
    }
    if (merged.empty()) return;
    merged.insert(merged.end(), _order.begin(), _order.end());
    _order = std::move(merged);
    _evict();
}

bool FeedHistory::save(std::string* error) {
    // One writer at a time; the entries' lock is held only to copy them and to take in
    // what the file held, never while the file is read or written.
    std::lock_guard save_lock(_save_mutex);
    std::vector<std::string> snapshot;
    std::unordered_map<std::string, int> listed;
    {
        std::lock_guard lock(_mutex);
        if (!_dirty) return true;
        snapshot = _order;
        listed = _listed;
        // Cleared together with the copy, not after the write: a mark that arrives while the file
        // is being written sets it again and is picked up by the next save. The failure paths
        // below set it back.
        _dirty = false;
    }
    try {
        // Merge what another writer (an older run, another program instance) put into
        // the file since it was loaded: its entries count as older than ours.
        std::vector<std::string> on_disk;
        if (!_read(on_disk)) {
            // Never overwrite a list that cannot be read: that would forget every item in
            // it. The entries stay in memory until the file reads again or is reset.
            std::lock_guard lock(_mutex);
            _load_failed = true;
            _dirty = true;
            log()->warn("Feed history not saved: {} cannot be read.", _file.filename().string());
            if (error) *error = _file.filename().string() + " cannot be read";
            return false;
        }
        // Entries found only in the file go first, so they are the first to be dropped: file {x,
        // a} and snapshot {a, b} give {x, a, b}. The trimming here shapes the file's text; memory
        // is trimmed in _take_in.
        std::vector<std::string> merged;
        merged.reserve(on_disk.size() + snapshot.size());
        {
            const std::unordered_set<std::string> mine(snapshot.begin(), snapshot.end());
            std::unordered_set<std::string> known;
            for (const auto& g : on_disk) {
                if (!mine.count(g) && known.insert(g).second) merged.push_back(g);
            }
        }
        merged.insert(merged.end(), snapshot.begin(), snapshot.end());
        drop_oldest(merged, listed);
        file_safety::write_atomic(_file, serialise(merged));
        std::lock_guard lock(_mutex);
        _take_in(on_disk);
        _load_failed = false;
        return true;
    } catch (const std::exception& e) {
        std::lock_guard lock(_mutex);
        _dirty = true;
        log()->warn("Feed history save error: {}", e.what());
        if (error) *error = e.what();
        return false;
    }
}

// The replace handler keeps a GUID with invalid UTF-8 from throwing, which would otherwise block
// the saving of the whole list.
std::string FeedHistory::serialise(const std::vector<std::string>& guids) {
    Json doc = Json::object();
    doc["seen"] = Json::array();
    for (const auto& g : guids) doc["seen"].push_back(g);
    return doc.dump(2, ' ', true, Json::error_handler_t::replace);
}

}  // namespace corvan::feeds

namespace corvan::feeds {

HistoryWriter::~HistoryWriter() { stop(); }

void HistoryWriter::save(std::shared_ptr<FeedHistory> history) {
    if (!history) return;
    std::lock_guard lock(_mutex);
    if (_stopped) {
        // After stop nothing runs in the background any more: written here.
        history->save();
        return;
    }
    // A history being written at this moment is no longer in _queue, so it is queued again and
    // marks made during that write get their own save. The thread is started by the first save
    // that needs it.
    if (std::find(_queue.begin(), _queue.end(), history) == _queue.end()) _queue.push_back(std::move(history));
    if (!_thread) {
        _thread = std::make_unique<OwnedThread>("feed-history-save", [this](std::stop_token stop) { _run(stop); });
    }
    _wake.notify_all();
}

void HistoryWriter::set_before_save(std::function<void()> hook) {
    std::lock_guard lock(_mutex);
    _before_save = std::move(hook);
}

void HistoryWriter::set_failure_report(FailureReport report) {
    std::lock_guard lock(_mutex);
    _report = std::move(report);
}

// _run reads this value when its thread starts and after a batch without failures, so a change
// during a series of retries does not shorten it.
void HistoryWriter::set_retry_pause(std::chrono::milliseconds pause) {
    std::lock_guard lock(_mutex);
    _retry_first = pause;
}

// Takes the whole queue as a batch, saves it with _mutex released so that callers of save do not
// wait for the disk, and puts failed histories back. _busy stays true from taking a batch until
// one ends without failures.
void HistoryWriter::_run(std::stop_token stop) {
    std::unique_lock lock(_mutex);
    std::chrono::milliseconds pause = _retry_first;
    while (true) {
        _wake.wait(lock, stop, [this] { return !_queue.empty(); });
        // Stopped: stop() writes what is left on its own thread.
        if (_queue.empty() || stop.stop_requested()) break;
        auto batch = std::move(_queue);
        _queue.clear();
        _busy = true;
        const auto hook = _before_save;
        const auto report = _report;
        lock.unlock();
        // Whatever a save throws, the writer goes on; a list that could not be written
        // stays marked and is written again after a pause.
        std::vector<std::pair<std::shared_ptr<FeedHistory>, std::string>> failed;
        try {
            if (hook) hook();
            for (const auto& h : batch) {
                std::string error;
                if (!h->save(&error)) failed.emplace_back(h, error);
            }
        } catch (const std::exception& ex) {
            log()->error("Feed history save failed: {}", ex.what());
            // A throw leaves open which histories were written, so the whole batch counts as
            // failed. One already saved is no longer dirty, and its repeated save returns at once.
            for (const auto& h : batch) failed.emplace_back(h, ex.what());
        } catch (...) {
            log()->error("Feed history save failed.");
            for (const auto& h : batch) failed.emplace_back(h, "unknown error");
        }
        for (const auto& [h, error] : failed) {
            log()->warn("Feed history {} not written ({}); tried again in {} s.", h->file().filename().string(), error,
                        pause.count() / 1000);
            if (!report) continue;
            try {
                report(h->file(), error);
            } catch (const std::exception& ex) {
                log()->error("Feed history failure report failed: {}", ex.what());
            }
        }
        batch.clear();
        lock.lock();
        for (auto& [h, error] : failed) {
            if (std::find(_queue.begin(), _queue.end(), h) == _queue.end()) _queue.push_back(h);
        }
        if (failed.empty()) {
            pause = _retry_first;
        } else {
            // Not idle: the lists wait for their next try.
            _wake.wait_for(lock, stop, pause, [] { return false; });
            pause = std::min(pause * 2, RETRY_MOST);
            continue;
        }
        _busy = false;
        _idle.notify_all();
    }
    _busy = false;
    _idle.notify_all();
}

// A history waiting for its retry counts as unfinished, so a lasting write failure makes this run
// into the bound and return false.
bool HistoryWriter::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(_mutex);
    return _idle.wait_for(lock, bound, [this] { return _queue.empty() && !_busy; });
}

// _stopped is set first, so a later save writes on its caller's thread and starts no new one. The
// join happens without _mutex, which _run needs in order to finish. A second call finds no thread
// and an empty queue.
void HistoryWriter::stop() {
    std::unique_ptr<OwnedThread> thread;
    std::vector<std::shared_ptr<FeedHistory>> left;
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
        thread = std::move(_thread);
    }
    if (thread) {
        thread->request_stop();
        thread->join();
    }
    {
        // Collected after the join, so histories the thread put back after a failed write are
        // included. They get one last try, without a retry.
        std::lock_guard lock(_mutex);
        left = std::move(_queue);
        _queue.clear();
    }
    // What the thread had not taken yet is written here.
    for (const auto& h : left) h->save();
}

}  // namespace corvan::feeds
