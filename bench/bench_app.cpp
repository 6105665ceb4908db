// Application controller figures: add_files with thousands of paths against thousands of
// queued tasks, and the task event relay under a flood of progress reports.
//
//   bench_app [paths=5000] [queued=5000] [reports=1000000]

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_controller.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "spdlog/spdlog.h"

namespace fs = std::filesystem;
using namespace corvan;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int paths = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int queued = argc > 2 ? std::atoi(argv[2]) : 5000;
    const long reports = argc > 3 ? std::atol(argv[3]) : 1000000;
    spdlog::set_level(spdlog::level::off);

    char tmpl[] = "/tmp/corvan-bench-app-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    ConfigManager config(dir / "data");
    Database db(dir / "data");
    AppController controller(dir, dir / "data", &config, &db, nullptr);

    for (int i = 0; i < queued; ++i) controller.queue().add_task(dir / "queued" / std::to_string(i), 1);
    QStringList list;
    fs::create_directories(dir / "files");
    for (int i = 0; i < paths; ++i) {
        const fs::path f = dir / "files" / ("f" + std::to_string(i));
        std::ofstream(f) << "x";
        list << QString::fromStdString(f.string());
    }
    list += list;  // every path a second time: duplicates
    QElapsedTimer timer;
    timer.start();
    const auto ids = controller.add_files(list);
    const double add_ms = timer.nsecsElapsed() / 1e6;
    std::printf("add_files: %lld paths (%d new, %d duplicates) against %d queued tasks: %.1f ms (%.2f us per path)\n",
                static_cast<long long>(list.size()), static_cast<int>(ids.size()), paths, queued, add_ms,
                add_ms * 1000.0 / list.size());

    long updates = 0;
    QObject::connect(&controller, &AppController::task_updated, [&](qint64, const QString&, double, const QString&) {
        ++updates;
    });
    Processor* p = controller.processor();
    const qint64 id = ids.front();
    std::atomic<bool> done{false};
    timer.restart();
    std::thread worker([&] {
        for (long i = 0; i < reports; ++i) emit p->task_progress(id, static_cast<double>(i % 100));
        emit p->task_completed(id);
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    QCoreApplication::processEvents();
    const double relay_ms = timer.nsecsElapsed() / 1e6;
    std::printf("relay: %ld progress reports from a worker in %.1f ms -> %ld row updates on the GUI thread\n", reports,
                relay_ms, updates);
    controller.stop();
    fs::remove_all(dir);
    return 0;
}
