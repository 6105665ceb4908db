#pragma once

// One poll of one feed, the same steps for the background scheduler and the page:
// fetch the document (a Newznab indexer's RSS address built from its record, an RSS
// feed's own address), parse it, keep the items whose GUID the feed kind's history does
// not hold (first of a repeated GUID wins), filter them, and — when asked — fetch the NZB
// of every accepted item into `<data>/nzb_cache`.
//
// Seen rules: items the filter examined and dropped are recorded at once (a later filter
// change does not bring them back); accepted items are recorded only after their NZB was
// fetched and handed to the download queue (`mark_handed_off`), so a failed fetch or a
// hand-off that never happened leaves the item to the next poll. Items beyond the limit
// are not recorded.
//
// Threads: any thread (the history locks itself). Failures: never throws; a fetch or
// parse failure is `error` (masked text) and records nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/feeds/feed_fetch.h"
#include "app/feeds/feed_item.h"
#include "app/feeds/feed_record.h"

namespace corvan::feeds {

// One fetched NZB ready for the download queue.
struct PollEntry {
    std::filesystem::path nzb_path;
    std::string dl_dir;  // output folder; empty: the download page's own folder
    std::string title;
    std::string size_str;
    std::string guid;
    FeedKind kind = FeedKind::Rss;
};

struct PollOutcome {
    int total = 0;      // items the document held
    int new_count = 0;  // of those, not yet seen
    std::vector<NewznabItem> accepted;
    std::vector<PollEntry> fetched;  // accepted items whose NZB arrived (when fetching)
    std::optional<std::string> error;
};

struct PollOptions {
    std::filesystem::path data_dir;  // history files and nzb_cache
    FeedNet net;
    bool fetch_nzbs = true;       // false: preview only
    bool record_rejected = true;  // false: preview only (records nothing)
    bool limit_items = true;      // RSS limit applied locally (Newznab: sent to the indexer)
    std::string fallback_dl_dir;  // used when the record names no folder
};

std::filesystem::path history_path(const std::filesystem::path& data_dir, FeedKind kind);

PollOutcome poll_feed(const FeedRecord& record, const PollOptions& options);

// Fetches the NZBs of chosen items (the page's "download selected").
std::vector<PollEntry> fetch_items(const std::vector<NewznabItem>& items, FeedKind kind, const std::string& dl_dir,
                                   const std::filesystem::path& data_dir, const FeedNet& net);

// Records the GUIDs of entries the download queue took.
void mark_handed_off(const std::filesystem::path& data_dir, const std::vector<PollEntry>& entries);

}  // namespace corvan::feeds
