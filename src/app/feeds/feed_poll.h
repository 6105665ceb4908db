#pragma once

// One poll of one feed, the same steps for the background scheduler and the page:
// fetch the document (a Newznab indexer's RSS address built from its record, an RSS
// feed's own address), parse it, keep the items whose GUID the feed kind's history does
// not hold (first of a repeated GUID wins), filter them, and — when asked — fetch the NZB
// of every accepted item into `<data>/nzb_cache`.
//
// Seen rules: items the filter examined and dropped are recorded at once (a later filter
// change does not bring them back); accepted items are recorded only after their NZB was
// fetched and handed to the download queue (`feed_handoff::hand_off`), so a failed fetch or a
// hand-off that never happened leaves the item to the next poll. Items beyond the limit
// are not recorded. What a failed NZB fetch does is written once, as a table by its class,
// beside fetch_items (feed_poll.cpp): only a failure of the feed document's own fetch ends
// a poll and backs the feed off; every failure of an item's NZB counts towards that item's
// park bound (a permanent one, 404, 410, not an NZB, also towards giving it up after
// MAX_FETCH_FAILURES: recorded as seen); one that speaks for its host (refused, not
// resolved, TLS, a time-out, a trickle, 429, a Newznab error) also skips that host's other
// NZBs for this poll only, and the feed keeps its interval. An item that failed in an
// earlier poll is asked after the others. An item whose NZB fails in PARK_AFTER_POLLS
// polls, or for PARK_AFTER_SECONDS since its first such failure, is parked
// (`parked_items`): no poll asks for it any more and it takes no place under the limit,
// until the user retries // it from the feed page. A local error (the NZB cache cannot be made or written) counts
// nothing either and ends the fetches. An NZB that was fetched but that the download queue
// refused is kept in the cache
// (`kept_handoffs`): the next poll hands the same file over again instead of asking the
// indexer for it once more. A feed kind whose seen list exists but cannot be read is not polled at all
// (`history_unreadable`): an unreadable list is never taken for an empty one.
//
// Threads: any thread (the history locks itself). Failures: never throws; a fetch or
// parse failure is `error` (masked text) and records nothing.

#include <filesystem>
#include <functional>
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
    std::string password;  // the archive password of the title's "{{...}}" tag; empty: none
    // A background poll of a Newznab feed whose "start queued downloads" box is ticked:
    // the download queue starts when the entry was taken.
    bool start_downloads = false;
};

// An NZB fetch that failed. After MAX_FETCH_FAILURES failed fetches of one item (in this
// process) the item is given up: recorded as seen, so it neither takes a place under the
// feed's limit nor is fetched again.
struct FetchFailure {
    std::string title;
    std::string guid;
    std::string reason;  // masked
    int attempts = 1;    // permanent failures of this item so far (passing ones: failed polls)
    bool given_up = false;
    FetchFault fault = FetchFault::Permanent;
    bool parked = false;  // this failure parked the item
};

inline constexpr int MAX_FETCH_FAILURES = 3;
inline constexpr int PARK_AFTER_POLLS = 12;
inline constexpr double PARK_AFTER_SECONDS = 24.0 * 3600.0;

struct PollOutcome {
    int total = 0;      // items the document held
    int new_count = 0;  // of those, not yet seen
    std::vector<NewznabItem> accepted;
    std::vector<PollEntry> fetched;  // accepted items whose NZB arrived (when fetching)
    std::vector<FetchFailure> failures;  // accepted items whose NZB did not arrive
    std::optional<std::string> error;
    bool history_unreadable = false;  // the kind's seen list cannot be read: nothing was fetched
    // The feed document's own fetch failed: the feed's next poll should wait longer. No
    // failure of an NZB sets it.
    bool back_off = false;
};

// Takes fetched entries while a poll's fetches go on (a batch at a time, in feed order).
using FetchedSink = std::function<void(std::vector<PollEntry> entries)>;

struct PollOptions {
    std::filesystem::path data_dir;  // history files and nzb_cache
    FeedNet net;
    bool fetch_nzbs = true;       // false: preview only
    bool record_rejected = true;  // false: preview only (records nothing)
    bool limit_items = true;      // RSS limit applied locally (Newznab: sent to the indexer)
    std::string fallback_dl_dir;  // used when the record names no folder
    bool start_downloads = false;  // background polls: honour the feed's "start queued downloads"
    // When set, fetched entries go here as they are fetched (an entry waits at most a
    // couple of seconds for those after it), not into PollOutcome::fetched, so a slow fetch
    // holds back none fetched before it. Called on a thread of the poll's own.
    FetchedSink on_fetched;
};

std::filesystem::path history_path(const std::filesystem::path& data_dir, FeedKind kind);

// NZBs that were fetched and handed over but that the download queue refused, per seen
// list and GUID: the next poll or fetch of the item hands the kept file over again
// instead of fetching it. In memory (a restart fetches such an item once more); any thread.
namespace kept_handoffs {
void keep(const PollEntry& entry, const std::filesystem::path& data_dir);
void forget(const PollEntry& entry, const std::filesystem::path& data_dir);
// The kept entry of this GUID whose NZB file still exists.
std::optional<PollEntry> find(const std::filesystem::path& data_dir, FeedKind kind, const std::string& guid);
}  // namespace kept_handoffs

// Items whose NZB kept failing with failures of their own, per seen list and GUID: no
// poll fetches them any more until the user retries them. Kept in a file beside the seen
// list ("rss_parked.json", "newznab_parked.json"), so they stay listed and can be retried
// after a restart, also once they scrolled off their feed; any thread.
struct ParkedItem {
    NewznabItem item;
    FeedKind kind = FeedKind::Rss;
    std::string feed;    // the feed's display name
    std::string dl_dir;  // its output folder; empty: the download page's own
    std::string reason;  // masked
    int polls = 0;       // failed polls before it was parked
};

namespace parked_items {
bool parked(const std::filesystem::path& data_dir, FeedKind kind, const std::string& guid);
std::vector<ParkedItem> list(const std::filesystem::path& data_dir, FeedKind kind);
// Un-parks one item (handed off meanwhile). The user's retry fetches the listed items as
// they are: an item leaves the list only once the download queue's answer took it (or it
// was given up, or found handed off already), never when its NZB merely arrived; a retry
// that fails or is cut (a quit, a crash) keeps it parked, with the new reason.
void forget(const std::filesystem::path& data_dir, FeedKind kind, const std::string& guid);
}  // namespace parked_items

PollOutcome poll_feed(const FeedRecord& record, const PollOptions& options);

// Fetches the NZBs of chosen items (the page's "download selected", a poll's accepted
// items); failed fetches go to `failures` when given. `feed` names the feed an item that
// gets parked belongs to. With `on_fetched`, fetched entries go there as they are fetched
// (see PollOptions::on_fetched) and the result is empty.
std::vector<PollEntry> fetch_items(const std::vector<NewznabItem>& items, FeedKind kind, const std::string& dl_dir,
                                   const std::filesystem::path& data_dir, const FeedNet& net,
                                   std::vector<FetchFailure>* failures = nullptr, const std::string& feed = {},
                                   const FetchedSink& on_fetched = {});

}  // namespace corvan::feeds
