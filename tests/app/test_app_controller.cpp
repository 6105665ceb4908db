// The application controller on real stores: construction, queue commands, file intake,
// the task event relay and the statistics.

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_controller.h"
#include "i18n/translator.h"
#include "app/display_format.h"
#include "app/file_intake.h"
#include "controller_rig.h"
#include "engine/tasks/processor.h"
#include "engine/tasks/queue_manager.h"
#include "engine/upload/upload_pacer.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ControllerRig;
using testing::process_until;

TEST(AppController, ConstructionBuildsTheEngineAndPublishesStatistics) {
    ControllerRig rig;
    EXPECT_TRUE(fs::is_directory(rig.data / "_Quarantine_"));
    EXPECT_TRUE(rig.controller->queue().is_globally_paused());
    ASSERT_NE(rig.controller->processor(), nullptr);
    // Statistics flow from the first turns of the loop, before start().
    ASSERT_TRUE(process_until([&] { return !rig.stats.empty(); }));
    EXPECT_EQ(rig.stats.front().value("total_speed_bps").toDouble(), 0.0);
    EXPECT_TRUE(rig.stats.front().value("globally_paused").toBool());
}

TEST(AppController, StopIsIdempotentAndWorksBeforeStart) {
    testing::LogCapture logs;
    ControllerRig rig;
    rig.controller->stop();
    rig.controller->stop();
    EXPECT_EQ(logs.from(AppController::LOGGER_NAME, "AppController: All systems stopped.").size(), 1u);
    EXPECT_TRUE(rig.controller->threads_stopped());
    EXPECT_EQ(rig.controller->processor(), nullptr);
    // Commands after stop still reach the queue and never throw.
    rig.controller->toggle_global_pause();
    EXPECT_FALSE(rig.controller->queue().is_globally_paused());
}

// ---------------------------------------------------------------------------- commands

struct CommandCase {
    const char* name;
    std::function<void(AppController&, std::int64_t, std::int64_t)> command;
    std::function<void(QueueManager&, std::int64_t, std::int64_t)> check;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, ReachTheQueue) {
    ControllerRig rig;
    rig.dir.write("a.bin", "aaaa");
    rig.dir.write("b.bin", "bbbb");
    const auto ids = rig.controller->add_files({QString::fromStdString((rig.dir / "a.bin").string()),
                                                QString::fromStdString((rig.dir / "b.bin").string())});
    ASSERT_EQ(ids.size(), 2u);
    GetParam().command(*rig.controller, ids[0], ids[1]);
    GetParam().check(rig.controller->queue(), ids[0], ids[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"pause_task", [](AppController& c, auto a, auto) { c.pause_task(a); },
                    [](QueueManager& q, auto a, auto b) {
                        EXPECT_EQ(q.get_task(a)->status, TaskStatus::PAUSED);
                        EXPECT_EQ(q.get_task(b)->status, TaskStatus::PENDING);
                    }},
        CommandCase{"resume_task",
                    [](AppController& c, auto a, auto) {
                        c.pause_task(a);
                        c.resume_task(a);
                    },
                    [](QueueManager& q, auto a, auto) { EXPECT_EQ(q.get_task(a)->status, TaskStatus::PENDING); }},
        CommandCase{"start_single_task", [](AppController& c, auto, auto b) { c.start_single_task(b); },
                    [](QueueManager& q, auto, auto b) {
                        EXPECT_EQ(q.single_task_id(), b);
                        EXPECT_FALSE(q.is_globally_paused());
                        EXPECT_EQ(q.get_next_pending(), b);
                    }},
        CommandCase{"remove_task", [](AppController& c, auto a, auto) { c.remove_task(a); },
                    [](QueueManager& q, auto a, auto b) {
                        EXPECT_EQ(q.get_task(a), nullptr);
                        EXPECT_NE(q.get_task(b), nullptr);
                    }},
        CommandCase{"resume_all", [](AppController& c, auto, auto) { c.resume_all(); },
                    [](QueueManager& q, auto, auto) { EXPECT_FALSE(q.is_globally_paused()); }},
        CommandCase{"pause_all",
                    [](AppController& c, auto, auto) {
                        c.resume_all();
                        c.pause_all();
                    },
                    [](QueueManager& q, auto, auto) { EXPECT_TRUE(q.is_globally_paused()); }},
        CommandCase{"toggle_from_start", [](AppController& c, auto, auto) { c.toggle_global_pause(); },
                    [](QueueManager& q, auto, auto) { EXPECT_FALSE(q.is_globally_paused()); }},
        CommandCase{"toggle_twice_ends_single_mode",
                    [](AppController& c, auto a, auto) {
                        c.pause_task(a);
                        c.start_single_task(a);
                        c.toggle_global_pause();
                        c.toggle_global_pause();
                    },
                    [](QueueManager& q, auto a, auto) {
                        EXPECT_FALSE(q.is_globally_paused());
                        EXPECT_FALSE(q.single_task_id().has_value());
                        EXPECT_EQ(q.get_task(a)->status, TaskStatus::PENDING);
                    }},
        CommandCase{"unknown_ids",
                    [](AppController& c, auto, auto) {
                        c.pause_task(999);
                        c.resume_task(999);
                        c.remove_task(999);
                    },
                    [](QueueManager& q, auto, auto) { EXPECT_EQ(q.get_all_tasks().size(), 2u); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppController, RemovalIsRelayed) {
    ControllerRig rig;
    rig.dir.write("a.bin", "a");
    const auto ids = rig.controller->add_files({QString::fromStdString((rig.dir / "a.bin").string())});
    rig.controller->remove_task(ids.at(0));
    EXPECT_EQ(rig.removed, std::vector<qint64>{ids[0]});
}

// ---------------------------------------------------------------------------- intake

TEST(AppController, AddFilesSkipsMissingAndDuplicatePaths) {
    testing::LogCapture logs;
    ControllerRig rig;
    const fs::path file = rig.dir.write("sub/file.bin", std::string(1536, 'x'));
    const QString plain = QString::fromStdString(file.string());
    const QString messy = QString::fromStdString((rig.dir.path().string() + "//sub/./file.bin"));
    const QString dotted = QString::fromStdString((rig.dir / "sub" / ".." / "sub" / "file.bin").string());
    const QString missing = QString::fromStdString((rig.dir / "nope").string());

    const auto ids = rig.controller->add_files({plain, messy, missing, dotted}, std::vector<std::string>{"__none__"});
    ASSERT_EQ(ids.size(), 2u);  // the ".." form is another path value
    auto task = rig.controller->queue().get_task(ids[0]);
    EXPECT_EQ(task->file_size, 1536);
    EXPECT_EQ(task->newsgroups, std::vector<std::string>{"__none__"});
    ASSERT_EQ(rig.added.size(), 2u);
    EXPECT_EQ(rig.added[0], std::make_tuple(qint64(ids[0]), std::string("file.bin"), std::string("1.5 KB")));
    EXPECT_EQ(logs.from(AppController::LOGGER_NAME, "Path not found: " + missing.toStdString()).size(), 1u);
    EXPECT_EQ(logs.from(AppController::LOGGER_NAME, "Skipping duplicate: file.bin").size(), 1u);
    // One line for the call, none per task.
    EXPECT_EQ(logs.from("src.engine.queue_manager", "added").size(), 1u);
    EXPECT_EQ(logs.from("src.engine.queue_manager", "Tasks #" + std::to_string(ids[0]) + "-#" + std::to_string(ids[1]) +
                                                        " added (2 tasks): first file.bin, last file.bin")
                  .size(),
              1u);
    EXPECT_TRUE(logs.from(AppController::LOGGER_NAME, "added").empty());
    // A single file is named with its size.
    const fs::path other = rig.dir.write("other.bin", std::string(2048, 'y'));
    const auto one = rig.controller->add_files({QString::fromStdString(other.string())});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(logs.from(AppController::LOGGER_NAME, "Task #" + std::to_string(one[0]) + " added: other.bin (2.0 KB)").size(),
              1u);

    rig.controller->remove_task(ids[0]);
    EXPECT_EQ(rig.controller->add_files({plain}).size(), 1u);
    EXPECT_TRUE(rig.controller->add_files({}).empty());
}

TEST(AppController, OnlyATaskThatHasNotEndedBlocksItsPath) {
    // New content often arrives under a name posted before (a file renamed over it): a task
    // that has ended no longer blocks the path; one waiting or running does.
    const std::vector<std::pair<TaskStatus, bool>> cases{
        {TaskStatus::PENDING, true},      {TaskStatus::WAITING, true},   {TaskStatus::PAUSED, true},
        {TaskStatus::PACKING, true},      {TaskStatus::GENERATING_PAR2, true}, {TaskStatus::UPLOADING, true},
        {TaskStatus::COMPLETED, false},   {TaskStatus::FAILED, false},   {TaskStatus::DUPLICATE, false},
        {TaskStatus::CANCELLED, false},   {TaskStatus::QUARANTINED, false},
    };
    for (const auto& [status, blocks] : cases) {
        ControllerRig rig;
        const QString file = QString::fromStdString(rig.dir.write("file.bin", "content").string());
        const auto first = rig.controller->add_files({file});
        ASSERT_EQ(first.size(), 1u);
        rig.controller->queue().set_status(first[0], status);
        const auto again = rig.controller->add_files({file});
        EXPECT_EQ(again.empty(), blocks) << to_text(status);
        if (blocks) continue;
        // The new task blocks the path in its turn, and the ended one stays listed.
        EXPECT_TRUE(rig.controller->add_files({file}).empty()) << to_text(status);
        EXPECT_EQ(rig.controller->queue().get_all_tasks().size(), 2u);
        // Removing the ended task leaves the new one blocking.
        rig.controller->remove_task(first[0]);
        EXPECT_TRUE(rig.controller->add_files({file}).empty()) << to_text(status);
    }
}

TEST(AppController, FolderSizesAreMeasuredOffTheCallAndAnnouncedInOrder) {
    ControllerRig rig;
    rig.dir.write("big/a.bin", std::string(1000, 'a'));
    rig.dir.write("big/deep/.hidden", std::string(24, 'b'));
    fs::create_directories(rig.dir / "empty");
    const auto ids = rig.controller->add_files({QString::fromStdString((rig.dir / "big").string()),
                                                QString::fromStdString((rig.dir / "empty").string())});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(process_until([&] { return rig.added.size() == 2; }));
    EXPECT_EQ(rig.added[0], std::make_tuple(qint64(ids[0]), std::string("big"), std::string("1.0 KB")));
    EXPECT_EQ(rig.added[1], std::make_tuple(qint64(ids[1]), std::string("empty"), std::string("0 B")));
    EXPECT_EQ(rig.controller->queue().get_task(ids[0])->file_size, 1024);
}

// A folder task that ends before its size is known: the late announcement shows the end
// state, never "Processing" (the queued size report runs only after the status changed).
TEST(AppController, AFolderTaskThatEndsBeforeItsSizeIsKnownKeepsItsEndState) {
    struct Case {
        const char* name;
        std::function<void(QueueManager&, std::int64_t)> end;
        std::string row;
    };
    const std::vector<Case> cases = {
        {"completed", [](QueueManager& q, std::int64_t id) { q.mark_completed(id); }, "Completed"},
        {"failed", [](QueueManager& q, std::int64_t id) { q.mark_failed(id, "boom"); }, "Failed: boom"},
        {"duplicate", [](QueueManager& q, std::int64_t id) { q.mark_duplicate(id); }, "Duplicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.dir.write(std::string("f/") + c.name + "/a.bin", "aaaa");
        const auto id = rig.controller->add_files({QString::fromStdString((rig.dir / "f" / c.name).string())}).at(0);
        c.end(rig.controller->queue(), id);
        ASSERT_TRUE(process_until([&] { return !rig.added.empty(); }));
        QCoreApplication::processEvents();
        const auto u = rig.updates_of(id);
        ASSERT_FALSE(u.empty());
        EXPECT_EQ(u.back().status, c.row);
        for (const auto& update : u) EXPECT_NE(update.status, "Processing");
    }
}

// Thousands of paths: one batch into the queue (its statistics computed once, not once
// per path) and the rows announced in order, the first portion at once and the rest over
// later event-loop turns, so the window keeps answering in between.
TEST(AppController, ManyPathsGoInAsOneBatchAndTheirRowsArriveInPortions) {
    ControllerRig rig;
    const int n = AppController::ANNOUNCE_AT_ONCE + AppController::ANNOUNCE_PORTION + 7;
    QStringList list;
    for (int i = 0; i < n; ++i) list << QString::fromStdString(rig.dir.write("many/f" + std::to_string(i), "x").string());
    int stats_passes = 0;
    QObject::connect(&rig.controller->queue(), &QueueManager::queue_stats_changed, [&](const QVariantMap&) { ++stats_passes; });

    const auto ids = rig.controller->add_files(list + list);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(stats_passes, 1);
    EXPECT_EQ(rig.added.size(), static_cast<std::size_t>(AppController::ANNOUNCE_AT_ONCE));
    EXPECT_EQ(rig.controller->pending_announcements(), static_cast<std::size_t>(n - AppController::ANNOUNCE_AT_ONCE));
    ASSERT_TRUE(process_until([&] { return rig.added.size() == static_cast<std::size_t>(n); }));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(std::get<0>(rig.added[i]), ids[i]);
        EXPECT_EQ(std::get<1>(rig.added[i]), "f" + std::to_string(i));
    }
}

// The window's intake examines the paths on the intake worker: the call returns while the
// worker is held before its first stat, the event loop keeps turning, nothing is queued;
// once released the tasks go in as one batch and the rows arrive in order, in portions.
TEST(AppController, TheWindowsIntakeReturnsWhileItsDiskWorkIsHeld) {
    ControllerRig rig;
    const int n = AppController::ANNOUNCE_AT_ONCE + AppController::ANNOUNCE_PORTION + 7;
    QStringList list;
    for (int i = 0; i < n; ++i) list << QString::fromStdString(rig.dir.write("held/f" + std::to_string(i), "x").string());
    list << QString::fromStdString((rig.dir / "held" / "missing").string());

    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
        void release() {
            std::lock_guard lock(m);
            released = true;
            cv.notify_all();
        }
        ~Gate() { release(); }
    };
    auto gate = std::make_shared<Gate>();
    rig.controller->set_intake_hold([gate] {
        std::unique_lock lock(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->released; });
    });
    int stats_passes = 0;
    QObject::connect(&rig.controller->queue(), &QueueManager::queue_stats_changed, [&](const QVariantMap&) { ++stats_passes; });
    // At the last row of the first portion: what is shown and what waits (a queued call
    // runs before the first later portion, which is queued after it).
    std::size_t shown_first = 0;
    std::size_t waiting_first = 0;
    QObject::connect(rig.controller.get(), &AppController::task_added, rig.controller.get(), [&] {
        if (rig.added.size() != static_cast<std::size_t>(AppController::ANNOUNCE_AT_ONCE)) return;
        QMetaObject::invokeMethod(
            rig.controller.get(),
            [&] {
                shown_first = rig.added.size();
                waiting_first = rig.controller->pending_announcements();
            },
            Qt::QueuedConnection);
    });

    rig.controller->add_files_async(list + list);
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, testing::EVENT_GUARD, [&] { return gate->entered; }));
    }
    // The worker sits in the hold: the interface thread is free and nothing is queued.
    bool turned = false;
    QTimer::singleShot(0, rig.controller.get(), [&] { turned = true; });
    ASSERT_TRUE(process_until([&] { return turned; }));
    EXPECT_TRUE(rig.controller->queue().get_all_tasks().empty());
    EXPECT_TRUE(rig.added.empty());

    gate->release();
    ASSERT_TRUE(process_until([&] { return rig.added.size() == static_cast<std::size_t>(n); }));
    const auto tasks = rig.controller->queue().get_all_tasks();
    ASSERT_EQ(tasks.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(stats_passes, 1);
    EXPECT_EQ(shown_first, static_cast<std::size_t>(AppController::ANNOUNCE_AT_ONCE));
    EXPECT_EQ(waiting_first, static_cast<std::size_t>(n - AppController::ANNOUNCE_AT_ONCE));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(std::get<0>(rig.added[i]), tasks[i]->id);
        EXPECT_EQ(std::get<1>(rig.added[i]), "f" + std::to_string(i));
    }
}

// A large intake reaches the queue in portions, one turn each: every path once, in the
// order given, a repeat skipped wherever it stands (also in a later portion), a path the
// queue already has skipped, and a source removed from the queue can be added again. The
// log gets one line per portion (count, first and last name) and one per set of skipped
// repeats, never a line per task.
TEST(AppController, ALargeIntakeGoesInByPortionsInOrderWithoutRepeats) {
    ControllerRig rig;
    const int n = 2 * static_cast<int>(FileIntake::PORTION) + 123;
    QStringList list;
    for (int i = 0; i < n; ++i) list << QString::fromStdString(rig.dir.write("many/f" + std::to_string(i), "x").string());
    const QString queued_before = list[n - 5];
    const QString removed_before = list[3];
    const auto early = rig.controller->add_files({queued_before, removed_before});
    ASSERT_EQ(early.size(), 2u);
    rig.controller->remove_task(early[1]);
    rig.added.clear();
    int stats_passes = 0;
    QObject::connect(&rig.controller->queue(), &QueueManager::queue_stats_changed, [&](const QVariantMap&) { ++stats_passes; });

    // The second half repeats paths of the first portion and of the last one.
    QStringList given = list;
    given << list[0] << list[n - 1] << QString::fromStdString((rig.dir / "many" / "f0").string() + "/");
    testing::LogCapture logs;
    rig.controller->add_files_async(given);
    ASSERT_TRUE(process_until([&] { return rig.added.size() == static_cast<std::size_t>(n - 1); }));
    // The worker's line about the repeats may come before the queue's lines of the portions
    // it handed over earlier: the lines are compared in sorted order.
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
        if (r.logger == "src.engine.queue_manager" || r.logger == AppController::LOGGER_NAME) {
            lines.push_back(r.logger + ": " + r.message);
        }
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "src.core.app_controller: Skipping 3 duplicates: first f0, last f0",
                         "src.core.app_controller: Skipping duplicate: f4118",
                         "src.engine.queue_manager: Tasks #2003-#4002 added (2000 tasks): first f2000, last f3999",
                         "src.engine.queue_manager: Tasks #3-#2002 added (2000 tasks): first f0, last f1999",
                         "src.engine.queue_manager: Tasks #4003-#4124 added (122 tasks): first f4000, last f4122",
                     }));
    const auto tasks = rig.controller->queue().get_all_tasks();
    ASSERT_EQ(tasks.size(), static_cast<std::size_t>(n));  // the one queued before and n - 1 new
    EXPECT_EQ(tasks.front()->source_path.string(), queued_before.toStdString());
    std::vector<std::string> names;
    for (std::size_t i = 1; i < tasks.size(); ++i) names.push_back(tasks[i]->original_name);
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
        if (i != n - 5) expected.push_back("f" + std::to_string(i));
    }
    EXPECT_EQ(names, expected);
    for (std::size_t i = 0; i < rig.added.size(); ++i) {
        ASSERT_EQ(std::get<0>(rig.added[i]), tasks[i + 1]->id);
        ASSERT_EQ(std::get<1>(rig.added[i]), expected[i]);
    }
    EXPECT_EQ(stats_passes, 3);  // one batch per portion
    EXPECT_TRUE(rig.controller->add_files({list[0], list[n - 1]}).empty());
}

TEST(AppController, GetSizeCountsFilesAtEveryDepthAndNothingElse) {
    testing::ScratchDir dir;
    dir.write("t/a", std::string(10, 'a'));
    dir.write("t/x/y/b", std::string(5, 'b'));
    dir.write("outside/c", std::string(100, 'c'));
    fs::create_directory_symlink(dir / "outside", dir / "t" / "link_to_folder");
    fs::create_symlink(dir / "outside" / "c", dir / "t" / "link_to_file");
    EXPECT_EQ(AppController::_get_size(dir / "t"), 115);
    EXPECT_EQ(AppController::_get_size(dir / "t" / "a"), 10);
    EXPECT_EQ(AppController::_get_size(dir / "gone"), 0);
}

// ---------------------------------------------------------------------------- relay

TEST(AppController, AFloodOfProgressCollapsesAndKeepsTheOrder) {
    ControllerRig rig;
    rig.dir.write("a.bin", "a");
    const auto id = rig.controller->add_files({QString::fromStdString((rig.dir / "a.bin").string())}).at(0);
    Processor* p = rig.controller->processor();
    std::thread worker([p, id] {
        emit p->task_started(id);
        for (int i = 0; i < 1000; ++i) emit p->task_progress(id, i / 20.0);
        emit p->task_stage_changed(id, QStringLiteral("Uploading"));
        for (int i = 0; i < 1000; ++i) emit p->task_speed(id, 1000.0 + i);
        emit p->task_progress(id, 99.0);
        emit p->task_completed(id);
    });
    worker.join();
    ASSERT_TRUE(process_until([&] {
        auto u = rig.updates_of(id);
        return !u.empty() && u.back().status == "Completed";
    }));
    const auto u = rig.updates_of(id);
    ASSERT_EQ(u.size(), 6u);
    EXPECT_EQ(u[0].status, "Processing");
    EXPECT_EQ(u[0].speed, "\u2014");
    EXPECT_EQ(u[1].progress, 999 / 20.0);  // the last of the first flood
    EXPECT_EQ(u[2].status, "Uploading");
    EXPECT_EQ(u[3].speed, "2.0 KB/s");  // 1999 B/s
    EXPECT_EQ(u[4].progress, 99.0);
    EXPECT_EQ(u[5].status, "Completed");
    EXPECT_EQ(u[5].progress, 100.0);
    EXPECT_EQ(rig.controller->queue().get_task(id)->progress, 99.0);
    EXPECT_EQ(rig.controller->queue().get_task(id)->speed_bps, 1999.0);
}

// A failed task's row: a no-provider message (decided by its key, never by words of the
// text, which may hold a folder's name) or "Failed: <reason>", cut for the row.
TEST(AppController, StageAndFailureTexts) {
    ControllerRig rig;
    Processor* p = rig.controller->processor();
    const std::string long_error(100, 'e');
    std::thread worker([&] {
        emit p->task_stage_changed(7, QStringLiteral("@@engine.waiting_disk"));
        emit p->task_failed(7, QString::fromStdString(tr_message("wh.no_upload_provider")));
        emit p->task_failed(8, QString::fromStdString(tr_message("wh.no_download_provider")));
        emit p->task_failed(9, QString::fromStdString(long_error));
        emit p->task_failed(10, QStringLiteral("Kein Provider 2026: disk full"));
        emit p->task_failed(11, QString::fromStdString(tr_message("engine.no_provider")));
        emit p->task_failed(12, QStringLiteral("x No upload provider y"));
    });
    worker.join();
    ASSERT_TRUE(process_until([&] { return rig.updates.size() == 7; }));
    // Messages go on as written: the page decides from their keys and shows them.
    EXPECT_EQ(rig.updates[0].status, "@@engine.waiting_disk");
    EXPECT_EQ(rig.updates[1].status, "@@wh.no_upload_provider");
    EXPECT_EQ(rig.updates[1].speed, "\u2014");
    EXPECT_EQ(rig.updates[2].status, "@@wh.no_download_provider");
    // Cut for the row, with a mark that more followed.
    EXPECT_EQ(rig.updates[3].status, "Failed: " + long_error.substr(0, 60) + "\u2026");
    EXPECT_EQ(rig.updates[4].status, "Failed: Kein Provider 2026: disk full");
    EXPECT_EQ(rig.updates[5].status, "@@wh.no_upload_provider");
    EXPECT_EQ(rig.updates[6].status, "Failed: x No upload provider y");
}

// The servers' speed limits are the controller's, shared with its processor for as long as
// the program runs, and a limit changed in the stored provider list reaches the server's
// pacer (and so every run drawing from it) on the next statistics tick.
TEST(AppController, AChangedSpeedLimitReachesTheServersPacerOnTheNextTick) {
    auto provider = [](int kbps) {
        return Json::array({Json{{"name", "p"}, {"host", "news.example"}, {"speed_limit_kbps", kbps}}});
    };
    ControllerRig rig(Json{{"providers", provider(100)}});
    ASSERT_EQ(&rig.controller->processor()->upload_pacers(), &rig.controller->upload_pacers());
    const auto pacer = rig.controller->upload_pacers().for_host("news.example", 100);
    EXPECT_EQ(pacer->rate(), 100 * 1024.0);
    for (const int kbps : {0, 500}) {
        rig.config->set("providers", provider(kbps));
        rig.stats.clear();
        ASSERT_TRUE(process_until([&] { return !rig.stats.empty(); }));
        EXPECT_EQ(pacer->rate(), kbps * 1024.0);
    }
    EXPECT_EQ(rig.controller->upload_pacers().find("news.example"), pacer);
}

// The row, the page header, the status bar and the ETA read one measurement: each task's
// last speed report. The published speed is the sum of the running tasks' reports, each
// holding until its next report or the task's end (while posting, reports come at least once
// a second) but no longer than 3 s (an outage sends
// no report: the speed falls to 0 and the ETA to "—"); the ETA is what remains of the bytes
// still to post at that speed, counting down between reports; a row shows its own report.
// The mark an upload gives as it begins (0.1 B/s) is no speed yet: no ETA of hours beside
// almost nothing left.
TEST(AppController, SpeedEtaAndRowsReadOneMeasurement) {
    ControllerRig rig;
    std::atomic<double> now{100.0};
    rig.controller->set_monotonic_clock([&now] { return now.load(); });
    auto next_stats = [&rig] {
        rig.stats.clear();
        EXPECT_TRUE(process_until([&] { return !rig.stats.empty(); }));
        return rig.stats.back();
    };
    auto& queue = rig.controller->queue();
    const auto one = queue.add_task(rig.dir.write("one.bin", "1"), 4000000);
    const auto two = queue.add_task(rig.dir.write("two.bin", "2"), 8000000);
    for (const auto id : {one, two}) {
        queue.update_task(id, Json{{"status", "uploading"}, {"progress", 50.0}});
    }
    queue.get_task(one)->bytes_to_post = 2000000;  // what the uploads have still to post
    queue.get_task(two)->bytes_to_post = 4000000;
    EXPECT_EQ(next_stats().value("total_speed_bps").toDouble(), 0.0);  // no report yet
    Processor* p = rig.controller->processor();
    std::thread starting([&] {
        emit p->task_speed(one, 0.1);
        emit p->task_speed(two, 0.1);
    });
    starting.join();
    ASSERT_TRUE(process_until([&] { return rig.updates.size() == 2; }));
    auto stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 0.0);
    EXPECT_EQ(stats.value("eta_seconds").toDouble(), 0.0);

    std::thread worker([&] {
        emit p->task_speed(one, 1000.0);
        emit p->task_speed(two, 3000.0);
    });
    worker.join();
    ASSERT_TRUE(process_until([&] { return rig.updates.size() == 4; }));
    EXPECT_EQ(rig.updates_of(one).back().speed, format_speed(1000.0));
    EXPECT_EQ(rig.updates_of(two).back().speed, format_speed(3000.0));
    stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 4000.0);
    EXPECT_DOUBLE_EQ(stats.value("eta_seconds").toDouble(),
                     static_cast<double>(stats.value("remaining_bytes").toLongLong()) / 4000.0);
    EXPECT_EQ(stats.value("remaining_bytes").toLongLong(), 6000000);
    now = 103.0;
    stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 4000.0);
    EXPECT_DOUBLE_EQ(stats.value("eta_seconds").toDouble(), (6000000.0 - 4000.0 * 3.0) / 4000.0);
    std::thread later([&] { emit p->task_speed(two, 2000.0); });
    later.join();
    ASSERT_TRUE(process_until([&] { return rig.updates.size() == 5; }));
    // The first task's report is 3 s old, the second's fresh: both still hold.
    now = 103.0;
    stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 3000.0);
    // Older than 3 s: the server cannot be reached and nothing goes out. The first task
    // counts 0 and its row shows no speed; once both are stale there is no speed and no
    // ETA ("—" in the status bar), whatever the last reports said.
    now = 103.5;
    stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 2000.0);
    ASSERT_TRUE(process_until([&] { return rig.updates_of(one).back().speed == "\u2014"; }));
    now = 163.0;
    stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 0.0);
    EXPECT_EQ(stats.value("eta_seconds").toDouble(), 0.0);
    ASSERT_TRUE(process_until([&] { return rig.updates_of(two).back().speed == "\u2014"; }));
    // A fresh report brings the speed back and the ETA with it.
    std::thread back([&] { emit p->task_speed(two, 2000.0); });
    back.join();
    ASSERT_TRUE(process_until([&] { return rig.updates_of(two).back().speed == format_speed(2000.0); }));
    stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 2000.0);
    EXPECT_GT(stats.value("eta_seconds").toDouble(), 0.0);
    // A task that stopped running counts no more; with none left there is no speed.
    queue.update_task(one, Json{{"status", "completed"}});
    EXPECT_EQ(next_stats().value("total_speed_bps").toDouble(), 2000.0);
    queue.update_task(two, Json{{"status", "paused"}});
    stats = next_stats();
    EXPECT_EQ(stats.value("total_speed_bps").toDouble(), 0.0);
    EXPECT_EQ(stats.value("eta_seconds").toDouble(), 0.0);
}

}  // namespace
}  // namespace corvan
