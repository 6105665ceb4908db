/*
 * Builds config, database and controller in that order under a temporary directory, then connects
 * the controller's signals to lambdas that append to plain vectors. Tests drive the controller and
 * read those vectors. Emissions from other threads arrive only once the event loop runs, because
 * the controller is each connection's context object.
 */
#pragma once

// A controller on real stores in a scratch folder, and a recorder of its signals.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "support/process_until.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

struct RowUpdate {
    qint64 id;
    std::string status;
    double progress;
    std::string speed;
};

struct ControllerRig {
    // Declared first because `data` is initialised from it; it is also destroyed last, after the
    // stores.
    ScratchDir dir{"corvan-ctl"};
    std::filesystem::path data = dir / "data";
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Database> db;
    std::unique_ptr<AppController> controller;
    std::vector<RowUpdate> updates;
    std::vector<std::tuple<qint64, std::string, std::string>> added;
    std::vector<qint64> removed;
    std::vector<QVariantMap> stats;

    // `app_root` holds the tool folder the processor runs (the build folder for real runs).
    explicit ControllerRig(const Json& settings = Json::object(), std::filesystem::path app_root = {}) {
        std::filesystem::create_directories(data);
        config = std::make_unique<ConfigManager>(data);
        // Settings go in before the controller is constructed, so its constructor can already read
        // them.
        if (!settings.empty()) config->update(settings);
        db = std::make_unique<Database>(data);
        if (app_root.empty()) app_root = dir.path();
        controller = std::make_unique<AppController>(app_root, data, config.get(), db.get(), nullptr);
        auto* c = controller.get();
        // Connected after construction, so anything emitted inside the constructor is not
        // recorded.
        QObject::connect(c, &AppController::task_updated, c,
                         [this](qint64 id, const QString& s, double p, const QString& v) {
                             updates.push_back({id, s.toStdString(), p, v.toStdString()});
                         });
        QObject::connect(c, &AppController::task_added, c, [this](qint64 id, const QString& n, const QString& s) {
            added.emplace_back(id, n.toStdString(), s.toStdString());
        });
        QObject::connect(c, &AppController::task_removed, c, [this](qint64 id) { removed.push_back(id); });
        // Batch removals are flattened into the same list: a removal of 4, then a batch {5, 6},
        // reads 4, 5, 6.
        QObject::connect(c, &AppController::tasks_removed, c, [this](const QList<qint64>& ids) {
            removed.insert(removed.end(), ids.begin(), ids.end());
        });
        QObject::connect(c, &AppController::queue_stats_updated, c, [this](const QVariantMap& m) { stats.push_back(m); });
    }
    // The vectors are declared after the controller and would be destroyed before it; resetting it
    // here keeps them alive for signals emitted during its teardown.
    ~ControllerRig() { controller.reset(); }

    std::vector<RowUpdate> updates_of(qint64 id) const {
        std::vector<RowUpdate> out;
        for (const auto& u : updates) {
            if (u.id == id) out.push_back(u);
        }
        return out;
    }
};

}  // namespace corvan::testing
