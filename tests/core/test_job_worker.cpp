// JobWorker: a job whose handler throws is not lost: the failure is logged and reaches the
// owner's failure callback, and the worker goes on with the next job.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/system/job_worker.h"
#include "support/log_capture.h"

using namespace corvan;

namespace {

struct ThrowCase {
    const char* name;
    std::function<void()> middle_job;  // what the handler does for job 2
    std::vector<std::string> failures;  // "<job>: <error>" reported to the owner
    const char* logged;                 // part of the ERROR record; "" for none
};

TEST(JobWorker, AHandlerThatThrowsIsReportedAsTheJobsFailure) {
    const std::vector<ThrowCase> cases{
        {"std exception", [] { throw std::runtime_error("disk gone"); }, {"2: disk gone"}, "sums: a job failed: disk gone"},
        {"other exception", [] { throw 42; }, {"2: unknown error"}, "sums: a job failed: unknown error"},
        {"no exception", [] {}, {}, ""},
    };
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        corvan::testing::LogCapture capture;
        std::mutex lock;
        std::vector<int> handled;
        std::vector<std::string> failures;
        std::promise<void> last_done;
        {
            JobWorker<int> worker(
                "sums",
                [&](int& job, std::stop_token) {
                    if (job == 2) c.middle_job();
                    std::lock_guard guard(lock);
                    handled.push_back(job);
                    if (job == 3) last_done.set_value();
                },
                [&](int& job, const std::string& error) {
                    std::lock_guard guard(lock);
                    failures.push_back(std::to_string(job) + ": " + error);
                });
            for (int job : {1, 2, 3}) worker.queue(job);
            last_done.get_future().wait();  // jobs run in order: 2's report came before
        }
        const std::vector<int> expected_handled = c.failures.empty() ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 3};
        EXPECT_EQ(handled, expected_handled);
        EXPECT_EQ(failures, c.failures);
        const auto records = capture.from("src.core.job_worker", "a job failed");
        if (*c.logged) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, spdlog::level::err);
            EXPECT_EQ(records[0].message, c.logged);
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
}

// A failure callback that throws itself is logged; the worker still goes on.
TEST(JobWorker, AFailureCallbackThatThrowsIsLoggedAndTheWorkerGoesOn) {
    corvan::testing::LogCapture capture;
    std::promise<void> last_done;
    {
        JobWorker<int> worker(
            "sums",
            [&](int& job, std::stop_token) {
                if (job == 1) throw std::runtime_error("first");
                last_done.set_value();
            },
            [](int&, const std::string&) { throw std::runtime_error("no one listens"); });
        worker.queue(1);
        worker.queue(2);
        last_done.get_future().wait();
    }
    EXPECT_EQ(capture.from("src.core.job_worker", "was not reported: no one listens").size(), 1u);
}

}  // namespace
