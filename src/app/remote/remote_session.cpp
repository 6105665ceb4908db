/*
 * Runs FTP, FTPS and SFTP exchanges over one reused libcurl handle per session and turns their
 * outcome into a RemoteResult. An exchange builds its URL with remote_url, lets prepare() reset
 * and refill the handle, performs it, and reads the outcome together with what the callbacks noted
 * in Transfer and KeyCheck. open() has to succeed first, because it settles the name encoding and
 * the TLS rules that later exchanges follow. The session lock is held for a whole exchange, so a
 * session does one thing at a time. download() writes into a part file and gives it its final name
 * only once the size is settled.
 */
#include "app/remote/remote_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/remote/ftps_trust.h"
#include "app/remote/part_file.h"
#include "core/system/tls_setup.h"

namespace corvan::remote {

namespace {

constexpr long SFTP_BUFFER = 512L * 1024;  // libcurl's largest receive buffer
constexpr long FTP_BUFFER = 256L * 1024;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes the global initialisation run once, even when sessions are
// constructed on several threads at the same moment. It has to come before the first handle is
// created.
void ensure_curl_global() {
    static CurlGlobal once;
    (void)once;
}

// Percent-encodes every byte outside the unreserved URL set but keeps the slashes, so "a b/c#1"
// becomes "a%20b/c%231". It works on bytes, which suits UTF-8 and Latin-1 names alike.
std::string encode_segments(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    // The bound is inclusive so that a path ending in "/" gets one last empty segment; "a/" comes
    // back as "a/". An empty path gives an empty string.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(pos, end - pos);
        // The unsigned type matters: isalnum is undefined for negative values, and "%02X" would
        // print a sign-extended byte with too many digits.
        for (unsigned char c : seg) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        if (end < path.size()) out.push_back('/');
        pos = end + 1;
    }
    return out;
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" with port
// 22 gives "[::1]:22".
std::string host_part(const RemoteLogin& login) {
    const bool ipv6 = login.host.find(':') != std::string::npos;
    std::string h = ipv6 ? "[" + login.host + "]" : login.host;
    return h + ":" + std::to_string(login.port);
}

// Outcome of the host-key callback of one exchange.
struct KeyCheck {
    std::string trusted;
    RemoteError outcome = RemoteError::None;
    std::string fingerprint;
};

// Called by libcurl with its verdict from the known-hosts file. The callback makes the
// fingerprint, decides, and leaves the reason in KeyCheck, since libcurl itself reports a refusal
// only as a general verification failure. No exception may leave it, because the caller is C code.
int key_callback(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch match, void* clientp) {
    auto* check = static_cast<KeyCheck*>(clientp);
    try {
        std::string fp;
        if (found && found->key) {
            // A positive length means raw key bytes; a zero length means that the key is
            // zero-terminated base64 text.
            if (found->len > 0) {
                fp = ssh_fingerprint_sha256(reinterpret_cast<const unsigned char*>(found->key), found->len);
            } else {
                // base64 text: decode first
                std::string b64(found->key);
                // Decoding yields three bytes for four characters, so a buffer as long as the text
                // is large enough.
                std::string raw(b64.size(), '\0');
                int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                        reinterpret_cast<const unsigned char*>(b64.data()),
                                        static_cast<int>(b64.size()));
                if (n > 0) {
                    // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" returns 3 with
                    // two "=" signs, so only 3 - 2 = 1 byte belongs to the key; hashing the extra
                    // zeros would give a different fingerprint.
                    std::size_t pad = 0;
                    while (!b64.empty() && b64[b64.size() - 1 - pad] == '=') ++pad;
                    fp = ssh_fingerprint_sha256(reinterpret_cast<const unsigned char*>(raw.data()),
                                                static_cast<std::size_t>(n) - pad);
                }
            }
        }
        check->fingerprint = fp;
        switch (match) {
            case CURLKHMATCH_OK:
                return CURLKHSTAT_FINE;
            case CURLKHMATCH_MISSING:
                // An unknown key passes only if it is the very one the user accepted, and it is
                // then added to the known-hosts file. Without a readable fingerprint or an
                // accepted one the exchange is refused.
                if (!fp.empty() && !check->trusted.empty() && fp == check->trusted)
                    return CURLKHSTAT_FINE_ADD_TO_FILE;
                check->outcome = RemoteError::UnknownHostKey;
                return CURLKHSTAT_REJECT;
            default:
                // An accepted fingerprint is not consulted here: a key that conflicts with the
                // known-hosts file is refused even if the login carries its fingerprint.
                check->outcome = RemoteError::HostKeyChanged;
                return CURLKHSTAT_REJECT;
        }
    } catch (...) {
        check->outcome = RemoteError::Transport;
        return CURLKHSTAT_REJECT;
    }
}

// State of one exchange, shared by the callbacks through raw pointers. It lives on the stack of
// the calling method and must outlive curl_easy_perform. Either `text` or `fd` receives the data;
// with neither set the bytes are only counted.
struct Transfer {
    std::stop_token stop;
    std::string* text = nullptr;   // listing: the answer
    int fd = -1;                   // download: the part file
    std::int64_t offset = -1;      // ranged download: file position of the first byte (pwrite)
    std::int64_t done = 0;
    const TransferProgress* progress = nullptr;
    int write_errno = 0;
    bool tls = false;
    // FTPS certificate check of this exchange (every TLS connection of it: control and data).
    std::string pin{};          // accept exactly this certificate; empty: the trust store decides
    std::string cert_fp{};      // fingerprint of the server's certificate, once seen
    bool cert_untrusted = false;  // the trust store refused it
    bool cert_mismatch = false;   // it is not the pinned one
};

// Returning anything other than `len` makes libcurl stop with CURLE_WRITE_ERROR, so a local
// failure stores its errno and returns 0. An exception, also one from the progress function, is
// turned into EIO instead of passing through libcurl.
size_t write_callback(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    try {
        if (t->text) {
            t->text->append(data, len);
        } else if (t->fd >= 0) {
            size_t off = 0;
            // A write may take only part of the block, so the loop goes on from `off`. With
            // `offset` 1000, 300 bytes done in earlier calls and 50 of this block written, the
            // next pwrite goes to position 1350.
            while (off < len) {
                ssize_t w = t->offset < 0
                                ? ::write(t->fd, data + off, len - off)
                                : ::pwrite(t->fd, data + off, len - off,
                                           static_cast<off_t>(t->offset + t->done + static_cast<std::int64_t>(off)));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    t->write_errno = errno;
                    return 0;
                }
                off += static_cast<size_t>(w);
            }
        }
        // Raised only after the whole block is on file, because the pwrite position above adds
        // `off` to the old value.
        t->done += static_cast<std::int64_t>(len);
        if (t->progress && *t->progress) (*t->progress)(t->done);
    } catch (...) {
        t->write_errno = EIO;
        return 0;
    }
    return len;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which classify() maps to
// Cancelled. libcurl also calls this while no data arrives, so a stop request works on a stalled
// server too.
int xferinfo_callback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userp);
    return t->stop.stop_requested() ? 1 : 0;
}

// Checks the server's certificate chain: against the pin when there is one (the trust
// store is not asked then), else with the store's verification; either way the leaf's
// fingerprint is noted for the question to the user.
int cert_verify_callback(X509_STORE_CTX* ctx, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    try {
        // Taken before any decision, so that result() has a fingerprint to show in the refused
        // cases as well.
        t->cert_fp = certificate_fingerprint_sha256(X509_STORE_CTX_get0_cert(ctx));
        if (!t->pin.empty()) {
            if (!t->cert_fp.empty() && t->cert_fp == t->pin) {
                X509_STORE_CTX_set_error(ctx, X509_V_OK);
                return 1;
            }
            // An empty fingerprint, when the digest could not be made, ends here as well: with a
            // pin set, only an exact match passes.
            t->cert_mismatch = true;
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        const int ok = X509_verify_cert(ctx);
        // Not set when the chain is fine but the host name is wrong; result() recognises that case
        // by libcurl's error code.
        if (ok <= 0) t->cert_untrusted = true;
        return ok;
    } catch (...) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    // Set as soon as libcurl prepares a TLS context. open() reads it to decide whether an FTP
    // session counts as encrypted, since CURLUSESSL_TRY also lets a plain connection succeed.
    t->tls = true;
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The verify callback's state belongs to this call, while libcurl may keep the control
    // connection for the next one: a renegotiation later on must not call back into it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // libcurl skips its own chain and host-name checks for a pinned certificate; the
    // handshake still fails here when the certificate is not the pinned one.
    if (!t->pin.empty()) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, cert_verify_callback, t);
    return CURLE_OK;
}

// Groups libcurl codes by who has to act: Remote for refusals about a path or command, Local for a
// failed write on this side, and Transport for everything not listed, such as timeouts and lost
// connections. Trust failures also arrive as Transport and are refined in result().
RemoteError classify(CURLcode code) {
    switch (code) {
        case CURLE_OK: return RemoteError::None;
        case CURLE_ABORTED_BY_CALLBACK: return RemoteError::Cancelled;
        case CURLE_WRITE_ERROR: return RemoteError::Local;
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_QUOTE_ERROR:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_REMOTE_DISK_FULL:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_BAD_DOWNLOAD_RESUME:
        case CURLE_RANGE_ERROR:
        case CURLE_FTP_COULDNT_USE_REST:
        case CURLE_URL_MALFORMAT:
            return RemoteError::Remote;
        default:
            return RemoteError::Transport;
    }
}

}  // namespace

std::string ssh_fingerprint_sha256(const unsigned char* key, std::size_t len) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key, len, digest);
    // The 32 digest bytes become 44 base64 characters plus a terminating zero, which fits. The one
    // "=" at the end is stripped, leaving 43 characters as OpenSSH shows them, so that users can
    // compare the texts directly.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    std::string out(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return "SHA256:" + out;
}

std::optional<std::string> remote_url(const RemoteLogin& login, const std::string& path, bool folder, bool latin1) {
    // FTP names travel in command lines, which a line break would end; SFTP names are
    // counted byte strings, and the URL carries a line break percent-encoded.
    if (login.sftp ? path.find('\0') != std::string::npos : has_line_break(path)) return std::nullopt;
    std::string wire = path;
    if (latin1) {
        auto l1 = utf8_to_latin1(path);
        // A character above U+00FF has no Latin-1 byte. The name is refused, since a replacement
        // character could address another file.
        if (!l1) return std::nullopt;
        wire = *l1;
    }
    std::string url = (login.sftp ? "sftp://" : "ftp://") + host_part(login);
    if (wire.empty()) return url + (login.sftp ? "/~/" : "/");  // the login folder
    if (login.sftp) {
        // libcurl reads "/~/" as the home folder: relative paths start there.
        url += wire.front() == '/' ? encode_segments(wire) : "/~/" + encode_segments(wire);
    } else {
        // With one CWD for the whole folder, "%2F" keeps an absolute path absolute;
        // a relative path stays relative to the login folder.
        url += "/";
        if (wire.front() == '/') url += "%2F" + encode_segments(wire.substr(1));
        else url += encode_segments(wire);
    }
    // The final slash is what makes libcurl list a folder; without it the last segment would be
    // fetched as a file.
    if (folder && url.back() != '/') url.push_back('/');
    return url;
}

// Holds what outlives a single exchange: the handle with its connection, the encoding, and the
// trust state that open() sets and prepare() and result() read. Callers hold the session lock
// while they use it.
struct RemoteSession::Impl {
    CURL* h = nullptr;
    bool opened = false;
    bool encrypted = false;
    bool utf8 = true;
    char errbuf[CURL_ERROR_SIZE] = {};
    KeyCheck key;
    // FTPS: the certificate accepted for this server (from `ftps_hosts` or the user's
    // answer), whether it came from the file, and whether the server must speak TLS.
    std::string pin;
    bool pin_stored = false;
    // Tells a server that lost its system-trusted certificate from one met for the first time;
    // result() reports the former as changed.
    bool system_trusted = false;  // remembered with a certificate the system trusted
    bool require_tls = false;

    ~Impl() {
        if (h) curl_easy_cleanup(h);
    }

    // Options common to every exchange; the handle keeps its connection across resets.
    void prepare(const RemoteLogin& login, const std::string& url, Transfer& t) {
        // Once the session is encrypted, every later exchange requires TLS: a connection
        // made again after a drop fails when "AUTH TLS" is refused, never logs in in clear.
        const long use_ssl = encrypted || require_tls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_TRY);
        // Drops every option of the previous exchange, including pointers to a Transfer that no
        // longer exists. Options for one exchange, such as CURLOPT_NOBODY, CURLOPT_RANGE or
        // CURLOPT_QUOTE, must therefore be set after prepare().
        curl_easy_reset(h);
        // libcurl does not fill the buffer for every error, so an old text left in it would be
        // shown for a new failure.
        errbuf[0] = '\0';
        key.outcome = RemoteError::None;
        key.fingerprint.clear();
        key.trusted = login.trusted_fingerprint;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_USERNAME, login.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, login.password.c_str());
        // Without this libcurl may use signals for name lookup timeouts, which is not usable in a
        // program with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, login.connect_timeout_s);
        // Together with the next option this is the idle timeout: a transfer that stays below one
        // byte per second for `idle_timeout_s` seconds is ended.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, login.idle_timeout_s);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
        // The progress callback is off by default, and cancelling depends on it.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_callback);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, login.sftp ? "sftp" : "ftp");
        if (login.sftp) {
            curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, long(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
            curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, login.known_hosts.c_str());
            curl_easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, key_callback);
            curl_easy_setopt(h, CURLOPT_SSH_KEYDATA, &key);
            curl_easy_setopt(h, CURLOPT_BUFFERSIZE, SFTP_BUFFER);
        } else {
            curl_easy_setopt(h, CURLOPT_USE_SSL, use_ssl);
            tls::apply_default_trust(h);
            // Set after the default trust, so that a CA file given with the login takes
            // precedence.
            if (login.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, login.ca_file->c_str());
            t.pin = pin;
            if (!pin.empty()) {
                // An accepted certificate may be self-signed or issued for another name, so
                // libcurl's own checks would refuse it. The fingerprint comparison replaces them;
                // ssl_ctx_callback turns peer verification back on in OpenSSL so that a failed
                // comparison ends the handshake.
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            }
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
            curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
            curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 1L);
            curl_easy_setopt(h, CURLOPT_BUFFERSIZE, FTP_BUFFER);
        }
    }

    // Turns a libcurl code into the session's result. The certificate cases come before the
    // general ones because the same failure also reaches here as a plain verification or
    // connection error, which would hide the question the user has to answer.
    RemoteResult result(CURLcode code, const Transfer& t) {
        RemoteResult r;
        r.error = classify(code);
        if (r.error == RemoteError::None) return r;
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        r.os_errno = static_cast<int>(os_errno);
        r.message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        // Tested first: with a pin set the trust store is never asked, so the next case's wording
        // would not fit.
        if (t.cert_mismatch) {
            // A certificate the user accepted before: another one is a change. One the user
            // is only now accepting: another one is simply unknown again.
            r.error = pin_stored ? RemoteError::CertificateChanged : RemoteError::UnknownCertificate;
            r.fingerprint = t.cert_fp;
            r.message = (pin_stored ? "server certificate changed: " : "unknown server certificate: ") + t.cert_fp;
            return r;
        }
        if (!t.cert_fp.empty() && (t.cert_untrusted || code == CURLE_PEER_FAILED_VERIFICATION)) {
            // Not trusted by the store, or issued for another name. A server whose
            // certificate the system trusted before has changed it: the typical sign of
            // someone in between, never the first-time question.
            r.error = system_trusted ? RemoteError::CertificateChanged : RemoteError::UnknownCertificate;
            r.fingerprint = t.cert_fp;
            r.message = std::string(system_trusted ? "server certificate changed" : "server certificate not trusted") +
                        " (" + r.message + "): " + t.cert_fp;
            return r;
        }
        // Applies only before the session has been encrypted once. A refusal on a later reconnect
        // keeps the general Transport error.
        if (code == CURLE_USE_SSL_FAILED && require_tls && !encrypted) {
            r.error = RemoteError::TlsRefused;
            r.message = "the server used TLS before and now refuses it; nothing was sent";
            return r;
        }
        // The outcome is set by key_callback, so this covers SFTP only; prepare() clears it before
        // each exchange.
        if (code == CURLE_PEER_FAILED_VERIFICATION && key.outcome != RemoteError::None) {
            r.error = key.outcome;
            r.fingerprint = key.fingerprint;
            r.message = key.outcome == RemoteError::HostKeyChanged
                            ? "host key changed: " + key.fingerprint
                            : "unknown host key: " + key.fingerprint;
        }
        return r;
    }
};

// The handle is not created here but in open(), so constructing a session does not connect.
RemoteSession::RemoteSession(RemoteLogin login) : _login(std::move(login)), _impl(std::make_unique<Impl>()) {
    ensure_curl_global();
}

// Defined here because the unique_ptr needs the complete Impl type to destroy it.
RemoteSession::~RemoteSession() = default;

// Waits for the session lock, so it blocks while a listing or download is running. The same holds
// for utf8().
bool RemoteSession::encrypted() const {
    std::lock_guard lock(_lock);
    return _impl->encrypted;
}

bool RemoteSession::utf8() const {
    std::lock_guard lock(_lock);
    return _impl->utf8;
}

RemoteResult RemoteSession::open(std::stop_token stop) {
    std::lock_guard lock(_lock);
    // A handle that is still there is used again, so open() may be repeated after a failure, for
    // instance with a fingerprint the user has just accepted.
    if (!_impl->h) _impl->h = curl_easy_init();
    if (!_impl->h) return {RemoteError::Transport, "libcurl could not create a handle"};
    auto url = remote_url(_login, "", true);
    if (_login.host.empty() || has_line_break(_login.host) || has_line_break(_login.user) ||
        has_line_break(_login.password) || !url)
        return {RemoteError::BadName, "host, user name or password holds a line break"};
    if (!_login.sftp) {
        // A server seen with TLS before speaks it again, with the certificate kept for it.
        const FtpsHostEntry seen = ftps_lookup(_login.ftps_hosts, _login.host, _login.port);
        // True only for a pin that comes from the file. One that the user is accepting in this
        // attempt does not count, so a mismatch then leads to the question again instead of a
        // "changed" message.
        _impl->pin_stored = !seen.pin.empty() && _login.trusted_fingerprint.empty();
        _impl->system_trusted = seen.known && seen.pin.empty() && _login.trusted_fingerprint.empty();
        // The user's fresh answer goes before the stored fingerprint; otherwise a renewed
        // certificate could never be accepted.
        _impl->pin = !_login.trusted_fingerprint.empty() ? _login.trusted_fingerprint : seen.pin;
        // A pin alone is enough to demand TLS, since a fingerprint could not be checked on a plain
        // connection.
        _impl->require_tls = seen.known || !_impl->pin.empty();
    }
    Transfer t{stop};
    _impl->prepare(_login, *url, t);
    // Connects and logs in without transferring a listing.
    curl_easy_setopt(_impl->h, CURLOPT_NOBODY, 1L);
    curl_slist* quote = nullptr;
    if (!_login.sftp) {
        // A server that refuses this command makes libcurl stop with CURLE_QUOTE_ERROR, which is
        // taken as the sign that it does not speak UTF-8.
        quote = curl_slist_append(nullptr, "OPTS UTF8 ON");
        curl_easy_setopt(_impl->h, CURLOPT_QUOTE, quote);
    }
    CURLcode code = curl_easy_perform(_impl->h);
    _impl->utf8 = true;
    if (code == CURLE_QUOTE_ERROR) {
        // The server keeps its own encoding: names travel as Latin-1.
        _impl->utf8 = false;
        // Only the reference is removed for the second attempt. libcurl does not copy the list, so
        // it is freed after the last perform; freeing a null list, as with SFTP, does nothing.
        curl_easy_setopt(_impl->h, CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
        code = curl_easy_perform(_impl->h);
    }
    curl_slist_free_all(quote);
    RemoteResult r = _impl->result(code, t);
    if (r.ok()) {
        _impl->opened = true;
        // SFTP is encrypted by its protocol, FTP only if a TLS context was made. prepare() demands
        // TLS from here on when this is true.
        _impl->encrypted = _login.sftp || t.tls;
        if (!_login.sftp && t.tls) {
            // Kept: from now on this server is never logged in to in clear, and a certificate
            // the user accepted is the only one it is accepted with.
            if (!_impl->require_tls || (!_impl->pin.empty() && !_impl->pin_stored))
                ftps_remember(_login.ftps_hosts, _login.host, _login.port, _impl->pin);
            // The accepted certificate is now the known one, so another certificate later in this
            // session is reported as changed.
            _impl->pin_stored = !_impl->pin.empty();
            _impl->require_tls = true;
        }
    }
    return r;
}

// `out` is replaced only on success; after a failure the caller still has its old entries. A stop
// request ends the exchange with Cancelled.
RemoteResult RemoteSession::list(const std::string& path, std::vector<FtpListingEntry>& out, std::stop_token stop) {
    std::lock_guard lock(_lock);
    if (!_impl->h || !_impl->opened) return {RemoteError::Transport, "not connected"};
    auto url = remote_url(_login, path, true, !_impl->utf8);
    if (!url) return {RemoteError::BadName, "unusable folder name"};
    std::string text;
    Transfer t{stop};
    t.text = &text;
    _impl->prepare(_login, *url, t);
    RemoteResult r = _impl->result(curl_easy_perform(_impl->h), t);
    if (!r.ok()) return r;
    // Latin-1 text is converted before parsing, so the entries hold UTF-8 names that remote_url
    // can turn back into the server's bytes.
    out = parse_list(_impl->utf8 ? text : latin1_to_utf8(text));
    return r;
}

// Asks for the bare names of a folder and reports only whether that worked; the text received is
// dropped.
RemoteResult RemoteSession::list_names(const std::string& path, std::stop_token stop) {
    std::lock_guard lock(_lock);
    if (!_impl->h || !_impl->opened) return {RemoteError::Transport, "not connected"};
    auto url = remote_url(_login, path, true, !_impl->utf8);
    if (!url) return {RemoteError::BadName, "unusable folder name"};
    std::string text;
    Transfer t{stop};
    t.text = &text;
    _impl->prepare(_login, *url, t);
    curl_easy_setopt(_impl->h, CURLOPT_DIRLISTONLY, 1L);
    return _impl->result(curl_easy_perform(_impl->h), t);
}

// Decides whether the bytes fetched are the whole file, and fetches what was added meanwhile. With
// 100 bytes listed, 80 fetched and 100 on the server, it asks for 20 bytes from offset 80, then
// checks the size again before it agrees.
RemoteResult settle_fetched_size(std::optional<std::int64_t> listed, std::int64_t& have,
                                 const std::function<std::optional<std::int64_t>()>& server_size,
                                 const std::function<RemoteResult(std::int64_t offset, std::int64_t length)>& fetch_more) {
    // The usual case costs no further exchange with the server.
    if (listed && have == *listed) return {};
    for (int round = 0;; ++round) {
        const std::optional<std::int64_t> now = server_size();
        if (!now) return {RemoteError::Remote, "the server did not confirm the file's size"};
        // A file that grew after the listing is accepted once server and local size agree: 100
        // listed, 120 fetched, 120 on the server. If 80 are fetched and the server also says 80,
        // the file is shorter than listed and counts as an error.
        if (*now == have && !(listed && have < *listed)) return {};
        // Fewer bytes on the server than fetched means that the content was replaced, and
        // appending cannot repair that. The round limit ends the chase after a file that keeps
        // growing.
        if (*now <= have || round == MAX_GROWTH_ROUNDS) {
            const bool shrank = listed && *now < *listed && *now == have;
            return {RemoteError::Remote,
                    shrank ? "the file is shorter than listed: " + std::to_string(*listed) + " bytes listed, " +
                                 std::to_string(have) + " on the server now"
                           : "the file changed during the download: " + std::to_string(have) +
                                 " bytes fetched, the server now has " + std::to_string(*now)};
        }
        const RemoteResult r = fetch_more(have, *now - have);
        if (!r.ok()) return r;
        have = *now;
    }
}

std::optional<std::int64_t> RemoteSession::file_size(const std::string& remote_path, std::stop_token stop) {
    std::lock_guard lock(_lock);
    return _file_size(remote_path, stop);
}

// Expects the session lock to be held, as download() calls it in the middle of its own work. Every
// failure, a cancelled one included, gives nothing, so the caller has to look at the stop token to
// tell them apart.
std::optional<std::int64_t> RemoteSession::_file_size(const std::string& remote_path, std::stop_token stop) {
    if (!_impl->h || !_impl->opened) return std::nullopt;
    auto url = remote_url(_login, remote_path, false, !_impl->utf8);
    if (!url) return std::nullopt;
    Transfer t{stop};
    _impl->prepare(_login, *url, t);
    curl_easy_setopt(_impl->h, CURLOPT_NOBODY, 1L);
    if (curl_easy_perform(_impl->h) != CURLE_OK) return std::nullopt;
    // Stays negative when the server names no size, which is different from an empty file with
    // size 0.
    curl_off_t len = -1;
    curl_easy_getinfo(_impl->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len < 0) return std::nullopt;
    return static_cast<std::int64_t>(len);
}

RemoteResult RemoteSession::download(const std::string& remote_path, const std::filesystem::path& local_path,
                                     const TransferProgress& progress, std::stop_token stop,
                                     std::filesystem::path* saved_as, std::optional<std::int64_t> listed_size) {
    std::lock_guard lock(_lock);
    if (!_impl->h || !_impl->opened) return {RemoteError::Transport, "not connected"};
    auto url = remote_url(_login, remote_path, false, !_impl->utf8);
    if (!url) return {RemoteError::BadName, "unusable file name"};
    std::optional<PartFile> part;
    try {
        // Creates the part file before any network traffic, so an unwritable folder is reported at
        // once.
        part.emplace(local_path);
    } catch (const std::filesystem::filesystem_error& e) {
        return {RemoteError::Local, e.what(), e.code().value()};
    }
    Transfer t{stop};
    t.fd = part->fd();
    t.progress = &progress;
    _impl->prepare(_login, *url, t);
    // The listing gave the size already: no SIZE exchange before each FTP file.
    if (!_login.sftp) curl_easy_setopt(_impl->h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    RemoteResult r = _impl->result(curl_easy_perform(_impl->h), t);
    if (r.ok() || r.error == RemoteError::Local) {
        // The errno of the failed write says more than libcurl's general write error, and the part
        // file's path shows where it happened. A cancelled transfer keeps its own result.
        if (t.write_errno) {
            r = {RemoteError::Local, part->path().string() + ": " + std::strerror(t.write_errno), t.write_errno};
        }
    }
    if (!r.ok()) return r;  // the part file goes with `part`
    std::int64_t have = t.done;
    r = settle_fetched_size(
        listed_size, have, [&] { return _file_size(remote_path, stop); },
        [&](std::int64_t offset, std::int64_t length) {
            TransferProgress on = [&](std::int64_t d) {
                // The range counts from 0 again, so the offset is added to keep the caller's
                // progress rising: 80 bytes present and 5 fetched reports 85.
                if (progress) progress(offset + d);
            };
            return _download_range(remote_path, part->fd(), offset, length, on, stop);
        });
    if (!r.ok()) {
        // A stop during the size question looks like a server that gave no size; this restores the
        // real reason.
        if (stop.stop_requested()) r = {RemoteError::Cancelled, "cancelled"};
        return r;
    }
    try {
        // finish() closes the file first, so a late write error shows up here as a Local error.
        // The returned path can differ from `local_path` when that name was taken.
        std::filesystem::path saved = part->finish();
        if (saved_as) *saved_as = saved;
    } catch (const std::filesystem::filesystem_error& e) {
        r = {RemoteError::Local, e.what(), e.code().value()};
    }
    return r;
}

RemoteResult RemoteSession::download_range(const std::string& remote_path, int fd, std::int64_t offset,
                                           std::int64_t length, const TransferProgress& progress,
                                           std::stop_token stop) {
    std::lock_guard lock(_lock);
    return _download_range(remote_path, fd, offset, length, progress, stop);
}

// Expects the session lock to be held. The descriptor belongs to the caller and is not closed
// here.
RemoteResult RemoteSession::_download_range(const std::string& remote_path, int fd, std::int64_t offset,
                                            std::int64_t length, const TransferProgress& progress,
                                            std::stop_token stop) {
    if (!_impl->h || !_impl->opened) return {RemoteError::Transport, "not connected"};
    auto url = remote_url(_login, remote_path, false, !_impl->utf8);
    if (!url) return {RemoteError::BadName, "unusable file name"};
    Transfer t{stop};
    t.fd = fd;
    t.offset = offset;
    t.progress = &progress;
    _impl->prepare(_login, *url, t);
    // Both ends are inclusive: offset 1000 and length 500 give "1000-1499". The length must be at
    // least 1.
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    curl_easy_setopt(_impl->h, CURLOPT_RANGE, range.c_str());
    RemoteResult r = _impl->result(curl_easy_perform(_impl->h), t);
    if (t.write_errno) return {RemoteError::Local, std::strerror(t.write_errno), t.write_errno};
    // libcurl can report success for a range that ended early or ran on, so the count is compared
    // as well. Otherwise a gap in the file would go unnoticed.
    if (r.ok() && t.done != length)
        return {RemoteError::Transport, "range ended after " + std::to_string(t.done) + " of " + std::to_string(length) + " bytes"};
    return r;
}

// Waits for a running exchange to end; the stop token is the way to shorten that. Later calls
// answer "not connected" until open() succeeds again. `encrypted` is kept, so a reopened FTP
// session that had TLS still demands it.
void RemoteSession::close() {
    std::lock_guard lock(_lock);
    if (_impl->h) {
        curl_easy_cleanup(_impl->h);
        _impl->h = nullptr;
    }
    _impl->opened = false;
}

}  // namespace corvan::remote
