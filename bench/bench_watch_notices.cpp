// Watch folders beside a long upload history and a large folder:
//  - a start that lists E entries over an upload history of R rows (each entry's name in
//    it): how long a vpn_lost notice raised right after the start waits to be sent,
//    while the start's announcement checks run on the same senders;
//  - a small file dropped beside a folder of F files that is still being settled: how
//    long until the small file is queued (the settle period is 5 s).
//
//   bench_watch_notices [rows=100000] [entries=2000] [folder_files=500000] [name_index=1]
//
// name_index=0 drops the history's index by name once the store is open, as files of
// earlier versions were: every look-up then reads the whole history.

#include <QCoreApplication>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/app_controller.h"
#include "app/notify/webhook_dispatcher.h"
#include "app/settings_keys_app.h"
#include "app/watch/watch_service.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "engine/tasks/queue_manager.h"
#include "spdlog/spdlog.h"
#include "watch_rig.h"

namespace fs = std::filesystem;
using namespace corvan;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }


// An upload history of `rows` completed uploads named f0.bin, f1.bin, ..., written straight
// into the store's file in one transaction (as years of use would leave it).
void write_history(const fs::path& data, int rows) {
    { Database db(data); }  // the current layout
    sqlite3* raw = nullptr;
    if (sqlite3_open((data / "corvan.db").c_str(), &raw) != SQLITE_OK) std::abort();
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO uploads (original_name, original_size, file_hash, status, created_at, "
                       "completed_at) VALUES (?, 1, 'h', 'completed', 1.0, 2.0)",
                       -1, &insert, nullptr);
    for (int i = 0; i < rows; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
}

using bench::pump_until;


}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int folder_files = argc > 3 ? std::atoi(argv[3]) : 500000;
    const bool name_index = argc > 4 ? std::atoi(argv[4]) != 0 : true;
    spdlog::set_level(spdlog::level::off);
    const fs::path base = fs::temp_directory_path() / ("corvan-bench-notices-" + std::to_string(::getpid()));
    fs::remove_all(base);

    // ---- a notice behind a start's announcements ---------------------------------------
    {
        bench::WatchRig rig(base / "notice", [rows](const fs::path& data) { write_history(data, rows); });
        if (!name_index) {
            sqlite3* raw = nullptr;
            sqlite3_open((base / "notice" / "data" / "corvan.db").c_str(), &raw);
            sqlite3_exec(raw, "DROP INDEX idx_uploads_original_name", nullptr, nullptr, nullptr);
            sqlite3_close(raw);
        }
        const fs::path folder = base / "notice" / "watched";
        fs::create_directories(folder);
        for (int i = 0; i < entries; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".bin")) << "entry";
        rig.config->set("webhooks", Json::array({Json{{"id", "w1"},
                                                      {"name", "w"},
                                                      {"provider", "Custom"},
                                                      {"events", Json::array({"watchdog_new", "vpn_lost"})},
                                                      {"data_fields", Json::array({"filename", "status"})},
                                                      {"url", "https://127.0.0.1:1/refused"}}}));
        std::atomic<bool> lost_sent{false};
        std::atomic<int> announced{0};
        rig.ctl->webhooks()->set_sent_hook([&](const Json&, const std::string& e,
                                               const WebhookDispatcher::SendResult&) {
            if (e == "vpn_lost") lost_sent = true;
            if (e == "watchdog_new") ++announced;
        });
        rig.ctl->watch_service()->settler().set_period(std::chrono::milliseconds(0));
        settings::set(*rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{folder.string()});
        const auto started = Clock::now();
        rig.reload();
        const auto fired = Clock::now();
        rig.ctl->webhooks()->fire_event("vpn_lost", Json{{"status", "lost"}, {"timestamp", "now"}});
        pump_until([&] { return lost_sent.load(); });
        const double wait = secs(Clock::now() - fired);
        rig.ctl->webhooks()->stop(std::chrono::seconds(600));
        std::printf("vpn_lost behind a start of %d entries over %d history rows%s: sent after %.3f s "
                    "(start took %.3f s; %zu queued, %d announced)\n",
                    entries, rows, name_index ? "" : " (no index by name)", wait, secs(fired - started),
                    rig.ctl->queue().get_all_tasks().size(), announced.load());
    }

    // ---- a small file beside a large folder being settled --------------------------------
    if (folder_files > 0) {
        bench::WatchRig rig(base / "held");
        const fs::path folder = base / "held" / "watched";
        const fs::path staging = base / "held" / "staging" / "big";
        fs::create_directories(folder);
        for (int d = 0; d * 1000 < folder_files; ++d) {
            const fs::path sub = staging / ("d" + std::to_string(d));
            fs::create_directories(sub);
            for (int i = d * 1000; i < std::min(folder_files, (d + 1) * 1000); ++i) {
                std::ofstream(sub / ("f" + std::to_string(i))) << "x";
            }
        }
        settings::set(*rig.config, settings::WATCH_FOLDERS, std::vector<std::string>{folder.string()});
        rig.reload();
        Clock::time_point queued{};
        QObject::connect(rig.ctl.get(), &AppController::task_added, [&](qint64, const QString& name, const QString&) {
            if (name == "small.bin") queued = Clock::now();
        });
        fs::rename(staging, folder / "big");
        pump_until([&] { return rig.ctl->watch_service()->settler().held() == 1; });
        const auto dropped = Clock::now();
        std::ofstream(folder / "small.bin") << "small";
        pump_until([&] { return queued != Clock::time_point{}; });
        std::printf("small file beside a settling folder of %d files: queued after %.2f s (settle period 5 s)\n",
                    folder_files, secs(queued - dropped));
    }
    fs::remove_all(base);
    return 0;
}
