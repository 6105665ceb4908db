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
// the tests are skipped. tools/tsan_reports.py, which counts a whole-suite run's reports,
// files every report with a frame of this tree in either stack as the project's, also where
// both accesses lie inside a library (checked in every build on a report of that shape).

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

// What tools/tsan_reports.py says of the reports under the log_path prefix `prefix`.
std::string report_listing(const std::filesystem::path& prefix) {
    corvan::ProcessOptions run;
    run.argv = {"python3", (std::filesystem::path(CORVAN_SOURCE_DIR) / "tools" / "tsan_reports.py").string(),
                prefix.string()};
    run.capture_stdout = true;
    run.capture_stderr = true;
    const corvan::ProcessResult result = corvan::run_process(std::move(run));
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    return result.stdout_text;
}

// What a helper program run under ThreadSanitizer, with tests/tsan.supp in force, ended with
// and reported, and how tools/tsan_reports.py files the reports.
struct TsanRun {
    corvan::ProcessResult result;
    std::string reports;
    std::string listing;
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
    out.listing = report_listing(dir.path() / "tsan");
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
    // The text member's accesses are made inside Qt's string code, which is not
    // instrumented: the appending function itself shows in no stack, only the line of
    // main that calls it (the other thread's side runs it from std::thread's own frames).
    const std::string kind = GetParam();
    const char* racing = kind == "shared_report" ? "third_thread_writes_report"
                         : kind == "text_member" ? "QArrayData::"
                                                 : "worker_writes_again";
    EXPECT_NE(run.reports.find(racing), std::string::npos) << run.reports;
    EXPECT_NE(run.reports.find("tsan_queued_race.cpp"), std::string::npos) << run.reports;
    // The race counter lists it as the project's; the text member's race is filed as a race
    // of library accesses under the helper's own frame, not as a library race.
    if (kind == "text_member") {
        EXPECT_NE(run.listing.find("library accesses with project frames below them"), std::string::npos)
            << run.listing;
        EXPECT_NE(run.listing.find("main@tsan_queued_race.cpp"), std::string::npos) << run.listing;
        EXPECT_EQ(run.listing.find("both accesses in libraries"), std::string::npos) << run.listing;
    } else {
        EXPECT_NE(run.listing.find(racing), std::string::npos) << run.listing;
    }
}

INSTANTIATE_TEST_SUITE_P(HandOvers, QueuedRace,
                         ::testing::Values("functor", "lambda_slot", "member_slot", "destructor", "shared_report",
                                           "text_member"));

// The race counter on two reports of a known shape: the two accesses of each lie inside Qt
// (a QString changed by two threads without a lock), in the first under this tree's own
// function deeper in both stacks, in the second in libraries only. The first is counted
// apart and listed with its project frame; the second is only counted.
TEST(TsanReportsTool, FilesALibraryRaceUnderProjectCodeAsTheProjects) {
    corvan::testing::ScratchDir dir("corvan-tsan-tool");
    const std::string own = (std::filesystem::path(CORVAN_SOURCE_DIR) / "tests" / "helpers" / "tsan_queued_race.cpp").string();
    auto report = [](const std::string& deeper) {
        std::string r = "==================\nWARNING: ThreadSanitizer: data race (pid=42)\n";
        for (const char* head : {"  Write of size 8 at 0x7b0400000010 by thread T2:\n",
                                 "  Previous write of size 8 at 0x7b0400000010 by thread T1:\n"}) {
            r += head;
            r += "    #0 QArrayData::reallocateUnaligned(QArrayData*, void*, long long, long long, "
                 "QArrayData::AllocationOption) <null> (libQt6Core.so.6+0x12a2f4)\n";
            r += "    #1 QString::append(QString const&) <null> (libQt6Core.so.6+0x1e0d11)\n";
            r += "    #2 " + deeper + "\n\n";
        }
        return r + "SUMMARY: ThreadSanitizer: data race in QArrayData::reallocateUnaligned\n";
    };
    std::ofstream(dir / "tsan.101") << report("append_to_name " + own + ":77 (tsan_queued_race+0x41b2)");
    std::ofstream(dir / "tsan.102") << report("g_main_context_dispatch <null> (libglib-2.0.so.0+0x54e3c)");
    const std::string listing = report_listing(dir / "tsan");
    EXPECT_NE(listing.find("2 reports"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1  data race, library accesses with project frames below them\n"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("<append_to_name@tsan_queued_race.cpp:77>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1  data race, both accesses in libraries\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("tsan.102"), std::string::npos) << listing;  // counted, not listed
}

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
