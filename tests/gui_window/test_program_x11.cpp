// The real program on a real X server (Xvfb, xcb platform): it starts, every page of the
// sidebar is reached with the keyboard, and the title bar's close button ends it cleanly.
// Needs Xvfb and xdotool (scripts/setup.sh installs both).

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/program_on_x11.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"

using namespace std::chrono_literals;
using corvan::testing::VirtualDisplay;

TEST(ProgramOnX11, EveryPageIsReachableAndTheCloseButtonEndsItCleanly) {
    const std::string missing = corvan::testing::program_test_missing();
    ASSERT_TRUE(missing.empty()) << missing;
    VirtualDisplay x;
    corvan::testing::ScratchDir home("corvan-x11");
    corvan::testing::ProgramOnX11 app(home, x.name().value_or(""));
    ASSERT_TRUE(app.start()) << app.output();
    ASSERT_TRUE(app.log_shows("Page shown: 0"));

    // A click into the sidebar's first row gives it the keyboard; Down walks every row,
    // past the separators, in sidebar order.
    ASSERT_TRUE(app.click(100, 140));
    for (int page : {1, 2, 3, 4, 5, 6, 8, 9, 7, 11}) {
        ASSERT_TRUE(app.key("Down"));
        ASSERT_TRUE(app.log_shows("Page shown: " + std::to_string(page))) << "page " << page;
    }

    // The title bar's close button (window at the top-left corner, 1400 wide, no frame).
    ASSERT_TRUE(app.click(1376, 18));
    const auto result = app.process().wait_for(60s);
    ASSERT_TRUE(result.has_value()) << "the program did not end";
    EXPECT_EQ(result->status_code(), 0) << result->tail(30);
    EXPECT_TRUE(app.log_shows("Corvan Uploader shut down cleanly."));
}
