// The real program on a real X server (Xvfb, xcb platform), on a 1600x1000 and a 1366x768
// screen and in every language it offers: it starts in the language stored in its
// settings, every page of the sidebar is reached with the keyboard, and the title bar's
// close button ends it cleanly. A picture of each page is left in
// <build>/screenshots/x11/<screen>/<language>/ for people to look at.
// Needs Xvfb, xdotool and imagemagick's import (scripts/setup.sh installs them).

#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "support/program_on_x11.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"

using namespace std::chrono_literals;
using corvan::testing::VirtualDisplay;

struct ScreenAndLanguage {
    const char* screen;
    const char* language;
    const char* loaded;  // the language's name in the "Language loaded" line
};

void PrintTo(const ScreenAndLanguage& p, std::ostream* os) { *os << p.screen << " " << p.language; }

class ProgramOnX11 : public ::testing::TestWithParam<ScreenAndLanguage> {};

TEST_P(ProgramOnX11, EveryPageIsReachableAndTheCloseButtonEndsItCleanly) {
    const std::string missing = corvan::testing::program_test_missing({"import"});
    ASSERT_TRUE(missing.empty()) << missing;
    const std::string screen = GetParam().screen;
    const std::string language = GetParam().language;
    VirtualDisplay x(screen + "x24");
    corvan::testing::ScratchDir home("corvan-x11");
    {
        corvan::ConfigManager cfg(home / ".corvan-uploader");
        corvan::settings::set(cfg, corvan::settings::LANGUAGE, language);
    }
    corvan::testing::ProgramOnX11 app(home, x.name().value_or(""));
    ASSERT_TRUE(app.start()) << app.output();
    ASSERT_TRUE(app.log_shows(std::string("Language loaded: ") + GetParam().loaded)) << app.output();
    ASSERT_TRUE(app.log_shows("Page shown: 0"));
    const std::filesystem::path shots = std::filesystem::path("screenshots") / "x11" / screen / language;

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

// Every language on the small screen, where long texts bite first; English and German on
// the large one too.
INSTANTIATE_TEST_SUITE_P(Screens, ProgramOnX11,
                         ::testing::Values(ScreenAndLanguage{"1600x1000", "en", "English"},
                                           ScreenAndLanguage{"1600x1000", "de", "Deutsch"},
                                           ScreenAndLanguage{"1366x768", "en", "English"},
                                           ScreenAndLanguage{"1366x768", "de", "Deutsch"},
                                           ScreenAndLanguage{"1366x768", "es", "Español"},
                                           ScreenAndLanguage{"1366x768", "fr", "Français"},
                                           ScreenAndLanguage{"1366x768", "it", "Italiano"},
                                           ScreenAndLanguage{"1366x768", "nl", "Nederlands"},
                                           ScreenAndLanguage{"1366x768", "ru", "Русский"}),
                         [](const ::testing::TestParamInfo<ScreenAndLanguage>& info) {
                             return std::string(info.param.screen) + "_" + info.param.language;
                         });
