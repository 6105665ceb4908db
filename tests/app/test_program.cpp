// The real program as a process (support/program_on_x11.h): its window under Xvfb, the
// hand-off from a second start, and the ways start-up ends when it cannot go on. Every run
// gets its own home folder (so its own data folder) and its own runtime folder (so its own
// single-instance socket).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/packing_paths.h"
#include "support/program_on_x11.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::ProgramOnX11;

// The program without a display: the offscreen platform, or (empty) none at all.
ProgramOnX11::Options headless(const std::string& platform = "offscreen", fs::path program = {}) {
    ProgramOnX11::Options o;
    o.platform = platform;
    o.program = std::move(program);
    return o;
}

TEST(Program, OpensItsWindowUnderXvfbAndClosesCleanly) {
    testing::VirtualDisplay x;
    testing::ScratchDir home{"corvan-prog"};
    ProgramOnX11 corvan(home, x.name().value_or(""));
    ASSERT_TRUE(corvan.start()) << corvan.output();  // its window is mapped, "GUI launched" logged
    ASSERT_TRUE(corvan.log_shows("GUI launched. Corvan Uploader is ready."));
    EXPECT_TRUE(corvan.close()) << corvan.output();  // ended with 0

    const std::string log = corvan.log_text();
    // Start-up ran in its fixed order.
    std::size_t at = 0;
    for (const char* step : {"CORVAN UPLOADER \u2014 Starting up", "4/4 binaries verified", "Config loaded. Language: en",
                             "Database initialized.", "Single instance: primary lock acquired.",
                             "AppController initialized.", "AppController: Processor and watchdog started.",
                             "GUI launched. Corvan Uploader is ready."}) {
        const auto found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step;
        at = found;
    }
    const auto stopped = log.find("AppController: All systems stopped.");
    const auto clean = log.find("Corvan Uploader shut down cleanly.");
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(clean, std::string::npos);
    EXPECT_LT(stopped, clean);
    EXPECT_TRUE(fs::exists(corvan.data() / "config.json"));
    // The verified tool copies of the run are gone with it.
    EXPECT_TRUE(fs::is_empty(corvan.data() / "run"));
}

TEST(Program, SecondStartHandsItsArgumentsToTheFirst) {
    testing::ScratchDir home{"corvan-prog"};
    ProgramOnX11 primary(home, "", headless());
    ASSERT_TRUE(primary.start(false)) << primary.output();
    ASSERT_TRUE(primary.log_shows("GUI launched. Corvan Uploader is ready."));

    // A relative NZB path from another working folder arrives absolute.
    testing::ScratchDir elsewhere{"corvan-cwd"};
    elsewhere.write("some.nzb", "<nzb/>");
    const ProcessResult second = primary.run_to_end({"some.nzb", "nzblnk:?t=My Title&p=top secret&h=abc"}, elsewhere.path());
    EXPECT_EQ(second.status_code(), 0) << second.describe();
    const std::string expected = "Received args from secondary instance: ['" + (elsewhere / "some.nzb").string() +
                                 "', 'nzblnk:?t=My Title&p=***&h=abc']";
    // Once from the guard, once from the hand-off.
    EXPECT_TRUE(primary.log_shows(expected, 2)) << primary.log_text();
    EXPECT_TRUE(primary.log_shows("NZBLNK handled: My Title"));
    // The second start writes its own lines to standard error, nothing into the data folder.
    EXPECT_NE(second.stderr_text.find("Another instance running. Forwarding 2 arg(s)."), std::string::npos);
    EXPECT_EQ(primary.count("Another instance running."), 0u);

    const ProcessResult third = primary.run_to_end();
    EXPECT_EQ(third.status_code(), 0) << third.describe();
    EXPECT_TRUE(primary.log_shows("Received args from secondary instance: []", 2));
    EXPECT_NE(second.stderr_text.find("Exiting secondary instance."), std::string::npos);
    EXPECT_NE(third.stderr_text.find("Exiting secondary instance."), std::string::npos);
    EXPECT_EQ(primary.count("Exiting secondary instance."), 0u);
    EXPECT_EQ(primary.count("top secret"), 0u);
    EXPECT_EQ(second.stderr_text.find("top secret"), std::string::npos);
}

TEST(Program, AnInstalledCopyFindsItsRootAndItsTools) {
    testing::ScratchDir prefix{"corvan-prefix"};
    const ProcessResult install =
        testing::run_tool({"cmake", "--install", testing::build_dir().string(), "--prefix", prefix.path().string()});
    ASSERT_EQ(install.status_code(), 0) << install.stderr_text;
    const fs::path root = prefix / "lib" / "corvan-uploader";
    ASSERT_TRUE(fs::is_symlink(prefix / "bin" / "corvan"));

    testing::ScratchDir home{"corvan-prog"};
    ProgramOnX11 corvan(home, "", headless("offscreen", prefix / "bin" / "corvan"));
    ASSERT_TRUE(corvan.start(false)) << corvan.output();
    EXPECT_TRUE(corvan.log_shows("GUI launched. Corvan Uploader is ready.")) << corvan.log_text();
    EXPECT_EQ(corvan.count("App root: " + root.string()), 1u);
    EXPECT_EQ(corvan.count("SecurityManager [linux]: 4/4 binaries verified. Bin dir: " + (root / "resources" / "bin" / "linux").string()), 1u);
    EXPECT_EQ(corvan.count("Language loaded: English"), 1u);  // the locales below the root
}

TEST(Program, ABrokenDisplayEndsWithOneInsteadOfAnAbort) {
    testing::ScratchDir home{"corvan-prog"};
    const ProcessResult corvan = ProgramOnX11(home, ":9987").run_to_end();
    EXPECT_EQ(corvan.status_code(), 1) << corvan.describe();
    EXPECT_NE(corvan.stderr_text.find("display"), std::string::npos);
}

// A copy of the program root with one tool missing.
struct BrokenInstall {
    testing::ScratchDir dir{"corvan-broken"};
    fs::path root = dir / "app";

    BrokenInstall() {
        const fs::path build = testing::build_dir();
        fs::create_directories(root / "src" / "i18n");
        fs::copy(build / "corvan", root / "corvan");
        fs::copy(build / "resources", root / "resources", fs::copy_options::recursive);
        fs::copy(build / "src" / "i18n" / "locales", root / "src" / "i18n" / "locales", fs::copy_options::recursive);
        fs::remove(root / "resources" / "bin" / "linux" / "parpar");
    }
};

TEST(Program, AMissingToolEndsStartUpWithTheFatalMessage) {
    BrokenInstall install;
    testing::ScratchDir home{"corvan-prog"};
    // No display: the message goes to standard error.
    ProgramOnX11 program(home, "", headless("", install.root / "corvan"));
    const ProcessResult corvan = program.run_to_end();
    EXPECT_EQ(corvan.status_code(), 1) << corvan.describe();
    const std::string& err = corvan.stderr_text;
    EXPECT_NE(err.find("FATAL: Missing Binary\nA required binary was not found:\n\nMISSING BINARY: parpar"), std::string::npos) << err;
    EXPECT_NE(program.log_text().find("[CRITICAL] corvan.main"), std::string::npos);
    // Nothing after the tool check ran.
    EXPECT_FALSE(fs::exists(program.data() / "config.json"));
    EXPECT_FALSE(fs::exists(program.data() / "corvan.db"));
}

TEST(Program, AMissingToolWithABrokenDisplayStillEndsWithOne) {
    BrokenInstall install;
    testing::ScratchDir home{"corvan-prog"};
    ProgramOnX11::Options options;
    options.program = install.root / "corvan";
    const ProcessResult corvan = ProgramOnX11(home, ":9986", options).run_to_end();
    EXPECT_EQ(corvan.status_code(), 1) << corvan.describe();
}

}  // namespace
}  // namespace corvan
