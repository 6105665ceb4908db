// The real program on a real X server (Xvfb, xcb platform), on a 1600x1000 and a 1366x768
// screen: it starts, every page of the sidebar is reached with the keyboard, and the title
// bar's close button ends it cleanly. A picture of each page is left in
// <build>/screenshots/x11/<screen>/ for people to look at.
// Needs Xvfb, xdotool and imagemagick's import (scripts/setup.sh installs them).

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/program_on_x11.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"

using namespace std::chrono_literals;
using corvan::testing::VirtualDisplay;

class ProgramOnX11 : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramOnX11, EveryPageIsReachableAndTheCloseButtonEndsItCleanly) {
    const std::string missing = corvan::testing::program_test_missing({"import"});
    ASSERT_TRUE(missing.empty()) << missing;
    const std::string screen = GetParam();
    VirtualDisplay x(screen + "x24");
    corvan::testing::ScratchDir home("corvan-x11");
    corvan::testing::ProgramOnX11 app(home, x.name().value_or(""));
    ASSERT_TRUE(app.start()) << app.output();
    ASSERT_TRUE(app.log_shows("Page shown: 0"));
    const std::filesystem::path shots = std::filesystem::path("screenshots") / "x11" / screen;

    // A click into the sidebar's first row gives it the keyboard; Down walks every row,
    // past the separators, in sidebar order.
    ASSERT_TRUE(app.click(100, 140));
    app.screenshot(shots / "page0.png");
    for (int page : {1, 2, 3, 4, 5, 6, 8, 9, 7, 11}) {
        ASSERT_TRUE(app.key("Down"));
        ASSERT_TRUE(app.log_shows("Page shown: " + std::to_string(page))) << "page " << page;
        app.screenshot(shots / ("page" + std::to_string(page) + ".png"));
    }

    // The title bar's close button (window at the top-left corner, no frame): the window
    // is 1400 wide, or as wide as a smaller screen.
    const auto window = app.window();
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(app.click(window->width - 24, 18));
    const auto result = app.process().wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the program did not end";
    EXPECT_EQ(result->status_code(), 0) << result->tail(30);
    EXPECT_TRUE(app.log_shows("Corvan Uploader shut down cleanly."));
}

INSTANTIATE_TEST_SUITE_P(Screens, ProgramOnX11, ::testing::Values("1600x1000", "1366x768"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
