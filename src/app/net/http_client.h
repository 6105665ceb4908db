#pragma once

// The one HTTP(S) client of the program (update feed and package, later feeds, indexers,
// webhooks): libcurl, one easy handle per request. TLS peers are verified against the
// trust store that start-up installed (core/system/tls_setup) unless a request names its
// own CA file. Requests can be limited to https (also for every redirect), follow a
// bounded number of redirects, cap the body size, time out on connect and on silence,
// and are cancelled through a stop token.
//
// Threads: any thread; requests share nothing. Blocking: a request blocks its caller
// until it ends. Failures: every failure (transport, TLS, time-out, cancel, status
// outside 200-299 when `fail_on_status`, body over the cap, body shorter or longer than
// its Content-Length) throws HttpError with a readable message; nothing else escapes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace corvan::net {

// What kind of failure ended a request, for callers that tell the user why.
enum class HttpFailure {
    Other,
    Resolve,    // the host name did not resolve
    Connect,    // the connection was refused or the host could not be reached
    Timeout,    // connect or read time-out
    Tls,        // TLS handshake or certificate check failed
    Status,     // a status outside 200-299 (fail_on_status)
    Cancelled,  // the request's stop token
};

class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    HttpError(const std::string& what, long status, HttpFailure kind = HttpFailure::Other, bool request_sent = false)
        : std::runtime_error(what), _status(status), _kind(kind), _request_sent(request_sent) {}

    // The status of the last response received before the failure; 0 when none arrived
    // (no connection, TLS failure, ...).
    long status() const noexcept { return _status; }
    HttpFailure kind() const noexcept { return _kind; }
    // The request went out whole (head and body) before the failure, or an answer began:
    // the peer may have acted on it (a form posted, then the answer timed out or was cut).
    bool request_sent() const noexcept { return _request_sent; }

private:
    long _status = 0;
    HttpFailure _kind = HttpFailure::Other;
    bool _request_sent = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A cookie store shared by the requests of one session (a forum login, ...): every
// request that names the jar sends its matching cookies and stores the cookies of every
// response, redirect and error responses included. In memory only; any thread (libcurl's
// share handle, guarded by the jar's own lock).
class CookieJar {
public:
    CookieJar();
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    struct Cookie {
        std::string domain;
        std::string path;
        std::string name;
        std::string value;
    };
    // Every cookie the jar holds (expired ones are dropped by libcurl).
    std::vector<Cookie> cookies() const;
    // Forgets every cookie.
    void clear();

    void* share_handle() const { return _share; }  // CURLSH*, for the client only

private:
    static void lock_cb(void* handle, int data, int access, void* self);
    static void unlock_cb(void* handle, int data, void* self);
    void* _share = nullptr;
    // One lock per kind of shared data (libcurl may hold two kinds at once).
    std::mutex _mu[8];
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::string body;  // sent for POST/PUT
    Headers headers;
    std::chrono::seconds connect_timeout{10};
    // The transfer fails when no byte arrives for this long.
    std::chrono::seconds read_timeout{10};
    // Limit on the whole transfer; none means unlimited.
    std::optional<std::chrono::seconds> total_timeout;
    bool https_only = false;  // refuse http:// for the request and its redirects
    long max_redirects = 5;   // 0 = do not follow
    std::int64_t max_body_bytes = 16 * 1024 * 1024;
    bool fail_on_status = true;
    std::stop_token stop;
    // Trust anchors for this request instead of the start-up trust store.
    std::optional<std::filesystem::path> ca_file;
    // The session's cookie store; none = no cookies kept or sent.
    std::shared_ptr<CookieJar> cookies;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // reason phrase of the final status line ("" when it had none)
    Headers headers;  // of the final response, names as sent
    std::string body;  // empty when the body went to a sink
    // The Content-Length of the final response, when it sent one.
    std::optional<std::int64_t> content_length;
    std::int64_t received = 0;
    std::string effective_url;

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// Called before the first body byte with the final response's status and headers (a
// Content-Length that is not a whole number is an error before this call).
using HeadersReady = std::function<void(const HttpResponse& response)>;
// Called with each piece of the body as it arrives.
using BodySink = std::function<void(const char* data, std::size_t size)>;

class HttpClient {
public:
    // The body in memory (capped by max_body_bytes).
    static HttpResponse fetch(const HttpRequest& request);
    // The body handed piece by piece to `sink` (the cap still applies).
    static HttpResponse fetch(const HttpRequest& request, const HeadersReady& on_headers, const BodySink& sink);
};

// The last segment of a URL's path, percent-decoded, reduced to one harmless file name
// (letters, digits, '.', '-', '_'; no leading dot; at most 120 characters); empty when
// nothing is left.
std::string file_name_from_url(const std::string& url);

}  // namespace corvan::net
