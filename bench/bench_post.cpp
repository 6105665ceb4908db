// Posting throughput of the upload engine on loopback against a minimal sink.
//
// Prints, for 1, 8 and 20 connections, plain and TLS: payload MB/s, client CPU
// seconds per GB of payload, and the client's peak RSS; plus single-core article
// assembly speed (headers + yEnc + control lines into one buffer).
//
// The sink runs in a forked child process (made before any thread exists) so the
// figures are the client's alone. Usage: bench_post [payload MiB, default 1024]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/codec/article_encoder.h"
#include "engine/upload/native_uploader.h"
#include "nntp_sink.h"

#include <spdlog/spdlog.h>

using namespace corvan;

namespace {

// Times the posting engine from the client's side. main forks the two sinks, writes one random
// payload to a temporary folder, runs the assembly loop on its own, then uploads that payload six
// times, each with a new uploader. CPU time is read before and after each upload and subtracted,
// while peak memory is read once at the end and so covers the whole process. The sinks must be
// forked first and are killed and reaped last.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so it can't be split
// between runs by subtraction as CPU time can.
long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void assembly_bench() {
    std::vector<std::uint8_t> data(768000);
    // The fixed seed gives the same bytes in every run, so results from different builds compare
    // like with like.
    std::mt19937 rng(1);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ArticleFileInfo f;
    f.filename = f.filename_wire = "bench.7z.001";
    f.head_prefix = make_head_prefix("poster@example.invalid", {"alt.binaries.test"});
    f.file_num = 1;
    f.total_files = 1;
    f.file_segments = 1000;
    f.file_size = 768000000;
    const std::string date = rfc2822_date_gmt(std::time(nullptr));
    QueuedArticle a;
    const int rounds = 2000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) build_article(a, f, i + 1, static_cast<std::uint64_t>(i) * 768000, data, date);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Decimal megabytes: 2000 rounds of 768000 bytes are 1536 MB, so 2 seconds would print 768
    // MB/s.
    std::printf("article assembly (768000-byte segments, one core): %.0f MB/s (%d articles in %.2fs)\n",
                rounds * 768000.0 / s / 1e6, rounds, s);
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    // Made before the forks so that the TLS sink and the CA file written below use the same
    // certificate.
    const bench::SinkCert cert = bench::make_sink_cert();
    // Fork both sinks before any thread exists in this process.
    const auto [plain_pid, plain_port] = bench::start_sink_process(nullptr);
    const auto [tls_pid, tls_port] = bench::start_sink_process(&cert);

    char dir_tmpl[] = "/tmp/bench_post-XXXXXX";
    if (!mkdtemp(dir_tmpl)) return 1;
    const std::filesystem::path dir = dir_tmpl;
    const auto ca = dir / "sink-ca.pem";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before an upload can need it.
    std::ofstream(ca) << cert.cert_pem;
    const auto input = dir / "payload.bin";
    {
        std::ofstream out(input, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::mt19937_64 rng(7);
        for (long i = 0; i < mib; ++i) {
            // The block size is a multiple of 8, so 131072 draws fill it exactly and the last
            // memcpy ends at its end.
            for (std::size_t k = 0; k < block.size(); k += 8) {
                const auto v = rng();
                std::memcpy(block.data() + k, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const double payload = static_cast<double>(mib) * 1048576.0;
    spdlog::set_level(spdlog::level::warn);

    assembly_bench();
    std::printf("payload %ld MiB, article size 768000\n", mib);
    std::printf("%-6s %6s %10s %12s %12s\n", "mode", "conns", "MB/s", "CPU s/GB", "posted");
    for (bool tls : {false, true}) {
        for (int conns : {1, 8, 20}) {
            NativeUploader up;
            UploadParams p;
            p.input_files = {input};
            p.host = tls ? "localhost" : "127.0.0.1";
            p.port = tls ? tls_port : plain_port;
            p.ssl = tls;
            p.connections = conns;
            p.nzb_output = dir / "out.nzb";
            p.connect_options.extra_ca_file = ca;
            p.connect_options.extra_ca_only = true;
            // RUSAGE_SELF sums every thread of this process, so the engine's worker threads are
            // counted and the forked sinks are not.
            const double cpu0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = up.upload(p);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double cpu = cpu_seconds() - cpu0;
            // The default 1024 MiB is 1.074 decimal GB: a run of 2 seconds prints 537 MB/s, and
            // 2.15 CPU seconds print 2.00 s/GB.
            std::printf("%-6s %6d %10.0f %12.2f %7d/%d\n", tls ? "TLS" : "plain", conns, payload / wall / 1e6,
                        cpu / (payload / 1e9), r.posted, r.total);
        }
    }
    std::printf("peak RSS of the client: %.1f MB (queue bound 2 x connections x ~780 kB articles)\n",
                peak_rss_kb() / 1024.0);

    // Kill before waiting: waitpid blocks until the child has ended, and it also reaps the child's
    // process entry.
    kill(plain_pid, SIGKILL);
    kill(tls_pid, SIGKILL);
    waitpid(plain_pid, nullptr, 0);
    waitpid(tls_pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
