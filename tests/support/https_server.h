#pragma once

// A tiny HTTPS server on 127.0.0.1 for tests of HTTP clients: one thread answers one
// connection at a time from a table of routes (request target -> status, headers, body).
// A route may announce more bytes than it sends and then close, or redirect. The certificate is
// a fresh self-signed one for 127.0.0.1; write_ca() gives the file to trust it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/fake_nntp_server.h"

namespace corvan::testing {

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
    std::string reason = "X";  // reason phrase of the status line
};

class HttpsServer {
public:
    HttpsServer() : _cert(test::make_test_certificate("127.0.0.1", {"127.0.0.1"})) {
        _ctx = _cert.make_server_ctx();
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(_fd, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _thread = std::jthread([this](std::stop_token st) { serve(st); });
    }
    ~HttpsServer() {
        _thread.request_stop();
        _thread.join();
        ::close(_fd);
        SSL_CTX_free(_ctx);
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(_port) + path; }
    void write_ca(const std::string& file) const { _cert.write_cert(file); }
    void set(const std::string& path, Route route) {
        std::lock_guard lock(_mu);
        _routes[path] = std::move(route);
    }
    void release() { _released = true; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(_mu);
        return _requests;
    }
    // The bodies of the requests (by their Content-Length), in the order of requests().
    std::vector<std::string> bodies() const {
        std::lock_guard lock(_mu);
        return _bodies;
    }
    // Waits until `n` requests have been recorded (false after `limit`, a safety net).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(_mu);
        return _recorded.wait_for(lock, limit, [&] { return _requests.size() >= n; });
    }

private:
    void serve(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0) continue;
            SSL* ssl = SSL_new(_ctx);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) answer(ssl, st);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(c);
        }
    }
    void answer(SSL* ssl, std::stop_token st) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head_text = request.substr(0, request.find("\r\n\r\n"));
        std::size_t want = 0;
        for (std::size_t pos = 0; pos < head_text.size();) {
            const std::size_t eol = std::min(head_text.find("\r\n", pos), head_text.size());
            std::string line = head_text.substr(pos, eol - pos);
            std::string lower = line;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (lower.rfind("content-length:", 0) == 0) want = std::stoul(line.substr(15));
            pos = eol + 2;
        }
        std::string body = request.substr(head_text.size() + 4);
        while (body.size() < want) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            body.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = request.find(' ');
        const auto sp2 = request.find(' ', sp1 + 1);
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        Route route{404, "not found", {}, {}, false};
        {
            std::lock_guard lock(_mu);
            _requests.push_back(head_text);
            _bodies.push_back(body);
            if (auto it = _routes.find(path); it != _routes.end()) route = it->second;
        }
        _recorded.notify_all();
        std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\nConnection: close\r\n";
        if (!route.no_length) {
            head += "Content-Length: " + std::to_string(route.announced.value_or(route.body.size())) + "\r\n";
        }
        for (const auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
        head += "\r\n";
        const std::string all = head + route.body;
        std::size_t limit = all.size();
        if (route.hold_after) limit = std::min(all.size(), head.size() + *route.hold_after);
        for (std::size_t sent = 0; sent < all.size();) {
            if (sent >= limit) {
                while (!_released && !st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (st.stop_requested()) return;
                limit = all.size();
            }
            const int n = SSL_write(ssl, all.data() + sent, static_cast<int>(std::min<std::size_t>(limit - sent, 16384)));
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    test::TestCertificate _cert;
    SSL_CTX* _ctx = nullptr;
    int _fd = -1;
    std::uint16_t _port = 0;
    mutable std::mutex _mu;
    std::map<std::string, Route> _routes;
    std::vector<std::string> _requests;
    std::vector<std::string> _bodies;
    mutable std::condition_variable _recorded;
    std::atomic<bool> _released{false};
    std::jthread _thread;
};

}  // namespace corvan::testing
