#pragma once

// The network side of the feeds: fetching a feed document, fetching one item's NZB into a
// folder, and the connection test of a Newznab indexer. Every request goes through
// net::HttpClient (start-up trust store unless a CA file is given), carries the feeds'
// User-Agent, accepts only http/https, follows at most 5 redirects and never steps down
// from https to http, and caps the body.
//
// An NZB is stored only when its body parses as an NZB with at least one file (a Newznab
// <error> reply is reported as that error), under a name made from the item's title
// (every archive password tag "{{password}}" left out, then letters, digits and
// " ._-()[]" kept, everything else "_"; cut to the file system's name limit), created
// exclusively: an existing file is never replaced, the name gets " (1)", " (2)", ...
// instead. The password travels only in the hand-off's password field; log lines and
// errors show it as "***" (by its tag and by its text, also in the NZB's address).
//
// Threads: any thread; nothing shared. Blocking: until the request ends (30 s without
// data, 5 minutes in all at most: FeedNet) or the stop token fires. Failures: fetch_feed throws std::runtime_error
// with a text in which the secrets are masked; download_nzb and test_connection never
// throw.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/feeds/feed_item.h"

namespace corvan::feeds {

// Time bounds of every feed request: the connect and the silence time-out, and a bound on
// the whole request, so a server that trickles its answer cannot hold a poll for longer.
inline constexpr std::chrono::seconds FEED_SILENCE_BOUND{30};
inline constexpr std::chrono::seconds FEED_TOTAL_BOUND{5 * 60};

struct FeedNet {
    std::stop_token stop;
    std::optional<std::filesystem::path> ca_file;  // trust anchors instead of the start-up store (tests)
    std::chrono::seconds silence = FEED_SILENCE_BOUND;
    std::chrono::seconds total = FEED_TOTAL_BOUND;
    // The host (address_host) the feed document of this poll came from; empty outside a poll.
    std::string feed_host;
};

inline constexpr std::int64_t MAX_FEED_BYTES = 32ll * 1024 * 1024;

// The body of the feed document at `url`; throws with a masked message.
std::string fetch_feed(const std::string& url, const FeedNet& net);

// What kind of failure an NZB fetch ended in. What each kind does to the item and to the
// rest of the poll is written once, in the table beside fetch_items (feed_poll.cpp):
// - Permanent: an answer about this item that will not change (404, 410, an answer that
//   is not an NZB, Newznab "no such item").
// - Transient: this NZB's own passing failure (a 5xx or another status, a redirect loop,
//   a body over the size cap).
// - Host: the NZB's host does not serve it: refused, not resolved, a TLS failure, a
//   or an answer that trickled (some of its bytes arrived) past the whole request's bound.
// - Silent: a time-out before any byte of the NZB arrived (the host took the request and
//   said nothing of it). On the host the feed document just came from it is this NZB's
//   failure; elsewhere, or at the host's second silence in one call, the host's.
// - Indexer: the NZB's host answered for the whole indexer (429, a Newznab error such as
//   a request limit or a suspended key).
// - Local: ours, not the item's (the NZB cache cannot be created or written).
enum class FetchFault { None, Permanent, Transient, Host, Silent, Indexer, Local };

// The host part of an address as the connection sees it (scheme, host and port, lower
// case, without user info); empty when it has none.
std::string address_host(std::string_view url);

struct NzbFetchResult {
    std::optional<std::filesystem::path> path;
    std::string error;  // masked; empty on success
    FetchFault fault = FetchFault::None;
};

// Fetches the NZB of `item` into `dest_dir` (created with its parents, before the indexer
// is asked: a cache that cannot be made costs no request).
NzbFetchResult download_nzb(const NewznabItem& item, const std::filesystem::path& dest_dir, const FeedNet& net);

// An NZB address listed by an https feed keeps https: an "http://" link in an https feed
// would carry the indexer's key (`r`, `apikey`) in clear text otherwise.
std::string keep_feed_scheme(std::string_view feed_url, std::string link);

// The file name an NZB of this title gets (before the collision counter): no
// "{{password}}" tag in it, however many the title carries.
std::string safe_nzb_name(const std::string& title);

// The archive password a title carries in a "{{password}}" tag (blanks trimmed), or none.
std::optional<std::string> title_password(const std::string& title);
// The title as log lines, status lines and cells show it: every tag and every occurrence
// of the tag's password (and of `password`, an entry's known one) as "***", control
// characters escaped ("\x1b").
std::string masked_title(const std::string& title, const std::string& password = {});

// (success, message) of the indexer's capabilities answer; the message is made by
// tr_message ("feeds.test_connected", "feeds.test_ok", "feeds.test_api_error",
// "feeds.test_http_error", "feeds.test_error") for the page to show translated.
std::pair<bool, std::string> test_connection(const std::string& api_url, const std::string& api_key,
                                             const FeedNet& net);

}  // namespace corvan::feeds
