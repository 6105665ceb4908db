/*
 * Polls the active feeds in the background, each poll on its own thread. A ticker thread calls
 * tick(), which rereads the settings, picks the feeds whose interval has passed and starts their
 * polls; a poll hands its NZBs to _handoff as they arrive and then adjusts the feed's back-off.
 * The ticker, the poll threads and the public queries share the tables of running keys, poll times
 * and back-off levels, all guarded by _mutex and keyed by poll_key(). Poll times are loaded on
 * construction and saved after a tick that started polls, so intervals carry over a restart.
 * stop() ends the ticker first, then the polls.
 */
#include "app/feeds/feed_scheduler.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/file_safety.h"
#include "core/system/json.h"
#include "core/system/logging.h"

CORVAN_MODULE_LOGGER("src.core.app_controller")

namespace corvan::feeds {

namespace fs = std::filesystem;

namespace {

// Seconds since the epoch from the system clock, not the steady one: the values are saved and
// compared again after a restart.
double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

FeedScheduler::FeedScheduler(ConfigManager& config, fs::path data_dir, Handoff handoff)
    : _config(config), _data_dir(std::move(data_dir)), _handoff(std::move(handoff)), _poll(&poll_feed), _clock(&wall_clock) {
    _load_timestamps();
}

FeedScheduler::~FeedScheduler() { stop(std::chrono::milliseconds(30'000)); }

void FeedScheduler::start() noexcept {
    try {
        int nzn = 0, rss = 0;
        for (const auto& r : read_feeds(_config, FeedKind::Newznab)) nzn += r.auto_active() ? 1 : 0;
        for (const auto& r : read_feeds(_config, FeedKind::Rss)) rss += r.auto_active() ? 1 : 0;
        if (nzn + rss > 0) {
            log()->info("Auto-poller started: {} Newznab + {} RSS feed(s). First poll in {}s.", nzn, rss,
                        _first_tick.count() / 1000);
        } else {
            log()->debug("Auto-poller: No active feeds.");
        }
        {
            // Cleared before the ticker starts, because tick() starts nothing while the flag from
            // an earlier stop() is set.
            std::lock_guard lock(_mutex);
            _stopping = false;
        }
        // The ticker runs even when no feed is active: the counts above serve only the log, and a
        // feed enabled later is picked up by the next tick.
        _ticker = OwnedThread("feed-scheduler", [this](std::stop_token stop) { _run(stop); });
    } catch (const std::exception& e) {
        log()->error("Auto-poller could not start: {}", e.what());
    }
}

void FeedScheduler::_run(std::stop_token stop) {
    auto wait = _first_tick;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(_wake_mutex);
            // The predicate is constantly false, so a spurious wake-up does not shorten the wait,
            // and the call returns false after a stop request as well as after the time ran out.
            // The stop_requested() test below is what ends the loop on a stop.
            if (_wake.wait_for(lock, stop, wait, [] { return false; })) break;
        }
        if (stop.stop_requested()) break;
        tick();
        wait = _period;
    }
}

bool FeedScheduler::stop(std::chrono::milliseconds bound) noexcept {
    // One deadline covers all joins: with a bound of 30 s, a ticker that takes 4 s leaves 26 s for
    // all the polls together.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    bool all = true;
    try {
        _ticker.request_stop();
        if (_ticker.joinable() && !_ticker.join_for(left())) all = false;
        std::list<OwnedThread> polls;
        {
            std::lock_guard lock(_mutex);
            // Set under the same lock that takes the list, so a tick still under way has either
            // added its polls already or sees the flag and starts none. The joins below run
            // without the lock, since a poll needs _mutex to finish.
            _stopping = true;
            polls.splice(polls.end(), _polls);
        }
        // Every poll is asked to stop before the first join, so they wind down side by side rather
        // than one after another.
        for (auto& t : polls) t.request_stop();
        for (auto& t : polls) {
            if (t.joinable() && !t.join_for(left())) all = false;
        }
        if (!all) {
            // Still running: keep them owned so the destructor joins them.
            std::lock_guard lock(_mutex);
            for (auto it = polls.begin(); it != polls.end();) {
                if (it->joinable()) {
                    // Taken before the splice, after which `it` belongs to _polls and would walk
                    // the wrong list.
                    auto next = std::next(it);
                    _polls.splice(_polls.end(), polls, it);
                    it = next;
                } else {
                    ++it;
                }
            }
        }
    } catch (const std::exception& e) {
        log()->error("Auto-poller stop failed: {}", e.what());
        return false;
    }
    return all;
}

// The caller holds _mutex. Only threads that no longer run are joined: a poll's last step locks
// _mutex, so waiting here for a running one would deadlock.
void FeedScheduler::_reap() {
    for (auto it = _polls.begin(); it != _polls.end();) {
        if (!it->running()) {
            it->join();
            it = _polls.erase(it);
        } else {
            ++it;
        }
    }
}

bool FeedScheduler::idle() {
    std::lock_guard lock(_mutex);
    _reap();
    return _polls.empty();
}

bool FeedScheduler::polling(const std::string& key) const {
    std::lock_guard lock(_mutex);
    return _running.count(key) != 0;
}

int FeedScheduler::backoff_level(const std::string& key) const {
    std::lock_guard lock(_mutex);
    auto it = _backoff.find(key);
    return it == _backoff.end() ? 0 : it->second;
}

// 0.0 stands for never polled; tick() uses the same value, which makes such a feed due at once.
double FeedScheduler::last_poll(const std::string& key) const {
    std::lock_guard lock(_mutex);
    auto it = _last_poll.find(key);
    return it == _last_poll.end() ? 0.0 : it->second;
}

int FeedScheduler::tick() {
    int started = 0;
    try {
        const double now = _clock();
        std::vector<FeedRecord> feeds = read_feeds(_config, FeedKind::Newznab);
        for (auto& r : read_feeds(_config, FeedKind::Rss)) feeds.push_back(std::move(r));
        const std::string fallback = settings::get(_config, settings::DOWNLOAD_DIR);

        std::lock_guard lock(_mutex);
        if (_stopping) return 0;
        _reap();
        bool changed = false;
        for (const FeedRecord& record : feeds) {
            if (!record.auto_active()) continue;
            const std::string key = record.poll_key();
            if (_running.count(key)) continue;  // its previous poll has not ended
            const auto level = _backoff.find(key);
            // Each back-off level doubles the wait: an interval of 30 minutes at level 2 gives 30
            // * 60 * 4 = 7200 seconds.
            const double interval = static_cast<double>(record.interval) * 60.0 *
                                    static_cast<double>(1 << (level == _backoff.end() ? 0 : level->second));
            auto it = _last_poll.find(key);
            const double last = it == _last_poll.end() ? 0.0 : it->second;
            if (now - last < interval) continue;
            if (it == _last_poll.end()) _key_order.push_back(key);
            // The time is stamped when the poll starts, so its duration counts towards the
            // interval and a poll that fails is not repeated on the next tick.
            _last_poll[key] = now;
            changed = true;
            _running.insert(key);

            PollOptions options;
            options.data_dir = _data_dir;
            options.net.ca_file = _ca_file;
            options.net.silence = _silence;
            options.net.total = _total;
            options.fallback_dl_dir = fallback;
            options.start_downloads = true;
            const std::string thread_name = (record.kind == FeedKind::Rss ? "rss-poll-" : "nzn-poll-") + key;
            // Record, options and key are captured by copy because the poll outlives this tick and
            // its local list. The lambda is mutable since the stop token and the sink are filled
            // in on the thread itself.
            _polls.emplace_back(thread_name, [this, record, options, key](std::stop_token stop) mutable {
                try {
                    options.net.stop = stop;
                    // What a poll fetched is handed over as it arrives, not after its slowest
                    // fetch; nothing after a stop (the NZBs stay in the cache).
                    options.on_fetched = [this, &record, stop](std::vector<PollEntry> entries) {
                        if (entries.empty() || stop.stop_requested()) return;
                        log()->info("{} [{}]: {} NZB(s) auto-queued.", record.kind == FeedKind::Rss ? "RSS" : "Newznab",
                                    record.display_name(), entries.size());
                        if (_handoff) _handoff(std::move(entries));
                    };
                    PollOutcome outcome = _poll(record, options);
                    // A poll cut short by a stop leaves the back-off level as it was, because its
                    // result says nothing reliable about the feed.
                    if (!stop.stop_requested()) {
                        std::lock_guard lock(_mutex);
                        if (outcome.back_off) {
                            // A missing entry starts at 0, so the first failure gives level 1,
                            // twice the interval. One poll without back_off erases the entry and
                            // restores the normal interval.
                            int& level = _backoff[key];
                            level = std::min(level + 1, MAX_BACKOFF_LEVEL);
                            log()->warn("{} [{}]: passing failure; next poll in {} min.",
                                        record.kind == FeedKind::Rss ? "RSS" : "Newznab", record.display_name(),
                                        record.interval * (1 << level));
                        } else {
                            _backoff.erase(key);
                        }
                    }
                    // Every failed fetch is reported: the feed page shows an item's failure
                    // from the first one on, not only once it is parked or given up.
                    if (_report && !stop.stop_requested() && !outcome.failures.empty()) {
                        _report(record, outcome.failures);
                    }
                    // Takes up entries that _poll returned in the outcome instead of passing them
                    // to on_fetched.
                    if (!outcome.fetched.empty() && !stop.stop_requested()) {
                        log()->info("{} [{}]: {} NZB(s) auto-queued.",
                                    record.kind == FeedKind::Rss ? "RSS" : "Newznab", record.display_name(),
                                    outcome.fetched.size());
                        if (_handoff) _handoff(std::move(outcome.fetched));
                    }
                } catch (const std::exception& e) {
                    log()->error("Feed poll {} failed: {}", key, e.what());
                } catch (...) {
                    log()->error("Feed poll {} failed.", key);
                }
                // Reached after an exception too, since both handlers fall through to here. If the
                // key stayed in _running, tick() would skip this feed from then on.
                std::lock_guard done(_mutex);
                _running.erase(key);
            });
            ++started;
        }
        if (changed) _save_timestamps();
    } catch (const std::exception& e) {
        log()->error("Auto-poll tick failed: {}", e.what());
    }
    return started;
}

void FeedScheduler::_load_timestamps() {
    const fs::path file = _data_dir / TIMESTAMPS_FILE;
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    try {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const Json doc = Json::parse(text.str());
        if (!doc.is_object()) throw std::runtime_error("not an object");
        for (const auto& [key, value] : doc.items()) {
            // An entry that is not a number is skipped, which makes only that feed due at once; a
            // document that does not parse loses all stored times.
            if (!value.is_number()) continue;
            if (!_last_poll.count(key)) _key_order.push_back(key);
            _last_poll[key] = value.get<double>();
        }
    } catch (const std::exception& e) {
        log()->warn("Poll timestamps unreadable ({}); every active feed is due now.", e.what());
    }
}

// Called with _mutex held. The object is put together by hand to keep the order of _key_order. A
// key with invalid UTF-8 gets replacement characters instead of making dump() throw, which would
// lose the whole save. If the write fails, the times in memory still hold for this run.
void FeedScheduler::_save_timestamps() {
    try {
        std::string text = "{";
        bool first = true;
        for (const auto& key : _key_order) {
            if (!first) text += ", ";
            first = false;
            text += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
            text += ": ";
            text += Json(_last_poll[key]).dump();
        }
        text += "}";
        file_safety::write_atomic(_data_dir / TIMESTAMPS_FILE, text);
    } catch (const std::exception& e) {
        log()->debug("Failed to save poll timestamps: {}", e.what());
    }
}

}  // namespace corvan::feeds
