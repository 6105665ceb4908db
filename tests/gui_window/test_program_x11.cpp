// The real program on a real X server (Xvfb, xcb platform): it starts, every page of the
// sidebar is reached with the keyboard, and the title bar's close button ends it cleanly.
// Needs Xvfb and xdotool (scripts/setup.sh installs both).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"
#include "utils/process.h"

using namespace corvan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using corvan::testing::VirtualDisplay;
using corvan::testing::xdotool;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the log file holds `needle` (the bound only guards a hung program).
bool log_shows(const fs::path& log, const std::string& needle) {
    return corvan::testing::eventually([&] { return read_all(log).find(needle) != std::string::npos; }, 60s);
}

}  // namespace

TEST(ProgramOnX11, EveryPageIsReachableAndTheCloseButtonEndsItCleanly) {
    ASSERT_FALSE(find_executable("Xvfb").empty()) << "Xvfb is missing (scripts/setup.sh installs it)";
    ASSERT_FALSE(find_executable("xdotool").empty()) << "xdotool is missing (scripts/setup.sh installs it)";
    const fs::path program = fs::path(CORVAN_TEST_BIN_DIR_DEFAULT) / "corvan";
    ASSERT_TRUE(fs::exists(program)) << "build the program first: " << program;

    VirtualDisplay x;
    const auto display = x.name();
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";

    corvan::testing::ScratchDir home("corvan-x11");
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ProcessOptions opts;
    opts.argv = {program.string()};
    opts.env_set = {{"DISPLAY", *display},
                    {"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", runtime.string()},
                    {"QT_QPA_PLATFORM", "xcb"}};
    opts.env_unset = {"WAYLAND_DISPLAY"};
    opts.keep_lines = 200;
    Process app(opts);
    ASSERT_TRUE(app.start());
    const fs::path log = home / ".corvan-uploader/logs/corvan.log";
    ASSERT_TRUE(log_shows(log, "GUI launched")) << app.last_output(40);

    const ProcessResult found = xdotool(*display, {"search", "--sync", "--name", "Corvan Uploader"});
    ASSERT_TRUE(found.ok()) << found.describe();
    ASSERT_TRUE(log_shows(log, "Page shown: 0"));

    // A click into the sidebar's first row gives it the keyboard; Down walks every row,
    // past the separators, in sidebar order.
    ASSERT_TRUE(xdotool(*display, {"mousemove", "--sync", "100", "140", "click", "1"}).ok());
    for (int page : {1, 2, 3, 4, 5, 6, 8, 9, 7, 11}) {
        ASSERT_TRUE(xdotool(*display, {"key", "Down"}).ok());
        ASSERT_TRUE(log_shows(log, "Page shown: " + std::to_string(page))) << "page " << page;
    }

    // The title bar's close button (window at the top-left corner, 1400 wide, no frame).
    ASSERT_TRUE(xdotool(*display, {"mousemove", "--sync", "1376", "18", "click", "1"}).ok());
    const auto result = app.wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the program did not end";
    EXPECT_EQ(result->status_code(), 0) << result->tail(30);
    EXPECT_NE(read_all(log).find("Corvan Uploader shut down cleanly."), std::string::npos);
}
