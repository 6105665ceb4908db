/*
 * Turns accepted loopback sockets into recorded HTTP requests and scripted replies. The acceptor
 * thread passes a socket to serve(), on itself or on a worker thread, which does the TLS handshake
 * when there is a context and then calls answer(). There the head is parsed and the reply comes
 * from the exchange, else the handler, else the route table. _mu guards those three, the request
 * log and the release flag, and callbacks run with it unlocked. Socket polls in the accept loop
 * and in HttpConnection last at most POLL_MS, so a stop request is noticed between them.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <openssl/err.h>

#include "core/system/text.h"
#include "support/fake_nntp_server.h"

namespace corvan::testing {

namespace {

constexpr int POLL_MS = 50;  // how often a wait looks whether the server stops

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (to_lower(k) == to_lower(name)) return v;
    }
    return std::nullopt;
}

long HttpConnection::read(char* buf, std::size_t n) {
    // Bytes that arrived together with the head go out first, without touching the socket. With 10
    // bytes pending and n = 4, the call returns 4 and leaves 6 for the next one.
    if (!_pending.empty()) {
        const std::size_t k = std::min(n, _pending.size());
        std::copy_n(_pending.data(), k, buf);
        _pending.erase(0, k);
        return static_cast<long>(k);
    }
    // SSL_read() takes an int length, so one call is capped at 1 MiB; a larger request simply gets
    // a short read.
    const int want = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    while (!_stop.stop_requested()) {
        // OpenSSL may already hold decrypted bytes from an earlier record. poll() sees only the
        // socket, so without this check it could wait for data that has already arrived.
        if (!(_ssl && SSL_pending(_ssl) > 0)) {
            pollfd p{_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, POLL_MS);
            if (r < 0) return -1;
            if (r == 0) continue;
        }
        if (_ssl) {
            const int got = SSL_read(_ssl, buf, want);
            if (got > 0) return got;
            // Only a TLS close notification from the peer counts as a regular end; any other
            // failed read is reported as -1.
            return SSL_get_error(_ssl, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        const ssize_t got = ::recv(_fd, buf, static_cast<std::size_t>(want), 0);
        return got < 0 ? -1 : static_cast<long>(got);
    }
    return -1;
}

// Returns true once all the data is handed over. On false, a part of it may already have been
// sent.
bool HttpConnection::write(std::string_view data) {
    while (!data.empty()) {
        if (_stop.stop_requested()) return false;
        pollfd p{_fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, POLL_MS);
        if (r < 0) return false;
        if (r == 0) continue;
        // 16384 bytes is the most plaintext one TLS record carries, and a small chunk brings the
        // loop back to the stop check sooner.
        const std::size_t chunk = std::min<std::size_t>(data.size(), 16384);
        const long n = _ssl ? SSL_write(_ssl, data.data(), static_cast<int>(chunk))
                            : static_cast<long>(::send(_fd, data.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT));
        if (n <= 0) {
            // The plain socket is sent to without blocking, so a full buffer after a positive
            // poll() is no error: the loop polls again.
            if (!_ssl && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

HttpServer::HttpServer(Options options) : _concurrent(options.concurrent) {
    if (options.tls == Tls::Yes) {
        if (options.cert_file.empty()) {
            _cert = std::make_unique<test::TestCertificate>(test::make_test_certificate("127.0.0.1", {"127.0.0.1"}));
            _ctx = _cert->make_server_ctx();
        } else {
            _ctx = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(_ctx, options.cert_file.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(_ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
                // A constructor that throws runs no destructor, so the context has to be freed by
                // hand here and in the listen failure below.
                SSL_CTX_free(_ctx);
                throw std::runtime_error("server certificate not loadable");
            }
        }
    }
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(_fd, options.backlog) != 0) {
        ::close(_fd);
        if (_ctx) SSL_CTX_free(_ctx);
        throw std::runtime_error("cannot listen");
    }
    // The port was left at 0, so the kernel picked a free one; reading the address back is how the
    // server learns it.
    socklen_t len = sizeof(addr);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    // Started last, because the thread reads the socket and the TLS context without a lock.
    _acceptor = std::jthread([this](std::stop_token st) { accept_loop(st); });
}

HttpServer::~HttpServer() {
    // The acceptor goes first: once it is joined, no new worker can be added. In the one-at-a-time
    // mode this stop also reaches the connection being served, which shares the token.
    _acceptor.request_stop();
    _acceptor.join();
    {
        std::lock_guard lock(_workers_mu);
        // All workers are told to stop before any is joined, so they wind down together and not
        // one after another.
        for (auto& w : _workers) w.thread.request_stop();
    }
    _workers.clear();  // joins
    ::close(_fd);
    if (_ctx) SSL_CTX_free(_ctx);
}

std::string HttpServer::url(const std::string& path) const {
    return std::string(_ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + path;
}

void HttpServer::write_ca(const std::string& file) const {
    // Holds for plain HTTP and also for a certificate loaded from files, as neither creates _cert.
    if (!_cert) throw std::logic_error("write_ca: the server has no self-signed certificate");
    _cert->write_cert(file);
}

// The key is the whole request target, query included: a route for "/a" does not answer "/a?x=1".
// Setting a target again replaces its route.
void HttpServer::set(const std::string& target, Route route) {
    std::lock_guard lock(_mu);
    _routes[target] = std::move(route);
}

void HttpServer::set_handler(Handler handler) {
    std::lock_guard lock(_mu);
    _handler = std::move(handler);
}

// An exchange takes precedence over handler and routes. Setting an empty function gives the
// requests back to them.
void HttpServer::set_exchange(Exchange exchange) {
    std::lock_guard lock(_mu);
    _exchange = std::move(exchange);
}

void HttpServer::release() {
    {
        // The flag changes under the mutex the waiters use, so a thread between testing it and
        // going to sleep cannot miss the notification.
        std::lock_guard lock(_mu);
        _released = true;
    }
    _release_cv.notify_all();
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(_mu);
    return _requests;
}

std::vector<std::string> HttpServer::heads() const {
    std::lock_guard lock(_mu);
    std::vector<std::string> out;
    for (const auto& r : _requests) out.push_back(r.head);
    return out;
}

std::vector<std::string> HttpServer::bodies() const {
    std::lock_guard lock(_mu);
    std::vector<std::string> out;
    for (const auto& r : _requests) out.push_back(r.body);
    return out;
}

int HttpServer::hits(const std::string& target) const {
    std::lock_guard lock(_mu);
    // The target must match exactly, query included, and requests dropped by clear() no longer
    // count.
    return static_cast<int>(std::count_if(_requests.begin(), _requests.end(),
                                          [&](const HttpRequest& r) { return r.method == "GET" && r.target == target; }));
}

void HttpServer::clear() {
    std::lock_guard lock(_mu);
    _requests.clear();
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(_mu);
    // Counts what the log holds now, so a clear() during the wait starts the count again from
    // zero.
    return _recorded.wait_for(lock, limit, [&] { return _requests.size() >= n; });
}

void HttpServer::accept_loop(std::stop_token st) {
    while (!st.stop_requested()) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0) continue;
        const int c = ::accept(_fd, nullptr, nullptr);
        if (c < 0) continue;
        if (!_concurrent) {
            // Served on the acceptor itself; further clients wait in the listen backlog until this
            // returns.
            serve(c, st);
            continue;
        }
        std::lock_guard lock(_workers_mu);
        _workers.remove_if([](Worker& w) { return w.done->load(); });  // joins ended threads
        // Shared by the list entry and the thread. It is set as the thread's last step, so joining
        // a worker marked done takes hardly any time.
        auto done = std::make_shared<std::atomic<bool>>(false);
        _workers.push_back(Worker{done, std::jthread([this, c, done](std::stop_token cst) {
                                      serve(c, cst);
                                      *done = true;
                                  })});
    }
}

// Owns fd from here on and closes it on every normal return, whether or not the handshake
// succeeded.
void HttpServer::serve(int fd, std::stop_token st) {
    HttpConnection c;
    c._fd = fd;
    c._stop = st;
    bool ok = true;
    if (_ctx) {
        c._ssl = SSL_new(_ctx);
        SSL_set_fd(c._ssl, fd);
        ok = SSL_accept(c._ssl) == 1;
    }
    if (ok) answer(c);
    if (c._ssl) {
        if (ok) SSL_shutdown(c._ssl);
        SSL_free(c._ssl);
    }
    // OpenSSL's error queue belongs to the thread, which may serve the next connection too; a
    // leftover entry could distort SSL_get_error() there.
    ERR_clear_error();
    ::close(fd);
}

void HttpServer::answer(HttpConnection& c) {
    std::string data;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const long n = c.read(buf, sizeof buf);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    req.head = data.substr(0, head_end);
    std::size_t line_end = req.head.find("\r\n");
    const std::string first = req.head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    // line_end stands on the CRLF before the header to be read. The head was cut before the blank
    // line, so the last header finds no further CRLF and next ends the loop.
    while (line_end != std::string::npos && line_end < req.head.size()) {
        const auto next = req.head.find("\r\n", line_end + 2);
        const std::string line =
            req.head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
            if (to_lower(req.headers.back().first) == "content-length") length = std::stoul(req.headers.back().second);
        }
        line_end = next;
    }
    // Whatever followed the blank line is the start of the body; kept here, it is seen first by
    // read(), also when an exchange does the reading.
    c._pending = data.substr(head_end + 4);

    Exchange exchange;
    {
        std::lock_guard lock(_mu);
        // Copied so that it runs without _mu: a callback may then call requests() or release(),
        // which lock the same mutex.
        exchange = _exchange;
    }
    if (exchange) {
        {
            std::lock_guard lock(_mu);
            _requests.push_back(req);
        }
        _recorded.notify_all();
        exchange(req, c);
        return;
    }

    // A request is logged on this path only after its announced body is complete; a client that
    // closes earlier leaves no record.
    while (c._pending.size() < length) {
        const long n = c.read(buf, sizeof buf);
        if (n <= 0) return;
        c._pending.append(buf, static_cast<std::size_t>(n));
    }
    req.body = std::move(c._pending);
    c._pending.clear();
    Handler handler;
    Route route{404, "not found"};
    {
        std::lock_guard lock(_mu);
        _requests.push_back(req);
        handler = _handler;
        if (!handler) {
            if (auto it = _routes.find(req.target); it != _routes.end()) route = it->second;
        }
    }
    _recorded.notify_all();
    if (handler) route = handler(req);

    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\nConnection: close\r\n";
    if (!route.no_length) {
        // With a 5-byte body and announced = 100, the client is told 100 but gets 5 before the
        // close.
        head += "Content-Length: " + std::to_string(route.announced.value_or(route.body.size())) + "\r\n";
    }
    for (const auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (route.trickle) {
        if (!c.write(head)) return;
        for (const char byte : route.body) {
            std::unique_lock lock(_mu);
            // Woken only by the server's stop: the interval is the pace, never a wait for an event.
            if (_release_cv.wait_for(lock, c._stop, *route.trickle, [] { return false; })) return;
            // The wait above returns its predicate's value, which is false after a stop as well as
            // after the interval, so the stop is recognised here.
            if (c._stop.stop_requested()) return;
            lock.unlock();
            // A client that gave up has closed its end: no write goes to it any more.
            pollfd gone{c._fd, POLLRDHUP, 0};
            if (::poll(&gone, 1, 0) != 0) return;
            if (!c.write(std::string_view(&byte, 1))) return;
        }
        return;
    }
    const std::string all = head + route.body;
    // The head always goes out whole. With a 60-byte head, a 10-byte body and hold_after = 3, the
    // limit is 63; a hold beyond the body means no hold at all.
    const std::size_t limit = route.hold_after ? std::min(all.size(), head.size() + *route.hold_after) : all.size();
    write_held(c, all, limit);
}

bool HttpServer::write_held(HttpConnection& c, const std::string& all, std::size_t limit) {
    if (!c.write(std::string_view(all).substr(0, limit))) return false;
    if (limit == all.size()) return true;
    {
        std::unique_lock lock(_mu);
        // _released stays set, so a release() made before this point lets the wait pass at once.
        if (!_release_cv.wait(lock, c._stop, [&] { return _released; })) return false;  // the server stops
    }
    return c.write(std::string_view(all).substr(limit));
}

}  // namespace corvan::testing
