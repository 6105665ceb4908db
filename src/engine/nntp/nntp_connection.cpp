/*
 * Runs an NNTP client connection that behaves as blocking on top of a non-blocking socket, with or
 * without TLS. open() goes through name lookup, TCP connect, optional TLS handshake, greeting and
 * login in that order, and hands out the object only once they have passed. Commands then leave
 * through putcmd() and write_all(); replies arrive through _recv_some() in the shared buffer
 * _rbuf, where read_line() cuts lines and getresp() turns them into returned text or exceptions.
 * Whenever the socket is not ready, _wait() applies _io_timeout and the stop token.
 */
#include "engine/nntp/nntp_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/system/tls_setup.h"

namespace corvan {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) {
    return std::strerror(err);
}

// Takes the oldest entry of the calling thread's OpenSSL error queue, usually the root cause, and
// empties the rest so that it cannot colour a later call. ERR_error_string_n cuts the text to the
// buffer and ends it with NUL.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The explicit length 3 matters: built from the bare literal, the view would stop before the NUL
// and that character would go unnoticed.
bool has_forbidden_chars(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Writing on a socket whose peer has gone raises SIGPIPE. Plain sends use
// MSG_NOSIGNAL; OpenSSL writes through write(2), so its writes run with SIGPIPE
// blocked on the calling thread and a pending one is consumed afterwards. No
// process-wide disposition is changed (child processes inherit those).
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending here was not raised by the guarded writes, so the destructor
        // must leave it for whoever is waiting for it.
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &block, &_old);
    }
    ~SigpipeGuard() {
        if (!_was_pending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, SIGPIPE);
                timespec zero{0, 0};
                // The signal has to be taken while it is still blocked; restoring the mask first
                // would deliver it and, by default, end the process. The zero time-out makes this
                // a poll that never sleeps, repeated only when another signal interrupts it.
                while (sigtimedwait(&only, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t _old{};
    bool _was_pending = false;
};

}  // namespace

std::unique_ptr<NntpConnection> NntpConnection::open(const std::string& host, int port,
                                                     const std::string& username,
                                                     const std::string& password, bool use_ssl,
                                                     const NntpConnectOptions& options) {
    // Credentials are pasted into command lines, so a user name such as "a\r\nQUIT" would reach
    // the server as two commands. The test comes before any socket is opened.
    if (has_forbidden_chars(username) || has_forbidden_chars(password)) {
        throw NntpError("NNTP credentials contain CR, LF or NUL characters");
    }
    // From here the unique_ptr owns the half-open connection: an exception in any later step runs
    // the destructor, and close() copes with whichever of the socket, context and session exist by
    // then.
    std::unique_ptr<NntpConnection> conn(new NntpConnection());
    conn->_io_timeout = options.io_timeout;
    conn->_stop = options.stop;
    conn->_rbuf.resize(16384);
    const auto saved_timeout = conn->_io_timeout;
    // The whole opening (TCP, TLS, greeting, login) waits at most the connect time-out
    // at each step; the longer I/O time-out is for posting.
    conn->_io_timeout = options.connect_timeout;
    conn->_connect_socket(host, port);  // closes itself on failure (destructor)
    if (use_ssl) conn->_start_tls(host, options);
    conn->_handshake(username, password);
    conn->_io_timeout = saved_timeout;
    return conn;
}

NntpConnection::~NntpConnection() {
    close();
}

// The session goes before its context and the socket last. SSL_set_fd leaves the descriptor with
// this class, so SSL_free does not close it. Each handle is reset after its release, which makes a
// second call do nothing, as when the destructor follows quit().
void NntpConnection::close() noexcept {
    if (_ssl) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    if (_ctx) {
        SSL_CTX_free(_ctx);
        _ctx = nullptr;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void NntpConnection::_connect_socket(const std::string& host, int port) {
    addrinfo hints{};
    // IPv4 and IPv6 addresses are both wanted; AI_ADDRCONFIG drops a family for which this machine
    // has no address configured.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
        throw NntpConnectionError("cannot resolve " + host + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

    std::string last_error = "no address";
    // Addresses are tried in the resolver's order until one connects, and only the last failure is
    // reported. The time-out applies to each address separately: three silent ones at 10 s each
    // take about 30 s.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Non-blocking from the start: the read and write loops count on EAGAIN to reach _wait(),
        // and a blocking call would ignore both the time-out and a stop.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        if (fd < 0) {
            last_error = errno_text(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            _fd = fd;
            return;
        }
        if (errno != EINPROGRESS) {
            last_error = errno_text(errno);
            ::close(fd);
            continue;
        }
        // _wait() polls _fd, so the descriptor is stored before the connection stands. The failure
        // paths below close it and set -1 again, otherwise close() would later close a number that
        // may belong to another file by then.
        _fd = fd;
        try {
            _wait(true, "connect");
        } catch (const NntpConnectionError& e) {
            ::close(fd);
            _fd = -1;
            last_error = e.what();
            continue;
        }
        // Writable only means that the attempt has ended, not that it succeeded; SO_ERROR holds
        // the result, 0 for a connection and otherwise the errno value of the refusal.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) return;
        last_error = errno_text(err);
        ::close(fd);
        _fd = -1;
    }
    throw NntpConnectionError("cannot connect to " + host + ":" + service + ": " + last_error);
}

void NntpConnection::_start_tls(const std::string& host, const NntpConnectOptions& options) {
    tls::SslCtxPtr ctx = options.extra_ca_file
                             ? tls::make_client_context(options.extra_ca_file, !options.extra_ca_only)
                             : tls::get_ssl_context();
    if (!ctx) throw NntpConnectionError("cannot create TLS context");
    // Set before SSL_new, because a session copies the modes of its context at creation. With
    // partial writes SSL_write may return after part of the data, which the loop in write_all()
    // expects.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    _ctx = ctx.release();
    _ssl = SSL_new(_ctx);
    if (_ssl == nullptr) throw NntpConnectionError("cannot create TLS session: " + openssl_error_text());
    if (!tls::prepare_client_ssl(_ssl, host)) {
        throw NntpConnectionError("TLS refuses the host name " + host);
    }
    SSL_set_fd(_ssl, _fd);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(_ssl);
        if (rc == 1) break;
        int err = SSL_get_error(_ssl, rc);
        if (err == SSL_ERROR_WANT_READ) {
            _wait(false, "TLS handshake");
        } else if (err == SSL_ERROR_WANT_WRITE) {
            _wait(true, "TLS handshake");
        } else {
            // A rejected certificate gives the more useful reason, so it is asked for first; the
            // error queue serves for other handshake failures.
            std::string reason = tls::verify_error_text(_ssl);
            if (reason.empty()) reason = openssl_error_text();
            throw NntpConnectionError("TLS handshake with " + host + " failed: " + reason);
        }
    }
    // Both tests are needed: OpenSSL also reports X509_V_OK when the peer sent no certificate at
    // all.
    if (SSL_get_verify_result(_ssl) != X509_V_OK || SSL_get0_peer_certificate(_ssl) == nullptr) {
        throw NntpConnectionError("TLS certificate of " + host + " not verified: " +
                                  tls::verify_error_text(_ssl));
    }
}

void NntpConnection::_wait(bool for_write, const char* what) {
    pollfd pfd{};
    pfd.fd = _fd;
    pfd.events = for_write ? POLLOUT : POLLIN;
    // The deadline is fixed once, so slices and interrupted polls do not extend it: with a stop
    // token and 250 ms allowed, the polls last about 100, 100 and 50 ms. Every call starts a new
    // deadline, so the time-out limits one stretch of silence and not a whole transfer.
    const auto deadline = Clock::now() + _io_timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (_stop.stop_requested()) throw NntpConnectionError(std::string("cancelled during ") + what);
        if (left.count() <= 0) {
            throw NntpConnectionError(std::string("time-out during ") + what);
        }
        // With a stop token the wait is cut into slices, so a stop is seen within 100 ms.
        const long long slice = _stop.stop_possible() ? 100 : (1 << 30);
        int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), slice)));
        if (rc > 0) return;  // readable/writable or an error the next call reports
        if (rc < 0 && errno != EINTR) {
            throw NntpConnectionError(std::string("poll failed: ") + errno_text(errno));
        }
    }
}

// Returns at least one byte or throws; an end of the stream is an exception, never a count of 0.
std::size_t NntpConnection::_recv_some(char* buf, std::size_t len) {
    if (_fd < 0) throw NntpConnectionError("connection is closed");
    for (;;) {
        if (_ssl) {
            ERR_clear_error();
            // Reading comes before waiting: OpenSSL may already hold decrypted bytes, and polling
            // the socket for those could last until the time-out. TLS may also need to write in
            // order to read, hence the wait in either direction.
            int n = SSL_read(_ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
            if (n > 0) return static_cast<std::size_t>(n);
            int err = SSL_get_error(_ssl, n);
            if (err == SSL_ERROR_WANT_READ) {
                _wait(false, "read");
            } else if (err == SSL_ERROR_WANT_WRITE) {
                _wait(true, "read");
            } else if (err == SSL_ERROR_ZERO_RETURN ||
                       (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && (n == 0 || errno == 0))) {
                throw NntpConnectionError("connection closed by server");
            } else if (err == SSL_ERROR_SYSCALL) {
                throw NntpConnectionError(std::string("read failed: ") + errno_text(errno));
            } else {
                throw NntpConnectionError("TLS read failed: " + openssl_error_text());
            }
        } else {
            ssize_t n = ::recv(_fd, buf, len, 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) throw NntpConnectionError("connection closed by server");
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                _wait(false, "read");
            } else if (errno != EINTR) {
                throw NntpConnectionError(std::string("read failed: ") + errno_text(errno));
            }
        }
    }
}

std::string NntpConnection::read_line() {
    std::string line;
    for (;;) {
        // The buffer is refilled only when it is used up. Bytes behind a newline stay between
        // _rpos and _rend for the next call, so several replies received together are handed out
        // one by one.
        if (_rpos == _rend) {
            _rpos = 0;
            _rend = _recv_some(_rbuf.data(), _rbuf.size());
        }
        const char* begin = _rbuf.data() + _rpos;
        const char* end = _rbuf.data() + _rend;
        const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
        const char* stop = nl ? nl + 1 : end;
        line.append(begin, stop);
        _rpos += static_cast<std::size_t>(stop - begin);
        // Checked after each piece, so a peer that never sends a newline cannot grow the line
        // without end. The length still includes the line ending here.
        if (line.size() > MAX_LINE) throw NntpDataError("line too long");
        if (nl) break;
    }
    // Removes one line ending, LF or CR LF: "200 ok\r\n" becomes "200 ok". A second CR before it
    // would stay in the text.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string NntpConnection::getresp() {
    std::string line = read_line();
    // Must precede line[0], as a blank line has no first character to sort by.
    if (line.empty()) throw NntpProtocolError(line);
    switch (line[0]) {
        case '1':
        case '2':
        case '3':
            return line;
        case '4':
            throw NntpTemporaryError(line);
        case '5':
            throw NntpPermanentError(line);
        default:
            throw NntpProtocolError(line);
    }
}

void NntpConnection::putcmd(std::string_view cmd) {
    std::string line;
    line.reserve(cmd.size() + 2);
    line.append(cmd);
    line.append("\r\n");
    write_all(line.data(), line.size());
}

void NntpConnection::write_all(const void* data, std::size_t size) {
    if (_fd < 0) throw NntpConnectionError("connection is closed");
    const char* p = static_cast<const char*>(data);
    if (_ssl) {
        // Covers the whole loop, so the signal mask is switched once per call and not once per
        // SSL_write.
        SigpipeGuard guard;
        while (size > 0) {
            ERR_clear_error();
            int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
            int n = SSL_write(_ssl, p, chunk);
            if (n > 0) {
                // A short write is normal: after 16384 of 20000 bytes, the next round sends the
                // remaining 3616 from the advanced pointer.
                p += n;
                size -= static_cast<std::size_t>(n);
                continue;
            }
            int err = SSL_get_error(_ssl, n);
            if (err == SSL_ERROR_WANT_WRITE) {
                _wait(true, "write");
            } else if (err == SSL_ERROR_WANT_READ) {
                _wait(false, "write");
            } else if (err == SSL_ERROR_SYSCALL) {
                throw NntpConnectionError(std::string("write failed: ") +
                                          (errno ? errno_text(errno) : "connection closed"));
            } else {
                throw NntpConnectionError("TLS write failed: " + openssl_error_text());
            }
        }
        return;
    }
    while (size > 0) {
        ssize_t n = ::send(_fd, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            _wait(true, "write");
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            throw NntpConnectionError(std::string("write failed: ") + errno_text(errno));
        }
    }
}

void NntpConnection::quit() noexcept {
    if (_fd < 0) return;
    try {
        // A server that has gone silent must not hold the caller for the full I/O
        // time-out just to say goodbye.
        _io_timeout = std::min(_io_timeout, std::chrono::milliseconds(5000));
        putcmd("QUIT");
        (void)read_line();
    } catch (...) {
    }
    close();
}

// Replaces the stored list. A 4xx or 5xx answer leaves it empty and is no error, so callers just
// see no READER; a positive answer other than 101 throws.
void NntpConnection::_read_capabilities() {
    _capabilities.clear();
    putcmd("CAPABILITIES");
    std::string resp;
    try {
        resp = getresp();
    } catch (const NntpTemporaryError&) {
        return;
    } catch (const NntpPermanentError&) {
        return;
    }
    if (!starts_with(resp, "101")) throw NntpReplyError(resp);
    // The list has to be read up to the lone ".", or its remaining lines would be taken for the
    // reply to the next command. Only the first word is kept, in upper case: "authinfo USER" is
    // stored as "AUTHINFO".
    for (;;) {
        std::string line = read_line();
        if (line == ".") break;
        auto space = line.find_first_of(" \t");
        std::string word = line.substr(0, space);
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (!word.empty()) _capabilities.push_back(std::move(word));
    }
}

bool NntpConnection::_mode_reader() {
    putcmd("mode reader");
    try {
        (void)getresp();
    } catch (const NntpPermanentError&) {
        // A transit-only answer: the server keeps its mode, posting may still work.
    } catch (const NntpTemporaryError& e) {
        // 480 asks for a login first, so false tells _handshake() to try again afterwards. This
        // relies on the exception's text beginning with the server's reply.
        if (starts_with(e.what(), "480")) return false;
        throw;
    }
    return true;
}

void NntpConnection::_handshake(const std::string& username, const std::string& password) {
    _greeting = getresp();  // 200 and 201 alike
    _read_capabilities();
    auto has_reader = [this] {
        return std::find(_capabilities.begin(), _capabilities.end(), "READER") != _capabilities.end();
    };
    bool reader_waits = false;
    if (!has_reader()) {
        reader_waits = !_mode_reader();
        // Capabilities depend on the server's mode and on the login, so the list is fetched again
        // after either changes.
        if (!reader_waits) _read_capabilities();
    }
    if (!username.empty()) {
        putcmd("authinfo user " + username);
        std::string resp = getresp();
        // Only 381 asks for the password; a server content with the user name alone never gets it.
        // An empty password is refused here instead of being sent.
        if (starts_with(resp, "381")) {
            if (password.empty()) throw NntpReplyError(resp);
            putcmd("authinfo pass " + password);
            resp = getresp();
            if (!starts_with(resp, "281")) throw NntpPermanentError(resp);
        }
        _read_capabilities();
        // The second attempt at reader mode, made only when the first was put off until login and
        // the new list still lacks READER.
        if (reader_waits && !has_reader()) {
            if (_mode_reader()) _read_capabilities();
        }
    }
}

}  // namespace corvan
