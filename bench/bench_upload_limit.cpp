// The provider's upload speed limit on loopback: one upload over several connections to a
// minimal posting sink (a child process), limited to 2,000 KB/s by default, measured over
// 20 seconds. Prints the payload rate (file bytes, what the page shows) and the rate on the
// wire (the articles as sent: headers, yEnc lines and escapes), which the limit holds, and
// how far each lies from the limit; then the same upload without a limit for comparison.
//
// Usage: bench_upload_limit [limit KB/s, default 2000] [seconds, default 20] [connections, default 8]

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/codec/article_encoder.h"
#include "engine/upload/native_uploader.h"
#include "nntp_sink.h"

#include <spdlog/spdlog.h>

using namespace corvan;

namespace {

using Clock = std::chrono::steady_clock;

std::pair<pid_t, int> start_sink() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        bench::NntpSink sink(nullptr);
        int port = sink.port();
        if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        close(fds[1]);
        sink.serve_forever();
    }
    close(fds[1]);
    int port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    close(fds[0]);
    return {pid, port};
}

// Bytes on the wire of one article of `payload` bytes as the encoder builds it.
double wire_ratio(const std::filesystem::path& input, std::size_t article_size) {
    std::ifstream in(input, std::ios::binary);
    std::vector<std::uint8_t> data(article_size);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ArticleFileInfo f;
    f.filename = f.filename_wire = input.filename().string();
    f.head_prefix = make_head_prefix("poster@example.invalid", {"alt.binaries.test"});
    f.file_num = 1;
    f.total_files = 1;
    f.file_segments = 1000;
    f.file_size = article_size * 1000;
    QueuedArticle a;
    build_article(a, f, 1, 0, data, rfc2822_date_gmt(std::time(nullptr)));
    return static_cast<double>(a.article.view().size() + 5) / static_cast<double>(article_size);
}

struct Measured {
    double payload_rate = 0.0;  // bytes per second
    double seconds = 0.0;
    int articles = 0;
};

// Posts `input` until `seconds` have passed, then halts the upload; the rate is that of the
// articles done by then.
Measured run(const std::filesystem::path& input, int port, int connections, int limit_kbps, double seconds) {
    NativeUploader up;
    UploadParams p;
    p.input_files = {input};
    p.host = "127.0.0.1";
    p.port = port;
    p.ssl = false;
    p.connections = connections;
    if (limit_kbps > 0) p.speed_limit = limit_kbps;
    std::stop_source halt;
    p.halt = halt.get_token();
    std::mutex mu;
    std::int64_t bytes_in_time = 0;
    int articles_in_time = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    std::atomic<int> reports{0};
    p.progress_callback = [&](double, double) {
        const auto now = Clock::now();
        ++reports;
        std::lock_guard lk(mu);
        if (now <= end) {
            bytes_in_time += static_cast<std::int64_t>(p.article_size);
            ++articles_in_time;
        }
        if (now >= end) halt.request_stop();
    };
    std::jthread stopper([&](std::stop_token st) {
        while (!st.stop_requested() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        halt.request_stop();
    });
    up.upload(p);
    stopper.request_stop();
    const double elapsed = std::min(std::chrono::duration<double>(Clock::now() - t0).count(), seconds);
    Measured m;
    std::lock_guard lk(mu);
    m.seconds = elapsed;
    m.articles = articles_in_time;
    m.payload_rate = static_cast<double>(bytes_in_time) / elapsed;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int limit = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 8;
    const auto [pid, port] = start_sink();

    char dir_tmpl[] = "/tmp/bench_upload_limit-XXXXXX";
    if (!mkdtemp(dir_tmpl)) return 1;
    const std::filesystem::path dir = dir_tmpl;
    const auto input = dir / "payload.bin";
    // More than the limit can carry in the time: the upload never runs out of articles.
    const auto bytes = static_cast<std::size_t>(limit * 1024.0 * seconds * 1.5) + (8u << 20);
    {
        std::ofstream out(input, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::mt19937_64 rng(7);
        for (std::size_t done = 0; done < bytes; done += block.size()) {
            for (std::size_t k = 0; k < block.size(); k += 8) {
                const auto v = rng();
                std::memcpy(block.data() + k, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    spdlog::set_level(spdlog::level::warn);
    const double ratio = wire_ratio(input, 768000);
    const double cap = limit * 1024.0;

    const Measured limited = run(input, port, connections, limit, seconds);
    const double wire = limited.payload_rate * ratio;
    std::printf("limit %d KB/s, %d connections, 768000-byte articles, measured over %.1f s (%d articles)\n", limit,
                connections, limited.seconds, limited.articles);
    std::printf("  payload %.0f KB/s (%+.1f %% of the limit), wire %.0f KB/s (%+.1f %%)\n", limited.payload_rate / 1024.0,
                (limited.payload_rate / cap - 1.0) * 100.0, wire / 1024.0, (wire / cap - 1.0) * 100.0);
    const Measured open = run(input, port, connections, 0, std::min(seconds, 3.0));
    std::printf("without a limit: payload %.1f MB/s over %.1f s\n", open.payload_rate / 1e6, open.seconds);

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
