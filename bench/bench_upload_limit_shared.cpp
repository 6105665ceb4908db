// The provider's upload speed limit over everything posted to it at once: two uploads of the
// upload queue ("Concurrent tasks" 2, the task processor) and a cloud backup (BackupWorker),
// all to one loopback posting sink, wired as the program wires them (one UploadPacers shared
// by the processor and the backup, one connection budget). Once all three are posting, the
// bytes the sink receives are counted over a measuring window; the rate on the wire (the
// articles as sent, headers and yEnc included) must stay at or below the limit.
//
// Usage: bench_upload_limit_shared [limit KB/s, default 500] [seconds, default 20] [connections, default 4]
//
// Needs the build's tool folder (7zz, parpar). The posting sink is a child process.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/backup/backup_worker.h"
#include "app/backup/snapshot_store.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "engine/safeguards/quarantine.h"
#include "engine/tasks/pipeline_manager.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "engine/upload/upload_pacer.h"
#include "nntp_sink.h"
#include "upload_rig.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace corvan;

namespace {

std::atomic<std::uint64_t>* shared_counter() {
    void* mem = mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    if (mem == MAP_FAILED) std::abort();
    return new (mem) std::atomic<std::uint64_t>(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int limit = argc > 1 ? std::atoi(argv[1]) : 500;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 4;
    // The sink is forked before any thread starts.
    std::atomic<std::uint64_t>* received = shared_counter();
    const auto [pid, port] = bench::start_sink_process(nullptr, received);
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);

    char tmpl[] = "/tmp/bench_upload_limit_shared-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    // Each source holds more than its share of the limit can carry in the time.
    const auto per_source = static_cast<std::uint64_t>(limit * 1024.0 * (seconds + 30.0) / 2.0) + (2u << 20);
    bench::write_random_source(work / "src/upload one/a.bin", per_source, 1);
    bench::write_random_source(work / "src/upload two/a.bin", per_source, 2);
    bench::write_random_source(work / "src/backup/a.bin", per_source, 3);

    const ProviderRecord sink = bench::sink_provider(port, connections, limit);

    int rc = 0;
    {
        ConfigManager config(work / "cfg");
        config.update(bench::local_upload_settings(work / "data", sink));
        Database db(work / "db");
        QuarantineManager quarantine(work / "q", &db);
        QueueManager queue(2);
        PipelineManager pipeline;
        UploadPacers pacers;  // the program's one, shared by the queue and the backups
        ProcessorShared shared;
        shared.upload_pacers = &pacers;
        const fs::path app_root = fs::canonical("/proc/self/exe").parent_path().parent_path();
        Processor processor(&queue, &pipeline, &quarantine, app_root, &db, &config, nullptr, shared);
        std::atomic<int> posting{0};
        QObject::connect(
            &processor, &Processor::task_stage_changed, &processor,
            [&](qint64, QString text) {
                if (text == QStringLiteral("Uploading")) ++posting;
            },
            Qt::DirectConnection);

        backup::BackupJob job;
        job.sources = {backup::SourceOptions{work / "src/backup", std::string(backup::MODE_WHOLE), "Keine"}};
        job.password = "bench-password";
        job.providers = {sink};
        job.work_dir = work / "backup-work";
        job.tool_dir = CORVAN_TOOL_DIR;
        job.snapshots = std::make_shared<backup::SnapshotStore>(work / "backup-work" / "snapshots");
        job.budget = &processor.connection_budget();
        job.pacers = &pacers;
        backup::BackupWorker worker(job);
        QObject::connect(
            &worker, &backup::BackupWorker::log, &worker,
            [&](const QString& line) {
                if (line.startsWith(QStringLiteral("\U0001F4E4"))) ++posting;  // "📤 <unit> (n files)..."
            },
            Qt::DirectConnection);

        processor.start();
        const auto one = queue.add_task(work / "src/upload one");
        const auto two = queue.add_task(work / "src/upload two");
        queue.global_resume();
        worker.start();
        const auto t0 = Clock::now();
        while (posting < 3 && Clock::now() - t0 < std::chrono::minutes(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (posting < 3) {
            std::printf("FAILED: only %d of the 3 runs began posting\n", posting.load());
            rc = 1;
        } else {
            // A second for the connections to open, then the window.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto a = Clock::now();
            const std::uint64_t wire_a = received->load();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const auto b = Clock::now();
            const double window = std::chrono::duration<double>(b - a).count();
            const double rate = static_cast<double>(received->load() - wire_a) / window;
            const double cap = limit * 1024.0;
            std::printf("limit %d KB/s, %d connections each: 2 uploads of the queue and 1 backup posting at once\n",
                        limit, connections);
            std::printf("  on the wire together %.0f KB/s over %.1f s (%+.1f %% of the limit)\n", rate / 1024.0, window,
                        (rate / cap - 1.0) * 100.0);
        }
        worker.cancel();
        queue.remove_task(one);
        queue.remove_task(two);
        worker.join_for(std::chrono::minutes(1));
        processor.stop();
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}
