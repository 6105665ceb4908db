#pragma once

// Where NZBs come from besides a local file: an http(s) address, the user's Newznab
// indexer, two public NZB search services and the local NZB folders; and the order in
// which an nzblnk: link asks them.
//
// Every request goes through the program's one HTTP client (net::HttpClient) with the
// start-up trust store: http and https only, a bounded number of redirects, no redirect
// from https to http, bodies capped in size. A body counts as an NZB only when it parses
// as one. Query values `apikey` and `r` never reach a log line in the clear.
//
// Progress and failures are reported as page log lines, each a translation key with its
// named values, through the caller's NzbLog (called on the calling thread).
//
// Threads: blocking functions meant for a worker thread; they share nothing and stop
// early when the stop token is set. Failures: nothing throws; a failure is logged and
// gives no result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/translator.h"

namespace corvan {

using NzbLog = std::function<void(const std::string& key, const TrArgs& values)>;

// Largest NZB body accepted from any source.
inline constexpr std::int64_t MAX_NZB_BODY_BYTES = 64ll * 1024 * 1024;

struct NzbNetOptions {
    std::stop_token stop;
    // Trust anchors instead of the start-up trust store (tests).
    std::optional<std::filesystem::path> ca_file;
};

// Fetches an NZB by address into `temp_dir` (created) under the name the address
// path ends in (percent-decoded, reduced to its last component, ".nzb" appended when
// missing) and returns its path. Log keys: dl.downloading_nzb (url), dl.http_error
// (code, reason), dl.url_error (reason), dl.nzb_empty, dl.nzb_not_nzb (code),
// dl.nzb_dl_failed (err), dl.nzb_downloaded (name, size).
std::optional<std::filesystem::path> download_nzb_url(const std::string& url, const std::filesystem::path& temp_dir,
                                                      const NzbLog& log, const NzbNetOptions& net = {});

// One search: the text to search for, what a found NZB must match, where it is stored.
struct NzbSearch {
    std::string query;      // the link's header, or its title when the header is empty
    std::string must_match; // a hit is accepted only when one file subject of its NZB contains this (any case)
    std::filesystem::path cache_dir;
    NzbLog log;
    NzbNetOptions net;
};

// Hosts of the two public services; "scheme://host[:port]" (tests point them at loopback).
struct PublicSearchHosts {
    std::string binsearch = "https://www.binsearch.info";
    std::string nzbindex = "https://nzbindex.com";
};

// The stored name of an NZB found for `query`: every character other than a word
// character, "-" or "." becomes "_", cut to 60 characters, then ".nzb".
std::string stored_nzb_name(std::string_view query);

std::optional<std::filesystem::path> search_newznab(const NzbSearch& s, const std::string& url,
                                                    const std::string& api_key);
std::optional<std::filesystem::path> search_binsearch(const NzbSearch& s, const PublicSearchHosts& hosts = {});
std::optional<std::filesystem::path> search_nzbindex(const NzbSearch& s, const PublicSearchHosts& hosts = {});
// First *.nzb directly inside `folders` (in order) whose stem contains the header, else
// the title (both compared lower-cased); no network.
std::optional<std::filesystem::path> search_local_nzb(const std::string& header, const std::string& title,
                                                      const std::vector<std::filesystem::path>& folders);

// One source of link resolution: gives the stored NZB's path, or nothing.
using NzbSource = std::function<std::optional<std::filesystem::path>()>;
// Asks the sources in order; the first path ends the search.
std::optional<std::filesystem::path> first_found(const std::vector<NzbSource>& sources, const std::stop_token& stop = {});

}  // namespace corvan
