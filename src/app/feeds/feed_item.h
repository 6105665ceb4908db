#pragma once

// One item of an indexer's feed (RSS 2.0 with Newznab attributes), the feed parser, the
// feed addresses of a Newznab indexer and the masking of their secrets.
//
// Threads: pure functions and plain records. Failures: parse_rss never throws; a body
// that is not a well-formed feed document comes back as `well_formed == false` with the
// reader's description. Documents with a DTD are refused (no entity is ever expanded).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/shown_numbers.h"

namespace corvan::feeds {

// The namespace Newznab indexers declare for their <attr> elements.
inline constexpr std::string_view NEWZNAB_ATTR_NS = "http://www.newznab.com/DTD/2010/feeds/attributes/";
// Every request of the feed side carries this User-Agent.
inline constexpr const char* FEED_USER_AGENT = "CorvanUploader/2.0";

struct NewznabItem {
    std::string title;
    std::string nzb_url;
    std::string guid;       // identity in the seen-item history
    std::int64_t size = 0;  // bytes; 0 when the feed gives none
    std::string category;
    std::string pub_date;   // as the feed writes it

    std::string size_str() const;
};

// "1.5 GB" (one decimal from 1 GiB), "700 MB", "12 KB", "512 B": 1024-based units, the
// fixed-point text rounded half to even like the usual double formatting; in the shown
// number style, or in `style` (a log line passes the log style, NumberStyle{}).
std::string size_text(std::int64_t bytes);
std::string size_text(std::int64_t bytes, const NumberStyle& style);

struct ParsedFeed {
    std::vector<NewznabItem> items;  // document order, duplicates kept
    bool well_formed = true;
    std::string error;  // the reader's description when not well-formed
};

// The <item>s of the first <channel> below the root. An item needs a title and an NZB
// address (enclosure url, else link); a missing guid becomes the MD5 hex of title + address;
// size from the enclosure length, else the first non-zero Newznab "size" attribute; the
// last Newznab "category" attribute wins. No text is trimmed.
ParsedFeed parse_rss(std::string_view xml);

// base (trailing "/" removed) + "/rss?t=-2&dl=1&i=1&r=<key>&num=<limit>[&cat=<cats>]",
// the key and the categories percent-encoded.
std::string build_rss_feed_url(std::string_view api_url, std::string_view api_key, std::string_view categories = {},
                               int limit = 100);
// base + "/api?t=search&apikey=<key>&limit=<limit>&o=json[&cat=<cats>]".
std::string build_rss_url(std::string_view api_url, std::string_view api_key, std::string_view categories = {},
                          int limit = 100);
// base + "/api?t=caps&apikey=<key>".
std::string build_caps_url(std::string_view api_url, std::string_view api_key);

// `text` with every secret the program knows and `secret` (when given) masked by value in
// each of their encodings (secret_mask::mask), then the user info and every value of each
// address by shape ("https://***@host", "?key=***", "/getnzb/1.nzb&i=***&r=***",
// "&amp;r=***", ";passkey=***", "#apikey=***"; secret_mask::mask_addresses). For every
// text of the feeds that is shown or written: log lines, status texts, table cells.
std::string mask_feed_secrets(std::string_view text, std::string_view secret = {});

}  // namespace corvan::feeds
