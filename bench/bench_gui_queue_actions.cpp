// Actions over many tasks with the whole main window connected (built by the program's own
// factory: dashboard shown, upload and download pages, status bar), at 20,000 rows each:
// switching a watch folder off on the dashboard, "Remove selected" and "Clear finished" on
// the upload and the download page, pause all and resume all, the kill switch's steps
// (pause every upload, cut the running ones), a start that restores 20,000 downloads (half
// of them finished and removed automatically), one NZB added over that queue by the NZB
// field and by a feed's hand-off, the dashboard's cache clean-up (every queued NZB kept),
// and a factory reset's teardown. Prints per
// action the time of the call, the time until the loop is idle again, the longest GUI turn
// and the number of turns above 50 ms. For the two starts the call is the window's build
// (the same with empty queues and with 20,000 restored downloads); what the restore adds
// runs in later turns, and the last figure is the longest of those.
//
//   bench_gui_queue_actions [rows=20000] [upload|download|reset: only that part]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise, with the program's
// own logging. A "GUI turn" is one event handled by the application from the event loop
// (its nested sends included); the call itself counts as a turn (a click runs in one).

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "app/download/download_queue_file.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_service.h"
#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "core/system/logging.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "gui/main_window.h"
#include "gui/tabs/dashboard/dashboard_tab.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/tabs/queue/queue_tab.h"
#include "gui/tray_icon.h"
#include "gui/widgets/queue_table.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/window_factory.h"
#include "i18n/translator.h"
#include "timed_app.h"

namespace fs = std::filesystem;
using namespace corvan;

namespace {

using bench::TimedApp;

std::vector<fs::path> new_files(const fs::path& folder, int count, const std::string& suffix = {}) {
    fs::create_directories(folder);
    std::vector<fs::path> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        paths.push_back(folder / ("f" + std::to_string(i) + suffix));
        std::ofstream(paths.back()) << "x";
    }
    return paths;
}

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Times `action` (run directly, as a click runs) and what it sets off until `done` holds
// and the loop has nothing left; prints one line.
void measure(TimedApp& app, const char* what, int rows, const std::function<void()>& action,
             const std::function<bool()>& done = [] { return true; }) {
    settle();
    app.reset();
    QElapsedTimer timer;
    timer.start();
    action();
    const double call_ms = timer.nsecsElapsed() / 1e6;
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    settle();
    const double all_ms = timer.nsecsElapsed() / 1e6;
    const bool call_longest = call_ms >= app.longest_ms;
    std::printf("%-44s %6d rows: call %8.1f ms, all %8.1f ms, longest GUI turn %7.1f ms (%s), %ld turns above 50 ms,"
                " longest turn after the call %7.1f ms\n",
                what, rows, call_ms, all_ms, std::max(call_ms, app.longest_ms),
                call_longest ? "the call itself" : qPrintable(app.longest_what), app.over_50 + (call_ms > 50 ? 1 : 0),
                app.longest_ms);
    std::fflush(stdout);
}

struct Program {
    ConfigManager config;
    Database db;
    Translator tr{fs::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en"};
    std::unique_ptr<AppController> controller;
    std::unique_ptr<QWidget> widget;
    MainWindow* window = nullptr;

    explicit Program(const fs::path& data) : config(data), db(data) {}
    // The controller and the window as start-up builds them; the window's build is timed
    // as one turn (a start restores the download queue in it).
    void start(TimedApp& app, const fs::path& data, const char* what = nullptr, int rows = 0,
               const std::function<bool()>& done = [] { return true; }) {
        controller = std::make_unique<AppController>(fs::path(CORVAN_SOURCE_DIR), data, &config, &db, nullptr, &tr);
        const auto build = [&] {
            widget = create_main_window(*controller);
            window = qobject_cast<MainWindow*>(widget.get());
            widget->resize(1600, 1000);
            widget->show();
        };
        // The download page reads its queue file on a worker and shows the rows a portion
        // per turn: the start has ended once they are all shown.
        const auto restored = [&] { return window && window->download_tab()->restore_done(); };
        if (what) {
            measure(app, what, rows, build, [&] { return restored() && done(); });
        } else {
            build();
            while (!restored()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            settle();
        }
    }
    ~Program() {
        widget.reset();
        if (controller) controller->stop();
    }
    QueueTable& uploads() { return *window->queue_tab()->table(); }
    QueueTable& downloads() { return *window->download_tab()->dl_table(); }
    // `count` upload tasks queued from `folder` as the watch service queues them, shown.
    std::vector<std::int64_t> queue_from(const fs::path& folder, int count) {
        const auto ids = controller->add_paths(new_files(folder, count), std::nullopt, folder);
        while (uploads().rowCount() < static_cast<int>(controller->queue().get_all_tasks().size()))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        settle();
        return ids;
    }
};

void upload_actions(TimedApp& app, const fs::path& dir, int rows) {
    const fs::path data = dir / "up-data";
    Program p(data);
    const fs::path a = dir / "watch-a";
    const fs::path b = dir / "watch-b";
    settings::set(p.config, settings::WATCH_FOLDERS, settings::TextList{a.string(), b.string()});
    p.start(app, data);
    QueueManager& queue = p.controller->queue();

    // The dashboard's switch of a folder with `rows` queued tasks (another folder's 100 stay).
    p.queue_from(a, rows);
    p.queue_from(b, 100);
    p.window->dashboard_tab()->refresh_watch_folders();
    settle();
    ToggleSwitch* off = p.window->dashboard_tab()->folder_switches().at(0);
    measure(app, "dashboard: switch a watch folder off", rows, [&] { off->setChecked(false); },
            [&] { return !p.controller->watch_service()->reload_running(); });

    // Pause all and resume all over `rows` waiting tasks (the upload page's button).
    p.queue_from(dir / "more", rows);
    QPushButton* toggle = p.window->queue_tab()->toggle_button();
    measure(app, "upload page: start all", rows, [&] { toggle->click(); });
    measure(app, "upload page: pause all", rows, [&] { toggle->click(); });
    measure(app, "upload page: resume all", rows, [&] { toggle->click(); });
    // The kill switch's steps: every upload paused, the running ones cut.
    measure(app, "kill switch: pause every upload and cut", rows, [&] {
        p.controller->pause_all();
        if (Processor* pr = p.controller->processor()) pr->abort_uploads();
    });

    // "Remove selected" with every row checked.
    p.uploads().select_all(true);
    measure(app, "upload page: remove selected", rows, [&] { p.window->queue_tab()->delete_selected_button()->click(); });

    // "Clear finished" with every other row finished.
    const auto ids = p.queue_from(dir / "done", rows);
    for (std::size_t i = 0; i < ids.size(); i += 2) {
        queue.mark_completed(ids[i]);
        p.uploads().update_task_row(ids[i], "Completed", 100);
    }
    measure(app, "upload page: clear finished (every other row)", rows / 2,
            [&] { p.window->queue_tab()->clear_done_button()->click(); });
}

std::vector<DownloadTask> download_queue(const fs::path& nzbs, int rows, bool half_done) {
    std::vector<DownloadTask> tasks;
    tasks.reserve(static_cast<std::size_t>(rows));
    const auto files = new_files(nzbs, rows, ".nzb");
    for (int i = 0; i < rows; ++i) {
        DownloadTask t;
        t.nzb = files[static_cast<std::size_t>(i)];
        t.name = "f" + std::to_string(i);
        t.output_dir = nzbs / "out";
        t.status = half_done && i % 2 == 0 ? std::string(dl_status::COMPLETED) : std::string();
        tasks.push_back(std::move(t));
    }
    return tasks;
}

void download_actions(TimedApp& app, const fs::path& dir, int rows) {
    {
        // The same start over empty queues: what the window's build costs by itself.
        const fs::path data = dir / "dl-empty";
        Program p(data);
        p.start(app, data, "start: build the window (empty queues)", 0);
    }
    {
        // A start that restores `rows` downloads, half of them finished and removed
        // automatically after the removal delay.
        const fs::path data = dir / "dl-restore";
        Program p(data);
        settings::set(p.config, settings::AUTO_REMOVE_COMPLETED_DOWNLOADS, true);
        save_download_queue(download_queue_file(data), download_queue(dir / "nzb-restore", rows, true), &p.config);
        p.start(app, data, "start: restore the download queue (+auto-remove)", rows,
                [&] { return p.window && p.window->download_tab()->dl_queue().size() == static_cast<std::size_t>(rows / 2); });
    }
    const fs::path data = dir / "dl-data";
    Program p(data);
    p.config.set("providers", Json::array({Json{{"name", "loop"}, {"host", "127.0.0.1"}, {"port", 9}, {"usage", "download"}}}));
    save_download_queue(download_queue_file(data), download_queue(dir / "nzb", rows, true), &p.config);
    fs::create_directories(data / "dl_temp");
    std::ofstream(data / "dl_temp" / "leftover.bin") << std::string(4096, 'x');  // something for the clean-up
    p.start(app, data);
    DownloadTab& page = *p.window->download_tab();
    // The dashboard's cache clean-up with every queued NZB kept: the question answered.
    DashboardTab& dash = *p.window->dashboard_tab();
    for (int i = 0; i < 600 && !dash.open_question(); ++i) {
        if (!dash.disk_probe_running()) dash.cache_clear_button()->click();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    if (dash.open_question()) {
        bool cleaned = false;
        QObject::connect(&dash, &DashboardTab::cache_cleaned, &dash, [&] { cleaned = true; });
        measure(app, "dashboard: clean the cache (queued NZBs kept)", rows,
                [&] { dash.open_question()->button(QMessageBox::Yes)->click(); }, [&] { return cleaned; });
    } else {
        std::printf("dashboard: clean the cache: the button asked nothing\n");
    }
    // One more NZB over the whole queue: by the NZB field (the single intake) and by a
    // feed's hand-off (a batch of one), each compared with every waiting task.
    const auto one_nzb = [&](const std::string& name) {
        const fs::path nzb = dir / "in" / (name + ".nzb");
        fs::create_directories(nzb.parent_path());
        std::ofstream(nzb) << "<?xml version=\"1.0\"?><nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file poster=\"p\" "
                              "date=\"1\" subject=\"&quot;" << name << ".bin&quot; yEnc (1/1)\"><groups><group>alt.test</group>"
                              "</groups><segments><segment bytes=\"100\" number=\"1\">" << name << "@bench</segment></segments>"
                              "</file></nzb>";
        return nzb;
    };
    const std::size_t before = page.dl_queue().size();
    measure(app, "download page: add one NZB to the queue", rows, [&] {
        page.add_nzb_file(QString::fromStdString(one_nzb("single").string()));
    }, [&] { return page.dl_queue().size() == before + 1 && !page.queue_save_pending(); });
    bool answered = false;
    measure(app, "download page: a feed hands over one NZB", rows, [&] {
        page.queue_nzb_files({NzbIntakeRequest{one_nzb("fed"), {}, std::nullopt, "rss", "bench-guid"}},
                             [&](std::vector<NzbIntakeResult>) { answered = true; });
    }, [&] { return answered; });
    measure(app, "download page: clear finished (every other row)", rows / 2, [&] { page.clear_done_button()->click(); });
    p.downloads().select_all(true);
    measure(app, "download page: remove selected", rows / 2, [&] { page.delete_selected_button()->click(); });
}

void factory_reset(TimedApp& app, const fs::path& dir, int rows) {
    const fs::path data = dir / "reset-data";
    Program p(data);
    save_download_queue(download_queue_file(data), download_queue(dir / "nzb-reset", rows, false), &p.config);
    p.start(app, data);
    p.queue_from(dir / "reset-up", rows);
    // What the window's reset does before it quits: the controller and the pages stop,
    // then the data folder goes.
    measure(app, "factory reset: stop and delete the data", rows, [&] {
        p.controller->stop();
        p.window->download_tab()->shutdown();
        AdminLock::factory_reset(data);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApp app(argc, argv);
    TrayIcon::set_available_override(false);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    char tmpl[] = "/tmp/corvan-bench-actions-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    logging::setup_logging(dir / "log");
    const std::string part = argc > 2 ? argv[2] : "";
    if (part.empty() || part == "upload") upload_actions(app, dir, rows);
    if (part.empty() || part == "download") download_actions(app, dir, rows);
    if (part.empty() || part == "reset") factory_reset(app, dir, rows);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
