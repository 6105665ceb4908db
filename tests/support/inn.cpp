/*
 * Checks a TCP port by resolving the host and connecting to its addresses in turn until one
 * accepts, closing each socket again.
 */
#include "support/inn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvan::test {

bool port_open(const std::string& host, int port) {
    addrinfo hints{};
    // A name such as localhost may resolve to both IPv6 and IPv4 addresses, so either family
    // counts.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        ::close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

}  // namespace corvan::test
