// The feed auto-poll scheduler: due times and their file, one poll per feed at a time, a
// feed enabled after start, and stop while a poll runs. Polls are replaced by functions
// that block on the test's own gate; the clock is the test's.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_scheduler.h"
#include "core/settings/config_manager.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace corvan::feeds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds polls until released; counts them.
struct Gate {
    // Guards open and polled.
    std::mutex m;
    // The _any variant is needed because only it has a wait that takes a stop token.
    std::condition_variable_any cv;
    // Never set back to false: after release() later polls pass straight through.
    bool open = false;
    // Atomic, so that a test can read it without taking m.
    std::atomic<int> started{0};
    std::vector<std::string> polled;  // poll keys in start order

    // The returned function keeps a pointer to this gate, so the gate must outlive every scheduler
    // that uses it.
    FeedScheduler::PollFunction function() {
        return [this](const FeedRecord& r, const PollOptions& o) {
            {
                std::unique_lock lock(m);
                polled.push_back(r.poll_key());
                ++started;
                // Ends on release() or on a stop request, whichever comes first; the stop wakes
                // the wait by itself, without a notify.
                cv.wait(lock, o.net.stop, [&] { return open; });
            }
            PollOutcome out;
            // A poll ended by the stop returns an empty outcome, one let through returns a single
            // entry named after its feed.
            if (!o.net.stop.stop_requested()) out.fetched.push_back(PollEntry{"/c/" + r.name + ".nzb", o.fallback_dl_dir, r.name, "1 B", "g", r.kind, "", false});
            return out;
        };
    }
    void release() {
        std::lock_guard lock(m);
        // Set under m, so that a poll between checking open and going to sleep cannot miss the
        // wake-up.
        open = true;
        cv.notify_all();
    }
};

// The order of the members matters: config is built from the path of data, and both are destroyed
// after the scheduler a test holds as a local.
class Scheduler : public ::testing::Test {
protected:
    testing::ScratchDir data{"corvan-feed-sched"};
    ConfigManager config{data.path()};
    // Seconds, as the scheduler's clock returns them. Tests move it by hand, so no interval is
    // really waited for.
    double now = 1'000'000.0;
    Gate gate;
    // Guards handed, which the hand-off callback may fill from a thread other than the test's.
    std::mutex handed_mutex;
    std::vector<std::string> handed;

    // Builds a scheduler that is not started: most tests call tick() themselves. A second call in
    // the same test works on the same data folder, which is how a restart is played.
    std::unique_ptr<FeedScheduler> make() {
        auto s = std::make_unique<FeedScheduler>(config, data.path(), [this](std::vector<PollEntry> entries) {
            std::lock_guard lock(handed_mutex);
            for (auto& e : entries) handed.push_back(e.title);
        });
        s->set_clock([this] { return now; });
        s->set_poll_function(gate.function());
        return s;
    }
    // Replaces both lists in the settings; leaving out the second argument empties the newznab
    // one.
    void feeds(const std::string& rss, const std::string& nzn = "[]") {
        config.set(RSS_FEEDS_KEY, Json::parse(rss));
        config.set(NZN_FEEDS_KEY, Json::parse(nzn));
    }
    // Returns the raw text, so the comparison covers key order and escaping too. A file that does
    // not exist gives an empty string.
    std::string timestamps() const {
        std::ifstream in(data.path() / FeedScheduler::TIMESTAMPS_FILE);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(Scheduler, DueAfterTheIntervalAndTheTimesSurviveARestart) {
    feeds(R"([{"name": "A", "url": "https://a.test", "auto_dl": true, "interval": 5},
              {"name": "Manual", "url": "https://m.test", "auto_dl": false}])",
          R"([{"name": "N\u00e4", "url": "https://n.test", "api_key": "k", "auto_dl": true},
              {"name": "NoKey", "url": "https://n.test", "auto_dl": true}])");
    // Opened before the first tick, so each poll in this test ends at once.
    gate.release();
    auto s = make();
    // Two of four: "Manual" has auto_dl off and "NoKey" has no api_key.
    EXPECT_EQ(s->tick(), 2);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    // RSS feeds are keyed with "rss-" before the name, newznab feeds by the bare name.
    EXPECT_EQ(timestamps(), "{\"N\\u00e4\": 1000000.0, \"rss-A\": 1000000.0}");
    {
        std::lock_guard lock(handed_mutex);
        EXPECT_EQ(handed.size(), 2u);
    }
    // The interval is in minutes: 5 is 300 s. At 299.5 s nothing is due, at exactly 300 s feed A
    // is; the other feed has no interval set and its default is longer.
    now += 299.5;
    EXPECT_EQ(s->tick(), 0);
    now += 0.5;
    EXPECT_EQ(s->tick(), 1) << "due once the whole interval has passed";
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    // The first scheduler must be gone before the next one is made, so that just the file carries
    // the times over.
    s.reset();

    now += 60;
    auto restarted = make();
    EXPECT_EQ(restarted->last_poll("rss-A"), 1'000'300.0);
    // A was polled 60 s ago, the newznab feed 360 s ago. After 30 more minutes these are 1860 s
    // and 2160 s, and both are due.
    EXPECT_EQ(restarted->tick(), 0) << "neither feed is due yet after the restart";
    now += 30 * 60;
    EXPECT_EQ(restarted->tick(), 2);
    ASSERT_TRUE(testing::eventually([&] { return restarted->idle(); }));
}

TEST_F(Scheduler, AFeedIsNotPolledAgainWhileItsPollRuns) {
    feeds(R"([{"name": "Slow", "url": "https://s.test", "auto_dl": true, "interval": 5}])");
    auto s = make();
    EXPECT_EQ(s->tick(), 1);
    // tick() counts a poll as started before its function has necessarily run, so the test waits
    // until the poll stands at the gate.
    ASSERT_TRUE(testing::eventually([&] { return gate.started == 1; }));
    now += 3600;
    // An hour is far past the 5 minutes, so the running poll is all that holds the feed back.
    EXPECT_EQ(s->tick(), 0);
    EXPECT_TRUE(s->polling("rss-Slow"));
    gate.release();
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    EXPECT_FALSE(s->polling("rss-Slow"));
    // Due at once, though the poll has just ended: the interval counts from the poll's start, an
    // hour ago on this clock, not from its end.
    EXPECT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    EXPECT_EQ(gate.started, 2);
}

TEST_F(Scheduler, AFeedEnabledAfterStartIsPolledAtTheNextTick) {
    feeds(R"([{"name": "Later", "url": "https://l.test", "auto_dl": true, "enabled": false}])");
    gate.release();
    auto s = make();
    // With an hour as first delay and as pause, the scheduler's own thread does not tick during
    // the test, and the counts below come from the calls made here.
    s->set_timing(3600s, 3600s);
    s->start();
    EXPECT_EQ(s->tick(), 0);
    feeds(R"([{"name": "Later", "url": "https://l.test", "auto_dl": true, "enabled": true}])");
    EXPECT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    EXPECT_TRUE(s->stop(10s));
}

// The gate is never released here, so the poll can end through the stop token alone.
TEST_F(Scheduler, StopEndsARunningPollAndHandsNothingOff) {
    feeds(R"([{"name": "Hang", "url": "https://h.test", "auto_dl": true}])");
    auto s = make();
    s->set_timing(0ms, 3600s);  // the scheduler's own thread ticks at once
    s->start();
    ASSERT_TRUE(testing::eventually([&] { return gate.started == 1; }));
    EXPECT_TRUE(s->stop(10s));
    EXPECT_TRUE(s->idle());
    std::lock_guard lock(handed_mutex);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(s->tick(), 0) << "a stopped scheduler starts nothing";
}

TEST_F(Scheduler, BrokenTimestampsFileMakesEveryFeedDue) {
    {
        std::ofstream out(data.path() / FeedScheduler::TIMESTAMPS_FILE);
        // Valid JSON, but a list where an object of times is expected. It has to be treated like
        // no times at all instead of failing the start.
        out << "[1, 2]";
    }
    feeds(R"([{"name": "A", "url": "https://a.test", "auto_dl": true}])");
    gate.release();
    auto s = make();
    EXPECT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
}

// A poll that met a passing failure backs its feed off: the next poll waits twice, then
// four times the interval; a poll without one brings the feed back to its interval.
TEST_F(Scheduler, APassingFailureBacksTheFeedOffUntilAPollGoesThrough) {
    feeds(R"([{"name": "Busy", "url": "https://b.test", "auto_dl": true, "interval": 10}])");
    // Atomic because the poll function reads it on another thread; declared before the scheduler,
    // so it outlives the polls that refer to it.
    std::atomic<bool> failing{true};
    auto s = make();
    s->set_poll_function([&failing](const FeedRecord&, const PollOptions&) {
        PollOutcome out;
        out.back_off = failing.load();
        return out;
    });
    const double interval = 600;
    ASSERT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    EXPECT_EQ(s->backoff_level("rss-Busy"), 1);
    // Level 1 doubles the wait to 1200 s: nothing at 600 s, due at 1200 s.
    now += interval;
    EXPECT_EQ(s->tick(), 0) << "polled again at the plain interval after a passing failure";
    now += interval;
    ASSERT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    EXPECT_EQ(s->backoff_level("rss-Busy"), 2);
    // Level 2 waits four intervals, 2400 s: nothing at 1800 s, due at 2400 s.
    now += 3 * interval;
    EXPECT_EQ(s->tick(), 0);
    now += interval;
    failing = false;
    ASSERT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    // One poll without a failure clears the whole back-off instead of lowering it by a level, so
    // the feed is due again after 600 s.
    EXPECT_EQ(s->backoff_level("rss-Busy"), 0);
    now += interval;
    EXPECT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
}

// Every failed fetch of a background poll reaches the report with the feed and the
// reason, from an item's first failure on; a given-up one says so.
TEST_F(Scheduler, GiveUpsOfABackgroundPollAreReported) {
    feeds(R"([{"name": "Gone", "url": "https://g.test", "auto_dl": true}])");
    auto s = make();
    s->set_poll_function([](const FeedRecord&, const PollOptions&) {
        PollOutcome out;
        out.failures.push_back(FetchFailure{"Lost {{pw}}", "g1", "HTTP status 404", MAX_FETCH_FAILURES, true});
        out.failures.push_back(FetchFailure{"Other", "g2", "HTTP status 404", 1, false});
        return out;
    });
    std::mutex m;
    QVariantList reported;
    s->set_report([&](const FeedRecord& record, const std::vector<FetchFailure>& failures) {
        std::lock_guard lock(m);
        // Assigned, not appended: the size of 2 below shows that both failures arrive in a single
        // call, since one call for each would leave just the last.
        reported = given_up_to_variant(record, failures);
    });
    ASSERT_EQ(s->tick(), 1);
    ASSERT_TRUE(testing::eventually([&] { return s->idle(); }));
    std::lock_guard lock(m);
    ASSERT_EQ(reported.size(), 2);
    // Despite the function's name, a failure not yet given up is in the list as well, told apart
    // by this flag.
    EXPECT_FALSE(reported[1].toMap().value("given_up").toBool());
    EXPECT_EQ(reported[1].toMap().value("title").toString(), "Other");
    const QVariantMap item = reported[0].toMap();
    EXPECT_TRUE(item.value("given_up").toBool());
    EXPECT_EQ(item.value("feed").toString(), "Gone");
    EXPECT_EQ(item.value("kind").toString(), "rss");
    // The report carries the title as the feed gave it, with the part in braces unmasked.
    EXPECT_EQ(item.value("title").toString(), "Lost {{pw}}");
    EXPECT_EQ(item.value("reason").toString(), "HTTP status 404");
    EXPECT_EQ(item.value("count").toInt(), MAX_FETCH_FAILURES);
}

}  // namespace
}  // namespace corvan::feeds
