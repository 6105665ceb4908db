#pragma once
// A loopback port that refuses every connection: bound (so nothing else takes it while the
// test runs) but never listening. Closed when the object goes. SilentPort: one that
// listens (the kernel completes each connection) but never accepts, reads or answers, so
// a client waits until its own time-out.
//
// Threads: any.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace corvan::testing {

class RefusingPort {
public:
    RefusingPort() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (_fd >= 0) ::close(_fd);
            throw std::runtime_error("RefusingPort: cannot bind on loopback");
        }
        _port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(_fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return _port; }
    int fd() const { return _fd; }
    // An http address on that port.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

private:
    int _fd;
    int _port = 0;
};

class SilentPort {
public:
    SilentPort() {
        if (::listen(_bound.fd(), 64) != 0) throw std::runtime_error("SilentPort: cannot listen on loopback");
    }
    int port() const { return _bound.port(); }
    std::string url(const std::string& path) const { return _bound.url(path); }

private:
    RefusingPort _bound;
};

}  // namespace corvan::testing
