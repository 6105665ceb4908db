// Watch folders and notifications:
//  - detection latency from file creation to queued task (median, p99) for N files
//    dropped into a watched folder at once;
//  - the initial scan of a folder with M entries (manager alone, and the whole reload
//    with every entry queued);
//  - what fire_event costs its caller (median, p99, max) with K subscribed webhooks;
//  - the longest GUI turn (one event's delivery on the GUI thread, bench/timed_app.h) while
//    M entries settle with M queued, and while each of the M queued entries is written
//    again (bound: 50 ms).
//
//   bench_watch [files=1000] [entries=10000] [events=5000] [webhooks=3]

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "app/app_controller.h"
#include "app/notify/webhook_dispatcher.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_service.h"
#include "app/watch/watchdog_manager.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "spdlog/spdlog.h"
#include "timed_app.h"
#include "watch_rig.h"

namespace fs = std::filesystem;
using namespace corvan;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps fractions of a millisecond, so latencies below 1 ms do not round to zero. The fire_event
// section multiplies the result by 1000 to get microseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, rounded down: 1000 samples with p = 0.5 give index 500, the upper of the two middle
// values. The min() keeps p = 1.0 on the last sample, and an empty list gives 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using bench::pump_until;
using Rig = bench::WatchRig;

// Decides only the "ok" or "OVER" text of the GUI turn lines; the exit code stays 0 either way.
// The "over 50 ms" wording and the over_50 count do not follow this constant.
constexpr double GUI_TURN_BOUND_MS = 50.0;

}  // namespace

int main(int argc, char** argv) {
    bench::TimedCoreApp app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int events = argc > 3 ? std::atoi(argv[3]) : 5000;
    const int hooks = argc > 4 ? std::atoi(argv[4]) : 3;
    spdlog::set_level(spdlog::level::off);
    // The process id keeps runs at the same time apart. Every section works below this folder, so
    // one remove_all here clears leftovers and one at the end clears the run.
    const fs::path base = fs::temp_directory_path() / ("corvan-bench-watch-" + std::to_string(::getpid()));
    fs::remove_all(base);

    // ---- detection latency ------------------------------------------------------------
    {
        Rig rig(base / "latency");
        const fs::path drop = base / "latency" / "drop";
        fs::create_directories(drop);
        settings::set(*rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{drop.string()});
        rig.reload();
        // Both maps are keyed by file name, which is how a creation time is later paired with its
        // queued time.
        std::map<std::string, Clock::time_point> created, queued;
        QObject::connect(rig.ctl.get(), &AppController::task_added, [&](qint64, const QString& name, const QString&) {
            // emplace keeps the first time seen for a name, so a second task for the same file
            // would not lengthen its latency.
            queued.emplace(name.toStdString(), Clock::now());
        });
        const auto t0 = Clock::now();
        for (int i = 0; i < files; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            std::ofstream(drop / name) << "x";
            // The temporary stream is closed at the end of the statement above, so the clock
            // starts with the file fully written. Events are not pumped until the loop ends, so
            // any step that needs this thread's event loop also waits for the remaining files.
            created[name] = Clock::now();
        }
        pump_until([&] { return static_cast<int>(queued.size()) >= files; });
        std::vector<double> lat;
        for (const auto& [name, t] : created) {
            auto it = queued.find(name);
            // A file that was never queued is left out of the percentiles; it shows as a first
            // number smaller than the second in "queued".
            if (it != queued.end()) lat.push_back(ms(it->second - t));
        }
        // The map is ordered by name, not by time, so the latest queued time has to be searched
        // for. With nothing queued this is end(), and 0.0 is printed.
        const auto last = std::max_element(queued.begin(), queued.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        std::printf("detection: %zu/%d files queued, latency median %.2f ms, p99 %.2f ms, all queued after %.1f ms\n",
                    lat.size(), files, pct(lat, 0.5), pct(lat, 0.99), last == queued.end() ? 0.0 : ms(last->second - t0));
    }

    // ---- initial scan -----------------------------------------------------------------
    {
        const fs::path big = base / "scan" / "big";
        fs::create_directories(big);
        for (int i = 0; i < entries; ++i) std::ofstream(big / ("e" + std::to_string(i))) << "x";
        {
            WatchdogManager m;
            const int id = m.add_folder(big);
            // Started after add_folder, so only the listing itself is timed.
            const auto t = Clock::now();
            const auto found = m.initial_scan(id);
            std::printf("initial scan (manager): %zu entries in %.1f ms\n", found.size(), ms(Clock::now() - t));
        }
        // Uses the folder that the manager has just listed, so this second scan can profit from
        // whatever the system has cached.
        Rig rig(base / "scan");
        settings::set(*rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{big.string()});
        const auto t = Clock::now();
        rig.reload();
        // No events are pumped after reload(), so the count covers what was queued by the time it
        // returned.
        std::printf("initial scan (reload, every entry queued): %zu tasks in %.1f ms\n",
                    rig.ctl->queue().get_all_tasks().size(), ms(Clock::now() - t));
    }

    // ---- fire_event caller cost -------------------------------------------------------
    {
        fs::create_directories(base / "fire");
        ConfigManager config(base / "fire");
        Json list = Json::array();
        // Each webhook subscribes to the very event fired below, so none drops out for lack of a
        // subscription. The address is a loopback port, which keeps deliveries off the network.
        for (int i = 0; i < hooks; ++i) {
            list.push_back(Json{{"id", "h" + std::to_string(i)},
                                {"name", "h"},
                                {"provider", "Custom"},
                                {"events", Json::array({"upload_done"})},
                                {"data_fields", Json::array({"filename", "speed"})},
                                {"url", "https://127.0.0.1:1/refused"}});
        }
        config.set("webhooks", list);
        WebhookDispatcher d(&config);
        std::vector<double> cost;
        cost.reserve(static_cast<std::size_t>(events));
        Json data = Json::object();
        data["filename"] = "movie.mkv";
        data["filesize"] = "1.5 GB";
        data["speed"] = "12.4 MB/s";
        for (int i = 0; i < events; ++i) {
            const auto t = Clock::now();
            d.fire_event("upload_done", data);
            // The clock is read before push_back, so storing the sample is not part of it. 0.004
            // ms is stored as 4.0 us.
            cost.push_back(ms(Clock::now() - t) * 1000.0);
        }
        std::printf("fire_event (%d webhooks): median %.1f us, p99 %.1f us, max %.1f us\n", hooks, pct(cost, 0.5),
                    pct(cost, 0.99), *std::max_element(cost.begin(), cost.end()));
        // Comes after the figures are printed, so shutting the dispatcher down adds nothing to the
        // caller's cost.
        d.stop(std::chrono::seconds(30));
    }
    // ---- GUI turns: settling and rewriting thousands of entries ------------------------
    {
        Rig rig(base / "turns");
        const fs::path drop = base / "turns" / "drop";
        const fs::path beside = base / "turns" / "beside";
        fs::create_directories(drop);
        fs::create_directories(beside);
        for (int i = 0; i < entries; ++i) std::ofstream(drop / ("q" + std::to_string(i) + ".bin")) << "x";
        settings::set(*rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{drop.string()});
        WatchService& watch = *rig.ctl->watch_service();
        // Set before reload() starts the watching, so both measured rounds below run with a one
        // second settle period.
        watch.settler().set_period(std::chrono::milliseconds(1000));
        rig.reload();
        const auto queued = [&] { return rig.ctl->queue().get_all_tasks().size(); };
        // Waits for the full queue and also for an empty settler, so no work left from the start
        // falls into the first measured round.
        pump_until([&] { return queued() >= static_cast<std::size_t>(entries) && watch.settler().held() == 0; });
        // Baseline for the next wait: with 10000 tasks here and 10000 entries moved in, that wait
        // ends at 20000.
        const std::size_t first = queued();
        // Written beside the folder and moved in: each appears whole.
        for (int i = 0; i < entries; ++i) std::ofstream(beside / ("n" + std::to_string(i) + ".bin")) << "x";
        // Reset after the files are written, so turns from the start are not counted. The rename
        // loop runs directly in main and not inside an event's delivery, so its own length is no
        // GUI turn.
        app.reset();
        auto t = Clock::now();
        for (int i = 0; i < entries; ++i) {
            const std::string name = "n" + std::to_string(i) + ".bin";
            fs::rename(beside / name, drop / name);
        }
        pump_until([&] { return queued() >= first + static_cast<std::size_t>(entries) && watch.settler().held() == 0; });
        std::printf("GUI turns: %d entries settled with %zu queued in %.1f ms, longest turn %.1f ms in %s, %ld over "
                    "50 ms (bound %.0f ms: %s)\n",
                    entries, first, ms(Clock::now() - t), app.longest_ms, app.longest_what.toStdString().c_str(),
                    app.over_50, GUI_TURN_BOUND_MS, app.longest_ms <= GUI_TURN_BOUND_MS ? "ok" : "OVER");
        // Each queued entry written again: its task taken out, the entry settled and queued anew.
        int recreated = 0;
        // Counts created tasks because the queue's size cannot show progress here: one task goes
        // out and one comes in for each entry. Connected only now, so the earlier rounds are not
        // counted.
        QObject::connect(&watch, &WatchService::tasks_created, [&](int n) { recreated += n; });
        app.reset();
        t = Clock::now();
        for (int i = 0; i < entries; ++i) {
            // Appending grows each file from 1 byte to 6, so its size changes as well as its time.
            // Only the "q" files are touched, not those moved in as "n".
            std::ofstream(drop / ("q" + std::to_string(i) + ".bin"), std::ios::app) << "more\n";
        }
        pump_until([&] { return recreated >= entries && watch.settler().held() == 0; });
        std::printf("GUI turns: %d queued entries written again in %.1f ms, longest turn %.1f ms in %s, %ld over 50 ms "
                    "(bound %.0f ms: %s)\n",
                    entries, ms(Clock::now() - t), app.longest_ms, app.longest_what.toStdString().c_str(), app.over_50,
                    GUI_TURN_BOUND_MS, app.longest_ms <= GUI_TURN_BOUND_MS ? "ok" : "OVER");
    }
    // The sections' rigs and dispatcher are already destroyed by their scopes, so no folder is
    // deleted under a running watcher.
    fs::remove_all(base);
    return 0;
}
