#pragma once

// FeedScheduler: the background poller of every Newznab and RSS feed set for automatic
// download. Its own thread ("feed-scheduler") ticks 10 s after start and then once a
// minute; each tick reads both feed lists afresh (copies of the stored records), so a feed
// enabled or added later is polled at the next tick. A feed is due when its interval has
// passed since its last poll started; the start times are kept per poll key in
// `<data>/poll_timestamps.json` (written atomically), so intervals hold across restarts.
// A feed whose previous poll still runs is skipped until that poll ends: at most one poll
// per feed at a time.
//
// Each due feed is polled on an OwnedThread ("nzn-poll-<key>" / "rss-poll-<key>"); its
// fetched NZBs go to `handoff` as the poll fetches them (PollOptions::on_fetched: a batch at
// a time, each entry waiting at most a couple of seconds for those fetched after it), from
// a thread of that poll (the owner queues them to the GUI thread); what a poll function
// returns in PollOutcome::fetched goes there at its end. stop() stops the ticks, asks every
// poll to stop (their HTTP requests are cancelled) and joins all threads within the bound;
// nothing is handed over after the stop.
//
// A poll whose feed document failed backs the feed off: its next poll waits twice its
// interval, then four and eight times, until a poll goes through without one. No failure
// of an NZB backs the feed off (what each does is the table beside fetch_items, in
// feed_poll.cpp; an item failing poll after poll is parked in the end). Every failed fetch
// reaches `report` with the feed's record, so the feed page can show it.
//
// Threads: start/stop on the owner's thread; tick() on the scheduler thread (or a test's);
// `handoff` and `report` on the poll threads.
// Failures: nothing escapes a tick or a poll; errors are logged.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_service.h"
#include "app/feeds/feed_poll.h"
#include "app/feeds/feed_record.h"
#include "core/system/owned_thread.h"

namespace corvan {
class ConfigManager;
}

namespace corvan::feeds {

class FeedScheduler : public AppService {
public:
    using Handoff = std::function<void(std::vector<PollEntry> entries)>;
    using PollFunction = std::function<PollOutcome(const FeedRecord& record, const PollOptions& options)>;
    using Clock = std::function<double()>;  // seconds since the epoch
    // The failures of a poll that gave at least one item up or parked one (given_up or
    // parked set on those).
    using Report = std::function<void(const FeedRecord& record, const std::vector<FetchFailure>& failures)>;
    static constexpr int MAX_BACKOFF_LEVEL = 3;  // at most 8 intervals between polls

    FeedScheduler(ConfigManager& config, std::filesystem::path data_dir, Handoff handoff);
    ~FeedScheduler() override;

    std::string name() const override { return "feed-poll"; }
    void start() noexcept override;
    bool stop(std::chrono::milliseconds bound) noexcept override;

    // Test seams: the clock, the poll itself, the trust anchors and the tick timing.
    void set_clock(Clock clock) { _clock = std::move(clock); }
    void set_poll_function(PollFunction poll) { _poll = std::move(poll); }
    void set_ca_file(std::optional<std::filesystem::path> ca) { _ca_file = std::move(ca); }
    // The feed requests' silence and whole-request bounds (FeedNet).
    void set_net_bounds(std::chrono::seconds silence, std::chrono::seconds total) {
        _silence = silence;
        _total = total;
    }
    void set_report(Report report) { _report = std::move(report); }
    void set_timing(std::chrono::milliseconds first, std::chrono::milliseconds period) {
        _first_tick = first;
        _period = period;
    }

    // One tick: starts a poll for every due feed. Returns how many it started.
    int tick();
    // Whether a poll of the feed with this key is running.
    bool polling(const std::string& poll_key) const;
    // Joins finished poll threads; true when none runs any more.
    bool idle();
    // The recorded start time of a key (0 when none).
    double last_poll(const std::string& poll_key) const;
    // How far the feed of this key is backed off (0: polled at its interval).
    int backoff_level(const std::string& poll_key) const;

    static constexpr const char* TIMESTAMPS_FILE = "poll_timestamps.json";

private:
    void _run(std::stop_token stop);
    void _load_timestamps();
    void _save_timestamps();
    void _reap();

    ConfigManager& _config;
    std::filesystem::path _data_dir;
    Handoff _handoff;
    Report _report;
    PollFunction _poll;
    Clock _clock;
    std::optional<std::filesystem::path> _ca_file;
    std::chrono::seconds _silence = FEED_SILENCE_BOUND;
    std::chrono::seconds _total = FEED_TOTAL_BOUND;
    std::chrono::milliseconds _first_tick{10'000};
    std::chrono::milliseconds _period{60'000};

    mutable std::mutex _mutex;  // guards everything below
    std::map<std::string, double> _last_poll;
    std::vector<std::string> _key_order;  // file order: first entry first
    std::set<std::string> _running;
    std::map<std::string, int> _backoff;  // poll key -> level (absent: 0)
    std::list<OwnedThread> _polls;
    bool _stopping = false;

    std::mutex _wake_mutex;
    std::condition_variable_any _wake;
    OwnedThread _ticker;
};

}  // namespace corvan::feeds
