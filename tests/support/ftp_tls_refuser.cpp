/*
 * Runs a poll loop on one background thread that copies bytes between client and server sockets,
 * or plays a small FTP server itself once told to refuse. The constructor opens the listening
 * socket and a wake pipe before it starts the thread. Other threads steer the loop by changing a
 * flag or the stop token and then writing a byte to the pipe, which ends a poll that has no
 * timeout. The connection list belongs to the loop alone, while the flags, recorded commands and
 * refusal count are shared under the mutex.
 */
#include "support/ftp_tls_refuser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corvan::testing {

namespace {

// Repeats send until the whole text is out, as one call may take only part of it. MSG_NOSIGNAL
// keeps a closed peer from killing the test process with SIGPIPE. Errors other than EINTR drop the
// rest silently.
void send_all(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client connection: relayed to `server`, or answered here (`server` < 0).
struct Conn {
    // -1 marks a closed connection, which the loop removes at the end of its turn.
    int client = -1;
    int server = -1;
    std::string line;  // answered connections: the command line being read
};

}  // namespace

FtpTlsRefuser::FtpTlsRefuser(int server_port) : _server_port(server_port) {
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // sin_port stays 0, so the kernel picks a free port; getsockname below reads it back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(_listen, 16) != 0 || ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("FtpTlsRefuser: cannot listen on loopback");
    _port = ntohs(addr.sin_port);
    _thread = OwnedThread("ftp-tls-refuser", [this](std::stop_token stop) { run(stop); });
}

FtpTlsRefuser::~FtpTlsRefuser() {
    // The stop request comes before the wake byte, so the woken loop sees it. The sockets are
    // closed only after the join, because the thread polls them until then.
    _thread.request_stop();
    (void)!::write(_wake[1], "x", 1);
    _thread.join();
    for (int fd : {_listen, _wake[0], _wake[1]})
        if (fd >= 0) ::close(fd);
}

void FtpTlsRefuser::drop_and_refuse_tls() {
    std::unique_lock lock(_lock);
    _refusing = true;
    (void)!::write(_wake[1], "x", 1);
    // Waiting releases the mutex, which the loop needs to close the connections. `_dropped` stays
    // true, so a second call returns at once.
    _dropped_cv.wait(lock, [&] { return _dropped; });
}

std::vector<std::string> FtpTlsRefuser::commands() const {
    std::lock_guard lock(_lock);
    return _commands;
}

int FtpTlsRefuser::refused_connections() const {
    std::lock_guard lock(_lock);
    return _refused;
}

void FtpTlsRefuser::run(std::stop_token stop) {
    std::vector<Conn> conns;
    auto close_conn = [](Conn& c) {
        if (c.client >= 0) ::close(c.client);
        if (c.server >= 0) ::close(c.server);
        c.client = c.server = -1;
    };
    char buf[65536];
    while (!stop.stop_requested()) {
        bool refusing = false;
        {
            std::lock_guard lock(_lock);
            refusing = _refusing;
            if (refusing && !_dropped) {
                for (auto& c : conns) close_conn(c);
                conns.clear();
                _dropped = true;
                _dropped_cv.notify_all();
            }
        }
        // Entries 0 and 1 are fixed; a relayed connection adds two entries and an answered one
        // adds one.
        std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listen, POLLIN, 0}};
        for (const auto& c : conns) {
            fds.push_back({c.client, POLLIN, 0});
            if (c.server >= 0) fds.push_back({c.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) (void)!::read(_wake[0], buf, sizeof buf);
        // Only the connections polled above have entries in `fds`; one accepted below waits
        // for the next turn (reading its entry here would read past `fds` and could block in
        // recv on a client that has nothing to say yet).
        const std::size_t polled = conns.size();
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                Conn c;
                c.client = client;
                if (refusing) {
                    // Counting before the greeting goes out means a client that has read it is
                    // already included in refused_connections().
                    std::lock_guard lock(_lock);
                    ++_refused;
                    send_all(client, "220 FTP server ready.\r\n");
                } else {
                    c.server = connect_loopback(_server_port);
                    if (c.server < 0) {
                        ::close(client);
                        c.client = -1;
                    }
                }
                if (c.client >= 0) conns.push_back(std::move(c));
            }
        }
        std::size_t at = 2;
        for (std::size_t i = 0; i < polled; ++i) {
            Conn& c = conns[i];
            // Both indexes advance before any `continue`, or later connections would read the
            // wrong entries. With two relayed connections, the first uses 2 and 3, the second 4
            // and 5.
            const short from_client = fds[at++].revents;
            const short from_server = c.server >= 0 ? fds[at++].revents : 0;
            if (from_client) {
                const ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
                if (n <= 0) {
                    close_conn(c);
                    continue;
                }
                if (c.server >= 0) {
                    send_all(c.server, std::string(buf, static_cast<std::size_t>(n)));
                } else {
                    c.line.append(buf, static_cast<std::size_t>(n));
                    // TCP may split or join lines: "USER a\r\nPA" yields "USER a" and keeps "PA"
                    // for the next recv.
                    for (std::size_t eol; (eol = c.line.find("\r\n")) != std::string::npos;) {
                        const std::string cmd = c.line.substr(0, eol);
                        c.line.erase(0, eol + 2);
                        {
                            std::lock_guard lock(_lock);
                            _commands.push_back(cmd);
                        }
                        if (cmd.rfind("AUTH", 0) == 0) send_all(c.client, "534 TLS is not available.\r\n");
                        else if (cmd.rfind("USER", 0) == 0) send_all(c.client, "331 Password required.\r\n");
                        else if (cmd.rfind("QUIT", 0) == 0) send_all(c.client, "221 Goodbye.\r\n");
                        else send_all(c.client, "530 Not logged in.\r\n");
                    }
                }
            }
            if (from_server && c.client >= 0) {
                const ssize_t n = ::recv(c.server, buf, sizeof buf, 0);
                if (n <= 0) {
                    close_conn(c);
                    continue;
                }
                send_all(c.client, std::string(buf, static_cast<std::size_t>(n)));
            }
        }
        // Erasing waits until here because the loop above matches `conns` to `fds` by position.
        std::erase_if(conns, [](const Conn& c) { return c.client < 0; });
    }
    for (auto& c : conns) close_conn(c);
}

}  // namespace corvan::testing
