// The real program on a real X server (Xvfb, xcb platform), on a 1600x1000 and a 1366x768
// screen and in every language it offers: it starts in the language stored in its
// settings, every page of the sidebar is reached with the keyboard, and the title bar's
// close button ends it cleanly. A picture of each page is left in
// <build>/screenshots/x11/<screen>/<language>/ for people to look at, taken once the
// page's own title is on the screen: a page whose title does not replace the one before,
// or that shows nothing, fails the walk.
// Needs Xvfb, xdotool and imagemagick's import (scripts/setup.sh installs them).

#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QSet>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "support/eventually.h"
#include "support/packing_paths.h"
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

// Where every page has its title (right of the sidebar, below the title bar), and the rest
// of the page below it, in screen coordinates (the window fills the screen's top left).
const QRect TITLE_AREA(230, 48, 480, 48);

QRect page_area(const QImage& screen) { return QRect(230, 110, screen.width() - 240, screen.height() - 150); }

// More than a handful of colours: something is drawn there.
bool drawn(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
            if (colours.size() > 8) return true;
        }
    }
    return false;
}

// Takes pictures of the screen into `file` until the title area shows a drawn title that
// differs from `previous` and holds still from one picture to the next; that picture stays.
// The title is returned (null when it never came: the page was not reached).
QImage picture_of_page(const corvan::testing::ProgramOnX11& app, const std::filesystem::path& file,
                       const QImage& previous) {
    const std::string path = (corvan::testing::build_dir() / file).string();
    QImage seen;
    QImage title;
    const bool shown = corvan::testing::eventually(
        [&] {
            app.screenshot(file);
            const QImage screen(QString::fromStdString(path));
            if (screen.isNull()) return false;
            const QImage now = screen.copy(TITLE_AREA);
            const bool settled = now == seen;
            seen = now;
            if (!settled || !drawn(now) || now == previous) return false;
            title = now;
            return true;
        },
        std::chrono::seconds(60));
    return shown ? title : QImage();
}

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
    std::filesystem::remove_all(corvan::testing::build_dir() / shots);  // only this run's pictures stay

    // A click into the sidebar's first row gives it the keyboard; Down walks every row,
    // past the separators, in sidebar order.
    ASSERT_TRUE(app.click(100, 140));
    QImage title = picture_of_page(app, shots / "page0.png", QImage());
    ASSERT_FALSE(title.isNull()) << "the dashboard's title did not show";
    for (int page : {1, 2, 3, 4, 5, 6, 8, 9, 7, 11}) {
        const std::string name = "page" + std::to_string(page) + ".png";
        ASSERT_TRUE(app.key("Down"));
        ASSERT_TRUE(app.log_shows("Page shown: " + std::to_string(page))) << "page " << page;
        title = picture_of_page(app, shots / name, title);
        ASSERT_FALSE(title.isNull()) << "page " << page << ": its title did not replace the one before (" << name << ")";
        const QImage screen(QString::fromStdString((corvan::testing::build_dir() / shots / name).string()));
        EXPECT_TRUE(drawn(screen.copy(page_area(screen)))) << "page " << page << " is blank below its title (" << name << ")";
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

// Every language on the small screen, where long texts bite first; English, German and
// Russian (the longest words) on the large one too, and Italian (the pictures of both are
// looked at for counts that disagree with their nouns).
INSTANTIATE_TEST_SUITE_P(Screens, ProgramOnX11,
                         ::testing::Values(ScreenAndLanguage{"1600x1000", "en", "English"},
                                           ScreenAndLanguage{"1600x1000", "de", "Deutsch"},
                                           ScreenAndLanguage{"1600x1000", "ru", "Русский"},
                                           ScreenAndLanguage{"1600x1000", "it", "Italiano"},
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
