#pragma once

// A minimal NNTP posting sink for throughput measurements: greets, answers
// CAPABILITIES/MODE READER/AUTHINFO/QUIT, and for POST swallows the article up to
// the "\r\n.\r\n" terminator and answers 240. It does as little as it can so the
// client, not the server, is what gets measured. Plain TCP or TLS (a self-signed
// certificate made with the OpenSSL API). One thread per connection.
//
// Meant to run in a child process (see bench_post.cpp) so its CPU time stays out of
// the client's figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvan::bench {

struct SinkCert {
    std::string cert_pem;
    std::string key_pem;
};

// Self-signed certificate for "localhost" (DNS) and 127.0.0.1 (IP), usable as its own CA.
inline SinkCert make_sink_cert() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    SinkCert out;
    auto dump = [](auto writer) {
        BIO* b = BIO_new(BIO_s_mem());
        writer(b);
        char* data = nullptr;
        long len = BIO_get_mem_data(b, &data);
        std::string s(data, static_cast<std::size_t>(len));
        BIO_free(b);
        return s;
    };
    out.cert_pem = dump([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.key_pem = dump([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

class NntpSink {
public:
    // Binds 127.0.0.1 on an ephemeral port; `cert` null: plain TCP.
    explicit NntpSink(const SinkCert* cert) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_fd, 128) != 0) {
            throw std::runtime_error("sink: bind failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        if (cert) {
            _ctx = SSL_CTX_new(TLS_server_method());
            BIO* cb = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
            X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            BIO_free(cb);
            BIO* kb = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
            EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            BIO_free(kb);
            SSL_CTX_use_certificate(_ctx, x);
            SSL_CTX_use_PrivateKey(_ctx, k);
            X509_free(x);
            EVP_PKEY_free(k);
        }
    }
    int port() const { return _port; }
    // Counts every byte received on any connection into `*counter` (for example a counter
    // in memory shared with the parent process); none by default.
    void count_into(std::atomic<std::uint64_t>* counter) { _received = counter; }

    // Serves until the process ends (the sink runs in a child process that is killed).
    [[noreturn]] void serve_forever() {
        std::vector<std::thread> threads;
        for (;;) {
            int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            threads.emplace_back([this, c] { session(c); });
            // Never joined: the sink process is ended by its parent as a whole.
        }
    }

private:
    struct Io {
        int fd;
        SSL* ssl;
        long read(char* buf, int n) {
            return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, static_cast<size_t>(n), 0);
        }
        bool write(const std::string& s) {
            long n = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                         : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            return n == static_cast<long>(s.size());
        }
    };

    void session(int fd) {
        Io io{fd, nullptr};
        if (_ctx) {
            io.ssl = SSL_new(_ctx);
            SSL_set_fd(io.ssl, fd);
            if (SSL_accept(io.ssl) != 1) {
                SSL_free(io.ssl);
                ::close(fd);
                return;
            }
        }
        io.write("200 sink ready\r\n");
        std::vector<char> buf(1 << 20);
        std::string line;
        bool in_article = false;
        char tail[5] = {0, 0, 0, 0, 0};  // last bytes of the article so far
        for (;;) {
            long n = io.read(buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            if (_received) _received->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            long pos = 0;
            while (pos < n) {
                if (in_article) {
                    // Look for CR LF . CR LF, also across read boundaries.
                    const char* start = buf.data() + pos;
                    long left = n - pos;
                    long end = -1;
                    for (int k = 1; k <= 4 && k <= left; ++k) {
                        char joined[9];
                        std::memcpy(joined, tail, 5);
                        std::memcpy(joined + 5, start, static_cast<size_t>(k));
                        if (std::memcmp(joined + k, "\r\n.\r\n", 5) == 0) {
                            end = k;
                            break;
                        }
                    }
                    // yEnc bodies hold no "." at all, so looking for dots is fast.
                    for (long i = 0; end < 0 && i < left;) {
                        const void* dot = std::memchr(start + i, '.', static_cast<size_t>(left - i));
                        if (!dot) break;
                        const long d = static_cast<const char*>(dot) - start;
                        if (d >= 2 && d + 2 < left && start[d - 2] == '\r' && start[d - 1] == '\n' &&
                            start[d + 1] == '\r' && start[d + 2] == '\n') {
                            end = d + 3;
                        }
                        i = d + 1;
                    }
                    if (end < 0) {
                        if (left >= 5) {
                            std::memcpy(tail, start + left - 5, 5);
                        } else {
                            std::memmove(tail, tail + left, static_cast<size_t>(5 - left));
                            std::memcpy(tail + 5 - left, start, static_cast<size_t>(left));
                        }
                        pos = n;
                        break;
                    }
                    pos += end;
                    in_article = false;
                    std::memset(tail, 0, sizeof tail);
                    if (!io.write("240 ok\r\n")) return finish(io);
                    continue;
                }
                const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', static_cast<size_t>(n - pos)));
                if (!nl) {
                    line.append(buf.data() + pos, static_cast<size_t>(n - pos));
                    pos = n;
                    break;
                }
                line.append(static_cast<const char*>(buf.data() + pos), nl);
                pos = nl - buf.data() + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string reply;
                if (line.rfind("POST", 0) == 0) {
                    reply = "340 send\r\n";
                    in_article = true;
                    tail[3] = '\r';  // an article that starts with ".\r\n" still ends
                    tail[4] = '\n';
                } else if (line.rfind("CAPABILITIES", 0) == 0) {
                    reply = "101 caps\r\nVERSION 2\r\nREADER\r\nPOST\r\n.\r\n";
                } else if (line.rfind("authinfo user", 0) == 0) {
                    reply = "381 more\r\n";
                } else if (line.rfind("authinfo pass", 0) == 0) {
                    reply = "281 ok\r\n";
                } else if (line.rfind("QUIT", 0) == 0) {
                    io.write("205 bye\r\n");
                    return finish(io);
                } else {
                    reply = "200 ok\r\n";
                }
                line.clear();
                if (!io.write(reply)) return finish(io);
            }
        }
        finish(io);
    }
    static void finish(Io& io) {
        if (io.ssl) SSL_free(io.ssl);
        ::close(io.fd);
    }

    int _fd = -1;
    int _port = 0;
    std::atomic<std::uint64_t>* _received = nullptr;
    SSL_CTX* _ctx = nullptr;
};

// Starts a sink in a forked child process (call it before this process starts any thread)
// and returns (pid, port); the caller kills and reaps the child. `received`, when given,
// must lie in memory shared with the child (mmap MAP_SHARED).
inline std::pair<pid_t, int> start_sink_process(const SinkCert* cert,
                                                std::atomic<std::uint64_t>* received = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        NntpSink sink(cert);
        sink.count_into(received);
        int port = sink.port();
        if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(fds[1]);
        sink.serve_forever();
    }
    ::close(fds[1]);
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(fds[0]);
    return {pid, port};
}

}  // namespace corvan::bench
