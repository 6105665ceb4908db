#pragma once

// What the download-tool clients (SABnzbd, NZBGet, qBittorrent, MyJDownloader) share:
// the shape of one request through net::HttpClient (any status comes back to the
// caller, time-out per network step, bounded redirects, capped body, optional CA file,
// stop token), query and form encoding, one multipart file part, JSON decoding with the
// depth guard, masking of every credential in a text, and the warning for credentials
// sent over plain http to a host other than loopback.
//
// Threads: pure functions, except `PlainHttpWarning`, which a client owns and which is
// safe to call from several threads. Failures: `decode_json` throws std::runtime_error
// (or a JSON error) for a body that is not one JSON document; `read_file_bytes` throws
// std::runtime_error for a file it cannot read; the rest do not throw.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/net/http_client.h"
#include "core/system/json.h"

namespace corvan::remote {

using Params = std::vector<std::pair<std::string, std::string>>;

// Network options a caller may set on a client: trust anchors instead of the start-up
// trust store, a stop token, and a time limit that replaces every per-request time-out
// (tests; none keeps each operation's own).
struct ClientNet {
    std::optional<std::filesystem::path> ca_file;
    std::stop_token stop;
    std::optional<std::chrono::seconds> time_limit;
};

// `url` without every trailing "/".
std::string strip_trailing_slashes(std::string url);

// `base` followed by "?k=v&..." with keys and values percent-encoded (nothing when
// `params` is empty).
std::string with_query(const std::string& base, const Params& params);

// "k=v&..." as application/x-www-form-urlencoded (blank as "+").
std::string form_encode(const Params& params);

// A request of `method` to `url` that hands back any status: the whole exchange (connect,
// sending, the answer) bounded by `timeout` (or the client's time limit), at most 5
// redirects, the body capped at 16 MiB.
net::HttpRequest make_request(const std::string& method, const std::string& url, std::chrono::seconds timeout,
                              const ClientNet& net);

// For the log line of a failed NZB hand-off: when the request had gone out whole before
// `e` (its answer timed out or was cut), the client may hold the NZB already, and the text
// (starting with "; ") says so; otherwise "".
std::string handoff_unconfirmed(const std::exception& e, const std::string& client);

// One multipart/form-data body: the text fields in order, then one file part. Returns
// the body and the Content-Type header value (with its boundary).
struct Multipart {
    std::string body;
    std::string content_type;
};
Multipart multipart_body(const Params& fields, const std::string& file_field, const std::string& file_name,
                         const std::string& content);

// The body parsed as JSON; throws for anything else or for nesting deeper than 64.
Json decode_json(const std::string& body);

// The whole file as bytes; throws std::runtime_error naming the file on any failure
// (missing, a folder, no permission).
std::string read_file_bytes(const std::filesystem::path& path);

// Standard base64 (RFC 4648, padded, no line breaks).
std::string base64(std::string_view bytes);

// `text` with every non-empty secret (plain, percent-encoded and form-encoded) and the
// values of apikey-like query keys replaced by "***".
std::string mask(std::string text, const std::vector<std::string>& secrets);

// Whether `url` is plain http to a host that is not loopback (127.0.0.0/8, ::1,
// "localhost").
bool plain_http_to_remote_host(std::string_view url);

// Logs, once per client, a warning that credentials go over plain http to another host.
class PlainHttpWarning {
public:
    PlainHttpWarning() = default;
    PlainHttpWarning(const PlainHttpWarning& other) : _warned(other._warned.load()) {}
    PlainHttpWarning& operator=(const PlainHttpWarning& other) {
        _warned = other._warned.load();
        return *this;
    }
    void check(const char* logger_name, const char* service, const std::string& url);

private:
    std::atomic<bool> _warned{false};
};

}  // namespace corvan::remote
