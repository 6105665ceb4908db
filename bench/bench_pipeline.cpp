// Sequential against pipelined processing of a queue of equal sources through the whole
// task processor (I/O check, 7-Zip, PAR2, posting, NZB, history, clean-up): wall time,
// tasks per hour and the peak of temporary bytes on disk, per mode.
//
//   bench_pipeline [sources=10] [size_mib=200] [port=0] [connections=8] [modes=both] [par2 %=10]
//                  [post MB/s=0]
//
// port 0 posts to the loopback sink (nntp_sink.h, in a forked child process made before
// any thread exists); any other port posts to the news server on 127.0.0.1 there (119:
// INN, scripts/inn-setup.sh). A posting rate above 0 puts a forwarder in front of the
// server that holds the upload direction to that many MB/s in all (a slower provider),
// so that posting can be made to take about as long as packing. modes: "both", "sequential" or "pipelined". Default
// processing settings (store-mode 7-Zip, 10 % PAR2, 768,000-byte articles), task folders on
// disk and the I/O check off (it would watch every freshly written source for 5 s).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "core/system/logging.h"
#include "engine/tasks/pipeline_manager.h"
#include "engine/tasks/processor.h"
#include "engine/safeguards/quarantine.h"
#include "engine/tasks/queue_manager.h"
#include "nntp_sink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_random_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::uint64_t done = 0; done < bytes; done += 1 << 20) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const auto n = std::min<std::uint64_t>(1 << 20, bytes - done);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    }
}

std::uint64_t tree_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) {
            const auto size = it->file_size(e2);
            if (!e2) total += size;
        }
    }
    return total;
}

// Forwards every connection to 127.0.0.1:`target`, holding the client-to-server
// direction of each to `bytes_per_second`. Serves until the process ends.
[[noreturn]] void serve_throttled(int listen_fd, int target, double bytes_per_second) {
    std::vector<std::thread> threads;  // never joined: the process is ended as a whole
    for (;;) {
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        threads.emplace_back([client, target, bytes_per_second] {
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(target));
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(server);
                return;
            }
            const auto t0 = Clock::now();
            double sent = 0;
            std::vector<char> buf(64 * 1024);
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) break;
                bool done = false;
                for (int i = 0; i < 2 && !done; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const long n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                    if (n <= 0) {
                        done = true;
                        break;
                    }
                    if (i == 0) {
                        sent += static_cast<double>(n);
                        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(sent / bytes_per_second));
                        std::this_thread::sleep_until(due);
                    }
                    for (long off = 0; off < n;) {
                        const long w = ::send(fds[1 - i].fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                        if (w <= 0) {
                            done = true;
                            break;
                        }
                        off += w;
                    }
                }
                if (done) break;
            }
            ::close(client);
            ::close(server);
        });
    }
}

// Starts the forwarder in a child process; returns (pid, port).
std::pair<pid_t, int> start_throttle(int target, double bytes_per_second) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const pid_t pid = fork();
    if (pid == 0) serve_throttled(fd, target, bytes_per_second);
    ::close(fd);
    return {pid, ntohs(addr.sin_port)};
}

struct Figures {
    double wall = 0;
    int completed = 0;
    int failed = 0;
    std::uint64_t peak_temp = 0;
    double pack_seconds = 0;    // I/O check to the end of PAR2, summed over tasks
    double upload_seconds = 0;  // posting to the end of the clean-up, summed over tasks
};

Figures run_mode(const std::string& mode, const fs::path& work, const std::vector<fs::path>& sources, int port,
                 int connections, int redundancy, const fs::path& app_root) {
    const fs::path data = work / ("data-" + mode);
    Figures fig;
    {
        corvan::ConfigManager config(work / ("cfg-" + mode));
        config.update(corvan::Json{
            {"data_dir", data.string()},
            {"processing_mode", mode},
            {"providers", corvan::Json::array({corvan::Json{{"host", "127.0.0.1"},
                                                            {"port", port},
                                                            {"ssl", false},
                                                            {"connections", connections},
                                                            {"usage", "upload"}}})},
            {"newsgroups", corvan::Json::array({"alt.binaries.test"})},
            {"disk_guard_min_free_gb", 5},
            {"par_redundancy", redundancy},
            // Task folders on disk (the figure is disk use), no 5-second watch of fresh files.
            {"ram_mode_enabled", false},
            {"io_protection_enabled", false},
        });
        corvan::Database db(work / ("db-" + mode));
        corvan::QuarantineManager quarantine(work / ("q-" + mode), &db);
        corvan::QueueManager queue(1);
        corvan::PipelineManager pipeline(mode == "pipelined" ? corvan::PipelineMode::PIPELINED
                                                             : corvan::PipelineMode::SEQUENTIAL);
        // RAM-backed task folders of this run only (other programs on the machine may use
        // the standard one).
        const fs::path ram_root = fs::path("/dev/shm") / ("corvan-bench-" + std::to_string(::getpid())) / "corvan";
        corvan::ProcessorShared shared;
        shared.ram_root = ram_root;
        corvan::Processor processor(&queue, &pipeline, &quarantine, app_root, &db, &config, nullptr, shared);

        std::mutex mu;
        std::map<qint64, std::map<std::string, Clock::time_point>> marks;
        std::atomic<int> completed{0}, failed{0};
        QObject::connect(
            &processor, &corvan::Processor::task_stage_changed, &processor,
            [&](qint64 id, QString text) {
                std::lock_guard lock(mu);
                marks[id].emplace(text.toStdString(), Clock::now());  // first time each stage began
            },
            Qt::DirectConnection);
        QObject::connect(
            &processor, &corvan::Processor::task_completed, &processor,
            [&](qint64 id) {
                {
                    std::lock_guard lock(mu);
                    marks[id].emplace("end", Clock::now());
                }
                ++completed;
            },
            Qt::DirectConnection);
        QObject::connect(
            &processor, &corvan::Processor::task_failed, &processor,
            [&](qint64 id, QString e) {
                std::printf("  task %lld failed: %s\n", static_cast<long long>(id), e.toStdString().c_str());
                ++failed;
            },
            Qt::DirectConnection);

        std::atomic<std::uint64_t> peak{0};
        std::jthread sampler([&](std::stop_token st) {
            while (!st.stop_requested()) {
                const auto now = tree_bytes(data / "temp");
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });

        processor.start();
        for (const auto& s : sources) queue.add_task(s);
        const auto t0 = Clock::now();
        queue.global_resume();
        const int total = static_cast<int>(sources.size());
        while (completed + failed < total) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fig.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        processor.stop();
        sampler.request_stop();
        sampler.join();

        fig.completed = completed;
        fig.failed = failed;
        fig.peak_temp = peak;
        std::lock_guard lock(mu);
        for (const auto& [id, m] : marks) {
            auto at = [&m](const char* k) { return m.count(k) ? m.at(k) : Clock::time_point{}; };
            if (m.count("I/O Check") && m.count("Uploading")) {
                // Pipelined: packing ends where the package starts waiting.
                const auto pack_end = m.count("Warte auf Upload...") ? at("Warte auf Upload...") : at("Uploading");
                fig.pack_seconds += std::chrono::duration<double>(pack_end - at("I/O Check")).count();
            }
            if (m.count("Uploading") && m.count("end")) {
                fig.upload_seconds += std::chrono::duration<double>(at("end") - at("Uploading")).count();
            }
        }
    }
    std::error_code ec;
    fs::remove_all(data, ec);
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::stoi(argv[1]) : 10;
    const std::uint64_t size_mib = argc > 2 ? std::stoull(argv[2]) : 200;
    int port = argc > 3 ? std::stoi(argv[3]) : 0;
    const int connections = argc > 4 ? std::stoi(argv[4]) : 8;
    const std::string modes = argc > 5 ? argv[5] : "both";
    const int redundancy = argc > 6 ? std::stoi(argv[6]) : 10;

    const double post_mbps = argc > 7 ? std::stod(argv[7]) : 0.0;

    pid_t sink_pid = 0, throttle_pid = 0;
    if (port == 0) std::tie(sink_pid, port) = corvan::bench::start_sink_process(nullptr);
    const int server_port = port;
    // The forwarder's per-connection share of the rate.
    if (post_mbps > 0) std::tie(throttle_pid, port) = start_throttle(port, post_mbps * 1e6 / connections);

    QCoreApplication app(argc, argv);
    if (std::getenv("BENCH_VERBOSE")) {
        // Timestamped log lines of the run on standard error.
        corvan::logging::root_sink()->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    const fs::path app_root = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const fs::path work = fs::temp_directory_path() / ("corvan-bench-pipe-" + std::to_string(::getpid()));
    std::vector<fs::path> sources;
    for (int i = 0; i < count; ++i) {
        const fs::path dir = work / "src" / ("source " + std::to_string(i + 1));
        fs::create_directories(dir);
        write_random_file(dir / "data.bin", size_mib << 20, static_cast<std::uint64_t>(i) + 1);
        // Older than the I/O check's stability window.
        fs::last_write_time(dir / "data.bin", fs::file_time_type::clock::now() - std::chrono::minutes(5));
        sources.push_back(dir);
    }

    std::printf("%d sources of %llu MiB, PAR2 %d %%, %d connections, %s on 127.0.0.1:%d", count,
                static_cast<unsigned long long>(size_mib), redundancy, connections, sink_pid ? "sink" : "news server",
                server_port);
    if (post_mbps > 0) std::printf(", posting held to %.1f MB/s", post_mbps);
    std::printf("\n");
    std::printf("%-11s %9s %10s %9s %15s %12s %14s\n", "mode", "wall s", "tasks/h", "MiB/s", "peak temp MiB",
                "pack s (sum)", "upload s (sum)");
    int rc = 0;
    for (const std::string mode : {"sequential", "pipelined"}) {
        if (modes != "both" && modes != mode) continue;
        const Figures f = run_mode(mode, work, sources, port, connections, redundancy, app_root);
        std::printf("%-11s %9.1f %10.0f %9.1f %15.1f %12.1f %14.1f\n", mode.c_str(), f.wall, f.completed * 3600.0 / f.wall,
                    static_cast<double>(size_mib) * f.completed / f.wall, f.peak_temp / 1048576.0, f.pack_seconds,
                    f.upload_seconds);
        std::fflush(stdout);
        if (f.failed) rc = 1;
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    fs::remove_all(fs::path("/dev/shm") / ("corvan-bench-" + std::to_string(::getpid())), ec);
    for (const pid_t pid : {sink_pid, throttle_pid}) {
        if (!pid) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return rc;
}
