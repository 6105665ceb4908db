/*
 * Checks the lock that lets one 7-Zip run work at a time, from a plain acquire and release up to
 * six threads competing for it. Each test builds its own mutex, so no lock state passes between
 * tests, and a holder is known by the name given at acquire, not by its thread. Tests with a
 * waiter take one path: the main thread holds the lock, a std::async thread blocks on it, a 50 ms
 * wait shows it still blocked, then a release or a cancellation must end the wait within 10 s.
 */
#include "engine/safeguards/sevenzip_mutex.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/safeguards/connection_budget.h"  // also offers the 7-Zip lock
#include "support/log_capture.h"

namespace corvan {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Result = SevenZipMutex::AcquireResult;

// The mutex logs under the connection budget's logger name, so a filter on any other name would
// find none of its lines.
constexpr const char* LOGGER = "src.engine.connection_budget";

// Polls every 2 ms on the steady clock, so a change of the system time can neither shorten nor
// stretch the bound.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep.
    return condition();
}

TEST(SevenZipMutex, HolderIsNamedAndASecondAcquireTimesOut) {
    LogCapture logs;
    SevenZipMutex mutex;
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(mutex.owner(), std::nullopt);

    ASSERT_TRUE(mutex.acquire("download-extract", 5));
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_EQ(mutex.owner(), "download-extract");

    // Not recursive: the holder's own thread waits like anyone else.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(mutex.acquire("upload-pack-7", 0.1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(mutex.owner(), "download-extract");
    // ASSERT rather than EXPECT: the next lines index element 0, which must exist.
    ASSERT_EQ(logs.from(LOGGER, "timeout").size(), 1u);
    EXPECT_EQ(logs.from(LOGGER, "timeout")[0].message, "7zip mutex timeout for upload-pack-7 (held by download-extract)");
    EXPECT_EQ(logs.from(LOGGER, "timeout")[0].level, spdlog::level::warn);

    mutex.release();
    mutex.release();  // second release: silent no-op
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(mutex.owner(), std::nullopt);
    // Two releases but one line: only the call that really freed the lock may log.
    EXPECT_EQ(logs.from(LOGGER, "7zip mutex released by").size(), 1u);
    EXPECT_EQ(logs.from(LOGGER, "7zip mutex released by")[0].message, "7zip mutex released by download-extract");
}

TEST(SevenZipMutex, ReleaseFromAnotherThreadHandsTheLockToTheWaiter) {
    SevenZipMutex mutex;
    ASSERT_TRUE(mutex.acquire("upload-pack-1"));
    // Needs std::launch::async: a deferred call would not start before get(), and wait_for would
    // report deferred instead of timeout.
    auto waiter = std::async(std::launch::async, [&] { return mutex.acquire("pipe-pack-2", 30); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);

    std::jthread([&] { mutex.release(); }).join();  // not bound to the taking thread
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(mutex.owner(), "pipe-pack-2");
    mutex.release();
}

struct AbortCase {
    const char* name;
    bool use_stop_token;
};

// Shows the case by its name in test output.
inline void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class SevenZipAbort : public ::testing::TestWithParam<AbortCase> {};

// The stop source and both flags are declared before the waiter, because a future from std::async
// joins its thread when destroyed and that thread still uses them.
TEST_P(SevenZipAbort, CancelledWaiterLeavesAtOnceAndTheHolderKeepsTheLock) {
    SevenZipMutex mutex;
    ASSERT_TRUE(mutex.acquire("upload-pack-1"));

    std::stop_source stop;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> asked{false};
    auto waiter = std::async(std::launch::async, [&] {
        // The 600 s limit lies far beyond the 10 s the test waits, so only the cancellation can
        // end the wait in time.
        if (GetParam().use_stop_token) return mutex.acquire_abortable("pipe-pack-2", 600, stop.get_token());
        return mutex.acquire_abortable("pipe-pack-2", 600, {}, [&] {
            asked = true;
            return cancelled.load();
        }, 5ms);
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    if (GetParam().use_stop_token) {
        stop.request_stop();
    } else {
        // Flipping the flag only after the callback has run once proves that the waiter consults
        // it while blocked.
        ASSERT_TRUE(eventually([&] { return asked.load(); }));
        cancelled = true;
    }
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), Result::Aborted);
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_EQ(mutex.owner(), "upload-pack-1");
    mutex.release();
}

INSTANTIATE_TEST_SUITE_P(Ways, SevenZipAbort,
                         ::testing::Values(AbortCase{"stop_token", true}, AbortCase{"cancel_flag", false}),
                         [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

TEST(SevenZipMutex, ScopedLockFreesOnEveryPathAndOnlyWhenTaken) {
    SevenZipMutex mutex;
    try {
        SevenZipLock lock(mutex, "upload-pack-3", 5);
        ASSERT_TRUE(lock.owns_lock());
        EXPECT_EQ(mutex.owner(), "upload-pack-3");
        // Unwinding destroys the guard before the handler runs, so the lock must be free right
        // after the catch.
        throw std::runtime_error("7-Zip failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_locked());

    ASSERT_TRUE(mutex.acquire("download-extract", 1));
    {
        // A guard that did not get the lock must not free the holder's lock.
        SevenZipLock failed(mutex, "upload-pack-4", 0.02);
        EXPECT_FALSE(failed);
        EXPECT_EQ(failed.result(), Result::TimedOut);
    }
    EXPECT_EQ(mutex.owner(), "download-extract");
    mutex.release();

    {
        SevenZipLock first(mutex, "a", 1);
        // Ownership goes with the move: the new guard holds the lock, and the emptied one has
        // nothing left to free when the block ends.
        SevenZipLock moved = std::move(first);
        EXPECT_TRUE(moved.owns_lock());
        EXPECT_TRUE(mutex.is_locked());
        moved.unlock();
        EXPECT_FALSE(mutex.is_locked());
    }
    EXPECT_FALSE(mutex.is_locked());
}

TEST(SevenZipMutex, RunsTakeTurns) {
    SevenZipMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> runs{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    SevenZipLock lock(mutex, "pack-" + std::to_string(t), 30);
                    // A guard that timed out skips its turn, which would leave the run count below
                    // 6 * 50 = 300 and fail the test.
                    if (!lock) continue;
                    // With the lock working, inside goes 0, 1, 0; a second thread in here would
                    // raise it to 2 and be counted as overlap.
                    if (++inside > 1) ++overlap;
                    std::this_thread::yield();
                    --inside;
                    ++runs;
                }
            });
        }
    }
    // The jthreads were joined when their vector left the block above, so the counters are final
    // here.
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(runs.load(), 300);
    EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace corvan
