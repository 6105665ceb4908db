#include "app/feeds/feed_history.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "core/system/file_safety.h"
#include "core/system/json.h"
#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.engine.newznab_poller")

namespace corvan::feeds {

namespace fs = std::filesystem;

std::shared_ptr<FeedHistory> FeedHistory::open(const fs::path& file) {
    static std::mutex registry_mutex;
    static std::map<fs::path, std::weak_ptr<FeedHistory>> registry;
    std::error_code ec;
    fs::path key = fs::absolute(file, ec).lexically_normal();
    if (ec) key = file.lexically_normal();
    std::lock_guard lock(registry_mutex);
    if (auto existing = registry[key].lock()) return existing;
    auto history = std::make_shared<FeedHistory>(key);
    registry[key] = history;
    // Entries of histories nobody holds any more.
    for (auto it = registry.begin(); it != registry.end();) {
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    return history;
}

FeedHistory::FeedHistory(fs::path file) : _file(std::move(file)) {
    std::lock_guard lock(_mutex);
    std::vector<std::string> loaded;
    _load_failed = !_read(loaded);
    for (const auto& guid : loaded) _insert(guid);
    _evict();
    if (!_load_failed) {
        log()->debug("Feed history loaded: {} seen items ({}).", _set.size(), _file.filename().string());
    }
}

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
    order = std::move(kept);
    return dropped;
}

}  // namespace

void FeedHistory::_evict() {
    for (const auto& g : drop_oldest(_order, _listed)) _set.erase(g);
}

void FeedHistory::keep_listed(const std::string& feed, const std::vector<std::string>& guids) {
    std::lock_guard lock(_mutex);
    auto& mine = _listed_by_feed[feed];
    for (const auto& g : mine) {
        if (auto it = _listed.find(g); it != _listed.end() && --it->second <= 0) _listed.erase(it);
    }
    mine.clear();
    for (const auto& g : guids) {
        if (!g.empty()) mine.push_back(g);
    }
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    for (const auto& g : mine) ++_listed[g];
}

bool FeedHistory::contains(const std::string& guid) const {
    std::lock_guard lock(_mutex);
    return _set.count(guid) != 0;
}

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

void FeedHistory::save() {
    // One writer at a time; the entries' lock is held only to copy them and to take in
    // what the file held, never while the file is read or written.
    std::lock_guard save_lock(_save_mutex);
    std::vector<std::string> snapshot;
    std::unordered_map<std::string, int> listed;
    {
        std::lock_guard lock(_mutex);
        if (!_dirty) return;
        snapshot = _order;
        listed = _listed;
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
            return;
        }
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
    } catch (const std::exception& e) {
        std::lock_guard lock(_mutex);
        _dirty = true;
        log()->warn("Feed history save error: {}", e.what());
    }
}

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

void HistoryWriter::_run(std::stop_token stop) {
    std::unique_lock lock(_mutex);
    while (true) {
        _wake.wait(lock, stop, [this] { return !_queue.empty(); });
        if (_queue.empty()) break;  // stopped with nothing left
        auto batch = std::move(_queue);
        _queue.clear();
        _busy = true;
        const auto hook = _before_save;
        lock.unlock();
        // Whatever a save throws, the writer goes on and is idle again afterwards: a list that
        // could not be written is written by its next save.
        try {
            if (hook) hook();
            for (const auto& h : batch) h->save();
        } catch (const std::exception& ex) {
            log()->error("Feed history save failed: {}", ex.what());
        } catch (...) {
            log()->error("Feed history save failed.");
        }
        batch.clear();
        lock.lock();
        _busy = false;
        _idle.notify_all();
    }
    _idle.notify_all();
}

bool HistoryWriter::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(_mutex);
    return _idle.wait_for(lock, bound, [this] { return _queue.empty() && !_busy; });
}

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
        std::lock_guard lock(_mutex);
        left = std::move(_queue);
        _queue.clear();
    }
    // What the thread had not taken yet is written here.
    for (const auto& h : left) h->save();
}

}  // namespace corvan::feeds
