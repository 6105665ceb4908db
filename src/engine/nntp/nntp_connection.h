#pragma once

// One NNTP client connection as the upload engine uses it: plain TCP or TLS from the
// first byte, the opening dialogue (greeting, CAPABILITIES, MODE READER, AUTHINFO),
// one command line out, one reply line in, raw article writes and QUIT.
//
// Every socket operation is bounded: connecting (name resolution aside) by
// `connect_timeout`, every read and write by `io_timeout`. The socket is
// non-blocking underneath and waits with poll(), so a silent server turns into a
// NntpConnectionError instead of a thread that never comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

namespace corvan {

// Base of every error the connection raises; what() is the reply line or the reason.
class NntpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply starting with 4 (temporary: the same connection may try again).
class NntpTemporaryError : public NntpError {
public:
    using NntpError::NntpError;
};

// A reply starting with 5 (permanent).
class NntpPermanentError : public NntpError {
public:
    using NntpError::NntpError;
};

// A reply starting with none of the digits 1 to 5.
class NntpProtocolError : public NntpError {
public:
    using NntpError::NntpError;
};

// A positive reply other than the one the dialogue expects (for example 2xx to POST).
class NntpReplyError : public NntpError {
public:
    using NntpError::NntpError;
};

// A reply line longer than the limit ("line too long").
class NntpDataError : public NntpError {
public:
    using NntpError::NntpError;
};

// Socket-level failure: resolution, connect, reset, end of stream, TLS failure,
// certificate or host-name mismatch, time-out. The posting side reconnects on these.
class NntpConnectionError : public NntpError {
public:
    using NntpError::NntpError;
};

// Limits and trust settings of a connection; the defaults serve production.
struct NntpConnectOptions {
    std::chrono::milliseconds connect_timeout{30000};  // TCP connect and TLS handshake
    std::chrono::milliseconds io_timeout{120000};      // each single read or write wait
    // Extra trusted authorities in addition to the program's trust store (tests, a
    // provider with its own CA). Empty: the trust store alone.
    std::optional<std::filesystem::path> extra_ca_file;
    // When set, the only trust anchors are `extra_ca_file` (no system store).
    bool extra_ca_only = false;
    // A stop request ends any wait of the connection within 100 ms with an
    // NntpConnectionError "cancelled" (none given: waits end only by their time-outs).
    std::stop_token stop;
};

class NntpConnection {
public:
    // Longest reply line accepted, its line end included.
    static constexpr std::size_t MAX_LINE = 2048;

    // Opens the connection and runs the opening dialogue. Throws an NntpError subclass
    // (or a TLS set-up error) and leaves nothing open when any step fails.
    static std::unique_ptr<NntpConnection> open(const std::string& host, int port,
                                                const std::string& username,
                                                const std::string& password, bool use_ssl,
                                                const NntpConnectOptions& options = {});

    ~NntpConnection();
    NntpConnection(const NntpConnection&) = delete;
    NntpConnection& operator=(const NntpConnection&) = delete;

    // Sends `cmd` plus CR LF in one write.
    void putcmd(std::string_view cmd);

    // Reads one reply line (without its line end) and classifies it: 1xx-3xx are
    // returned, 4xx/5xx/other raise the matching error.
    std::string getresp();

    // Reads one raw line without classification (multi-line bodies); nothing at the
    // terminating "." line is special here.
    std::string read_line();

    // Writes all of `data` (articles go out in one call, unbuffered).
    void write_all(const void* data, std::size_t size);
    void write_all(std::string_view data) { write_all(data.data(), data.size()); }

    // Sends QUIT, reads the reply and closes; never throws.
    void quit() noexcept;

    // Closes without QUIT; further operations raise NntpConnectionError.
    void close() noexcept;

    bool is_open() const { return _fd >= 0; }
    bool is_tls() const { return _ssl != nullptr; }
    const std::vector<std::string>& capabilities() const { return _capabilities; }
    // The server's greeting line (reply code and text, without the line end).
    const std::string& greeting() const { return _greeting; }

    // The stop request this connection obeys from now on (NntpConnectOptions::stop). A
    // pooled connection outlives the upload that opened it: whoever borrows it binds it to
    // its own stop first, so a cut of the borrower ends the connection's waits.
    void set_stop(std::stop_token stop) { _stop = std::move(stop); }

    // Free slot for the owner (the pool tags connections with its bookkeeping).
    std::uint64_t pool_tag = 0;

private:
    NntpConnection() = default;
    void _connect_socket(const std::string& host, int port);
    void _start_tls(const std::string& host, const NntpConnectOptions& options);
    void _handshake(const std::string& username, const std::string& password);
    void _read_capabilities();
    bool _mode_reader();  // false when the server wants the login first (480)

    std::size_t _recv_some(char* buf, std::size_t len);
    void _wait(bool for_write, const char* what);

    int _fd = -1;
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    std::chrono::milliseconds _io_timeout{120000};
    std::stop_token _stop;
    std::vector<char> _rbuf;
    std::size_t _rpos = 0;
    std::size_t _rend = 0;
    std::vector<std::string> _capabilities;
    std::string _greeting;
};

}  // namespace corvan
