#include "app/feeds/feed_poll.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "app/feeds/feed_history.h"
#include "core/system/file_safety.h"
#include "core/system/json.h"
#include "core/system/logging.h"
#include "core/system/owned_thread.h"
#include "i18n/translator.h"

CORVAN_MODULE_LOGGER("src.engine.newznab_poller")

namespace corvan::feeds {

namespace fs = std::filesystem;

namespace {

// Failed NZB fetches per (history file, GUID) in this process.
class FailureCounts {
public:
    int note(const fs::path& history, const std::string& guid) {
        std::lock_guard lock(_mutex);
        return ++_counts[{history.string(), guid}];
    }
    void forget(const fs::path& history, const std::string& guid) {
        std::lock_guard lock(_mutex);
        _counts.erase({history.string(), guid});
    }

private:
    std::mutex _mutex;
    std::map<std::pair<std::string, std::string>, int> _counts;
};

FailureCounts& failure_counts() {
    static FailureCounts counts;
    return counts;
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Passing failures of one item's own NZB, and the items they parked, per (history, GUID).
// The parked items of a seen list are kept in a file beside it ("rss_parked.json" beside
// "rss_history.json"), read on first use and written (atomically) at each change, so a
// restart keeps listing them and an item that scrolled off its feed can still be retried.
struct ParkStore {
    struct Streak {
        double first = 0;  // when the first failure of the streak was seen
        int polls = 0;
    };
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Streak> streaks;
    std::map<std::pair<std::string, std::string>, ParkedItem> parked;
    std::set<std::string> loaded;      // history files whose parked file was read (or is absent)
    std::set<std::string> unreadable;  // those whose parked file could not be read (told once)
};

ParkStore& park_store() {
    static ParkStore store;
    return store;
}

fs::path parked_file(const fs::path& history) {
    std::string name = history.filename().string();
    const auto at = name.rfind("_history.json");
    name = at == std::string::npos ? name + ".parked" : name.substr(0, at) + "_parked.json";
    return history.parent_path() / name;
}

FeedKind kind_of(const fs::path& history) {
    return history.filename() == NZN_HISTORY_FILE ? FeedKind::Newznab : FeedKind::Rss;
}

// A parked file that cannot be read is never taken for an empty one, which the next park
// would write over: one that cannot be opened (or read) stays unloaded, tried again at the
// next use, and no save replaces it meanwhile (save_parked); one that reads but does not
// parse is moved aside to "<name>.broken" (a free name: "<name>.broken-2", ...) and the list
// starts anew. Items parked meanwhile join those of the file once it reads.
// Caller holds store.mutex. True when the parked file is loaded (or absent).
bool load_parked(ParkStore& store, const fs::path& history) {
    if (store.loaded.count(history.string()) != 0) return true;
    const fs::path file = parked_file(history);
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) {
        store.loaded.insert(history.string());
        return true;
    }
    std::string content;
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        if (!in || in.bad() || !fs::is_regular_file(file, ec)) {
            if (store.unreadable.insert(history.string()).second) {
                log()->warn("Parked feed items cannot be read ({}); kept as they are.", file.filename().string());
            }
            return false;
        }
        content = text.str();
    }
    std::vector<ParkedItem> read;
    try {
        const Json doc = Json::parse(content);
        if (!doc.is_array()) throw std::runtime_error("not a list");
        for (const Json& j : doc) {
            if (!j.is_object()) continue;
            ParkedItem p;
            p.item.guid = j.value("guid", std::string());
            if (p.item.guid.empty()) continue;
            p.item.title = j.value("title", std::string());
            p.item.nzb_url = j.value("nzb_url", std::string());
            p.item.size = j.value("size", std::int64_t{0});
            p.kind = kind_of(history);
            p.feed = j.value("feed", std::string());
            p.dl_dir = j.value("dl_dir", std::string());
            p.reason = j.value("reason", std::string());
            p.polls = j.value("polls", 0);
            read.push_back(std::move(p));
        }
    } catch (const std::exception& e) {
        fs::path aside = file;
        aside += ".broken";
        for (int n = 2; fs::exists(aside, ec) && n < 100; ++n) {
            aside = file;
            aside += ".broken-" + std::to_string(n);
        }
        std::error_code moved;
        if (fs::exists(aside, ec)) moved = std::make_error_code(std::errc::file_exists);
        if (!moved) fs::rename(file, aside, moved);
        if (moved) {
            if (!store.unreadable.insert(history.string()).second) return false;
            log()->warn("Parked feed items unreadable ({}: {}) and not moved aside ({}); kept as they are.",
                        file.filename().string(), e.what(), moved.message());
            return false;
        }
        log()->warn("Parked feed items unreadable ({}: {}); kept as {}.", file.filename().string(), e.what(),
                    aside.filename().string());
        read.clear();
    }
    for (ParkedItem& p : read) {
        // An item parked while the file could not be read is the newer record.
        store.parked.emplace(std::make_pair(history.string(), p.item.guid), std::move(p));
    }
    store.loaded.insert(history.string());
    store.unreadable.erase(history.string());
    return true;
}

// Caller holds store.mutex. Never while the parked file is unread: it would replace the
// items it holds (load_parked).
void save_parked(ParkStore& store, const fs::path& history) {
    if (!load_parked(store, history)) {
        log()->warn("Parked feed items not saved: {} cannot be read.", parked_file(history).filename().string());
        return;
    }
    Json doc = Json::array();
    for (const auto& [key, p] : store.parked) {
        if (key.first != history.string()) continue;
        doc.push_back(Json{{"guid", p.item.guid}, {"title", p.item.title}, {"nzb_url", p.item.nzb_url},
                           {"size", p.item.size}, {"feed", p.feed}, {"dl_dir", p.dl_dir}, {"reason", p.reason},
                           {"polls", p.polls}});
    }
    try {
        const fs::path file = parked_file(history);
        std::error_code ec;
        if (doc.empty()) {
            fs::remove(file, ec);
            return;
        }
        fs::create_directories(file.parent_path());
        file_safety::write_atomic(file, doc.dump(2, ' ', true, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
        log()->warn("Parked feed items not saved: {}", e.what());
    }
}

// One more passing failure of `item`'s NZB; true when the item is parked now. A parked
// item (the user's retry failed) stays parked with its new reason.
bool note_passing_failure(const fs::path& history, FeedKind kind, const NewznabItem& item, const std::string& feed,
                          const std::string& dl_dir, const std::string& reason, int& polls) {
    auto& store = park_store();
    std::lock_guard lock(store.mutex);
    const std::pair<std::string, std::string> key{history.string(), item.guid};
    load_parked(store, history);
    if (const auto it = store.parked.find(key); it != store.parked.end()) {
        it->second.reason = reason;
        polls = ++it->second.polls;
        save_parked(store, history);
        return true;
    }
    auto& streak = store.streaks[key];
    const double now = wall_clock();
    if (streak.polls == 0) streak.first = now;
    polls = ++streak.polls;
    if (streak.polls < PARK_AFTER_POLLS && now - streak.first < PARK_AFTER_SECONDS) return false;
    store.streaks.erase(key);
    store.parked[key] = ParkedItem{item, kind, feed, dl_dir, reason, polls};
    save_parked(store, history);
    return true;
}

void forget_passing_failures(const fs::path& history, const std::string& guid) {
    auto& store = park_store();
    std::lock_guard lock(store.mutex);
    store.streaks.erase({history.string(), guid});
    load_parked(store, history);
    if (store.parked.erase({history.string(), guid}) != 0) save_parked(store, history);
}

// Whether `guid`'s NZB failed in an earlier poll and has not been fetched since.
// The item's NZB arrived: its streak of passing failures ends. A parked item stays parked
// until the download queue took it (settled in feed_handoff.cpp): a run that ends between
// the fetch and the queue's answer keeps it for the next retry.
void forget_streak(const fs::path& history, const std::string& guid) {
    auto& store = park_store();
    std::lock_guard lock(store.mutex);
    store.streaks.erase({history.string(), guid});
}

bool failing(const fs::path& history, const std::string& guid) {
    auto& store = park_store();
    std::lock_guard lock(store.mutex);
    return store.streaks.count({history.string(), guid}) != 0;
}

// Kept hand-offs per (history file, GUID).
struct KeptStore {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, PollEntry> entries;
};

KeptStore& kept_store() {
    static KeptStore store;
    return store;
}

}  // namespace

namespace kept_handoffs {

void keep(const PollEntry& entry, const fs::path& data_dir) {
    if (entry.guid.empty()) return;
    auto& store = kept_store();
    std::lock_guard lock(store.mutex);
    store.entries[{history_path(data_dir, entry.kind).string(), entry.guid}] = entry;
}

void forget(const PollEntry& entry, const fs::path& data_dir) {
    auto& store = kept_store();
    std::lock_guard lock(store.mutex);
    store.entries.erase({history_path(data_dir, entry.kind).string(), entry.guid});
}

std::optional<PollEntry> find(const fs::path& data_dir, FeedKind kind, const std::string& guid) {
    auto& store = kept_store();
    std::lock_guard lock(store.mutex);
    const auto it = store.entries.find({history_path(data_dir, kind).string(), guid});
    if (it == store.entries.end()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(it->second.nzb_path, ec)) {
        store.entries.erase(it);
        return std::nullopt;
    }
    return it->second;
}

}  // namespace kept_handoffs

namespace parked_items {

bool parked(const fs::path& data_dir, FeedKind kind, const std::string& guid) {
    auto& store = park_store();
    std::lock_guard lock(store.mutex);
    load_parked(store, history_path(data_dir, kind));
    return store.parked.count({history_path(data_dir, kind).string(), guid}) != 0;
}

std::vector<ParkedItem> list(const fs::path& data_dir, FeedKind kind) {
    auto& store = park_store();
    const std::string history = history_path(data_dir, kind).string();
    std::lock_guard lock(store.mutex);
    load_parked(store, history_path(data_dir, kind));
    std::vector<ParkedItem> out;
    for (const auto& [key, item] : store.parked) {
        if (key.first == history) out.push_back(item);
    }
    return out;
}

void forget(const fs::path& data_dir, FeedKind kind, const std::string& guid) {
    forget_passing_failures(history_path(data_dir, kind), guid);
}

}  // namespace parked_items

fs::path history_path(const fs::path& data_dir, FeedKind kind) {
    return data_dir / (kind == FeedKind::Rss ? RSS_HISTORY_FILE : NZN_HISTORY_FILE);
}

PollOutcome poll_feed(const FeedRecord& record, const PollOptions& options) {
    PollOutcome out;
    try {
        const bool newznab = record.kind == FeedKind::Newznab;
        const std::string url =
            newznab ? build_rss_feed_url(record.url, record.api_key, record.categories, record.limit) : record.url;
        const auto history = FeedHistory::open(history_path(options.data_dir, record.kind));
        if (!history->usable()) {
            // Taking an unreadable list for an empty one would fetch the whole feed again.
            out.history_unreadable = true;
            out.error = "the list of seen items (" + history->file().filename().string() + ") cannot be read";
            log()->error("{} [{}] not polled: {}", newznab ? "Newznab" : "RSS", record.display_name(), log_text(*out.error));
            return out;
        }
        if (newznab) log()->info("Newznab polling: {}", mask_feed_secrets(record.url, record.api_key));
        std::string body;
        try {
            body = fetch_feed(url, options.net);
        } catch (const std::exception& e) {
            out.back_off = true;
            out.error = mask_feed_secrets(e.what(), record.api_key);
            log()->error("{} poll error: {}", newznab ? "Newznab" : "RSS [" + record.display_name() + "]", log_text(*out.error));
            return out;
        }
        ParsedFeed parsed = parse_rss(body);
        if (!parsed.well_formed) {
            log()->error("Newznab RSS parse error: {}", parsed.error);
        }
        out.total = static_cast<int>(parsed.items.size());
        for (auto& item : parsed.items) item.nzb_url = keep_feed_scheme(url, std::move(item.nzb_url));

        std::vector<std::string> guids;
        guids.reserve(parsed.items.size());
        for (const auto& item : parsed.items) guids.push_back(item.guid);
        // What the feed still lists stays in the seen list however long it grows.
        history->keep_listed(record.poll_key(), guids);
        const std::vector<bool> seen = history->seen_flags(guids);
        std::vector<NewznabItem> fresh;
        std::unordered_set<std::string> taken;
        for (std::size_t i = 0; i < parsed.items.size(); ++i) {
            if (seen[i] || !taken.insert(parsed.items[i].guid).second) continue;
            // A parked item waits for the user's retry and takes no place under the limit.
            if (parked_items::parked(options.data_dir, record.kind, parsed.items[i].guid)) continue;
            fresh.push_back(std::move(parsed.items[i]));
        }
        out.new_count = static_cast<int>(fresh.size());
        if (fresh.empty()) {
            log()->debug("{}: no new items ({} in all).", newznab ? "Newznab" : "RSS", out.total);
            return out;
        }
        log()->info("{}: {} new item(s) found (of {} in all).", newznab ? "Newznab" : "RSS", fresh.size(),
                    out.total);

        FilterResult filtered = apply_filter(fresh, FeedItemFilter::of(record, options.limit_items && !newznab));
        if (options.record_rejected && !filtered.rejected.empty()) {
            std::vector<std::string> dropped;
            for (const auto& item : filtered.rejected) dropped.push_back(item.guid);
            history->add(dropped);
        }
        out.accepted = std::move(filtered.accepted);
        if (options.fetch_nzbs && !out.accepted.empty()) {
            const std::string dl_dir = record.dl_dir.empty() ? options.fallback_dl_dir : record.dl_dir;
            const bool start = newznab && record.auto_start && options.start_downloads;
            FetchedSink sink;
            if (options.on_fetched) {
                sink = [&options, start](std::vector<PollEntry> entries) {
                    for (auto& e : entries) e.start_downloads = start;
                    options.on_fetched(std::move(entries));
                };
            }
            FeedNet net = options.net;
            net.feed_host = address_host(url);
            out.fetched = fetch_items(out.accepted, record.kind, dl_dir, options.data_dir, net, &out.failures,
                                      record.display_name(), sink);
            for (auto& e : out.fetched) e.start_downloads = start;
        }
    } catch (const std::exception& e) {
        out.error = mask_feed_secrets(e.what(), record.api_key);
        log()->error("Feed poll of {} failed: {}", record.display_name(), log_text(*out.error));
    }
    return out;
}

namespace {

// What a failed NZB fetch does, by its class; the one rule of the fetches. Only a failure
// of the feed document's own fetch ends a poll (poll_feed); no NZB failure does, nor backs
// the feed off. Every failure counts towards its item's park bound (PARK_AFTER_POLLS polls
// or PARK_AFTER_SECONDS), so no item holds its feed for good; a permanent one also towards
// giving the item up (MAX_FETCH_FAILURES), unless the item is parked (the user's retry): a
// parked item leaves its list only on the download queue's answer. One that speaks for more than its item skips,
// for this poll only, what it speaks for: its host's other NZBs, or every other fetch
// when the NZB cache itself failed.
//
//   class      example                                   park  give up  skips (this poll)
//   Permanent  404, 410, not an NZB, Newznab error 300   yes   yes      -
//   Transient  5xx, other status, redirect loop, cap     yes   -        -
//   Host       refused, unresolved, TLS, trickle past    yes   -        the host's NZBs
//              the whole bound
//   Silent     time-out before any byte of the NZB        yes   -        the host's NZBs; on the
//                                                                         feed's own host only at
//                                                                         its second silence
//   Indexer    429, Newznab error (limit, key)           yes   -        the host's NZBs
//   Local      NZB cache cannot be made or written       yes   -        every other NZB
struct FaultRule {
    bool gives_up;    // counts towards MAX_FETCH_FAILURES
    bool skips_host;  // the host's other NZBs wait for the next poll
    bool skips_all;   // every other NZB waits for the next poll
};

constexpr FaultRule rule_of(FetchFault fault) {
    switch (fault) {
        case FetchFault::Permanent: return {true, false, false};
        case FetchFault::Host:
        case FetchFault::Silent:
        case FetchFault::Indexer: return {false, true, false};
        case FetchFault::Local: return {false, false, true};
        case FetchFault::Transient:
        case FetchFault::None: break;
    }
    return {false, false, false};
}

// Hands fetched entries over while the fetches go on: an entry waits at most HANDOVER_DELAY
// for those fetched after it, so a quick poll hands its NZBs over as one batch and a slow
// or stuck fetch holds back none of those fetched before it. Its own thread; close() (or
// the destructor) hands over what is left and joins.
class Handover {
public:
    static constexpr auto HANDOVER_DELAY = std::chrono::seconds(2);

    explicit Handover(FetchedSink sink)
        : _sink(std::move(sink)), _thread("feed-handover", [this](std::stop_token) { _run(); }) {}
    ~Handover() { close(); }

    void add(PollEntry e) {
        std::lock_guard lock(_mutex);
        if (_pending.empty()) _since = std::chrono::steady_clock::now();
        _pending.push_back(std::move(e));
        _wake.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(_mutex);
            _closing = true;
            _wake.notify_all();
        }
        if (_thread.joinable()) _thread.join();
    }

private:
    void _run() {
        std::unique_lock lock(_mutex);
        while (true) {
            _wake.wait(lock, [this] { return _closing || !_pending.empty(); });
            if (!_pending.empty() && !_closing) {
                _wake.wait_until(lock, _since + HANDOVER_DELAY, [this] { return _closing; });
            }
            std::vector<PollEntry> batch = std::move(_pending);
            _pending.clear();
            const bool last = _closing;
            lock.unlock();
            if (!batch.empty()) {
                try {
                    _sink(std::move(batch));
                } catch (const std::exception& e) {
                    log()->error("Feed NZBs not handed over: {}", e.what());
                } catch (...) {
                    log()->error("Feed NZBs not handed over.");
                }
            }
            lock.lock();
            if (last && _pending.empty()) return;
        }
    }

    FetchedSink _sink;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::vector<PollEntry> _pending;
    std::chrono::steady_clock::time_point _since;
    bool _closing = false;
    OwnedThread _thread;  // last: starts once the rest is made, joined before it goes
};

}  // namespace

std::vector<PollEntry> fetch_items(const std::vector<NewznabItem>& listed, FeedKind kind, const std::string& dl_dir,
                                   const fs::path& data_dir, const FeedNet& net, std::vector<FetchFailure>* failures,
                                   const std::string& feed, const FetchedSink& on_fetched) {
    std::vector<PollEntry> out;
    const fs::path cache = data_dir / NZB_CACHE_DIR;
    const fs::path history_file = history_path(data_dir, kind);
    const auto history = FeedHistory::open(history_file);
    if (!history->usable()) {
        for (const auto& item : listed) {
            if (failures) failures->push_back({item.title, item.guid, "the list of seen items cannot be read", 0, false});
        }
        return out;
    }
    // An item that failed in an earlier poll is asked after the others: a failure that
    // skips its host then costs the host's other items no poll.
    std::vector<const NewznabItem*> items;
    items.reserve(listed.size());
    for (const auto& item : listed) items.push_back(&item);
    std::stable_partition(items.begin(), items.end(),
                          [&](const NewznabItem* item) { return !failing(history_file, item->guid); });
    std::optional<Handover> handover;
    if (on_fetched) handover.emplace(on_fetched);
    const auto fetched = [&](PollEntry e) {
        if (handover) {
            handover->add(std::move(e));
        } else {
            out.push_back(std::move(e));
        }
    };
    std::set<std::string> skipped_hosts;  // hosts that spoke for all their NZBs in this call
    std::set<std::string> silent_once;    // the feed's own host after one silent NZB
    bool skip_all = false;
    for (const NewznabItem* listed_item : items) {
        const NewznabItem& item = *listed_item;
        if (net.stop.stop_requested() || skip_all) break;
        // Handed off meanwhile (another feed of the same indexer, the page): not fetched again.
        if (history->contains(item.guid)) continue;
        // Fetched before and refused by the download queue: only the hand-off is tried again.
        if (auto kept = kept_handoffs::find(data_dir, kind, item.guid)) {
            if (!dl_dir.empty()) kept->dl_dir = dl_dir;
            fetched(std::move(*kept));
            continue;
        }
        const std::string host = address_host(item.nzb_url);
        if (!host.empty() && skipped_hosts.count(host)) continue;
        NzbFetchResult r = download_nzb(item, cache, net);
        if (r.path) {
            failure_counts().forget(history_file, item.guid);
            forget_streak(history_file, item.guid);
            fetched(PollEntry{*r.path, dl_dir, item.title, item.size_str(), item.guid, kind,
                              title_password(item.title).value_or(std::string())});
            continue;
        }
        if (net.stop.stop_requested()) break;  // cancelled, not failed
        const FaultRule rule = rule_of(r.fault);
        FetchFailure f{item.title, item.guid, r.error, 0, false, r.fault};
        // A parked item (the user's retry) is never given up: it leaves the parked list only
        // on the download queue's answer, and stays parked with its new reason meanwhile.
        const bool counts = rule.gives_up && !parked_items::parked(data_dir, kind, item.guid);
        if (counts) {
            f.attempts = failure_counts().note(history_file, item.guid);
            if (f.attempts >= MAX_FETCH_FAILURES) {
                // Given up: recorded, so it neither holds a place under the limit nor is
                // fetched again.
                f.given_up = true;
                history->add({item.guid});
                failure_counts().forget(history_file, item.guid);
                forget_passing_failures(history_file, item.guid);
                log()->error("NZB fetch given up after {} failures ({}): {}", f.attempts, masked_title(item.title),
                             r.error);
            }
        }
        if (!f.given_up) {
            int polls = 0;
            f.parked = note_passing_failure(history_file, kind, item, feed, dl_dir, r.error, polls);
            if (!counts) f.attempts = polls;
            if (f.parked) {
                log()->warn("NZB fetch parked after {} failed polls ({}): {}", polls, masked_title(item.title),
                            r.error);
            }
        }
        if (failures) failures->push_back(std::move(f));
        // The feed document just came from the feed's own host: its first silence is this
        // NZB's, its second in the same call the host's.
        const bool own_first_silence = r.fault == FetchFault::Silent && !host.empty() && host == net.feed_host &&
                                       silent_once.insert(host).second;
        if (rule.skips_host && !host.empty() && !own_first_silence) {
            skipped_hosts.insert(host);
            log()->info("NZB fetches from {} wait for the next poll ({}).", mask_feed_secrets(host), r.error);
        }
        if (rule.skips_all) {
            skip_all = true;
            log()->warn("NZB fetches of this poll stopped (the NZB cache cannot be written); the rest wait for the "
                        "next poll.");
        }
    }
    if (handover) handover->close();
    return out;
}

}  // namespace corvan::feeds
