// Backup of one folder to the INN test server through BackupWorker with the default
// options (compression "Normal", 100 MB volumes, PAR2 20 %, the no-newsgroup default),
// timed per stage from the worker's own log lines: pack (7-Zip), PAR2, post.
//
//   bench_backup_post [total MiB = 1024] [files = 100] [scratch folder = /tmp] [compression = Normal]
//
// The data is random (incompressible), written below a fresh folder in the scratch folder
// and removed afterwards with everything the run wrote there. Needs INN on
// 127.0.0.1:119 (scripts/inn-setup.sh) and the build's tool folder.

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/backup/backup_worker.h"
#include "app/backup/snapshot_store.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace corvan;
using namespace corvan::backup;

namespace {

double seconds(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long total_mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int files = argc > 2 ? std::atoi(argv[2]) : 100;
    const fs::path scratch_parent = argc > 3 ? argv[3] : "/tmp";
    const std::string compression = argc > 4 ? argv[4] : "Normal";  // "Keine", "Normal", "Ultra"
    // atol and atoi return 0 for text that is not a number, so such arguments end here too. The
    // check also keeps the division by the file count below from dividing by zero.
    if (total_mib <= 0 || files <= 0) {
        std::fprintf(stderr, "usage: bench_backup_post [MiB] [files] [scratch folder]\n");
        return 2;
    }

    std::string tmpl = (scratch_parent / "corvan-bench-backup-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    // Declared before the worker, so it is destroyed after it: the folder goes away once the
    // worker object is gone, also on the failure return.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{root};

    // Random files of equal size.
    const fs::path source = root / "BenchData";
    fs::create_directories(source);
    // Integer division drops the remainder: 1024 MiB over 100 files gives 10737418 bytes each. The
    // printed sizes therefore use per_file * files and not the requested total.
    const std::uint64_t per_file = static_cast<std::uint64_t>(total_mib) * 1048576ULL / static_cast<std::uint64_t>(files);
    // The fixed seed yields the same bytes in each run, so figures of different runs compare the
    // same data.
    std::mt19937_64 rng(42);
    // 2^17 words of 8 bytes make a block of 1 MiB.
    std::vector<std::uint64_t> block(1 << 17);
    const auto t_gen = Steady::now();
    for (int i = 0; i < files; ++i) {
        std::ofstream out(source / ("file" + std::to_string(i) + ".bin"), std::ios::binary);
        std::uint64_t left = per_file;
        while (left > 0) {
            for (auto& w : block) w = rng();
            // The last write of a file is cut to what is left: 10737418 bytes are ten full blocks
            // and then 251658 bytes.
            const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    std::printf("data: %d files, %.1f MiB in %.1f s (%s), compression %s\n", files, per_file * files / 1048576.0,
                seconds(t_gen, Steady::now()), source.string().c_str(), compression.c_str());

    ProviderRecord inn;
    inn.host = "127.0.0.1";
    inn.port = 119;
    inn.ssl = false;
    inn.connections = 8;

    BackupJob job;
    job.sources = {SourceOptions{source, std::string(MODE_WHOLE), compression}};
    job.password = "bench-password";
    job.providers = {inn};
    job.work_dir = root / "work";
    job.tool_dir = CORVAN_TOOL_DIR;
    job.snapshots = std::make_shared<SnapshotStore>(root / "work" / "snapshots");

    // Stage boundaries from the worker's log lines, stamped as they are emitted.
    std::map<std::string, Steady::time_point> at;
    // The log callback runs on whichever thread emits the signal, so the map of times is guarded.
    std::mutex at_lock;
    bool ok = false;
    std::string error;
    BackupWorker worker(job);
    // emplace leaves an existing key alone, so a stage keeps the time of its first matching line
    // even if a similar line follows.
    auto stamp = [&](const std::string& key) {
        std::lock_guard lk(at_lock);
        at.emplace(key, Steady::now());
    };
    // The connection is direct because this thread runs no event loop while it waits; queued
    // callbacks would not be delivered. The first matching branch wins, so the order of the tests
    // counts. rfind with position 0 tests for a prefix.
    QObject::connect(&worker, &BackupWorker::log, &worker, [&](const QString& line) {
        const std::string l = line.toStdString();
        if (l.rfind("🔐", 0) == 0) stamp("pack");
        else if (l.find(" part(s)") != std::string::npos) stamp("packed");
        else if (l.rfind("🛡", 0) == 0) stamp("par2");
        else if (l.rfind("✅ PAR2", 0) == 0) stamp("par2ed");
        else if (l.rfind("📤", 0) == 0) stamp("post");
        else if (l.rfind("✅ Upload", 0) == 0) stamp("posted");
    }, Qt::DirectConnection);
    QObject::connect(&worker, &BackupWorker::finished_ok, &worker, [&] { ok = true; },
                     Qt::DirectConnection);
    // Of the arguments only the last, the error text, is kept for the report below.
    QObject::connect(&worker, &BackupWorker::finished_err, &worker, [&](const QString&, const QString&, const QString&, const QString&,
                                                                          const QString&, int, int, const QString& e) {
        error = e.toStdString();
    }, Qt::DirectConnection);

    const auto t0 = Steady::now();
    worker.start();
    while (worker.running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above looks every 50 ms, so the total can be that much too long. The stage times do
    // not suffer, as they are stamped inside the callback.
    worker.join_for(std::chrono::minutes(1));
    const auto t1 = Steady::now();

    // Has to come before the stage table, since a failed run may lack some of the stamps.
    if (!ok) {
        std::printf("backup FAILED: %s\n", error.c_str());
        return 1;
    }
    const double mib = per_file * files / 1048576.0;
    // at.at throws when a stamp is missing, so the table depends on the wording of the worker's
    // log lines. Each rate refers to the source data, not to the bytes a stage wrote or sent: 1000
    // MiB in 8 s prints 125.0 for any stage.
    auto stage = [&](const char* name, const char* from, const char* to) {
        const double s = seconds(at.at(from), at.at(to));
        std::printf("%-5s %7.1f s  %7.1f MiB/s of source data\n", name, s, mib / s);
    };
    stage("pack", "pack", "packed");
    stage("par2", "par2", "par2ed");
    stage("post", "post", "posted");
    std::printf("total %7.1f s  %7.1f MiB/s\n", seconds(t0, t1), mib / seconds(t0, t1));
    return 0;
}
