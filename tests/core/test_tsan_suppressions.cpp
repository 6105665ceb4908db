// tests/tsan.supp must not hide a race of the program's own: a real race in a hand-over
// through Qt's queue (a posted functor, a queued lambda slot, a queued member slot, a
// destructor run by deleteLater), with the hand-over itself marked as the program marks it,
// is still reported while the suppressions are in force. The racing program is a child
// (tests/helpers/tsan_queued_race), so its reports do not count against this test's own run.
// Meaningful only in a ThreadSanitizer build; elsewhere the test is skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool TSAN_BUILD = true;
#else
constexpr bool TSAN_BUILD = false;
#endif

std::string reports_in(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

class QueuedRace : public ::testing::TestWithParam<const char*> {};

TEST_P(QueuedRace, IsReportedWithTheSuppressionsInForce) {
    if (!TSAN_BUILD) GTEST_SKIP() << "only a ThreadSanitizer build reports races";
    corvan::testing::ScratchDir dir("corvan-tsan-race");
    const std::filesystem::path supp = std::filesystem::path(CORVAN_SOURCE_DIR) / "tests" / "tsan.supp";
    ASSERT_TRUE(std::filesystem::exists(supp));

    corvan::ProcessOptions run;
    run.argv = {corvan::testing::helper_program("tsan_queued_race"), GetParam()};
    run.env_set["QT_QPA_PLATFORM"] = "offscreen";
    run.env_set["TSAN_OPTIONS"] =
        "halt_on_error=0 exitcode=66 log_path=" + (dir.path() / "tsan").string() + " suppressions=" + supp.string();
    run.capture_stdout = true;
    run.capture_stderr = true;
    const corvan::ProcessResult result = corvan::run_process(std::move(run));
    ASSERT_TRUE(result.started) << result.start_error;
    EXPECT_EQ(result.exit_code, 66) << "the child ended without a report";

    const std::string reports = reports_in(dir.path());
    EXPECT_NE(reports.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << reports;
    // The report names both sides: the worker's access after the hand-over and the
    // receiving side in the helper's own code.
    EXPECT_NE(reports.find("worker_writes_again"), std::string::npos) << reports;
    EXPECT_NE(reports.find("tsan_queued_race.cpp"), std::string::npos) << reports;
}

INSTANTIATE_TEST_SUITE_P(HandOvers, QueuedRace,
                         ::testing::Values("functor", "lambda_slot", "member_slot", "destructor"));

}  // namespace
