// End-to-end upload of one folder of random data through the task processor against the
// INN news server on loopback: wall time per stage and peak memory.
//
//   bench_upload_e2e [size_mib=1024] [connections=8] [port=119]
//
// Needs the build's tool folder (7zz, parpar) and INN (scripts/inn-setup.sh). Uses the
// default processing settings (store-mode 7-Zip, 10 % PAR2, 768,000-byte articles).

#include <sys/resource.h>

#include <chrono>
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

#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "engine/tasks/pipeline_manager.h"
#include "engine/tasks/processor.h"
#include "engine/safeguards/quarantine.h"
#include "engine/tasks/queue_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one folder through the real task processor and times it from outside. main writes and
// backdates the source files, builds the settings, database, queue and processor, and connects to
// the processor's signals before starting it. Stage changes add time marks, completion or failure
// sets a flag, and main polls that flag instead of running an event loop. The stage table comes
// from the gaps between marks, and both work folders are removed once the processor is gone.
void write_random_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The xorshift steps below would stay at zero forever from a zero state; the seeds 1 to 8 used
    // here each give a different non-zero start.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::uint64_t done = 0; done < bytes; done += 1 << 20) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // Trims the last block: a 2.5 MiB file is written as 1, 1 and 0.5 MiB.
        const auto n = std::min<std::uint64_t>(1 << 20, bytes - done);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    }
}

// With RUSAGE_CHILDREN the result is the peak of the largest single child that has been waited
// for, not a sum over children.
long max_rss_kib(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int connections = argc > 2 ? std::stoi(argv[2]) : 8;
    const int port = argc > 3 ? std::stoi(argv[3]) : 119;
    // Goes up two levels from the executable: X/bench/bench_upload_e2e gives X as the application
    // root.
    const fs::path app_root = fs::canonical("/proc/self/exe").parent_path().parent_path();

    // The process id keeps the folders of simultaneous runs apart.
    const fs::path work = fs::temp_directory_path() / ("corvan-bench-e2e-" + std::to_string(::getpid()));
    fs::create_directories(work / "src/bench data");
    const int files = 8;
    for (int i = 0; i < files; ++i) {
        // The total is split evenly: 1024 MiB gives eight files of 128 MiB, each with its own seed
        // so that no two hold the same data.
        write_random_file(work / "src/bench data" / ("part" + std::to_string(i) + ".bin"), (size_mib << 20) / files,
                          static_cast<std::uint64_t>(i) + 1);
    }
    // Older than the I/O check's stability window.
    for (const auto& e : fs::directory_iterator(work / "src/bench data")) {
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::minutes(5));
    }

    int rc = 0;
    {
        // Objects in this scope are destroyed in reverse order, so the processor goes before the
        // config, database and queue it points to, and all of them go before the work folder is
        // deleted.
        corvan::ConfigManager config(work / "cfg");
        config.update(corvan::Json{
            {"data_dir", (work / "data").string()},
            {"providers", corvan::Json::array({corvan::Json{{"host", "127.0.0.1"},
                                                            {"port", port},
                                                            {"ssl", false},
                                                            {"connections", connections},
                                                            {"usage", "upload"}}})},
            {"newsgroups", corvan::Json::array({"alt.binaries.test"})},
            {"disk_guard_min_free_gb", 5},
        });
        corvan::Database db(work / "db");
        corvan::QuarantineManager quarantine(work / "q", &db);
        corvan::QueueManager queue(1);
        corvan::PipelineManager pipeline;
        // RAM-backed task folders of this run only (other programs on the machine may use
        // the standard one).
        const fs::path ram_root = fs::path("/dev/shm") / ("corvan-bench-" + std::to_string(::getpid())) / "corvan";
        corvan::ProcessorShared shared;
        shared.ram_root = ram_root;
        corvan::Processor processor(&queue, &pipeline, &quarantine, app_root, &db, &config, nullptr, shared);

        std::mutex mu;
        std::vector<std::pair<std::string, Clock::time_point>> marks;
        // The connections must be direct. The main thread never runs an event loop, so a queued
        // slot for a signal sent from another thread would not be delivered and the wait below
        // would not end.
        QObject::connect(
            &processor, &corvan::Processor::task_stage_changed, &processor,
            [&](qint64, QString text) {
                // The slot runs in whichever thread emits the signal, so the list is locked while
                // it grows.
                std::lock_guard lock(mu);
                marks.emplace_back(text.toStdString(), Clock::now());
            },
            Qt::DirectConnection);
        std::atomic<bool> ended{false};
        std::string failure;
        QObject::connect(
            &processor, &corvan::Processor::task_completed, &processor, [&](qint64) { ended = true; },
            Qt::DirectConnection);
        QObject::connect(
            &processor, &corvan::Processor::task_failed, &processor,
            [&](qint64, QString e) {
                // The text is stored before the atomic flag is set, so once the main thread sees
                // the flag it can read the complete message.
                failure = e.toStdString();
                ended = true;
            },
            Qt::DirectConnection);

        processor.start();
        // Taken before the task is queued, so the total also includes any time before the first
        // stage is reported, which has no row in the table.
        const auto t0 = Clock::now();
        queue.add_task(work / "src/bench data");
        queue.global_resume();
        while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Taken before stop() so that shutdown isn't counted; the polling above can make it about
        // 20 ms late.
        const auto t1 = Clock::now();
        processor.stop();

        std::printf("source: %llu MiB in %d files, %d connections, port %d\n",
                    static_cast<unsigned long long>(size_mib), files, connections, port);
        if (!failure.empty()) {
            std::printf("FAILED: %s\n", failure.c_str());
            rc = 1;
        }
        std::printf("%-28s %10s\n", "stage", "seconds");
        for (std::size_t i = 0; i < marks.size(); ++i) {
            // A stage lasts until the next mark, and the last one until t1: marks at 1.0 and 4.5 s
            // with the end at 10.0 s print 3.50 and 5.50. A stage reported twice gets two rows.
            const auto end = i + 1 < marks.size() ? marks[i + 1].second : t1;
            std::printf("%-28s %10.2f\n", marks[i].first.c_str(),
                        std::chrono::duration<double>(end - marks[i].second).count());
        }
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        std::printf("%-28s %10.2f  (%.1f MiB/s of source)\n", "total wall", wall, size_mib / wall);
        std::printf("peak RSS: processor %.1f MiB, largest child (7zz/par2) %.1f MiB\n",
                    max_rss_kib(RUSAGE_SELF) / 1024.0, max_rss_kib(RUSAGE_CHILDREN) / 1024.0);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    // Removes the parent of ram_root, so the per-process folder goes along with the "corvan"
    // folder inside it.
    fs::remove_all(fs::path("/dev/shm") / ("corvan-bench-" + std::to_string(::getpid())), ec);
    return rc;
}
