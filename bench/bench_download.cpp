// Download throughput on loopback: the download engine fetches one large NZB
// from a minimal NNTP server that serves yEnc articles from memory (run in a
// child process that also makes the articles, so the figures are the engine's
// own). Prints MB/s, CPU seconds per GB and the peak RSS of each download (the
// process's peak is reset before each) for 8 and 20 connections, plain and TLS.
//
// A pair of runs (20 connections) shows the speed cap at work, and a last case a
// small NZB from a server with per-connection latency and rate.
//
//   bench_download [size_mib=1024] [folder=/dev/shm] [cap_mib_per_s=200, 0: none] [rows=all|plain|tls]
//
// `rows` other than "all" runs only the uncapped rows of that kind (for profiling
// one path); the capped pair and the small NZB then are left out.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/codec/crc32.h"
#include "engine/download/usenet_downloader.h"
#include "engine/codec/yenc.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

// Decoded bytes in a full article. The server's offsets, the part counts and the NZB all follow
// from it.
constexpr std::size_t kArticle = 768000;

struct Cert {
    std::string cert_pem, key_pem;
};

// Makes a self-signed P-256 certificate for localhost. The server presents it and the downloader
// gets the same PEM as its extra CA file, so verification can succeed without an outside
// authority.
Cert make_cert() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day from now; the hour back leaves room for small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The alternative name has to match the host the downloader connects to in the TLS runs, and
    // CA:TRUE lets the certificate act as its own issuer.
    for (auto [nid, val] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers the fields and extensions, so it has to come after the last of them is
    // set.
    X509_sign(x, key, EVP_sha256());
    auto to_pem = [](auto writer) {
        BIO* b = BIO_new(BIO_s_mem());
        writer(b);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        // The memory belongs to the BIO, so the text is copied before the BIO is freed.
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    };
    Cert c;
    c.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    c.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

// ------------------------------------------------------------- the server

struct ServerData {
    std::string encoded;  // yEnc data lines of one article (shared by all full parts)
    // CRC of the decoded bytes, as the yEnc trailer states it, not of the encoded text.
    std::uint32_t crc = 0;
    std::string last_encoded;  // the shorter last part
    std::uint32_t last_crc = 0;
    std::uint64_t file_size = 0;
    std::size_t parts = 0;
    // A remote server seen from one connection: each reply starts `latency_ms` after
    // its request and is sent at `conn_rate` bytes per second (0: as fast as possible).
    int latency_ms = 0;
    std::uint64_t conn_rate = 0;
};

// Sends `n` bytes at `rate` bytes per second (counted from `start` over `sent`).
bool send_paced(int fd, SSL* ssl, const char* p, std::size_t n, bool more, std::uint64_t rate,
                std::chrono::steady_clock::time_point start, std::uint64_t& sent);

// Repeats until all n bytes are out, since one call may take fewer; false means the connection is
// no longer usable. `more` lets the kernel hold back a partial segment for the data that follows,
// and it has no effect on the TLS path.
bool send_all(int fd, SSL* ssl, const char* p, std::size_t n, bool more) {
    while (n > 0) {
        ssize_t w;
        if (ssl) {
            // SSL_write takes an int length, so each call is limited to 1 MiB.
            int r = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
            w = r > 0 ? r : -1;
        } else {
            // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a
            // SIGPIPE that would end the server process.
            w = ::send(fd, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool send_paced(int fd, SSL* ssl, const char* p, std::size_t n, bool more, std::uint64_t rate,
                std::chrono::steady_clock::time_point start, std::uint64_t& sent) {
    if (rate == 0) return send_all(fd, ssl, p, n, more);
    constexpr std::size_t kPiece = 64 * 1024;
    while (n > 0) {
        const std::size_t k = std::min(n, kPiece);
        // The due time is computed from the start and not from the previous piece, so a late
        // wake-up is caught up instead of adding up. At 8,000,000 bytes per second the first 64
        // KiB go at once and the second are due after 8192 microseconds.
        const auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
        std::this_thread::sleep_until(due);
        // Pieces before the last one are marked as continued, whatever the caller says about the
        // data after this block.
        if (!send_all(fd, ssl, p, k, more || k < n)) return false;
        sent += k;
        p += k;
        n -= k;
    }
    return true;
}

// Runs on one thread per connection and owns fd: it closes it on each way out. Requests are
// answered strictly in the order they arrive, so pipelined ones wait for those before them.
void serve_conn(int fd, SSL_CTX* ctx, const ServerData& d) {
    SSL* ssl = nullptr;
    if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    const std::string greet = "200 bench server\r\n";
    send_all(fd, ssl, greet.data(), greet.size(), false);
    // Bytes received but not yet handled. One read may bring several requests or half of one; an
    // unfinished line stays here until its newline arrives.
    std::string buf;
    char tmp[16384];
    while (true) {
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.rfind("BODY <p", 0) == 0) {
                // The number starts after the 7 characters of "BODY <p" and ends at the @: "BODY
                // <p12@bench>" gives 12. Part numbers count from 1, like the ids that write_nzb
                // creates.
                const std::size_t k = std::strtoull(line.c_str() + 7, nullptr, 10);
                const std::uint64_t begin = static_cast<std::uint64_t>(k - 1) * kArticle;
                // The last article is cut at the end of the file. With 1024 MiB, part 1399 starts
                // at 1073664000 and holds 77824 bytes.
                const std::uint64_t len = std::min<std::uint64_t>(kArticle, d.file_size - begin);
                // The =ypart line counts from 1 with an inclusive end, hence begin + 1: part 2
                // reads begin=768001 end=1536000.
                std::string head = "222 0 <p" + std::to_string(k) + "@bench>\r\n=ybegin part=" + std::to_string(k) +
                                   " total=" + std::to_string(d.parts) + " line=128 size=" +
                                   std::to_string(d.file_size) + " name=big.bin\r\n=ypart begin=" +
                                   std::to_string(begin + 1) + " end=" + std::to_string(begin + len) + "\r\n";
                // Goes by the length and not by the part number: if the file size is a multiple of
                // kArticle, the final part is a full one and uses the shared text.
                const bool last = len < kArticle;
                const std::string& enc = last ? d.last_encoded : d.encoded;
                // The leading line break closes the last data line, and the line with a single dot
                // ends the NNTP reply.
                const std::string tail = "\r\n=yend size=" + std::to_string(len) + " part=" + std::to_string(k) +
                                         " pcrc32=" + crc32_hex(last ? d.last_crc : d.crc) + "\r\n.\r\n";
                if (d.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.latency_ms));
                // Started after the latency, so the wait does not count as sending time that the
                // pacing would then make up for.
                const auto start = std::chrono::steady_clock::now();
                std::uint64_t sent = 0;
                if (!send_all(fd, ssl, head.data(), head.size(), true) ||
                    !send_paced(fd, ssl, enc.data(), enc.size(), true, d.conn_rate, start, sent) ||
                    !send_all(fd, ssl, tail.data(), tail.size(), false)) {
                    // Leaves both loops at once; the label below frees the TLS state and closes
                    // the socket.
                    goto done;
                }
            } else if (line.rfind("MODE READER", 0) == 0) {
                send_all(fd, ssl, "200 ok\r\n", 8, false);
            } else {
                // Any other command gets an error reply and the connection stays open. The literal
                // lengths passed here and above must match their strings.
                send_all(fd, ssl, "500 what\r\n", 10, false);
            }
        }
        ssize_t n;
        if (ssl) {
            int r = SSL_read(ssl, tmp, sizeof tmp);
            // Both an orderly close and an error become 0, which ends the loop below.
            n = r > 0 ? r : 0;
        } else {
            n = ::recv(fd, tmp, sizeof tmp, 0);
        }
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
done:
    if (ssl) SSL_free(ssl);
    ::close(fd);
}

// Body of the forked child. It does not return, so the child cannot run on into the parent's code;
// fetch ends it with SIGKILL. Without a certificate ctx stays null and the connections are plain.
[[noreturn]] void run_server(int listen_fd, const ServerData& d, const Cert* cert) {
    SSL_CTX* ctx = nullptr;
    if (cert) {
        ctx = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
        X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO* kb = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx, x);
        SSL_CTX_use_PrivateKey(ctx, k);
    }
    std::vector<std::thread> threads;  // the child process is killed at the end of each run
    while (true) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        // Sends short replies without waiting for earlier data to be acknowledged; where data
        // should be joined, send_all asks for it with MSG_MORE.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // cref is needed because a thread copies its arguments, and a copy per connection would
        // duplicate the article text. The data outlives the threads, as run_server does not
        // return.
        threads.emplace_back(serve_conn, fd, ctx, std::cref(d));
    }
}

// User and system time of all threads in this process; the server in the child process is not part
// of it.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resident memory of this process (VmRSS) or its peak since the last reset (VmHWM),
// in MiB.
long status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The key must include its colon. The kernel reports kB, so "VmHWM: 204800 kB" yields 200;
        // the result is -1 when no line matches.
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10) / 1024;
    }
    return -1;
}

// Starts a new peak: each row shows the peak of its own download.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Called in the child, so this memory and work stay out of the client's figures. One random
// article serves for every full part, which keeps the server small for any file size.
ServerData make_server_data(std::uint64_t size) {
    ServerData d;
    d.file_size = size;
    // Rounds up, so a remainder gets a part of its own: 1024 MiB make 1399 parts. main counts in
    // the same way for the NZB, and the two must agree.
    d.parts = (size + kArticle - 1) / kArticle;
    std::string raw(kArticle, '\0');
    std::uint32_t x = 12345;
    // A simple generator with a fixed start, so each child makes the same bytes. The top byte is
    // taken because the low bits of such a generator repeat after short periods.
    for (auto& c : raw) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    d.encoded.resize(yenc_encode_bound(raw.size()));
    // The buffer is first sized for the worst case and then cut to the length that the encoder
    // returns.
    d.encoded.resize(yenc_encode(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(),
                                 reinterpret_cast<std::uint8_t*>(d.encoded.data())));
    d.crc = crc32(raw.data(), raw.size());
    // An exact multiple of the article size would give 0 here, so the last part is then a full
    // article.
    const std::size_t last_len = size % kArticle == 0 ? kArticle : size % kArticle;
    d.last_encoded.resize(yenc_encode_bound(last_len));
    d.last_encoded.resize(yenc_encode(reinterpret_cast<const std::uint8_t*>(raw.data()), last_len,
                                      reinterpret_cast<std::uint8_t*>(d.last_encoded.data())));
    // The last part reuses the start of the same raw data, so it needs its own CRC over just that
    // length.
    d.last_crc = crc32(raw.data(), last_len);
    return d;
}

void write_nzb(const fs::path& path, std::size_t parts) {
    std::ofstream nzb(path);
    nzb << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
           "<file poster=\"b\" date=\"0\" subject=\"&quot;big.bin&quot; yEnc\"><groups><group>a.b</group></groups>"
           "<segments>\n";
    for (std::size_t k = 1; k <= parts; ++k) {
        // The ids have to keep the form p<number>@bench, since serve_conn reads the part number
        // from them. The byte count is one nominal value for all segments, the shorter last one
        // included.
        nzb << "<segment bytes=\"790000\" number=\"" << k << "\">p" << k << "@bench</segment>\n";
    }
    nzb << "</segments></file></nzb>\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path("/dev/shm");
    const int cap_arg = argc > 3 ? std::atoi(argv[3]) : 200;
    const std::string rows = argc > 4 ? argv[4] : "all";
    if (rows != "all" && rows != "plain" && rows != "tls") {
        std::fprintf(stderr, "rows must be all, plain or tls\n");
        return 2;
    }
    const std::uint64_t size = size_mib * 1024 * 1024;

    struct statvfs st {};
    // Asks for a fifth more than the file size: 1024 MiB need about 1229 MiB free. If statvfs
    // itself fails, the run goes on without the check.
    if (::statvfs(base.c_str(), &st) == 0 && static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) <
                                                  static_cast<double>(size) * 1.2) {
        std::fprintf(stderr, "not enough free space in %s for %llu MiB\n", base.c_str(),
                     static_cast<unsigned long long>(size_mib));
        return 1;
    }

    const std::size_t parts = (size + kArticle - 1) / kArticle;
    const Cert cert = make_cert();

    // The process id keeps runs that share a base folder apart.
    const fs::path work = base / ("corvan-bench-dl-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::ofstream(work / "ca.pem") << cert.cert_pem;
    write_nzb(work / "bench.nzb", parts);

    std::printf("download bench: %llu MiB, %zu articles of %zu bytes, decoder %s, folder %s\n",
                static_cast<unsigned long long>(size_mib), parts, kArticle, UsenetDownloader::decoder_name().c_str(),
                base.c_str());
    std::printf("resident before the first download: %ld MiB\n", status_mib("VmRSS:"));
    std::printf("%-6s %-5s %-9s %10s %12s %12s\n", "tls", "conns", "cap MiB/s", "MB/s", "cpu s/GB",
                "peak RSS MiB");
    struct Outcome {
        DownloadResult res;
        double cpu = 0;
        long peak_mib = 0;
    };
    // The server makes its articles in the child process.
    struct Serve {
        std::uint64_t file_size = 0;
        int latency_ms = 0;
        std::uint64_t conn_rate = 0;
    };
    // One complete run: opens a listening port, forks a server, downloads, takes the figures and
    // removes the output. The socket listens before the fork, so an early connection waits in its
    // backlog instead of being refused while the child makes its articles.
    auto fetch = [&](const Serve& serve, const fs::path& nzb, bool tls, int conns, int cap_mib) {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0 in the bind, so the kernel picks a free one, and getsockname reads it
        // back for the provider entry.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd, 128);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        const int port = ntohs(a.sin_port);
        const pid_t child = ::fork();
        if (child == 0) {
            ServerData data = make_server_data(serve.file_size);
            data.latency_ms = serve.latency_ms;
            data.conn_rate = serve.conn_rate;
            run_server(lfd, data, tls ? &cert : nullptr);
        }
        ::close(lfd);

        UsenetDownloader dl({.extra_ca_file = work / "ca.pem"});
        // The TLS runs connect by the name that stands in the certificate; the plain ones use the
        // address directly.
        const Json provider = {{"host", tls ? "localhost" : "127.0.0.1"}, {"port", port}, {"ssl", tls},
                               {"connections", conns}};
        // Placed right before the download together with the CPU reading, so neither figure
        // includes the setup or the previous row.
        reset_peak_rss();
        const double cpu0 = cpu_seconds();
        Outcome o;
        o.res = dl.download(nzb, work / "out", provider,
                            {.password = "", .auto_extract = false, .par_repair = false,
                             .temp_base_dir = work / "tmp", .speed_limit_mbps = cap_mib});
        o.cpu = cpu_seconds() - cpu0;
        // Read before the cleanup and after the download has returned; VmHWM keeps the peak even
        // though memory may have been released since.
        o.peak_mib = status_mib("VmHWM:");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Clears the result, so the next row starts from empty folders and the base folder holds
        // one download at a time.
        fs::remove_all(work / "out");
        fs::remove_all(work / "tmp");
        return o;
    };
    auto run_once = [&](bool tls, int conns, int cap_mib) {
        const Outcome o = fetch(Serve{size}, work / "bench.nzb", tls, conns, cap_mib);
        const auto& res = o.res;
        const double cpu = o.cpu;
        const double gb = static_cast<double>(res.bytes) / 1e9;
        // The lower limits avoid a division by zero when nothing was received. A row is marked if
        // the download reports failure or the byte count differs from the size served.
        std::printf("%-6s %-5d %-9s %10.0f %12.2f %12ld%s\n", tls ? "yes" : "no", conns,
                    cap_mib > 0 ? std::to_string(cap_mib).c_str() : "-",
                    static_cast<double>(res.bytes) / 1e6 / std::max(res.seconds, 1e-9), cpu / std::max(gb, 1e-9),
                    o.peak_mib, res.ok && static_cast<std::uint64_t>(res.bytes) == size ? "" : "  (INCOMPLETE)");
        std::fflush(stdout);
    };
    for (bool tls : {false, true}) {
        // Skips the other kind: with "plain" the TLS pass is left out, with "tls" the plain pass,
        // and "all" matches neither.
        if (rows == (tls ? "plain" : "tls")) continue;
        for (int conns : {8, 20}) run_once(tls, conns, 0);
    }
    if (rows != "all") {
        fs::remove_all(work);
        return 0;
    }
    // The speed cap: the pass's receive rate (encoded bytes, ~2 % above the
    // decoded MB/s shown) should sit just below the cap.
    if (cap_arg > 0) {
        for (bool tls : {false, true}) run_once(tls, 20, cap_arg);
    }
    // A small NZB (44 articles) from a server that answers each request after
    // 20 ms and sends 8 MB/s per connection, as a remote one does: with every
    // connection busy it takes about its size / (connections x 8 MB/s).
    {
        // Taking 1000 bytes off gives 33,791,000 bytes, which still make 44 articles but with a
        // last one of 767,000 bytes, so the short part is used as well.
        const Serve small{44 * kArticle - 1000, 20, 8'000'000};
        const std::size_t small_parts = (small.file_size + kArticle - 1) / kArticle;
        write_nzb(work / "small.nzb", small_parts);
        std::printf("small NZB: %zu articles, 20 ms per request, 8 MB/s per connection\n", small_parts);
        for (int conns : {4, 8}) {
            const Outcome o = fetch(small, work / "small.nzb", false, conns, 0);
            // Leaves out the 20 ms per request: 1.06 s for 4 connections and 0.53 s for 8, so the
            // measured time is expected to lie above it.
            const double ideal = static_cast<double>(small.file_size) / (conns * 8e6);
            std::printf("  %d connections: %.2f s (all busy: %.2f s)%s\n", conns, o.res.seconds, ideal,
                        o.res.ok && static_cast<std::uint64_t>(o.res.bytes) == small.file_size ? "" : "  (INCOMPLETE)");
            std::fflush(stdout);
        }
    }
    fs::remove_all(work);
    return 0;
}
