// The update check of a start: a remembered offer without a thread, a due check on one.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/update_check_step.h"
#include "controller_rig.h"
#include "update_rig.h"

namespace corvan {
namespace {

using testing::process_until;
using testing::UpdateRig;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes the cache file directly, as if an earlier check had left it. The temporary stream closes
// at the end of the statement, so the content is on disk before a checker reads it.
void remember(const UpdateRig& rig, double last_check, const std::string& version) {
    std::ofstream(rig.data / "update_cache.json") << Json{{"last_check", last_check}, {"version", version}}.dump();
}

TEST(UpdateCheckStep, ARecentCheckOffersTheRememberedReleaseAtOnce) {
    UpdateRig rig;
    // A check one minute old is not due yet, and 1.5.0 is newer than the version the rig's checker
    // runs as, so the offer can come from the cache alone.
    remember(rig, now_seconds() - 60, "1.5.0");
    auto checker = rig.checker();
    std::vector<std::string> offered;
    UpdateCheckStep step(checker, [&](const UpdateInfo& i) { offered.push_back(i.version); });
    step.run();
    EXPECT_EQ(offered, std::vector<std::string>{"1.5.0"});  // during run(), no thread
    EXPECT_FALSE(step.thread_running());
    EXPECT_TRUE(rig.server.requests().empty());

    remember(rig, now_seconds() - 60, "1.1.0");  // that version runs already
    auto same = rig.checker();
    UpdateCheckStep quiet(same, [&](const UpdateInfo& i) { offered.push_back(i.version); });
    quiet.run();
    // Both steps append to the same list, so a second offer would make this 2.
    EXPECT_EQ(offered.size(), 1u);
}

TEST(UpdateCheckStep, ADueCheckRunsOnItsThreadAndOffersOnTheGuiThread) {
    UpdateRig rig;
    const UpdateInfo release = rig.publish("2.0.0", "r.zip", {{"a", "b"}});
    // This test writes no cache file, which is what makes the check due.
    rig.serve_feed(UpdateRig::feed(release).dump());
    auto checker = rig.checker();
    std::vector<UpdateInfo> offered;
    bool done = false;
    UpdateCheckStep step(checker, [&](const UpdateInfo& i) { offered.push_back(i); });
    QObject::connect(&step, &UpdateCheckStep::finished, [&] { done = true; });
    step.run();
    // The offer needs the event loop, which first turns in process_until, so nothing can have
    // arrived yet.
    EXPECT_TRUE(offered.empty());
    ASSERT_TRUE(process_until([&] { return done; }));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0], release);
    EXPECT_FALSE(step.thread_running());
}

}  // namespace
}  // namespace corvan
