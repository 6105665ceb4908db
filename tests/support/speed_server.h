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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvan::testing {

class SpeedServer {
public:
    SpeedServer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(_fd, 128) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _acceptor = std::jthread([this](std::stop_token st) { accept_loop(st); });
    }
    ~SpeedServer() {
        _acceptor.request_stop();
        _acceptor.join();
        {
            std::lock_guard lock(_mu);
            for (auto& k : _conns) k.thread.request_stop();
        }
        _conns.clear();  // joins
        ::close(_fd);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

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
    void accept_loop(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0) continue;
            std::lock_guard lock(_mu);
            _conns.remove_if([](Conn& k) { return k.done->load(); });  // joins ended threads
            auto done = std::make_shared<std::atomic<bool>>(false);
            _conns.push_back(Conn{done, std::jthread([this, c, done](std::stop_token cst) {
                                      serve(c, cst);
                                      ::close(c);
                                      *done = true;
                                  })});
        }
    }

    // Waits until `n` bytes may pass the throttle.
    void take(std::int64_t n, const std::stop_token& st) {
        const std::int64_t rate = throttle_bps.load();
        if (rate <= 0) return;
        std::unique_lock lock(_bucket_mu);
        const auto now = std::chrono::steady_clock::now();
        if (_next < now) _next = now;
        const auto at = _next;
        _next += std::chrono::nanoseconds(n * 1000000000 / rate);
        lock.unlock();
        while (!st.stop_requested() && std::chrono::steady_clock::now() < at) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                at - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
        }
    }

    bool send_all(int c, const char* data, std::size_t n, const std::stop_token& st) {
        while (n > 0 && !st.stop_requested()) {
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t k = ::send(c, data, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            data += k;
            n -= static_cast<std::size_t>(k);
        }
        return n == 0;
    }

    void serve(int c, std::stop_token st) {
        std::string req;
        char buf[65536];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (st.stop_requested()) return;
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        ++requests;
        const auto head_end = req.find("\r\n\r\n") + 4;
        const std::string method = req.substr(0, req.find(' '));
        const auto sp1 = req.find(' ');
        const std::string path = req.substr(sp1 + 1, req.find(' ', sp1 + 1) - sp1 - 1);
        if (method == "POST" && path == "/upload") {
            std::int64_t length = 0;
            const auto cl = req.find("Content-Length: ");
            if (cl != std::string::npos) length = std::stoll(req.substr(cl + 16));
            if (refuse_uploads) return;  // closes without an answer
            std::int64_t got = static_cast<std::int64_t>(req.size() - head_end);
            take(got, st);
            while (got < length && !st.stop_requested()) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                take(n, st);
                got += n;
            }
            received += got;
            const int status = upload_status.load();
            const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            send_all(c, head.data(), head.size(), st);
            return;
        }
        if (method == "GET" && path == "/file") {
            const std::int64_t size = file_size.load();
            std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            if (size >= 0) head += "Content-Length: " + std::to_string(size) + "\r\n";
            head += "\r\n";
            if (!send_all(c, head.data(), head.size(), st)) return;
            static const std::string block(65536, 'x');
            std::int64_t left = size;
            while (!st.stop_requested() && (size < 0 || left > 0)) {
                const std::size_t n = size < 0 ? block.size() : static_cast<std::size_t>(std::min<std::int64_t>(left, 65536));
                take(static_cast<std::int64_t>(n), st);
                if (!send_all(c, block.data(), n, st)) return;
                sent += static_cast<std::int64_t>(n);
                left -= static_cast<std::int64_t>(n);
            }
            return;
        }
        const std::string body = "error page";
        const std::string head = "HTTP/1.1 " + std::to_string(error_status.load()) + " X\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        send_all(c, head.data(), head.size(), st);
    }

    int _fd = -1;
    std::uint16_t _port = 0;
    std::mutex _mu;
    struct Conn {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::list<Conn> _conns;
    std::mutex _bucket_mu;
    std::chrono::steady_clock::time_point _next{};
    std::jthread _acceptor;
};

}  // namespace corvan::testing
