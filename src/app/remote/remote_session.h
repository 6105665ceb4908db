#pragma once

// RemoteSession: one FTP, FTPS or SFTP connection, owned by this object and used by one
// caller at a time (every operation takes the session's lock for its whole exchange, so a
// listing waits while an FTP download holds the control connection). Built on libcurl:
// FTP with "AUTH TLS" tried first (the server's certificate is checked whenever TLS is
// used; a server without TLS is used in plain text and reported as unencrypted; once a
// session is encrypted, every later connection of it requires TLS, and so does every
// connection to a server that `ftps_hosts` (app/remote/ftps_trust.h) lists), SFTP
// through libcurl's libssh2 back-end with the host key checked against the program's own
// known-hosts file before the password is sent.
//
// Host keys: a key found in the file must match (a changed key fails with
// `HostKeyChanged`, before authentication); an unknown key fails with `UnknownHostKey`
// and its SHA-256 fingerprint, unless the login's `trusted_fingerprint` names exactly
// that key, which then is added to the file.
//
// FTPS certificates are handled the same way: a certificate the system does not trust
// (own CA, self-signed, another host name) fails with `UnknownCertificate` and its SHA-256
// fingerprint, before the login; with `trusted_fingerprint` naming exactly that
// certificate the session uses it and `ftps_hosts` keeps it for the server's host and
// port. A server with a kept certificate is accepted with that certificate only
// (`CertificateChanged` otherwise). A server that `ftps_hosts` lists and that now refuses
// "AUTH TLS" fails with `TlsRefused`; user name and password are not sent.
//
// The connection is opened by `open` and re-opened by libcurl on the next operation if
// the server dropped it in between (same login, same host-key check); an operation fails
// with `Transport` only when that fails too. `Remote` errors (missing or forbidden
// folder, refused file) leave the connection usable.
//
// Threads: any thread; the lock serialises. `stop` (polled about every second and on
// every block) cancels the operation in progress with `Cancelled`.
// Failures: every operation returns a RemoteResult; nothing throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/remote/ftp_listing.h"

namespace corvan::remote {

struct RemoteLogin {
    std::string host;
    int port = 22;
    std::string user;
    std::string password;
    bool sftp = true;
    std::filesystem::path known_hosts;        // SFTP: the program's known-hosts file
    std::string trusted_fingerprint;          // accept this unknown SSH key / FTPS certificate ("SHA256:...")
    std::filesystem::path ftps_hosts;         // FTP: the program's file of servers seen with TLS
    std::optional<std::filesystem::path> ca_file;  // FTPS: extra trust anchor (tests)
    long connect_timeout_s = 30;              // TCP connect, TLS / SSH handshake and login
    long idle_timeout_s = 60;                 // a transfer that moves nothing this long fails
};

enum class RemoteError {
    None,
    Transport,       // the connection is gone or could not be made (name, refused, time-out, login)
    Remote,          // the server refused this request; the connection stays
    Local,           // a local file could not be written or renamed
    UnknownHostKey,  // SFTP: key not in the known-hosts file; `fingerprint` shows it
    HostKeyChanged,  // SFTP: key differs from the stored one; nothing was sent
    UnknownCertificate,  // FTPS: certificate not trusted and not accepted; `fingerprint` shows it
    CertificateChanged,  // FTPS: certificate differs from the accepted one; nothing was sent
    TlsRefused,          // FTP: a server seen with TLS refuses it now; nothing was sent
    BadName,         // a name with CR, LF or NUL, or one not representable in the session's encoding
    Cancelled,
};

struct RemoteResult {
    RemoteResult() = default;
    RemoteResult(RemoteError e, std::string msg, int err = 0) : error(e), message(std::move(msg)), os_errno(err) {}

    RemoteError error = RemoteError::None;
    std::string message;     // readable cause (curl's text with the server's detail)
    int os_errno = 0;        // the system error number when the cause carries one
    std::string fingerprint; // host key or certificate fingerprint for the host-key and certificate errors

    bool ok() const { return error == RemoteError::None; }
};

// Progress of a transfer: bytes written so far. Called on the transferring thread.
using TransferProgress = std::function<void(std::int64_t done)>;

// How often a file that grew after its listing is fetched on before it fails.
inline constexpr int MAX_GROWTH_ROUNDS = 3;

// Whether a fetched file is whole: the one rule every download route applies before its
// part file takes the final name. `have` bytes arrived; `listed` is the size the listing
// gave (nullopt when the transfer cannot tell a changed file: ranges end where they were
// asked to). A stream that ended at the listed size is whole. Any other count is checked
// against the size the server gives now (`server_size`): equal is whole, unless that is
// less than listed (the file shrank: a short file, which fails); a larger file (it grew,
// or the stream was cut) is fetched on from `have` (`fetch_more(offset, length)`) up to
// MAX_GROWTH_ROUNDS times, and one still growing after that, or smaller than what
// arrived, fails. Returns ok when whole; a `Remote` error naming both sizes, or the error
// of `fetch_more`, otherwise. `have` ends at the bytes in the file.
RemoteResult settle_fetched_size(std::optional<std::int64_t> listed, std::int64_t& have,
                                 const std::function<std::optional<std::int64_t>()>& server_size,
                                 const std::function<RemoteResult(std::int64_t offset, std::int64_t length)>& fetch_more);

class RemoteSession {
public:
    explicit RemoteSession(RemoteLogin login);
    ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    const RemoteLogin& login() const { return _login; }
    bool is_sftp() const { return _login.sftp; }

    // Connects and logs in. FTP: then "OPTS UTF8 ON"; a refusal switches the session to
    // Latin-1 names. Sets `encrypted()` (always true for SFTP).
    RemoteResult open(std::stop_token stop = {});
    bool encrypted() const;
    bool utf8() const;

    // Lists folder `path` (absolute, or relative to the login folder). Unsorted.
    RemoteResult list(const std::string& path, std::vector<FtpListingEntry>& out, std::stop_token stop = {});

    // Names only (NLST) of the login folder: the connection test's listing.
    RemoteResult list_names(const std::string& path, std::stop_token stop = {});

    // Size of a remote file, when the server tells it.
    std::optional<std::int64_t> file_size(const std::string& remote_path, std::stop_token stop = {});

    // Fetches `remote_path` into `local_path`: the bytes go to a part file of their own
    // beside it (PartFile), which becomes `local_path` only when the file is whole by
    // `settle_fetched_size` (`listed_size`: the size the listing gave; without it the
    // server's size is asked after every transfer); `saved_as` receives the path the file
    // got. A failed or cancelled transfer removes its part file and touches no other file.
    RemoteResult download(const std::string& remote_path, const std::filesystem::path& local_path,
                          const TransferProgress& progress, std::stop_token stop = {},
                          std::filesystem::path* saved_as = nullptr,
                          std::optional<std::int64_t> listed_size = std::nullopt);

    // Fetches bytes [offset, offset + length) of `remote_path` into the open file `fd` at the
    // same offsets (pwrite), for fetching one file over several connections at once. Fails
    // when fewer bytes arrive.
    RemoteResult download_range(const std::string& remote_path, int fd, std::int64_t offset, std::int64_t length,
                                const TransferProgress& progress, std::stop_token stop = {});

    // Drops the connection (no further exchange). Later operations fail with Transport.
    void close();

private:
    // file_size and download_range under the lock the caller holds.
    std::optional<std::int64_t> _file_size(const std::string& remote_path, std::stop_token stop);
    RemoteResult _download_range(const std::string& remote_path, int fd, std::int64_t offset, std::int64_t length,
                                 const TransferProgress& progress, std::stop_token stop);

    struct Impl;
    RemoteLogin _login;
    mutable std::mutex _lock;
    std::unique_ptr<Impl> _impl;
};

// "SHA256:<base64 without padding>" of a raw SSH public key blob.
std::string ssh_fingerprint_sha256(const unsigned char* key, std::size_t len);

// The libcurl URL of `path` on the login's server (each segment percent-encoded; FTP
// absolute paths keep their leading "/", relative paths start in the login folder, the
// empty path is the login folder).
// Nothing when the path holds CR, LF or NUL or is not representable in Latin-1 while
// `latin1` is set.
std::optional<std::string> remote_url(const RemoteLogin& login, const std::string& path, bool folder,
                                      bool latin1 = false);

}  // namespace corvan::remote
