#pragma once

// A complete processor on real peers: the settings store, an SQLite history, the
// quarantine keeper, the upload queue, the build's 7zz and PAR2 tools, and a news server
// given by the test (the scripted fake server or INN).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/storage/database.h"
#include "engine/tasks/pipeline_manager.h"
#include "engine/tasks/processor.h"
#include "engine/safeguards/quarantine.h"
#include "engine/tasks/queue_manager.h"
#include "support/packing_paths.h"
#include "support/engine_text.h"
#include "support/full_tmpfs.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Everything the processor emitted, in order, from whichever thread.
struct SignalLog {
    struct Event {
        std::string kind;
        std::int64_t id;
        double number = 0;
        std::string text;
    };
    mutable std::mutex mu;
    std::vector<Event> events;

    void add(Event e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    std::vector<Event> of(std::int64_t id, const std::string& kind = {}) const {
        std::lock_guard lock(mu);
        std::vector<Event> out;
        for (const auto& e : events) {
            if (e.id == id && (kind.empty() || e.kind == kind)) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> stage_texts(std::int64_t id) const {
        std::vector<std::string> out;
        // Messages as the German window shows them.
        for (const auto& e : of(id, "stage")) out.push_back(shown_de(e.text));
        return out;
    }
};

inline Processor::Hooks stage_hook(std::function<void(std::int64_t, PipelineStage)> fn) {
    Processor::Hooks h;
    h.before_stage = std::move(fn);
    return h;
}
inline Processor::Hooks upload_hook(std::function<void(UploadParams&)> fn) {
    Processor::Hooks h;
    h.adjust_upload = std::move(fn);
    return h;
}

struct ProcessorRig {
    ScratchDir dir{"corvan-proc"};
    std::filesystem::path data = dir / "data";
    ConfigManager config{dir / "cfg"};
    // With HistoryOnTmpfs: the history's folder is a tmpfs of its own (not full; a test
    // fills it with db_disk->fill()), mounted before the history is opened.
    std::unique_ptr<FullTmpfs> db_disk;
    Database db{dir / "db"};
    QuarantineManager quarantine{dir / "quarantine", &db};
    QueueManager queue{1};
    PipelineManager pipeline;
    std::unique_ptr<Processor> processor;
    SignalLog emitted;

    // Settings for a quick, fully local run against the server at host:port. With
    // `defaults` only the data folder, the provider and the groups are set: everything
    // else (RAM mode, disk guard, I/O protection, ...) keeps its default.
    // A rig over the folders of an earlier one at `at` (its data folder, settings and
    // history), as the program starts again over its own.
    struct Adopt {
        std::filesystem::path at;
    };
    ProcessorRig(Adopt a, const std::string& host, int port) : dir(ScratchDir::Adopt{}, a.at) {
        configure(host, port, false, false);
    }
    struct HistoryOnTmpfs {};
    ProcessorRig(HistoryOnTmpfs, const std::string& host, int port)
        : db_disk(std::make_unique<FullTmpfs>(dir / "db", "2m", false)) {
        configure(host, port, false, false);
    }
    ProcessorRig(const std::string& host, int port, bool ssl = false, bool defaults = false) {
        configure(host, port, ssl, defaults);
    }
    void configure(const std::string& host, int port, bool ssl, bool defaults) {
        config.update(Json{
            {"data_dir", data.string()},
            {"providers", Json::array({Json{{"name", "test"},
                                            {"host", host},
                                            {"port", port},
                                            {"ssl", ssl},
                                            {"connections", 2},
                                            {"usage", "upload"},
                                            {"enabled", true}}})},
            {"newsgroups", Json::array({"alt.binaries.test"})},
        });
        if (!defaults) {
            config.update(Json{
                {"io_protection_enabled", false},
                {"ram_mode_enabled", false},
                {"disk_guard_enabled", false},
                {"article_size", 50000},
                {"par_redundancy", 10},
            });
        }
        make_processor();
    }
    // (Re)builds the processor with `shared`, its signals recorded in `emitted`.
    void make_processor(Processor::Shared shared = {}) {
        processor.reset();
        processor = std::make_unique<Processor>(&queue, &pipeline, &quarantine, build_dir(), &db, &config, nullptr,
                                                std::move(shared));
        auto* p = processor.get();
        auto direct = Qt::DirectConnection;
        QObject::connect(p, &Processor::task_started, p, [this](qint64 id) { emitted.add({"started", id, 0, {}}); }, direct);
        QObject::connect(
            p, &Processor::task_progress, p, [this](qint64 id, double v) { emitted.add({"progress", id, v, {}}); }, direct);
        QObject::connect(
            p, &Processor::task_speed, p, [this](qint64 id, double v) { emitted.add({"speed", id, v, {}}); }, direct);
        QObject::connect(
            p, &Processor::task_stage_changed, p,
            [this](qint64 id, QString t) { emitted.add({"stage", id, 0, t.toStdString()}); }, direct);
        QObject::connect(p, &Processor::task_completed, p, [this](qint64 id) { emitted.add({"completed", id, 0, {}}); }, direct);
        QObject::connect(
            p, &Processor::task_failed, p,
            [this](qint64 id, QString t) { emitted.add({"failed", id, 0, t.toStdString()}); }, direct);
    }
    ~ProcessorRig() { processor.reset(); }

    // Destroys the processor, joining its threads, when it goes out of scope. A test declares
    // it after the objects its hooks point at (declared in the test's body, so destroyed before
    // the rig), so no processor thread calls a hook on an object that is already gone.
    struct EndsFirst {
        ProcessorRig& rig;
        ~EndsFirst() { rig.processor.reset(); }
    };

    // Every history row with all its columns, oldest first.
    Database::RowList upload_rows() {
        return db._cursor([](Database::Cursor& cur) {
            cur.execute("SELECT * FROM uploads ORDER BY id", {});
            return cur.fetchall_maps();
        });
    }

    std::filesystem::path task_dir(std::int64_t id) const { return data / "temp" / ("task_" + std::to_string(id)); }

    TaskStatus status(std::int64_t id) const {
        auto t = queue.get_task(id);
        return t ? t->status.load() : TaskStatus::CANCELLED;
    }
    bool ended(std::int64_t id) const {
        auto t = queue.get_task(id);
        if (!t) return true;
        const auto s = t->status.load();
        return !t->_run_alive && (s == TaskStatus::COMPLETED || s == TaskStatus::FAILED || s == TaskStatus::DUPLICATE ||
                                  s == TaskStatus::QUARANTINED);
    }
    // Starts the processor, lets the queue run and waits for the tasks to end.
    void run_all(const std::vector<std::int64_t>& ids) {
        if (!processor->is_running()) processor->start();
        queue.global_resume();
        for (auto id : ids) ASSERT_TRUE(wait_until([&] { return ended(id); })) << "task " << id;
    }
};

}  // namespace corvan::testing
