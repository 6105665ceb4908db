// tests/tsan.supp must not hide a race of the program's own: a real race in a hand-over
// through Qt's queue (a posted functor, a queued lambda slot, a queued member slot, a
// destructor run by deleteLater, a record a worker sends while a third thread still writes
// it), with the hand-over itself marked as the program marks it, is still reported while
// the suppressions are in force. The racing program is a child
// (tests/helpers/tsan_queued_race), so its reports do not count against this test's own run.
// A correct hand-over, for its part, must not be reported at all: neither Qt's event and
// argument copies made inside a marked emit, nor the program's application-wide event
// filters, which see a posted call before its receiver's mark
// (tests/helpers/gui_tsan_handover). Meaningful only in a ThreadSanitizer build; elsewhere
// the tests are skipped.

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

// What a helper program run under ThreadSanitizer, with tests/tsan.supp in force, ended with
// and reported.
struct TsanRun {
    corvan::ProcessResult result;
    std::string reports;
};

TsanRun run_under_tsan(const std::string& helper, const std::string& kind, int exit_code_on_report) {
    corvan::testing::ScratchDir dir("corvan-tsan-run");
    const std::filesystem::path supp = std::filesystem::path(CORVAN_SOURCE_DIR) / "tests" / "tsan.supp";
    EXPECT_TRUE(std::filesystem::exists(supp));

    corvan::ProcessOptions run;
    run.argv = {corvan::testing::helper_program(helper), kind};
    run.env_set["QT_QPA_PLATFORM"] = "offscreen";
    run.env_set["TSAN_OPTIONS"] = "halt_on_error=0 exitcode=" + std::to_string(exit_code_on_report) +
                                  " log_path=" + (dir.path() / "tsan").string() + " suppressions=" + supp.string();
    run.capture_stdout = true;
    run.capture_stderr = true;
    TsanRun out;
    out.result = corvan::run_process(std::move(run));
    out.reports = reports_in(dir.path());
    return out;
}

class QueuedRace : public ::testing::TestWithParam<const char*> {};

TEST_P(QueuedRace, IsReportedWithTheSuppressionsInForce) {
    if (!TSAN_BUILD) GTEST_SKIP() << "only a ThreadSanitizer build reports races";
    const TsanRun run = run_under_tsan("tsan_queued_race", GetParam(), 66);
    ASSERT_TRUE(run.result.started) << run.result.start_error;
    EXPECT_EQ(run.result.exit_code, 66) << "the child ended without a report";

    EXPECT_NE(run.reports.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.reports;
    // The report names both sides: the access that races with the hand-over (the worker's
    // after it; for the shared record the third thread's write) and the other side in the
    // helper's own code (for the shared record: the worker reading it as it sends it).
    const bool shared_record = std::string(GetParam()) == "shared_report";
    EXPECT_NE(run.reports.find(shared_record ? "third_thread_writes_report" : "worker_writes_again"), std::string::npos)
        << run.reports;
    EXPECT_NE(run.reports.find("tsan_queued_race.cpp"), std::string::npos) << run.reports;
}

INSTANTIATE_TEST_SUITE_P(HandOvers, QueuedRace,
                         ::testing::Values("functor", "lambda_slot", "member_slot", "destructor", "shared_report"));

// Correct hand-overs must not be reported at all (tests/helpers/gui_tsan_handover): a
// worker's marked queued signal, with the event and the argument copy Qt makes inside the
// emit, and the same signal passing the application-wide input filters, which see it
// before any receiver's mark.
class CorrectHandOver : public ::testing::TestWithParam<const char*> {};

TEST_P(CorrectHandOver, IsNotReported) {
    if (!TSAN_BUILD) GTEST_SKIP() << "only a ThreadSanitizer build reports races";
    const TsanRun run = run_under_tsan("gui_tsan_handover", GetParam(), 0);
    ASSERT_TRUE(run.result.started) << run.result.start_error;
    EXPECT_EQ(run.result.exit_code, 0) << "the worker's call was not delivered\n" << run.result.stderr_text;
    EXPECT_EQ(run.reports.find("WARNING: ThreadSanitizer"), std::string::npos) << run.reports;
}

INSTANTIATE_TEST_SUITE_P(HandOvers, CorrectHandOver, ::testing::Values("signal", "filtered_signal"));

}  // namespace
