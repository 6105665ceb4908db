#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <thread>

#include "engine/tasks/queue_manager.h"
#include "support/eventually.h"

using namespace corvan;

namespace {

std::vector<std::int64_t> ids_of(const std::vector<RunLease>& leases) {
    std::vector<std::int64_t> out;
    for (const auto& t : leases) out.push_back(t->id);
    return out;
}

}  // namespace

TEST(UploadTask, DefaultsAndStatusTexts) {
    UploadTask a;
    EXPECT_EQ(a.id, 0);
    EXPECT_EQ(a.status.load(), TaskStatus::PENDING);
    EXPECT_FALSE(a.newsgroups.has_value());
    EXPECT_FALSE(a.final_speed_bps().has_value());
    EXPECT_GT(a.created_at, 1.6e9);

    EXPECT_EQ(to_text(TaskStatus::GENERATING_PAR2), "par2");
    EXPECT_EQ(to_text(TaskStatus::QUARANTINED), "quarantined");
    EXPECT_EQ(task_status_from_text("par2"), TaskStatus::GENERATING_PAR2);
    EXPECT_FALSE(task_status_from_text("GENERATING_PAR2").has_value());
}

TEST(QueueManager, StartsPausedAndNumbersTasksFromOne) {
    QueueManager q(2);
    EXPECT_TRUE(q.is_globally_paused());
    EXPECT_EQ(q.add_task("/data/one"), 1);
    EXPECT_EQ(q.add_task("/data/two/", 5), 2);
    EXPECT_EQ(q.get_task(2)->original_name, "two");
    EXPECT_TRUE(q.get_next_tasks().empty());
    q.remove_task(1);
    EXPECT_EQ(q.add_task("/data/three"), 3);  // ids are never reused
    EXPECT_EQ(q.get_task(1), nullptr);
}

// Selection table: global pause, held tasks, slots and single-task mode.
TEST(QueueManager, SelectionRules) {
    struct Case {
        const char* name;
        int concurrency;
        std::function<void(QueueManager&)> setup;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"paused queue hands out nothing", 3, [](QueueManager&) {}, {}},
        {"running queue fills the free slots in order", 2, [](QueueManager& q) { q.global_resume(); }, {1, 2}},
        {"held task is skipped", 2,
         [](QueueManager& q) {
             q.global_resume();
             q.pause_task(1);
         },
         {2, 3}},
        {"active tasks use up slots", 2,
         [](QueueManager& q) {
             q.global_resume();
             q.mark_active(1);
         },
         {2}},
        {"finished tasks are passed over", 3,
         [](QueueManager& q) {
             q.global_resume();
             q.mark_completed(1);
             q.mark_failed(2, "boom");
         },
         {3}},
        {"prioritized task comes first", 1,
         [](QueueManager& q) {
             q.global_resume();
             q.prioritize_task(3);
         },
         {3}},
        {"single task mode offers only that task", 3, [](QueueManager& q) { q.start_single_task(2); }, {2}},
        {"single task mode with a held queue offers nothing", 3,
         [](QueueManager& q) {
             q.start_single_task(2);
             q.global_pause();
         },
         {}},
    };
    for (const auto& c : cases) {
        QueueManager q(c.concurrency);
        q.add_task("/a/1");
        q.add_task("/a/2");
        q.add_task("/a/3");
        c.setup(q);
        EXPECT_EQ(q.get_next_tasks(), c.expected) << c.name;
    }
}

TEST(QueueManager, TakingATaskMarksItAndNeverHandsItOutTwice) {
    QueueManager q(4);
    q.add_task("/a/1");
    q.add_task("/a/2");
    q.global_resume();
    auto first = q.take_next_tasks();
    ASSERT_EQ(ids_of(first), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(q.take_next_tasks().empty());

    // A resume while the run is parked must not start a second run of the same task.
    q.pause_task(1);
    ASSERT_TRUE(q.honour_pause_request(1));
    EXPECT_EQ(q.get_task(1)->status.load(), TaskStatus::PAUSED);
    q.resume_task(1);
    EXPECT_EQ(q.get_task(1)->status.load(), TaskStatus::PENDING);
    EXPECT_TRUE(q.take_next_tasks().empty());
    EXPECT_FALSE(q.start_single_task(2));  // task 2 is working: refused

    // Once the run has ended, the task may be taken again.
    first[0].release();  // the run ends
    EXPECT_EQ(ids_of(q.take_next_tasks()), (std::vector<std::int64_t>{1}));

    // A task taken in a pass that the processor's stop cut short is given back unstarted:
    // it no longer holds a slot and is handed out again, still pending.
    q.remove_task(1);
    q.add_task("/a/3");
    q.release_untaken(2);
    EXPECT_FALSE(q.is_active(2));
    EXPECT_FALSE(q.get_task(2)->_run_alive.load());
    EXPECT_EQ(q.get_task(2)->status.load(), TaskStatus::PENDING);
    EXPECT_EQ(ids_of(q.take_next_tasks()), (std::vector<std::int64_t>{2, 3}));
}

// The end of a hold at a stage boundary races with the user: a task held again, or removed,
// between the run's look at its flags and its return to the active set must not re-enter
// it. A removed id in the active set would hold the only slot for good: no end mark follows.
TEST(QueueManager, ParkedRunRejoinsOnlyWhenReleasedAndStillQueued) {
    QueueManager q(1);
    const auto a = q.add_task("/a/1");
    const auto b = q.add_task("/a/2");
    q.global_resume();
    const auto run_a = q.take_next_tasks();  // the run stays alive while parked
    ASSERT_EQ(ids_of(run_a), (std::vector<std::int64_t>{a}));
    q.pause_task(a);
    ASSERT_TRUE(q.honour_pause_request(a));
    EXPECT_EQ(q.rejoin_after_pause(a), QueueManager::Rejoin::Held);
    EXPECT_FALSE(q.is_active(a));

    // Released, then held again before the run came back: it keeps waiting, held.
    q.resume_task(a);
    q.pause_task(a);
    EXPECT_EQ(q.rejoin_after_pause(a), QueueManager::Rejoin::Held);
    EXPECT_FALSE(q.is_active(a));
    EXPECT_EQ(q.get_task(a)->status.load(), TaskStatus::PAUSED);

    // Released and removed before the run came back: the slot stays free for the next task.
    q.resume_task(a);
    q.remove_task(a);
    EXPECT_EQ(q.rejoin_after_pause(a), QueueManager::Rejoin::Gone);
    EXPECT_FALSE(q.is_active(a));
    const auto run_b = q.take_next_tasks();
    EXPECT_EQ(ids_of(run_b), (std::vector<std::int64_t>{b}));

    // Released and still queued: back in the active set, counted against the limit.
    q.pause_task(b);
    ASSERT_TRUE(q.honour_pause_request(b));
    q.resume_task(b);
    EXPECT_EQ(q.rejoin_after_pause(b), QueueManager::Rejoin::Rejoined);
    EXPECT_TRUE(q.is_active(b));
}

TEST(QueueManager, ConcurrentTakersNeverShareATask) {
    QueueManager q(1000);
    for (int i = 0; i < 500; ++i) q.add_task("/a/" + std::to_string(i));
    q.global_resume();
    std::vector<std::vector<std::int64_t>> taken(8);
    std::vector<std::vector<RunLease>> runs(8);  // every run lives to the end of the test
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                while (auto lease = q.take_next_pending()) {
                    taken[t].push_back(lease->id);
                    runs[t].push_back(std::move(lease));
                }
            });
    }
    std::set<std::int64_t> all;
    std::size_t count = 0;
    for (const auto& v : taken) {
        count += v.size();
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(count, 500u);
    EXPECT_EQ(all.size(), 500u);
}

TEST(QueueManager, PauseResumeTransitions) {
    QueueManager q(1);
    auto id = q.add_task("/a/1");
    QSignalSpy updated(&q, &QueueManager::task_updated);
    QSignalSpy stats(&q, &QueueManager::queue_stats_changed);

    q.pause_task(id);  // not running: held at once
    EXPECT_EQ(q.get_task(id)->status.load(), TaskStatus::PAUSED);
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(stats.count(), 1);

    q.resume_task(id);
    EXPECT_EQ(q.get_task(id)->status.load(), TaskStatus::PENDING);
    EXPECT_FALSE(q.get_task(id)->_paused.load());

    q.mark_active(id);
    q.pause_task(id);  // running: only a request, no statistics
    EXPECT_TRUE(q.get_task(id)->_pause_requested.load());
    EXPECT_EQ(q.get_task(id)->status.load(), TaskStatus::PENDING);
    EXPECT_EQ(stats.count(), 2);

    q.mark_completed(id);
    q.pause_task(id);  // completed tasks cannot be paused
    EXPECT_EQ(q.get_task(id)->status.load(), TaskStatus::COMPLETED);
    EXPECT_DOUBLE_EQ(q.get_task(id)->progress.load(), 100.0);
}

TEST(QueueManager, FailedTaskCanBePausedAndResumedToRunAgain) {
    QueueManager q(1);
    auto id = q.add_task("/a/1");
    q.mark_failed(id, "disk full");
    EXPECT_EQ(q.get_task(id)->error_message(), "disk full");
    EXPECT_EQ(q.get_task(id)->retry_count.load(), 1);
    q.pause_task(id);
    q.resume_task(id);
    q.global_resume();
    EXPECT_EQ(q.get_next_tasks(), (std::vector<std::int64_t>{id}));
}

TEST(QueueManager, SingleTaskModeRepausesWhenTheTaskEnds) {
    QueueManager q(2);
    q.add_task("/a/1");
    auto two = q.add_task("/a/2");
    QSignalSpy paused(&q, &QueueManager::global_paused);
    ASSERT_TRUE(q.start_single_task(two));
    EXPECT_FALSE(q.is_globally_paused());
    auto taken = q.take_next_tasks();
    ASSERT_EQ(ids_of(taken), (std::vector<std::int64_t>{two}));
    q.mark_failed(two, "x");
    EXPECT_TRUE(q.is_globally_paused());
    ASSERT_EQ(paused.count(), 2);
    EXPECT_FALSE(paused.at(0).at(0).toBool());
    EXPECT_TRUE(paused.at(1).at(0).toBool());
    EXPECT_EQ(q.get_task(1)->status.load(), TaskStatus::PENDING);
}

TEST(QueueManager, RemovingTheSingleTaskHoldsTheQueueAgain) {
    QueueManager q(1);
    q.add_task("/a/1");
    auto two = q.add_task("/a/2");
    q.start_single_task(two);
    auto task = q.get_task(two);
    q.remove_task(two);
    EXPECT_TRUE(task->_cancelled.load());  // the run still holding the record sees it
    EXPECT_TRUE(q.is_globally_paused());
    EXPECT_FALSE(q.single_task_id().has_value());
    EXPECT_FALSE(q.start_single_task(99));  // unknown id: refused
}

TEST(QueueManager, GlobalPauseRequestsAndGlobalResumeReleases) {
    QueueManager q(2);
    auto one = q.add_task("/a/1");
    auto two = q.add_task("/a/2");
    q.global_resume();
    q.take_next_tasks();
    q.global_pause();
    EXPECT_TRUE(q.get_task(one)->_pause_requested.load());
    EXPECT_TRUE(q.honour_pause_request(one));
    q.pause_task(two);  // running too: only a request
    q.global_resume();
    EXPECT_FALSE(q.get_task(two)->_pause_requested.load());
    EXPECT_EQ(q.get_task(one)->status.load(), TaskStatus::PENDING);
    EXPECT_FALSE(q.get_task(one)->_paused.load());
}

TEST(QueueManager, RemoveSelectedSkipsUnknownIds) {
    QueueManager q(1);
    q.add_task("/a/1");
    q.add_task("/a/2");
    QSignalSpy single(&q, &QueueManager::task_removed);
    QSignalSpy removed(&q, &QueueManager::tasks_removed);
    QSignalSpy stats(&q, &QueueManager::queue_stats_changed);
    q.remove_selected({2, 7, 1});
    // One batch: one signal with the ids in the order given, one statistics record.
    EXPECT_EQ(single.count(), 0);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).value<QList<qint64>>(), (QList<qint64>{2, 1}));
    EXPECT_EQ(stats.count(), 1);
    EXPECT_TRUE(q.get_all_tasks().empty());
}

// A batch removal over many tasks, running and waiting ones mixed: remove_tasks takes all
// of them (the running ones told to stop), remove_tasks_if_not_started only the waiting
// ones; either way one signal and one statistics record, and the order of what stays is kept.
TEST(QueueManager, BatchRemovalsTakeManyTasksInOneStep) {
    enum class Mode { All, IfNotStarted, Picked };
    struct Case {
        const char* name;
        Mode mode;
        std::size_t left;
    } cases[] = {{"all", Mode::All, 2u}, {"if not started", Mode::IfNotStarted, 2u + 50u},
                 {"picked if not started", Mode::Picked, 2u + 50u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueManager q(100);
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 5000; ++i) ids.push_back(q.add_task("/w/" + std::to_string(i)));
        const auto keep_a = q.add_task("/other/a");
        const auto keep_b = q.add_task("/other/b");
        std::vector<std::shared_ptr<UploadTask>> running;
        for (std::size_t i = 0; i < ids.size(); i += 100) {
            q.mark_active(ids[i]);
            q.set_status(ids[i], TaskStatus::UPLOADING);
            running.push_back(q.get_task(ids[i]));
        }
        const std::weak_ptr<UploadTask> idle = q.get_task(ids[1]);
        QSignalSpy removed(&q, &QueueManager::tasks_removed);
        QSignalSpy stats(&q, &QueueManager::queue_stats_changed);
        std::vector<std::int64_t> visited;
        std::vector<std::int64_t> gone;
        if (c.mode == Mode::Picked) {
            gone = q.remove_unstarted_if(
                [](const UploadTask& t) { return t.source_path.native().starts_with("/w/"); },
                [&](const UploadTask& t) { visited.push_back(t.id); });
            EXPECT_EQ(visited, gone);
        } else {
            gone = c.mode == Mode::IfNotStarted ? q.remove_tasks_if_not_started(ids) : q.remove_tasks(ids);
        }
        ASSERT_EQ(removed.count(), 1);
        EXPECT_EQ(stats.count(), 1);
        EXPECT_EQ(static_cast<std::size_t>(removed.at(0).at(0).value<QList<qint64>>().size()), gone.size());
        EXPECT_EQ(gone.size(), ids.size() + 2 - c.left);
        EXPECT_TRUE(std::is_sorted(gone.begin(), gone.end()));  // in queue order
        const auto all = q.get_all_tasks();
        ASSERT_EQ(all.size(), c.left);
        EXPECT_EQ(all[all.size() - 2]->id, keep_a);
        EXPECT_EQ(all.back()->id, keep_b);
        for (const auto& task : running) EXPECT_EQ(task->_cancelled.load(), c.mode == Mode::All);
        EXPECT_FALSE(q.has_source("/w/1"));
        EXPECT_EQ(q.get_stats().active, c.mode == Mode::All ? 0 : 50);
        // A removed task held by nobody else is freed (by the queue's release worker), one
        // still held stays whole.
        EXPECT_TRUE(corvan::testing::eventually([&] { return idle.expired(); }));
        EXPECT_EQ(running.front()->source_path, std::filesystem::path("/w/0"));
    }
}

TEST(QueueManager, UpdateTaskStoresKnownFieldsOnly) {
    QueueManager q(1);
    auto id = q.add_task("/a/1", 1000);
    QSignalSpy updated(&q, &QueueManager::task_updated);
    q.update_task(id, Json{{"status", "uploading"}, {"progress", 50.0}, {"speed_bps", 10}, {"bogus", 1}});
    auto t = q.get_task(id);
    EXPECT_EQ(t->status.load(), TaskStatus::UPLOADING);
    EXPECT_DOUBLE_EQ(t->progress.load(), 50.0);
    EXPECT_DOUBLE_EQ(t->speed_bps.load(), 10.0);
    q.update_task(id, Json{{"status", "no-such-status"}});
    EXPECT_EQ(t->status.load(), TaskStatus::UPLOADING);
    EXPECT_EQ(updated.count(), 2);
    q.update_task(99, Json{{"progress", 1.0}});  // unknown id: nothing
    EXPECT_EQ(updated.count(), 2);
}

// A receiver connected directly (running on the emitting thread) may call back into the
// queue: signals are emitted after the lock is released.
TEST(QueueManager, DirectReceiverMayCallBackIntoTheQueue) {
    QueueManager q(1);
    std::atomic<int> calls{0};
    QObject::connect(&q, &QueueManager::task_updated, &q, [&](qint64 id) {
        ++calls;
        q.get_stats();
        q.prioritize_task(id);
    }, Qt::DirectConnection);
    QObject::connect(&q, &QueueManager::task_removed, &q, [&](qint64) { q.add_task("/a/again"); },
                     Qt::DirectConnection);
    QObject::connect(&q, &QueueManager::global_paused, &q, [&](bool) { q.get_all_tasks(); },
                     Qt::DirectConnection);
    auto id = q.add_task("/a/1");
    q.start_single_task(id);
    q.mark_active(id);
    q.mark_completed(id);
    q.pause_task(id);
    q.remove_task(id);
    EXPECT_GE(calls.load(), 1);
    EXPECT_EQ(q.get_all_tasks().size(), 1u);
}

TEST(QueueStatistics, FiguresTable) {
    struct Row {
        TaskStatus status;
        std::int64_t size;
        double progress;
        double speed;
        std::int64_t to_post = -1;  // what the run says is still to post
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::int64_t pending, active, failed, remaining;
        double gb, speed, eta;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0, 0, 0, 0, 0.0, 0.0, 0.0},
        {"worked example",
         {{TaskStatus::UPLOADING, 2147483648, 62.5, 10485760.0, 1610612736}, {TaskStatus::PENDING, 1073741824, 0, 0}},
         1, 1, 0, 2684354560, 2.5, 10485760.0, 256.0},
        // Remaining and ETA count the bytes still to post: packing and PAR2 post nothing,
        // whatever share of the progress they make, and an upload what it has not posted.
        {"packing nearly done posted nothing", {{TaskStatus::PACKING, 1000, 49.95, 0}}, 0, 1, 0, 1000, 0.0, 0.0, 0.0},
        {"par2 posts nothing", {{TaskStatus::GENERATING_PAR2, 1000, 45.0, 1.0, 3}}, 0, 1, 0, 1000, 0.0, 1.0, 1000.0},
        {"uploading its archive and par2", {{TaskStatus::UPLOADING, 1000, 75.0, 2.0, 550}}, 0, 1, 0, 550, 0.0, 2.0,
         275.0},
        {"uploading, nothing reported yet", {{TaskStatus::UPLOADING, 1000, 50.0, 0}}, 0, 1, 0, 1000, 0.0, 0.0, 0.0},
        {"paused counts whole", {{TaskStatus::PAUSED, 1000, 60.0, 5.0}}, 1, 0, 0, 1000, 0.0, 0.0, 0.0},
        {"quarantined is failed", {{TaskStatus::QUARANTINED, 10, 0, 0}, {TaskStatus::FAILED, 10, 0, 0}}, 0, 0, 2,
         0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        QueueManager q(1);
        for (const auto& r : c.rows) {
            auto id = q.add_task("/a/x", r.size);
            auto t = q.get_task(id);
            t->status = r.status;
            t->progress = r.progress;
            t->speed_bps = r.speed;
            t->bytes_to_post = r.to_post;
        }
        auto s = q.get_stats();
        EXPECT_EQ(s.pending, c.pending) << c.name;
        EXPECT_EQ(s.active, c.active) << c.name;
        EXPECT_EQ(s.failed, c.failed) << c.name;
        EXPECT_EQ(s.total, static_cast<std::int64_t>(c.rows.size())) << c.name;
        EXPECT_EQ(s.remaining_bytes, c.remaining) << c.name;
        EXPECT_DOUBLE_EQ(s.remaining_gb, c.gb) << c.name;
        EXPECT_DOUBLE_EQ(s.total_speed_bps, c.speed) << c.name;
        EXPECT_DOUBLE_EQ(s.eta_seconds, c.eta) << c.name;
        EXPECT_TRUE(s.globally_paused) << c.name;
    }
}

TEST(QueueStatistics, GigabytesRoundHalfToEven) {
    const std::vector<std::pair<std::int64_t, double>> cases = {
        {134217728, 0.12},  // exactly 0.125
        {402653184, 0.38},  // exactly 0.375
        {5368709, 0.0},
        {5368710, 0.01},
        {1073741824, 1.0},
        {0, 0.0},
    };
    for (const auto& [bytes, gb] : cases) EXPECT_DOUBLE_EQ(bytes_to_gb_rounded(bytes), gb) << bytes;
}

TEST(QueueStatistics, EtaIsTheIntegerZeroWithoutSpeed) {
    QueueStats s;
    EXPECT_TRUE(s.to_json()["eta_seconds"].is_number_integer());
    s.total_speed_bps = 2.0;
    s.eta_seconds = 3.0;
    EXPECT_TRUE(s.to_json()["eta_seconds"].is_number_float());
}

// The statistics signal carries a whole 0 as the estimate while nothing moves, as the
// JSON form does.
TEST(QueueManager, StatisticsSignalHasAWholeZeroEtaWithoutSpeed) {
    QueueManager q(1);
    QSignalSpy stats(&q, &QueueManager::queue_stats_changed);
    q.add_task("/a/1");
    q.update_task(1, Json{{"file_size", 1000}});
    ASSERT_GE(stats.count(), 1);
    const auto eta = stats.last().at(0).toMap().value("eta_seconds");
    EXPECT_EQ(eta.typeId(), QMetaType::LongLong);
    EXPECT_EQ(eta.toLongLong(), 0);
}
