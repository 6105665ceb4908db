#pragma once

// The one loopback HTTP/HTTPS server of the tests (127.0.0.1, port 0). Clients under test
// talk to it as to a web service: every request is read whole (request line, headers, a
// Content-Length body), recorded, and answered from a table of routes (request target ->
// reply) or from a handler the test sets, so a stand-in can follow a service's API (state
// included). A reply can misbehave the ways the tests need: announce more bytes than it
// sends, send no length (the close ends the body), redirect, or hold its body after a few
// bytes until release(), or trickle its body a byte at a time. For streaming services (speed tests) an exchange callback takes
// the whole connection after the head and reads and writes at its own pace.
//
// TLS: a fresh self-signed certificate for 127.0.0.1 (write_ca() gives the file to trust),
// or a certificate chain and key from files.
//
// Threads: one owned server thread answers one connection at a time ("Connection: close");
// with `concurrent`, every connection gets a thread of its own. Handlers and exchanges run
// on those threads; records are read under a lock. Every wait of the server ends when the
// server is destroyed, so a stalled client never holds the destructor.
// Failures: the constructor throws std::runtime_error when it cannot listen or load a key.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvan::test {
struct TestCertificate;
}

namespace corvan::testing {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string head;  // request line and header lines as received, without the blank line

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const {
        const auto q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }
    // The first header of this name (any case).
    std::optional<std::string> header(const std::string& name) const;
};

// A reply, as a route of the table or as a handler's answer.
struct Route {
    Route(int s = 200, std::string b = {}, std::vector<std::pair<std::string, std::string>> h = {},
          std::optional<std::size_t> a = {}, bool nl = false, std::optional<std::size_t> hold = {})
        : status(s), body(std::move(b)), headers(std::move(h)), announced(a), no_length(nl), hold_after(hold) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, Content-Length announces this many bytes (the body may be shorter).
    std::optional<std::size_t> announced;
    bool no_length = false;  // send no Content-Length; the end of the body is the close
    // When set, only this many bytes of the body go out until release() is called.
    std::optional<std::size_t> hold_after;
    // When set, the body goes out one byte per this interval (a server that trickles).
    std::optional<std::chrono::milliseconds> trickle;
    std::string reason = "X";  // reason phrase of the status line
};

// One accepted connection, for exchanges that stream.
class HttpConnection {
public:
    // Up to `n` bytes: first what arrived with the head, then from the peer. 0 when the
    // peer closed, -1 on an error or when the server stops.
    long read(char* buf, std::size_t n);
    bool write(std::string_view data);
    bool stopping() const { return _stop.stop_requested(); }

private:
    friend class HttpServer;
    int _fd = -1;
    SSL* _ssl = nullptr;
    std::string _pending;
    std::stop_token _stop;
};

class HttpServer {
public:
    using Handler = std::function<Route(const HttpRequest&)>;
    // Takes over after the head was read (request.body is empty; read it from the connection).
    using Exchange = std::function<void(const HttpRequest&, HttpConnection&)>;

    enum class Tls { No, Yes };
    struct Options {
        Tls tls = Tls::No;
        // A certificate chain and key for TLS; when empty, a fresh self-signed one for 127.0.0.1.
        std::filesystem::path cert_file;
        std::filesystem::path key_file;
        bool concurrent = false;  // a thread per connection instead of one connection at a time
        int backlog = 16;
    };
    static Options options_with(Tls tls) {
        Options o;
        o.tls = tls;
        return o;
    }

    explicit HttpServer(Tls tls = Tls::No) : HttpServer(options_with(tls)) {}
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return _port; }
    std::string url(const std::string& path = {}) const;
    // The CA file that makes clients trust the self-signed certificate.
    void write_ca(const std::string& file) const;

    void set(const std::string& target, Route route);
    // A handler answers every request (the route table is then unused).
    void set_handler(Handler handler);
    void set_exchange(Exchange exchange);
    // Lets held bodies (Route::hold_after) go on, now and later.
    void release();

    std::vector<HttpRequest> requests() const;
    std::vector<std::string> heads() const;   // HttpRequest::head of each, in order
    std::vector<std::string> bodies() const;  // HttpRequest::body of each, in order
    int hits(const std::string& target) const;  // GET requests for this target
    void clear();
    // Waits until `n` requests have been recorded (false after `limit`, a safety net).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    void accept_loop(std::stop_token st);
    void serve(int fd, std::stop_token st);
    void answer(HttpConnection& c);
    bool write_held(HttpConnection& c, const std::string& all, std::size_t limit);

    std::unique_ptr<test::TestCertificate> _cert;
    SSL_CTX* _ctx = nullptr;
    int _fd = -1;
    std::uint16_t _port = 0;
    bool _concurrent = false;

    mutable std::mutex _mu;
    mutable std::condition_variable _recorded;
    std::map<std::string, Route> _routes;
    Handler _handler;
    Exchange _exchange;
    std::vector<HttpRequest> _requests;
    bool _released = false;
    std::condition_variable_any _release_cv;

    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex _workers_mu;
    std::list<Worker> _workers;
    std::jthread _acceptor;
};

}  // namespace corvan::testing
