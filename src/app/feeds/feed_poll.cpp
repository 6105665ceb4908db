#include "app/feeds/feed_poll.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "app/feeds/feed_history.h"
#include "core/system/file_safety.h"
#include "core/system/json.h"
#include "core/system/logging.h"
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
    std::set<std::string> loaded;  // history files whose parked file was read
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

// Caller holds store.mutex.
void load_parked(ParkStore& store, const fs::path& history) {
    if (!store.loaded.insert(history.string()).second) return;
    const fs::path file = parked_file(history);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    try {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const Json doc = Json::parse(text.str());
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
            store.parked[{history.string(), p.item.guid}] = std::move(p);
        }
    } catch (const std::exception& e) {
        log()->warn("Parked feed items unreadable ({}): {}", file.filename().string(), e.what());
    }
}

// Caller holds store.mutex.
void save_parked(ParkStore& store, const fs::path& history) {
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
            out.fetched = fetch_items(out.accepted, record.kind, dl_dir, options.data_dir, options.net, &out.failures,
                                      record.display_name(), url);
            if (newznab && record.auto_start && options.start_downloads) {
                for (auto& e : out.fetched) e.start_downloads = true;
            }
            for (const auto& f : out.failures) {
                if (f.fault == FetchFault::Indexer) out.back_off = true;
            }
        }
    } catch (const std::exception& e) {
        out.error = mask_feed_secrets(e.what(), record.api_key);
        log()->error("Feed poll of {} failed: {}", record.display_name(), log_text(*out.error));
    }
    return out;
}

std::vector<PollEntry> fetch_items(const std::vector<NewznabItem>& items, FeedKind kind, const std::string& dl_dir,
                                   const fs::path& data_dir, const FeedNet& net, std::vector<FetchFailure>* failures,
                                   const std::string& feed, const std::string& feed_url) {
    std::vector<PollEntry> out;
    const std::string feed_host = address_host(feed_url);
    std::set<std::string> unreachable;  // NZB hosts that failed to connect in this call
    const fs::path cache = data_dir / NZB_CACHE_DIR;
    const fs::path history_file = history_path(data_dir, kind);
    const auto history = FeedHistory::open(history_file);
    if (!history->usable()) {
        for (const auto& item : items) {
            if (failures) failures->push_back({item.title, item.guid, "the list of seen items cannot be read", 0, false});
        }
        return out;
    }
    for (const auto& item : items) {
        if (net.stop.stop_requested()) break;
        // Handed off meanwhile (another feed of the same indexer, the page): not fetched again.
        if (history->contains(item.guid)) continue;
        // Fetched before and refused by the download queue: only the hand-off is tried again.
        if (auto kept = kept_handoffs::find(data_dir, kind, item.guid)) {
            if (!dl_dir.empty()) kept->dl_dir = dl_dir;
            out.push_back(std::move(*kept));
            continue;
        }
        const std::string host = address_host(item.nzb_url);
        // A host that could not be reached for an earlier item is not asked again now.
        if (!host.empty() && unreachable.count(host)) continue;
        NzbFetchResult r = download_nzb(item, cache, net);
        if (!r.path) {
            if (net.stop.stop_requested()) break;  // cancelled, not failed
            // The feed document's own host gone: that is the indexer's, as for a 429.
            if (r.fault == FetchFault::Host && !feed_host.empty() && host == feed_host) r.fault = FetchFault::Indexer;
            if (r.fault == FetchFault::Host) unreachable.insert(host);
            FetchFailure f{item.title, item.guid, r.error, 0, false, r.fault};
            if (r.fault == FetchFault::Permanent) {
                f.attempts = failure_counts().note(history_file, item.guid);
                if (f.attempts >= MAX_FETCH_FAILURES) {
                    // Given up: recorded, so it neither holds a place under the limit nor is
                    // fetched again.
                    f.given_up = true;
                    history->add({item.guid});
                    failure_counts().forget(history_file, item.guid);
                    forget_passing_failures(history_file, item.guid);
                    log()->error("NZB fetch given up after {} failures ({}): {}", f.attempts,
                                 masked_title(item.title), r.error);
                }
            }
            // Every failure of the item's own counts towards parking it (a permanent one
            // also towards giving it up), so no single item holds its feed poll after poll;
            // the next item is asked all the same.
            const bool own = r.fault == FetchFault::Transient || r.fault == FetchFault::Host ||
                             (r.fault == FetchFault::Permanent && !f.given_up);
            if (own) {
                int polls = 0;
                f.parked = note_passing_failure(history_file, kind, item, feed, dl_dir, r.error, polls);
                if (r.fault != FetchFault::Permanent) f.attempts = polls;
                if (f.parked) {
                    log()->warn("NZB fetch parked after {} failed polls ({}): {}", polls, masked_title(item.title),
                                r.error);
                }
            }
            const bool stop_here = r.fault == FetchFault::Indexer || r.fault == FetchFault::Local;
            if (failures) failures->push_back(std::move(f));
            if (stop_here) {
                // An answer about the whole indexer: it is not asked again in this poll. A
                // local error would fail every further fetch after its request.
                log()->warn("NZB fetches of this poll stopped ({}); the rest wait for the next poll.",
                            r.fault == FetchFault::Indexer ? "the indexer answered with a passing failure"
                                                           : "the NZB cache cannot be written");
                break;
            }
            continue;
        }
        failure_counts().forget(history_file, item.guid);
        forget_passing_failures(history_file, item.guid);
        out.push_back(PollEntry{*r.path, dl_dir, item.title, item.size_str(), item.guid, kind,
                                title_password(item.title).value_or(std::string())});
    }
    return out;
}

}  // namespace corvan::feeds
