// Application controller figures: add_files and the window's add_files_async with
// thousands of paths against thousands of queued tasks, the same intake with the whole
// main window connected (dashboard, upload page, status bar), and the task event relay
// under a flood of progress reports.
//
//   bench_app [paths (default: 10000, then 100000)] [queued=5000] [reports=1000000]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise, with the
// program's own logging (log file in the scratch data folder, standard error). A "GUI
// turn" is one event handled by the application from the event loop (its nested sends
// included); the longest one is the longest time the window could not react.

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "app/app_controller.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "core/system/logging.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "gui/window_factory.h"
#include "i18n/translator.h"
#include "spdlog/spdlog.h"
#include "timed_app.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

using bench::TimedApp;

double cpu_ms() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

// `paths` new one-byte files in `folder`, their paths in order.
QStringList new_files(const fs::path& folder, int paths) {
    fs::create_directories(folder);
    QStringList list;
    list.reserve(2 * paths);
    for (int i = 0; i < paths; ++i) {
        const fs::path f = folder / ("f" + std::to_string(i));
        std::ofstream(f) << "x";
        list << QString::fromStdString(f.string());
    }
    return list;
}

// Adds `paths` new files (each given twice: the second half are duplicates) against
// `queued` tasks, through add_files (examined on the calling thread) or through the
// window's add_files_async (examined on the intake worker); prints the time the call
// takes, the time until every row was announced, the longest event-loop turn and the
// process's CPU time (all threads) for the whole intake.
void bench_add_files(const fs::path& dir, int paths, int queued, bool window) {
    ConfigManager config(dir / "data");
    Database db(dir / "data");
    AppController controller(dir, dir / "data", &config, &db, nullptr);
    for (int i = 0; i < queued; ++i) controller.queue().add_task(dir / "queued" / std::to_string(i), 1);
    const fs::path files = dir / ("files-" + std::to_string(paths));
    QStringList list = new_files(files, paths);
    list += list;  // every path a second time: duplicates
    long announced = 0;
    QObject::connect(&controller, &AppController::task_added, [&](qint64, const QString&, const QString&) { ++announced; });
    const double cpu_before = cpu_ms();
    QElapsedTimer timer;
    timer.start();
    if (window) {
        controller.add_files_async(list);
    } else {
        controller.add_files(list);
    }
    const double add_ms = timer.nsecsElapsed() / 1e6;
    double longest_turn_ms = window ? 0.0 : add_ms;
    while (announced < paths) {
        QElapsedTimer turn;
        turn.start();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        longest_turn_ms = std::max(longest_turn_ms, turn.nsecsElapsed() / 1e6);
    }
    const double all_ms = timer.nsecsElapsed() / 1e6;
    const double cpu = cpu_ms() - cpu_before;
    std::printf("%s: %lld paths (%d new, %d duplicates) against %d queued tasks: call %.1f ms; "
                "all %ld rows announced after %.1f ms (%.2f us per path), longest event-loop turn %.1f ms, "
                "CPU %.1f ms\n",
                window ? "add_files_async (window)" : "add_files (calling thread)", static_cast<long long>(list.size()),
                paths, paths, queued, add_ms, announced, all_ms, all_ms * 1000.0 / list.size(), longest_turn_ms, cpu);
    controller.stop();
    std::error_code ec;
    fs::remove_all(files, ec);
}

// The window's intake with everything a user has on screen connected: the main window
// (dashboard shown, upload page, status bar) built by the program's own factory. Adds
// `paths` new files through add_files_async (twice each: the second half are duplicates)
// and prints the whole time until every row is announced and the loop is idle, the
// longest GUI turn and the number of turns above 50 ms.
void bench_window_intake(TimedApp& app, const fs::path& dir, int paths, bool sync) {
    ConfigManager config(dir / "data");
    Database db(dir / "data");
    Translator tr(fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    // The checkout as program folder: the window gets its style sheet and fonts.
    AppController controller(fs::path(CORVAN_SOURCE_DIR), dir / "data", &config, &db, nullptr, &tr);
    std::unique_ptr<QWidget> window = create_main_window(controller);
    window->resize(1600, 1000);
    window->show();
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    const fs::path files = dir / ("files-" + std::to_string(paths));
    QStringList list = new_files(files, paths);
    list += list;
    long announced = 0;
    QObject::connect(&controller, &AppController::task_added, [&](qint64, const QString&, const QString&) { ++announced; });
    app.reset();
    QElapsedTimer timer;
    timer.start();
    double call_ms = 0.0;
    if (sync) {
        controller.add_files(list);
        call_ms = timer.nsecsElapsed() / 1e6;
    } else {
        controller.add_files_async(list);
    }
    while (announced < paths) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // What the announcements set off (list rebuilds, repaints) is part of the intake.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const double all_ms = timer.nsecsElapsed() / 1e6;
    std::printf("window %s: %d paths (+%d duplicates) with dashboard, upload page and status bar: "
                "all rows after %.1f ms, longest GUI turn %.1f ms (%s), %ld turns above 50 ms\n",
                sync ? "add_files (calling thread)" : "add_files_async", paths, paths, all_ms,
                std::max(app.longest_ms, call_ms),
                call_ms > app.longest_ms ? "the call itself" : qPrintable(app.longest_what),
                app.over_50 + (call_ms > 50 ? 1 : 0));
    std::fflush(stdout);
    window.reset();
    controller.stop();
    std::error_code ec;
    fs::remove_all(files, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApp app(argc, argv);
    const int queued = argc > 2 ? std::atoi(argv[2]) : 5000;
    const long reports = argc > 3 ? std::atol(argv[3]) : 1000000;

    char tmpl[] = "/tmp/corvan-bench-app-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    // Logging as the program sets it up: the rotating log file (every level from debug)
    // and standard error (from info), each record written and flushed as it comes.
    logging::setup_logging(dir / "data");
    std::vector<int> sizes{10000, 100000};
    if (argc > 1) sizes = {std::atoi(argv[1])};
    for (const int paths : sizes) {
        for (const bool window : {false, true}) {
            bench_add_files(dir / (std::to_string(paths) + (window ? "-window" : "")), paths, queued, window);
        }
        for (const bool sync : {false, true}) {
            bench_window_intake(app, dir / (std::to_string(paths) + (sync ? "-main-sync" : "-main")), paths, sync);
        }
    }

    ConfigManager config(dir / "data");
    Database db(dir / "data");
    AppController controller(dir, dir / "data", &config, &db, nullptr);
    fs::create_directories(dir / "relay");
    std::ofstream(dir / "relay" / "a") << "x";
    const auto ids = controller.add_files({QString::fromStdString((dir / "relay" / "a").string())});
    QElapsedTimer timer;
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
