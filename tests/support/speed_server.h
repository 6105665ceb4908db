#pragma once

// A loopback HTTP server for speed measurements (tests and benchmarks): one thread per
// connection, so many parallel streams are served at once. Routes:
//   GET  /file    - an endless body (or `file_size` bytes), paced by the shared throttle
//   POST /upload  - reads the announced body and answers `upload_status` (or, with
//                   `refuse_uploads`, closes the connection without an answer)
//   anything else - answered with `error_status` and a short body
// The throttle is one token bucket over all connections (bytes per second; 0 = none).
// It counts what it sent and received, so tests compare a client's figure with the
// server's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/http_server.h"

namespace corvan::testing {

class SpeedServer {
public:
    SpeedServer() {
        _server.set_exchange([this](const HttpRequest& request, HttpConnection& c) { serve(request, c); });
    }

    std::string url(const std::string& path) const { return _server.url(path); }

    // Bytes per second over all connections; 0 = unthrottled.
    std::atomic<std::int64_t> throttle_bps{0};
    std::atomic<std::int64_t> file_size{-1};  // -1 = endless
    std::atomic<int> upload_status{200};
    std::atomic<bool> refuse_uploads{false};
    std::atomic<int> error_status{404};
    std::atomic<std::int64_t> sent{0};
    std::atomic<std::int64_t> received{0};
    std::atomic<int> requests{0};

private:
    // Waits until `n` bytes may pass the throttle.
    void take(std::int64_t n, const HttpConnection& c) {
        const std::int64_t rate = throttle_bps.load();
        if (rate <= 0) return;
        std::unique_lock lock(_bucket_mu);
        const auto now = std::chrono::steady_clock::now();
        if (_next < now) _next = now;
        const auto at = _next;
        _next += std::chrono::nanoseconds(n * 1000000000 / rate);
        lock.unlock();
        while (!c.stopping() && std::chrono::steady_clock::now() < at) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                at - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
        }
    }

    void serve(const HttpRequest& request, HttpConnection& c) {
        ++requests;
        char buf[65536];
        if (request.method == "POST" && request.target == "/upload") {
            const std::int64_t length = std::stoll(request.header("Content-Length").value_or("0"));
            if (refuse_uploads) return;  // closes without an answer
            std::int64_t got = 0;
            while (got < length && !c.stopping()) {
                const long n = c.read(buf, sizeof buf);
                if (n <= 0) return;
                take(n, c);
                got += n;
            }
            received += got;
            const int status = upload_status.load();
            c.write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            return;
        }
        if (request.method == "GET" && request.target == "/file") {
            const std::int64_t size = file_size.load();
            std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            if (size >= 0) head += "Content-Length: " + std::to_string(size) + "\r\n";
            head += "\r\n";
            if (!c.write(head)) return;
            static const std::string block(65536, 'x');
            std::int64_t left = size;
            while (!c.stopping() && (size < 0 || left > 0)) {
                const std::size_t n = size < 0 ? block.size() : static_cast<std::size_t>(std::min<std::int64_t>(left, 65536));
                take(static_cast<std::int64_t>(n), c);
                if (!c.write(std::string_view(block).substr(0, n))) return;
                sent += static_cast<std::int64_t>(n);
                left -= static_cast<std::int64_t>(n);
            }
            return;
        }
        const std::string body = "error page";
        c.write("HTTP/1.1 " + std::to_string(error_status.load()) + " X\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    std::mutex _bucket_mu;
    std::chrono::steady_clock::time_point _next{};
    static HttpServer::Options many_streams() {
        HttpServer::Options o;
        o.concurrent = true;
        o.backlog = 128;
        return o;
    }
    HttpServer _server{many_streams()};  // last: its threads end first
};

}  // namespace corvan::testing
