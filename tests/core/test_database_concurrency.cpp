// Many threads on the one store: every write counted, no scope undone by another's
// rollback, readers always see whole transactions. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "test_database_support.h"

using namespace corvan;
using corvan::sqlite::as_int;
using corvan::sqlite::as_text;
using corvan::dbtest::StoreLog;
using corvan::dbtest::RawDb;
using corvan::dbtest::TempDir;

namespace {
// Eight threads of 40 rounds give 320 uploads in the first test. ROUNDS must stay even there: each
// thread records a download as a success when i is even, so 20 of its 40 succeed, and the checks
// expect exactly total / 2 on either side.
constexpr int THREADS = 8;
constexpr int ROUNDS = 40;
}  // namespace

TEST(DatabaseConcurrency, MixedWritersAndReadersLoseNothing) {
    TempDir tmp;
    Database db(tmp.path());
    StoreLog logs;
    std::atomic<int> failures{0};
    std::mutex ids_mutex;
    std::set<std::int64_t> ids;
    // Counts the eight writers and the two readers. Each thread arrives once and waits for the
    // rest, so a change in the number of readers must be made here too, or the threads wait
    // forever.
    std::latch start(THREADS + 2);
    {
        // Leaving this block joins the threads still running, so the checks after it read ids and
        // the totals when nothing changes them any more.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is copied because the loop goes on changing t; the store, counters
            // and set are shared by reference.
            threads.emplace_back([&, t] {
                // An exception that left a thread function would end the whole program, so it is
                // counted as a failure instead.
                try {
                    start.arrive_and_wait();
                    for (int i = 0; i < ROUNDS; ++i) {
                        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                        const auto id = db.add_upload(name, 100, "hash-" + name, "hdr", "pw");
                        // The row is new and its retry count starts at 0, so the first increment
                        // must give 1. Another value would mean the id of a different thread's row
                        // came back.
                        if (db.increment_retry(id) != 1) ++failures;
                        db.update_upload_status(id, "completed", "/nzb/" + name + ".nzb");
                        if (!db.is_duplicate("hash-" + name, name)) ++failures;
                        db.record_stats(100, true, 0.5, 90);
                        db.record_download_stats(10, i % 2 == 0, 0.25);
                        db.record_download(name, name + ".nzb", 10, "completed");
                        db.add_quarantine(name, "/in/" + name, "/q/" + name, "3 failures", 3);
                        // The set has no locking of its own. The lock lasts until the end of the
                        // round, and a failed insert means that two uploads were given the same
                        // id.
                        std::lock_guard lock(ids_mutex);
                        if (!ids.insert(id).second) ++failures;
                    }
                } catch (...) {
                    ++failures;
                }
            });
        }
        // Readers, like the statistics page, while the writers run.
        std::atomic<bool> writers_done{false};
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                try {
                    start.arrive_and_wait();
                    // The readers have no fixed number of rounds; they go on until the flag is set
                    // after the last writer has ended.
                    while (!writers_done.load()) {
                        for (const auto& row : db.get_recent_uploads(10)) {
                            // Every writer passes a non-empty name, so an empty one here would be
                            // a row read wrongly.
                            if (as_text(row.at("original_name")).empty()) ++failures;
                        }
                        db.get_recent_downloads(10);
                        db.get_stats(7);
                        db.get_total_stats();
                        db.get_quarantine();
                    }
                } catch (...) {
                    ++failures;
                }
            });
        }
        // Joins the first eight entries, which are the writers because they were added first. The
        // readers at 8 and 9 stop only once the flag is set, so joining them here as well would
        // hang.
        for (int t = 0; t < THREADS; ++t) threads[static_cast<std::size_t>(t)].join();
        writers_done = true;
    }
    EXPECT_EQ(failures.load(), 0);
    // 8 * 40 = 320 rounds, hence 320 files, 32000 bytes, and 160 successful and 160 failed
    // downloads. A lost update to the shared statistics row would leave one of these sums short.
    constexpr std::int64_t total = THREADS * ROUNDS;
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(total));
    const auto totals = db.get_total_stats();
    EXPECT_EQ(as_int(totals.at("total_files")), total);
    EXPECT_EQ(as_int(totals.at("total_bytes")), total * 100);
    EXPECT_EQ(as_int(totals.at("total_files_dl")), total / 2);
    EXPECT_EQ(as_int(totals.at("total_dl_failed")), total / 2);
    EXPECT_EQ(db.get_stats(-1).size(), 1u);   // one row per day, never two
    // With -1 all 320 rows are expected back, not just the latest ones.
    EXPECT_EQ(db.get_recent_downloads(-1).size(), static_cast<std::size_t>(total));
    EXPECT_EQ(db.get_quarantine().size(), static_cast<std::size_t>(total));
    EXPECT_EQ(logs.count_starting("Database error"), 0);
}

// One thread's failing scope rolls back only its own work: the transaction belongs to the
// connection, so without a lock held for the whole scope another thread's rollback could
// undo an insert that was already reported as done.
TEST(DatabaseConcurrency, FailingScopesNeverUndoOtherThreadsWork) {
    TempDir tmp;
    Database db(tmp.path());
    std::atomic<int> committed{0};
    std::atomic<int> unexpected{0};
    std::latch start(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < ROUNDS; ++i) {
                    // Shifts the failing rounds from thread to thread, so scopes that fail and
                    // scopes that succeed overlap. Thread 0 fails at i = 0, 3, ... 39 (14 times),
                    // thread 1 at i = 2, 5, ... 38 (13 times); together 107 of the 320 scopes fail
                    // and 213 are kept.
                    const bool fail = (i + t) % 3 == 0;
                    try {
                        db._cursor([&](Database::Cursor& cur) {
                            cur.execute("INSERT INTO downloads (content_name, created_at) VALUES (?, ?)",
                                        {std::string(fail ? "doomed" : "kept"), 1.0});
                            // Two statements of one scope see their own write and no one else's.
                            cur.execute("SELECT count(*) FROM downloads WHERE content_name = 'doomed'");
                            // A failing scope must find just the row it has inserted, any other
                            // scope none. A higher count would be a row from another thread's
                            // unfinished scope, or one that a rollback left behind.
                            if (as_int((*cur.fetchone())[0]) != (fail ? 1 : 0)) ++unexpected;
                            // The NULL breaks the NOT NULL rule of content_name after the first
                            // insert has already succeeded, so the rollback has real work to undo.
                            if (fail) cur.execute("INSERT INTO downloads (content_name, created_at) VALUES (NULL, 1)");
                        });
                        // Reached only when the scope returned normally; for a round meant to
                        // fail, that means its error was lost.
                        if (fail) ++unexpected;
                        else ++committed;
                    } catch (const DatabaseError&) {
                        if (!fail) ++unexpected;
                    } catch (...) {
                        ++unexpected;
                    }
                }
            });
        }
    }
    EXPECT_EQ(unexpected.load(), 0);
    // A connection of its own sees what was really committed to the file, whatever the store under
    // test believes.
    RawDb raw(tmp.path() / "corvan.db");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM downloads WHERE content_name = 'kept'"),
              std::to_string(committed.load()));
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM downloads WHERE content_name = 'doomed'"), "0");
}

// Two stores on the same file (as a second process would hold it) wait for each other's
// write lock instead of failing at once.
TEST(DatabaseConcurrency, TwoConnectionsOnOneFileWaitForEachOther) {
    TempDir tmp;
    Database first(tmp.path());
    Database second(tmp.path());
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // Even threads use the first store and odd ones the second, so both connections
                // compete for the file's write lock. Each store gets 2 * 50 rounds, 200 in all.
                Database& db = t % 2 == 0 ? first : second;
                for (int i = 0; i < 50; ++i) {
                    try {
                        db.record_stats(1);
                        db.add_upload("n", 1, "h");
                    } catch (...) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(as_int(first.get_total_stats().at("total_files")), 200);
    // The totals are read through one store and the uploads through the other, so each must also
    // see what its counterpart wrote.
    EXPECT_EQ(second.get_recent_uploads(-1).size(), 200u);
}

TEST(DatabaseConcurrency, CloseWaitsForARunningScope) {
    TempDir tmp;
    Database db(tmp.path());
    std::atomic<bool> in_scope{false};
    std::atomic<bool> release{false};
    std::jthread worker([&] {
        db._cursor([&](Database::Cursor& cur) {
            cur.execute("INSERT INTO downloads (content_name, created_at) VALUES ('inflight', 1.0)");
            in_scope = true;
            while (!release.load()) std::this_thread::yield();
        });
    });
    while (!in_scope.load()) std::this_thread::yield();
    // Started while the worker is known to be inside its scope. Whether close() is called before
    // or after the release below, it must let the insert be committed first.
    std::jthread closer([&] { db.close(); });
    // Has to come before the joins: the worker spins until it sees this flag, and the closer waits
    // for the worker.
    release = true;
    worker.join();
    closer.join();
    EXPECT_THROW(db.get_recent_downloads(), DatabaseError);
    RawDb raw(tmp.path() / "corvan.db");
    // The row is in the file, so closing neither cut the scope off nor rolled it back.
    EXPECT_EQ(raw.scalar("SELECT content_name FROM downloads"), "inflight");
}
