#pragma once

// The feed records of the settings lists `remote_nzn_feeds` (Newznab indexers) and
// `remote_rss_feeds` (RSS feeds), read with one rule everywhere: texts trimmed of
// surrounding white space, a record without `enabled` counts as enabled (the page shows
// it ticked), numbers that are missing or not numbers take their defaults. The title and
// size filter applied to new items, and the checks a record must pass before it is saved.
//
// Threads: pure functions over copies. Failures: reading never throws (an entry that is
// not a map is skipped); validate() returns the translation key of the first problem.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/feeds/feed_item.h"
#include "core/system/json.h"

namespace corvan {
class ConfigManager;
}

namespace corvan::feeds {

enum class FeedKind { Newznab, Rss };

inline constexpr const char* NZN_FEEDS_KEY = "remote_nzn_feeds";
inline constexpr const char* RSS_FEEDS_KEY = "remote_rss_feeds";
inline constexpr const char* NZN_HISTORY_FILE = "newznab_history.json";
inline constexpr const char* RSS_HISTORY_FILE = "rss_history.json";
inline constexpr const char* NZB_CACHE_DIR = "nzb_cache";
inline constexpr std::int64_t MEBIBYTE = 1024 * 1024;

// The kind's name in hand-off entries and in the download queue file.
inline const char* kind_name(FeedKind kind) { return kind == FeedKind::Rss ? "rss" : "newznab"; }

struct FeedRecord {
    FeedKind kind = FeedKind::Rss;
    bool enabled = true;
    bool auto_dl = false;
    bool has_name = false;
    std::string name;
    std::string url;
    std::string api_key;     // Newznab only
    std::string categories;  // Newznab only
    int interval = 30;       // minutes
    int limit = 25;          // RSS: items per poll; Newznab: items asked of the indexer
    std::string name_filter;
    std::int64_t min_size = 0;  // MB, 0 = no bound
    std::int64_t max_size = 0;  // MB, 0 = no bound
    std::string dl_dir;
    bool auto_start = true;     // Newznab: a background poll's hand-off starts the download queue

    static FeedRecord from_json(const Json& j, FeedKind kind);
    // The record as the pages store it.
    Json to_json() const;

    // Key of the poll-time table: the name, or the URL when the record has no name
    // ("rss-" in front for RSS feeds).
    std::string poll_key() const;
    // Enabled, downloading automatically, and with everything a poll needs.
    bool auto_active() const;
    std::string display_name() const { return has_name ? name : "?"; }
};

// The records of one list (a copy of the stored list).
std::vector<FeedRecord> read_feeds(const ConfigManager& config, FeedKind kind);
std::vector<FeedRecord> feeds_from_json(const Json& list, FeedKind kind);

// Problems a record must not be saved with, as translation keys: "feeds.err_url" (not an
// http/https address with a host), "feeds.err_regex" (the title filter does not compile),
// "feeds.err_sizes" (minimum above maximum, both set), "feeds.err_required" (name, url or,
// for Newznab, the API key empty).
std::optional<std::string> validate(const FeedRecord& record);

// Whether `url` is an http or https address with a host.
bool is_feed_address(const std::string& url);

struct FeedItemFilter {
    std::string title_regex;   // empty: no title test; one that does not compile: no title test
    std::int64_t min_bytes = 0;  // 0: no bound; bounds are inclusive
    std::int64_t max_bytes = 0;
    int limit = 0;               // at most this many accepted items; <= 0: no limit

    static FeedItemFilter of(const FeedRecord& record, bool with_limit);
};

struct FilterResult {
    std::vector<NewznabItem> accepted;  // feed order
    std::vector<NewznabItem> rejected;  // examined and dropped by a test
    std::size_t examined = 0;           // items looked at before the limit was reached
};

FilterResult apply_filter(const std::vector<NewznabItem>& items, const FeedItemFilter& filter);
bool regex_compiles(const std::string& pattern);

}  // namespace corvan::feeds
