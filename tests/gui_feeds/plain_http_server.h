/*
 * Test code registers answers with set(), hands the program an address from url(), and reads back
 * with hits() how often a path was asked for. The serving thread takes each connection through
 * serve() and answer(). Routes and recorded request lines are shared between that thread and the
 * test, so both sides reach them under one mutex. Routes may be added or replaced while the server
 * runs.
 */
#pragma once

// A plain-HTTP twin of support/https_server.h for tests that drive the real program, which
// trusts only its shipped CA bundle: one thread on 127.0.0.1 answers one connection at a
// time from a table of routes and records each request line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.h"

namespace corvan::testing {

class PlainHttpServer {
public:
    PlainHttpServer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still 0, so the kernel picks a free one; getsockname below reads it
        // back for url().
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(_fd, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _thread = std::jthread([this](std::stop_token st) { serve(st); });
    }
    ~PlainHttpServer() {
        // The thread must have ended before the socket is closed, because serve() polls that
        // descriptor.
        _thread.request_stop();
        _thread.join();
        ::close(_fd);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
    void set(const std::string& path, Route route) {
        std::lock_guard lock(_mu);
        _routes[path] = std::move(route);
    }
    int hits(const std::string& path) const {
        std::lock_guard lock(_mu);
        int n = 0;
        // The space after the path makes the match exact: "/nzb/a" does not count "GET /nzb/ab
        // HTTP/1.1". A query string is part of the path.
        for (const auto& r : _requests) n += r.rfind("GET " + path + " ", 0) == 0 ? 1 : 0;
        return n;
    }

private:
    void serve(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{_fd, POLLIN, 0};
            // The 50 ms limit lets an idle loop notice a stop request.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    void answer(int c) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = request.find(' ');
        const auto sp2 = request.find(' ', sp1 + 1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes two characters from 4:
        // "/a".
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        Route route{404, "not found"};
        {
            std::lock_guard lock(_mu);
            // Recorded before the reply goes out, so a client holding its answer is already
            // counted, unknown paths included.
            _requests.push_back(request.substr(0, request.find("\r\n")));
            if (auto it = _routes.find(path); it != _routes.end()) route = it->second;
        }
        const std::string all = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(route.body.size()) + "\r\n\r\n" + route.body;
        for (std::size_t sent = 0; sent < all.size();) {
            // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would end the process.
            const ssize_t n = ::send(c, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int _fd = -1;
    std::uint16_t _port = 0;
    mutable std::mutex _mu;
    std::map<std::string, Route> _routes;
    std::vector<std::string> _requests;
    std::jthread _thread;
};

}  // namespace corvan::testing
