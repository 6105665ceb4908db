/*
 * Serves scripted replies to one client after another from a single thread. serve() accepts a
 * socket, does the TLS handshake if the server has a context, lets answer() read, log and reply,
 * and then closes the connection. The handler and the request log are shared with the test's
 * thread under _mu; the socket, port and context are set before the thread starts and stay
 * unchanged until it is joined. A silent reply keeps answer() waiting, and with it the whole
 * server, until another client connects or the server stops.
 */
#pragma once

// A loopback HTTP or HTTPS server (port 0) for tests of clients of services that Debian
// does not ship: every request is read whole (request line, headers, a Content-Length
// body) and recorded; the reply comes from a handler the test sets, so a stand-in can
// follow a service's API (state included). A reply marked `silent` is never sent: the
// connection stays open until the server ends or the next connection comes, so a client's time-out fires on its own.
// One connection at a time, "Connection: close".
//
// Threads: one owned server thread; the handler runs on it, the records are read under a
// lock. Failures: the constructor throws std::runtime_error when it cannot listen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "core/system/text.h"
#include "support/fake_nntp_server.h"

namespace corvan::testing {

struct StandinRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Without a '?' find() gives npos and substr() returns the whole target. For "/a?x=1" the path
    // is "/a" and the query "x=1".
    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const {
        const auto q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }
    // The first match wins when a header is repeated, and names compare without regard to case. An
    // absent header gives nullopt, a header without a value an empty string.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (to_lower(k) == to_lower(name)) return v;
        }
        return std::nullopt;
    }
};

// The constructor is not explicit, so a handler can return a bare status such as 204, or a braced
// list.
struct StandinReply {
    StandinReply(int s = 200, std::string b = {}, std::vector<std::pair<std::string, std::string>> h = {},
                 bool quiet = false)
        : status(s), body(std::move(b)), headers(std::move(h)), silent(quiet) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool silent = false;  // never answer (time-out tests)
};

class HttpStandin {
public:
    using Handler = std::function<StandinReply(const StandinRequest&)>;

    explicit HttpStandin(bool tls = false) {
        if (tls) {
            // Only a TLS server has a certificate, so write_ca() requires one constructed with tls
            // = true.
            _cert.emplace(test::make_test_certificate("127.0.0.1", {"127.0.0.1"}));
            _ctx = _cert->make_server_ctx();
        }
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(_fd, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        // bind() got port 0, which lets the kernel choose; the chosen port is read back for url().
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        // Comes last, since the thread uses the socket and the context from its first moment.
        _thread = std::jthread([this](std::stop_token st) { serve(st); });
    }
    ~HttpStandin() {
        // The thread must have ended before the socket and the context go, because serve() polls
        // the one and creates sessions from the other.
        _thread.request_stop();
        _thread.join();
        ::close(_fd);
        if (_ctx) SSL_CTX_free(_ctx);
    }
    HttpStandin(const HttpStandin&) = delete;
    HttpStandin& operator=(const HttpStandin&) = delete;

    // The path is appended as it is, so it needs its leading slash.
    std::string url(const std::string& path = {}) const {
        return std::string(_ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + path;
    }
    // The CA file that makes clients trust the HTTPS stand-in.
    void write_ca(const std::string& file) const { _cert->write_cert(file); }
    // May be called while the server runs: a request already past its copy of the handler still
    // uses the old one.
    void set_handler(Handler handler) {
        std::lock_guard lock(_mu);
        _handler = std::move(handler);
    }
    // Returns a copy, so the caller can look through it while further requests are logged.
    std::vector<StandinRequest> requests() const {
        std::lock_guard lock(_mu);
        return _requests;
    }
    void clear() {
        std::lock_guard lock(_mu);
        _requests.clear();
    }

private:
    // A plain view of one connection without a destructor; serve() frees the session and closes
    // the socket.
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        // Above 0 is the number of bytes read. Callers treat 0 and negative results alike, as the
        // end of the connection.
        int read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0)); }
        bool write(const std::string& data) {
            // A call may take less than it was offered, so the loop goes on from what was really
            // sent. 40000 bytes need at least three rounds: 16384, 16384 and 7232.
            for (std::size_t sent = 0; sent < data.size();) {
                const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 16384));
                // MSG_NOSIGNAL turns a write to a closed connection into an error result;
                // otherwise SIGPIPE could end the test process.
                const int n = ssl ? SSL_write(ssl, data.data() + sent, chunk)
                                  : static_cast<int>(::send(fd, data.data() + sent, chunk, MSG_NOSIGNAL));
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            }
            return true;
        }
    };

    void serve(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{_fd, POLLIN, 0};
            // The 50 ms limit brings the loop back to the stop check when no client comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            Conn c;
            c.fd = ::accept(_fd, nullptr, nullptr);
            if (c.fd < 0) continue;
            bool ok = true;
            if (_ctx) {
                c.ssl = SSL_new(_ctx);
                SSL_set_fd(c.ssl, c.fd);
                ok = SSL_accept(c.ssl) == 1;
            }
            if (ok) answer(c, st);
            if (c.ssl) {
                SSL_shutdown(c.ssl);
                SSL_free(c.ssl);
            }
            ::close(c.fd);
        }
    }

    void answer(Conn& c, std::stop_token st) {
        std::string data;
        char buf[16384];
        auto head_end = std::string::npos;
        // The head can arrive in several pieces, so reading goes on until the blank line is there.
        // A client that closes before that is neither logged nor answered.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = c.read(buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        StandinRequest req;
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        // In "POST /x HTTP/1.1" the spaces are at 4 and 7, which gives the 2 characters "/x".
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // Each round takes the line between two CRLFs. The last header has none behind it, as the
        // head ends before the blank line, so next becomes npos and the loop ends.
        while (line_end != std::string::npos && line_end < head.size()) {
            const auto next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
                if (to_lower(req.headers.back().first) == "content-length") length = std::stoul(req.headers.back().second);
            }
            line_end = next;
        }
        // The 4 skips the blank line's CRLF pair. Part of the body may have come along with the
        // head; the loop below reads just what is still lacking.
        req.body = data.substr(head_end + 4);
        while (req.body.size() < length) {
            const int n = c.read(buf, sizeof buf);
            if (n <= 0) return;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        Handler handler;
        {
            std::lock_guard lock(_mu);
            _requests.push_back(req);
            // The handler is copied and called after the lock is gone, so it may itself use
            // requests() or set_handler() without a deadlock.
            handler = _handler;
        }
        // The request is already logged at this point, so it shows up in requests() even if its
        // reply is silent or no handler is set.
        StandinReply reply = handler ? handler(req) : StandinReply{404, "not found"};
        if (reply.silent) {
            // Held until the server ends or the next client knocks.
            while (!st.stop_requested()) {
                pollfd p{_fd, POLLIN, 0};
                // The new client is only noticed, not accepted: it stays in the backlog, and
                // serve() takes it after closing this connection.
                if (::poll(&p, 1, 20) > 0) return;
            }
            return;
        }
        // The length is that of the body, so headers from the handler come on top of these two and
        // need not repeat them.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + reply.body;
        c.write(out);
    }

    std::optional<test::TestCertificate> _cert;
    SSL_CTX* _ctx = nullptr;
    int _fd = -1;
    std::uint16_t _port = 0;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex _mu;
    Handler _handler;
    std::vector<StandinRequest> _requests;
    std::jthread _thread;
};

}  // namespace corvan::testing
