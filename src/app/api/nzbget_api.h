#pragma once

// NZBGetAPI: client of an NZBGet server's JSON-RPC interface. Every call is one blocking
// POST to base + "/jsonrpc" (base without trailing "/") with HTTP basic authentication
// and the body {"method": ..., "params": [...]}; only `result` of the answer is read.
// `send_nzb` injects an NZB ("append", content in base64); a non-empty archive password
// reaches the job as its post-processing parameter "*Unpack:Password", so the server can
// unpack it. Only status 200 is an answer; another status gives the empty result without
// a log line; failures of the exchange are caught and logged on "src.api.nzbget_api"
// ("NZBGet RPC error (<method>): ...") with the credentials masked, and give the empty
// result (false, no value, an empty list) too.
//
// Threads: no state changes after construction; calls may come from several threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/api/remote_client.h"
#include "core/system/json.h"

namespace corvan {

class NZBGetAPI {
public:
    explicit NZBGetAPI(std::string url, std::string username = "nzbget", std::string password = {});

    void set_net(remote::ClientNet net) { _net = std::move(net); }

    // The decoded answer whole, or nothing.
    std::optional<Json> _rpc(const std::string& method, const Json& params = Json::array()) const;

    bool test_connection() const;
    // The NZB ID the server gave (> 0), or nothing.
    std::optional<std::int64_t> send_nzb(const std::filesystem::path& nzb_path, const std::string& category = {},
                                         const std::string& password = {}, int priority = 0) const;
    std::vector<Json> get_queue() const;
    std::vector<Json> get_history(int limit = 20) const;
    std::optional<Json> get_status() const;

    // The ten positional parameters of "append".
    static Json append_params(const std::string& file_name, const std::string& content, const std::string& category,
                              const std::string& password, int priority);

    const std::string& url() const { return _url; }

private:
    std::vector<Json> result_list(const std::optional<Json>& answer) const;

    std::string _url;
    std::string _username;
    std::string _password;
    remote::ClientNet _net;
    mutable remote::PlainHttpWarning _plain_http;
};

}  // namespace corvan
