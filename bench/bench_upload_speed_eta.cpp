// What the window shows while an upload posts at the provider's speed limit: the whole
// application controller (task processor, relay, statistics tick) posts one file to a
// loopback posting sink, and every statistics record it publishes (the status bar's speed and
// ETA, every 500 ms) is checked against the truth: the row's speed (the task's last report)
// and the status bar's speed against the limit, the ETA against the time the post really
// still took. Printed per limit: the share of the post's records within 90-110 % of the limit
// and within 20 % of the time left, and the spread of each.
//
// Usage: bench_upload_speed_eta [seconds of posting, default 40] [connections, default 2] [limit KB/s ...]
//        (limits default to 100 and 2000)
//
// Needs the build's tool folder (7zz, parpar). The posting sink is a child process.

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/app_controller.h"
#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "nntp_sink.h"
#include "upload_rig.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace corvan;

namespace {

struct Sample {
    double at;        // seconds since the start
    double row_bps;   // the task's last report, as its row shows it
    double bar_bps;   // the status bar's speed
    double eta;       // the status bar's ETA
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

int run(int port, int limit, int connections, double post_seconds) {
    char tmpl[] = "/tmp/bench_upload_speed_eta-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    // The post (archive and PAR2 10 %) lasts about `post_seconds` at the limit.
    const auto bytes = static_cast<std::uint64_t>(limit * 1024.0 * post_seconds / 1.1);
    bench::write_random_source(work / "src/payload.bin", bytes, 9);

    const ProviderRecord sink = bench::sink_provider(port, connections, limit);
    int rc = 0;
    {
        ConfigManager config(work / "data");
        config.update(bench::local_upload_settings(work / "data", sink));
        Database db(work / "data");
        const fs::path app_root = fs::canonical("/proc/self/exe").parent_path().parent_path();
        AppController controller(app_root, work / "data", &config, &db, nullptr);
        std::vector<Sample> samples;
        std::optional<double> ended;
        std::string failure;
        const auto t0 = Clock::now();
        auto now = [&t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
        std::int64_t id = 0;
        QObject::connect(&controller, &AppController::queue_stats_updated, &controller, [&](const QVariantMap& stats) {
            const auto task = controller.queue().get_task(id);
            if (!task || task->status.load() != TaskStatus::UPLOADING) return;
            samples.push_back({now(), task->speed_bps.load(), stats.value("total_speed_bps").toDouble(),
                               stats.value("eta_seconds").toDouble()});
        });
        QObject::connect(&controller, &AppController::task_updated, &controller,
                         [&](qint64, const QString& status, double, const QString&) {
                             if (status == QStringLiteral("Completed")) ended = now();
                             if (status.startsWith(QStringLiteral("Failed"))) {
                                 failure = status.toStdString();
                                 ended = now();
                             }
                         });
        controller.start();
        const auto ids = controller.add_paths({work / "src/payload.bin"});
        if (ids.size() != 1) return 1;
        id = ids.front();
        controller.queue().global_resume();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (ended || now() > post_seconds * 4 + 120) QCoreApplication::quit();
        });
        poll.start(50);
        QCoreApplication::exec();
        controller.stop();
        if (!ended || !failure.empty()) {
            std::printf("limit %d KB/s: FAILED %s\n", limit, failure.empty() ? "(no end)" : failure.c_str());
            rc = 1;
        } else {
            // The records of the post from the first speed report on.
            const double cap = limit * 1024.0;
            int row_ok = 0, bar_ok = 0, eta_ok = 0, n = 0;
            std::vector<double> rows, bars, etas;
            for (const Sample& s : samples) {
                if (s.row_bps < 1.0) continue;
                ++n;
                const double left = *ended - s.at;
                row_ok += s.row_bps >= 0.9 * cap && s.row_bps <= 1.1 * cap;
                bar_ok += s.bar_bps >= 0.9 * cap && s.bar_bps <= 1.1 * cap;
                eta_ok += std::abs(s.eta - left) <= 0.2 * left;
                rows.push_back(s.row_bps / 1024.0);
                bars.push_back(s.bar_bps / 1024.0);
                etas.push_back(left > 0 ? s.eta / left : 0.0);
                if (std::getenv("BENCH_TRACE")) std::printf("    %6.1f s  row %6.0f  bar %6.0f  eta %6.1f  left %6.1f\n", s.at, s.row_bps / 1024, s.bar_bps / 1024, s.eta, left);
            }
            auto share = [n](int k) { return n ? 100.0 * k / n : 0.0; };
            std::printf("limit %d KB/s, %d connections, %.1f MB posted, %d records while posting\n", limit, connections,
                        bytes * 1.1 / 1e6, n);
            std::printf("  row speed     within 90-110 %%: %5.1f %% of records (KB/s p10 %.0f, median %.0f, p90 %.0f)\n",
                        share(row_ok), percentile(rows, 0.1), percentile(rows, 0.5), percentile(rows, 0.9));
            std::printf("  status speed  within 90-110 %%: %5.1f %% of records (KB/s p10 %.0f, median %.0f, p90 %.0f)\n",
                        share(bar_ok), percentile(bars, 0.1), percentile(bars, 0.5), percentile(bars, 0.9));
            std::printf("  ETA within 20 %% of time left:  %5.1f %% of records (ETA/left p10 %.2f, median %.2f, p90 %.2f)\n",
                        share(eta_ok), percentile(etas, 0.1), percentile(etas, 0.5), percentile(etas, 0.9));
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const double post_seconds = argc > 1 ? std::atof(argv[1]) : 40.0;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 2;
    std::vector<int> limits;
    for (int i = 3; i < argc; ++i) limits.push_back(std::atoi(argv[i]));
    if (limits.empty()) limits = {100, 2000};
    const auto [pid, port] = bench::start_sink_process(nullptr);
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    int rc = 0;
    for (const int limit : limits) rc |= run(port, limit, connections, post_seconds);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return rc;
}
