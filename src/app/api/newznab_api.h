#pragma once

// NewznabAPI: client of a Newznab indexer's HTTP API (capabilities, search, NZB by guid,
// categories). One object holds the base URL (trailing "/" removed) and the API key;
// every call is one blocking GET to base + "/api" through net::HttpClient. A status other
// than 200 and every expected failure give an empty result; failures are logged on
// "src.api.newznab_api" with the API key masked wherever the error text carries it.
// An NZB is stored only when the answer parses as one. A search answer whose JSON has
// another shape than a Newznab answer throws std::runtime_error (or a JSON error).
//
// Threads: no mutable state; calls may come from several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/system/json.h"

namespace corvan {

struct NewznabSearchResult {
    std::string title;
    std::string guid;
    std::string link;
    Json size = 0;  // enclosure "@attributes" "length" as given (normally text); 0 when missing
    std::string category;
    std::string pubDate;
};

struct NewznabCategory {
    std::string id;
    std::string name;
};

class NewznabAPI {
public:
    explicit NewznabAPI(std::string url, std::string api_key = {});

    // Trust anchors instead of the start-up trust store, and a stop token (both optional).
    void set_ca_file(std::optional<std::filesystem::path> ca_file) { _ca_file = std::move(ca_file); }
    void set_stop_token(std::stop_token stop) { _stop = std::move(stop); }

    bool test_connection() const;
    std::vector<NewznabSearchResult> search(const std::string& query, const std::string& category = {},
                                            int limit = 25) const;
    // Stores the NZB of `guid` in `output_dir` (created) as "<guid>.nzb", the guid reduced
    // to letters, digits and " ._-()[]"; the file's path, or nothing.
    std::optional<std::filesystem::path> download_nzb(const std::string& guid,
                                                      const std::filesystem::path& output_dir) const;
    std::vector<NewznabCategory> get_categories() const;

    // The body of the NZB of `guid` when the answer has status 200 and parses as an NZB
    // with at least one file; failures logged as for download_nzb.
    std::optional<std::string> fetch_nzb(const std::string& guid) const;
    // "<guid>.nzb" with the guid reduced as download_nzb does: always one file name.
    static std::string nzb_file_name(const std::string& guid);

    const std::string& url() const { return _url; }

private:
    std::string _url;
    std::string _api_key;
    std::optional<std::filesystem::path> _ca_file;
    std::stop_token _stop;
};

}  // namespace corvan
