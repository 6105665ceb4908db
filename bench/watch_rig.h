#pragma once

// The watch-folder benchmarks' controller on real stores in a folder of their own, and an
// event-loop pump that waits for a condition.

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_controller.h"
#include "app/watch/watch_service.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"

namespace corvan::bench {

inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(300)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct WatchRig {
    std::filesystem::path root;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Database> db;
    std::unique_ptr<AppController> ctl;
    // `prepare` runs on the data folder before the stores open it.
    explicit WatchRig(const std::filesystem::path& r,
                      const std::function<void(const std::filesystem::path&)>& prepare = {})
        : root(r) {
        std::filesystem::create_directories(root / "data");
        if (prepare) prepare(root / "data");
        config = std::make_unique<ConfigManager>(root / "data");
        db = std::make_unique<Database>(root / "data");
        ctl = std::make_unique<AppController>(root, root / "data", config.get(), db.get(), nullptr);
    }
    ~WatchRig() {
        ctl->stop();
        ctl.reset();
    }
    // Reloads the watcher and waits for `reloaded`; its folder count.
    int reload() {
        int count = -1;
        auto c = QObject::connect(ctl->watch_service(), &WatchService::reloaded, [&](int n) { count = n; });
        ctl->reload_watchdog();
        pump_until([&] { return count >= 0; }, std::chrono::seconds(600));
        QObject::disconnect(c);
        return count;
    }
};

}  // namespace corvan::bench
