// The provider's upload speed limit on loopback: one upload over several connections to a
// minimal posting sink (a child process), limited to 2,000 KB/s by default, measured over
// 20 seconds after a first second. Prints the rate on the wire (the articles as sent:
// headers, yEnc lines and escapes), which the limit holds, and how far it lies from the
// limit; then the same upload without a limit for comparison.
//
// The rate on the wire is what the posting sink (a child process) counts as received.
//
// Usage: bench_upload_limit [limit KB/s, default 2000] [seconds, default 20] [connections, default 8]

#include <sys/mman.h>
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
#include <new>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/upload/native_uploader.h"
#include "nntp_sink.h"

#include <spdlog/spdlog.h>

using namespace corvan;

namespace {

using Clock = std::chrono::steady_clock;

// The sink counts what it receives into memory shared with this process.
std::atomic<std::uint64_t>* shared_counter() {
    void* mem = mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    if (mem == MAP_FAILED) std::abort();
    return new (mem) std::atomic<std::uint64_t>(0);
}

struct Measured {
    double wire_rate = 0.0;     // bytes per second the server received
    double payload_rate = 0.0;  // file bytes per second of the articles done
    double seconds = 0.0;
};

// Posts `input` and measures, from `warmup` seconds after the start for `seconds`, what the
// server receives and which articles are done; then halts the upload.
Measured run(const std::filesystem::path& input, int port, std::atomic<std::uint64_t>* received, int connections,
             int limit_kbps, double warmup, double seconds) {
    NativeUploader up;
    UploadParams p;
    p.input_files = {input};
    p.host = "127.0.0.1";
    p.port = port;
    p.ssl = false;
    p.connections = connections;
    if (limit_kbps > 0) p.pacer = std::make_shared<UploadPacer>(limit_kbps * 1024.0);
    std::stop_source halt;
    p.halt = halt.get_token();
    std::atomic<std::int64_t> done_bytes{0};
    p.progress_callback = [&](double, double) { done_bytes += p.article_size; };
    Measured m;
    std::jthread measure([&](std::stop_token st) {
        auto wait_until = [&](auto t) {
            while (!st.stop_requested() && Clock::now() < t) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return !st.stop_requested();
        };
        const auto t0 = Clock::now();
        if (!wait_until(t0 + std::chrono::duration<double>(warmup))) return;
        const auto a = Clock::now();
        const std::uint64_t wire_a = received->load();
        const std::int64_t done_a = done_bytes.load();
        const bool whole = wait_until(a + std::chrono::duration<double>(seconds));
        const auto b = Clock::now();
        m.seconds = std::chrono::duration<double>(b - a).count();
        m.wire_rate = static_cast<double>(received->load() - wire_a) / m.seconds;
        m.payload_rate = static_cast<double>(done_bytes.load() - done_a) / m.seconds;
        if (whole) halt.request_stop();
    });
    up.upload(p);
    measure.request_stop();
    measure.join();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const int limit = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 8;
    std::atomic<std::uint64_t>* received = shared_counter();
    const auto [pid, port] = bench::start_sink_process(nullptr, received);

    char dir_tmpl[] = "/tmp/bench_upload_limit-XXXXXX";
    if (!mkdtemp(dir_tmpl)) return 1;
    const std::filesystem::path dir = dir_tmpl;
    const auto input = dir / "payload.bin";
    // More than the limit can carry in the time: the upload never runs out of articles.
    const auto bytes = static_cast<std::size_t>(limit * 1024.0 * (seconds + 2.0) * 1.5) + (8u << 20);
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
    const double cap = limit * 1024.0;

    const Measured limited = run(input, port, received, connections, limit, 1.0, seconds);
    std::printf("limit %d KB/s, %d connections, 768000-byte articles, measured for %.1f s after 1 s\n", limit,
                connections, limited.seconds);
    std::printf("  on the wire %.0f KB/s (%+.1f %% of the limit); payload of the articles done %.0f KB/s\n",
                limited.wire_rate / 1024.0, (limited.wire_rate / cap - 1.0) * 100.0, limited.payload_rate / 1024.0);
    const Measured open = run(input, port, received, connections, 0, 0.0, 0.05);
    std::printf("without a limit: %.1f MB/s on the wire\n", open.wire_rate / 1e6);

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
