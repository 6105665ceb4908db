#include "engine/safeguards/connection_budget.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/settings/provider.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr const char* HOST = "news.example.test";
constexpr const char* LOGGER = "src.engine.connection_budget";

// Waits (bounded) until `condition` holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

struct ShareCase {
    const char* name;
    const char* first_mode;   // nullptr: the host is idle
    int first_max;
    const char* first_usage;
    const char* mode;
    int max_conns;
    const char* usage;
    int expected;
};

// Shows the case by its name in test output.
inline void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class BudgetShareTable : public ::testing::TestWithParam<ShareCase> {};

TEST_P(BudgetShareTable, GrantIsTheShareAmongTheUsersOfTheHost) {
    const ShareCase& c = GetParam();
    ConnectionBudget budget;
    if (c.first_mode) {
        ASSERT_GT(budget.request_budget(HOST, c.first_max, c.first_mode, c.first_usage), 0);
    }
    // A share is answered at once; with every connection taken the wait ends empty.
    EXPECT_EQ(budget.request_budget(HOST, c.max_conns, c.mode, c.usage, 20ms), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetShareTable,
    ::testing::Values(
        ShareCase{"idle_host_gets_all", nullptr, 0, "", "upload", 10, "both", 10},
        ShareCase{"shared_halves_10", "upload", 2, "both", "download", 10, "both", 5},
        ShareCase{"shared_halves_odd_7", "upload", 3, "both", "download", 7, "both", 3},
        ShareCase{"shared_half_whatever_the_other_holds", "upload", 8, "both", "download", 10, "both", 5},
        ShareCase{"shared_one_of_two", "upload", 1, "both", "download", 2, "both", 1},
        ShareCase{"old_german_usage_shares", "download", 2, "both", "upload", 10, "Beides", 5},
        ShareCase{"other_holds_everything", "upload", 10, "both", "download", 10, "both", 5},
        ShareCase{"single_connection_taken_none_left", "upload", 1, "both", "download", 1, "both", 0},
        ShareCase{"zero_connections_get_none", "upload", 1, "upload", "download", 0, "both", 0},
        ShareCase{"upload_only_provider_counts_every_user", "download", 10, "both", "upload", 10, "upload", 5},
        ShareCase{"download_only_provider_counts_every_user", "upload", 10, "both", "download", 10, "download", 5},
        ShareCase{"any_usage_text_counts_every_user", "upload", 10, "both", "download", 10, "Both", 5},
        ShareCase{"backup_beside_the_upload_queue", "upload", 2, "both", "backup", 2, "both", 1},
        ShareCase{"restore_beside_a_download", "download", 4, "both", "restore", 4, "both", 2},
        ShareCase{"provider_test_beside_a_backup", "backup", 2, "upload", "test", 2, "both", 1},
        ShareCase{"zero_unshared", nullptr, 0, "", "download", 0, "upload", 0},
        ShareCase{"unknown_mode_is_download_side", "upload", 2, "both", "verify", 10, "both", 5},
        ShareCase{"same_mode_does_not_halve", "upload", 4, "both", "upload", 10, "both", 10}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// The count held per host (set_count, as the program sets it from the stored providers)
// is the one count every user shares, whatever count a caller passes and however it
// writes the host; a change while a user runs reaches that user through its callback.
struct HeldCountCase {
    const char* name;
    int held;             // set_count before the first user; -1: none
    const char* first_host;
    int first_max;        // the count the running upload passes
    int changed_to;       // set_count while the upload runs; -1: no change
    const char* mode;     // the newcomer
    int max_conns;        // the count the newcomer passes
    int expected_first;   // the upload's connections at the end
    int expected;         // the newcomer's grant
};

inline void PrintTo(const HeldCountCase& c, std::ostream* os) { *os << c.name; }

class HeldCountTable : public ::testing::TestWithParam<HeldCountCase> {};

TEST_P(HeldCountTable, EveryUserFollowsTheHeldCount) {
    const HeldCountCase& c = GetParam();
    ConnectionBudget budget;
    if (c.held >= 0) budget.set_count(HOST, c.held);
    auto upload = budget.acquire(c.first_host, c.first_max, "upload");
    // The uploader's reaction to a budget change: give back down to the share due now.
    budget.register_callback(c.first_host, "upload", [&] {
        upload.shrink_to(budget.get_current_budget(c.first_host, c.first_max, "upload"));
    });
    if (c.changed_to >= 0) budget.set_count(HOST, c.changed_to);
    auto newcomer = budget.acquire(HOST, c.max_conns, c.mode, "both", 0ms);
    EXPECT_EQ(upload.count(), c.expected_first);
    EXPECT_EQ(newcomer.count(), c.expected);
    EXPECT_EQ(budget.granted_total(HOST), c.expected_first + c.expected);
    if (auto held = budget.count(HOST)) {
        EXPECT_LE(budget.granted_total(HOST), *held);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldCountTable,
    ::testing::Values(
        HeldCountCase{"count_lowered_while_an_upload_runs", 10, HOST, 10, 4, "download", 10, 2, 2},
        HeldCountCase{"callers_own_count_is_not_trusted", 4, HOST, 10, -1, "download", 10, 2, 2},
        HeldCountCase{"provider_test_with_a_form_count", 1, HOST, 1, -1, "test", 10, 1, 0},
        HeldCountCase{"host_letter_case_and_blanks_are_one_host", 4, " News.Example.TEST ", 10, -1, "download",
                      10, 2, 2},
        HeldCountCase{"count_raised_while_an_upload_runs", 2, HOST, 2, 6, "download", 10, 2, 3},
        HeldCountCase{"a_smaller_own_cap_is_kept", 10, HOST, 10, -1, "download", 3, 5, 3},
        HeldCountCase{"no_held_count_takes_the_callers", -1, HOST, 10, -1, "download", 10, 5, 5}),
    [](const ::testing::TestParamInfo<HeldCountCase>& info) { return std::string(info.param.name); });

// The stored provider list sets the counts: the first record of a host decides, and a
// record without a count stands for the one default.
TEST(ConnectionBudget, StoredProvidersSetOneCountPerHost) {
    ConnectionBudget budget;
    ProviderRecord first;
    first.host = "News.Example.Test";
    ProviderRecord second;
    second.host = " news.example.test ";
    second.connections = 3;
    ProviderRecord other;
    other.host = "other.example.test";
    other.connections = 2;
    ProviderRecord blank;
    blank.host = "  ";
    blank.connections = 7;
    budget.set_counts({first, second, other, blank});
    EXPECT_EQ(budget.count(HOST), ConnectionBudget::DEFAULT_COUNT);
    EXPECT_EQ(budget.count("OTHER.example.test"), 2);
    EXPECT_EQ(budget.count(""), std::nullopt);
}

// Three users of one provider: each is asked to give back down to a third; with more
// users than connections the newcomer waits until a user leaves (or its time-out ends).
TEST(ConnectionBudget, EveryUserOfAHostHasItsShareAndANewcomerWaitsForRoom) {
    std::vector<std::string> asked;  // outlives the budget, whose releases call back
    ConnectionBudget budget;
    auto upload = budget.acquire(HOST, 9, "upload");
    auto backup = budget.acquire(HOST, 9, "backup");
    EXPECT_EQ(backup.count(), 4);
    for (const char* mode : {"upload", "backup"}) {
        budget.register_callback(HOST, mode, [&budget, &asked, mode] {
            asked.emplace_back(mode);
            budget.shrink_budget(HOST, mode, budget.get_current_budget(HOST, 9, mode));
        });
    }
    auto download = budget.acquire(HOST, 9, "download");
    EXPECT_EQ(download.count(), 3);
    EXPECT_EQ(asked, (std::vector<std::string>{"backup", "upload"}));
    asked.clear();
    EXPECT_EQ(budget.granted_total(HOST), 9);

    // A provider set to 2 with two users: a third gets nothing within a short wait ...
    ConnectionBudget two;
    auto up = two.acquire(HOST, 2, "upload");
    auto bk = two.acquire(HOST, 2, "backup");
    EXPECT_FALSE(two.acquire(HOST, 2, "download", "both", 20ms));
    // ... and its connection as soon as one of them is done.
    std::promise<int> got;
    std::jthread waiter([&] { got.set_value(two.acquire(HOST, 2, "download", "both", 60s).count()); });
    auto answer = got.get_future();
    EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
    bk.release();
    EXPECT_EQ(answer.get(), 1);
    waiter.join();
    bk = two.acquire(HOST, 2, "backup");
    ASSERT_EQ(bk.count(), 1);
    // A stop ends the wait at once.
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    auto again = two.acquire(HOST, 2, "test", "both", 60s, stop.get_token());
    stopper.join();
    EXPECT_FALSE(again);
}

TEST(ConnectionBudget, RegistrationLifecycleAndLogLines) {
    LogCapture logs;
    ConnectionBudget budget;
    EXPECT_EQ(budget.request_budget(HOST, 10, "upload", "both"), 10);
    EXPECT_EQ(budget.request_budget(HOST, 10, "upload", "both"), 10);  // refresh, no stacking
    EXPECT_TRUE(budget.is_other_mode_active(HOST, "download"));
    EXPECT_FALSE(budget.is_other_mode_active(HOST, "upload"));
    EXPECT_FALSE(budget.is_other_mode_active("other.host", "download"));

    budget.release_budget(HOST, "upload");  // one release ends both requests
    EXPECT_FALSE(budget.is_other_mode_active(HOST, "download"));
    EXPECT_EQ(budget.granted_total(HOST), 0);
    budget.release_budget(HOST, "upload");  // harmless

    const auto lines = logs.from(LOGGER, "ConnectionBudget: ");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message,
              "ConnectionBudget: upload requested 10 conns on news.example.test (usage=both) \xE2\x86\x92 granted 10");
    EXPECT_EQ(lines[2].message, "ConnectionBudget: upload released budget on news.example.test");
    EXPECT_EQ(lines[3].message, lines[2].message);
}

TEST(ConnectionBudget, GrantReleasesOnDestructionAfterItsLastHolder) {
    ConnectionBudget budget;
    {
        auto first = budget.acquire(HOST, 10, "upload");
        ASSERT_TRUE(first);
        EXPECT_EQ(first.count(), 10);
        {
            auto second = budget.acquire(HOST, 10, "upload");
            EXPECT_EQ(second.count(), 10);
        }
        // The first upload still runs: the mode stays registered.
        EXPECT_TRUE(budget.is_other_mode_active(HOST, "download"));
        auto moved = std::move(first);
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from grant is empty
        EXPECT_TRUE(budget.is_other_mode_active(HOST, "download"));
    }
    EXPECT_FALSE(budget.is_other_mode_active(HOST, "download"));
}

TEST(ConnectionBudget, StaleGrantDoesNotReleaseANewerRegistration) {
    ConnectionBudget budget;
    auto stale = budget.acquire(HOST, 10, "upload");
    budget.release_budget(HOST, "upload");         // explicit release ends the registration
    auto fresh = budget.acquire(HOST, 6, "upload");  // registered anew
    stale.release();
    EXPECT_TRUE(budget.is_other_mode_active(HOST, "download"));
    EXPECT_EQ(budget.granted(HOST, "upload"), 6);
    fresh.release();
    EXPECT_FALSE(budget.is_other_mode_active(HOST, "download"));
}

// A download starts while an upload holds every connection: the download gets its half
// at once, the upload is asked to give back and shrinks to its own half.
TEST(ConnectionBudget, SecondModeGetsHalfAtOnceAndTheFirstIsAskedToGiveBack) {
    ConnectionBudget budget;
    auto upload = budget.acquire(HOST, 10, "upload", "both");
    ASSERT_EQ(upload.count(), 10);
    std::atomic<int> calls{0};
    // The uploader's reaction to a budget change: shrink to the share it is due now.
    budget.register_callback(HOST, "upload", [&] {
        ++calls;
        upload.shrink_to(budget.get_current_budget(HOST, 10, "upload", "both"));
    });

    auto download = budget.acquire(HOST, 10, "download", "both");
    EXPECT_EQ(download.count(), 5);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(upload.count(), 5);
    EXPECT_EQ(budget.granted_total(HOST), 10);

    // A repeated request of the download (already at its half) asks nothing more.
    EXPECT_EQ(budget.request_budget(HOST, 10, "download", "both"), 5);
    EXPECT_EQ(calls.load(), 1);

    // The download ends: a new upload request gets the whole count again.
    download.release();
    EXPECT_EQ(budget.request_budget(HOST, 10, "upload", "both"), 10);
}

// Without a give-back callback on the other side nothing waits and nothing fails: the
// newcomer has its half, the first mode keeps what it was granted.
TEST(ConnectionBudget, NoCallbackNoWait) {
    ConnectionBudget budget;
    auto download = budget.acquire(HOST, 10, "download", "both");
    const auto started = std::chrono::steady_clock::now();
    std::stop_source never;
    auto upload = budget.acquire(HOST, 10, "upload", "both", std::chrono::minutes(10), never.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a guard only: no wait exists
    EXPECT_EQ(upload.count(), 5);
    EXPECT_EQ(download.count(), 10);
    EXPECT_EQ(budget.granted(HOST, "download"), 10);
}

TEST(ConnectionBudget, GrantsStayWithinTheCountAndEndCleanUnderConcurrency) {
    static constexpr int MAX = 10;
    ConnectionBudget budget;
    std::atomic<int> violations{0};
    std::atomic<int> grants_taken{0};

    auto worker = [&](const std::string mode) {
        for (int round = 0; round < 200; ++round) {
            auto grant = budget.acquire(HOST, MAX, mode, "both");
            if (!grant || grant.count() < MAX / 2 || grant.count() > MAX) {
                ++violations;
                continue;
            }
            ++grants_taken;
            // Any holder gives back down to its fair share when asked.
            budget.register_callback(HOST, mode, [&budget, mode] {
                budget.shrink_budget(HOST, mode, budget.get_current_budget(HOST, MAX, mode, "both"));
            });
            std::this_thread::yield();
        }
    };
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back(worker, "upload");
            threads.emplace_back(worker, "download");
        }
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(grants_taken.load(), 6 * 200);
    EXPECT_EQ(budget.granted_total(HOST), 0);
    EXPECT_FALSE(budget.is_other_mode_active(HOST, "upload"));
    EXPECT_FALSE(budget.is_other_mode_active(HOST, "download"));
}

TEST(ConnectionBudget, ReleaseNotifiesTheOtherModeWithoutHoldingTheLock) {
    LogCapture logs;
    ConnectionBudget budget;
    budget.request_budget(HOST, 10, "upload");
    int calls = 0;
    int seen = -1;
    budget.register_callback(HOST, "download", [&] {
        ++calls;
        seen = budget.get_current_budget(HOST, 10, "download", "both");  // would deadlock under the lock
    });
    budget.register_callback(HOST, "upload", [] { throw std::runtime_error("must not be called"); });
    budget.release_budget(HOST, "upload");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 10);

    // A failing callback is logged and the release completes.
    budget.request_budget(HOST, 10, "download");
    budget.register_callback(HOST, "upload", [] { throw std::runtime_error("boom"); });
    budget.release_budget(HOST, "download");
    EXPECT_EQ(logs.from(LOGGER, "Budget change callback error: boom").size(), 1u);
    EXPECT_EQ(logs.from(LOGGER, "download released budget").size(), 1u);
    EXPECT_TRUE(logs.never_contains("must not be called"));
}

TEST(ConnectionBudget, WaitForReleaseCountsOnlyReleasesAfterTheCall) {
    ConnectionBudget budget;
    budget.release_budget(HOST, "upload");  // before the wait: does not count
    EXPECT_FALSE(budget.wait_for_budget_release(0.05));

    auto waiter = std::async(std::launch::async, [&] { return budget.wait_for_budget_release(30.0); });
    // Release until the waiter has seen one (it may not have started waiting yet).
    ASSERT_TRUE(eventually([&] {
        budget.release_budget("any.host", "download");
        return waiter.wait_for(5ms) == std::future_status::ready;
    }));
    EXPECT_TRUE(waiter.get());

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return budget.wait_for_budget_release(60.0, stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace corvan
