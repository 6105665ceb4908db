#pragma once

// SABnzbdAPI: client of a SABnzbd server's HTTP API. Hands NZB files to the server
// ("addfile") and reads its version, queue and history. One object holds the base URL
// (every trailing "/" removed) and the API key; each call is one blocking request to
// base + "/api" through net::HttpClient, with the API key as query parameter `apikey`.
// The archive password of `send_nzb` travels in the multipart form body, never in the
// URL. Only status 200 is an answer; any other status gives the empty result (false, no
// value, an empty list) without a log line; failures of the exchange and of the NZB file
// are caught, logged on "src.api.sabnzbd_api" with the API key and the password masked,
// and give the empty result too. An answer of another shape than SABnzbd's counts as a
// failure of the exchange.
//
// Threads: no state changes after construction; calls may come from several threads.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/api/remote_client.h"
#include "core/system/json.h"

namespace corvan {

class SABnzbdAPI {
public:
    explicit SABnzbdAPI(std::string url, std::string api_key = {});

    void set_net(remote::ClientNet net) { _net = std::move(net); }

    bool test_connection() const;
    // The job identifier (first of `nzo_ids`), or nothing.
    std::optional<std::string> send_nzb(const std::filesystem::path& nzb_path, const std::string& category = {},
                                        const std::string& password = {}) const;
    std::vector<Json> get_queue() const;
    std::vector<Json> get_history(int limit = 20) const;

    const std::string& url() const { return _url; }

private:
    std::vector<Json> slots(const char* mode, const char* member, remote::Params extra) const;
    std::string masked(const std::string& text, const std::string& password = {}) const;

    std::string _url;
    std::string _api_key;
    remote::ClientNet _net;
    mutable remote::PlainHttpWarning _plain_http;
};

}  // namespace corvan
