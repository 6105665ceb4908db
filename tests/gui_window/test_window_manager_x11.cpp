// The real program under a real window manager (openbox on Xvfb, xcb platform), driven by
// real pointer events from xdotool: a double click on the painted title bar maximises the
// window and a second one restores it; and every page is photographed at 1600x1000 and at
// 1366x768 into <build>/screenshots/ (the pictures are the run's output for people to look
// at; they are not compared). Needs Xvfb, openbox, xdotool and ImageMagick's import.

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <utility>

#include <gtest/gtest.h>

#include "core/settings/admin_lock.h"
#include "core/settings/config_manager.h"
#include "support/eventually.h"
#include "support/packing_paths.h"
#include "support/program_on_x11.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"
#include "utils/process.h"

using namespace corvan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using corvan::testing::VirtualDisplay;
using corvan::testing::xdotool;

namespace {

using corvan::testing::ProgramOnX11;

bool log_shows(const ProgramOnX11& app, const std::string& needle) { return app.log_shows(needle, 1, 60s); }

// The program (support/program_on_x11.h) with a window manager on its own display, in a
// home folder of its own.
class ProgramUnderWindowManager {
public:
    explicit ProgramUnderWindowManager(const std::string& screen, const std::vector<int>& locked_pages = {})
        : x(screen) {
        if (!locked_pages.empty()) {
            // The settings the program finds: an admin password with these pages locked.
            ConfigManager config(home / ".corvan-uploader");
            AdminLock lock(config);
            lock.set_password("s3cret");
            lock.set_locked_tabs(locked_pages);
            lock.lock();
            config.save();
        }
        display = x.name().value_or("");
        if (display.empty()) return;
        ProcessOptions wm;
        wm.argv = {"openbox", "--sm-disable"};
        wm.env_set = {{"DISPLAY", display}, {"HOME", home.path().string()}};
        wm.keep_lines = 50;
        _wm = std::make_unique<Process>(wm);
        if (!_wm->start()) return;
        // Started once the manager owns the screen, so the program's window is managed.
        const ProcessResult managed = run_process([&] {
            ProcessOptions o;
            o.argv = {corvan::testing::helper_program("x_window"), "wm", "-", "30000"};
            o.env_set = {{"DISPLAY", display}};
            o.timeout = 60s;
            return o;
        }());
        if (!managed.ok()) return;
        app = std::make_unique<ProgramOnX11>(home, display);
        started = app->start();
    }
    ~ProgramUnderWindowManager() {
        app.reset();  // the program ends before its window manager
        if (_wm) {
            _wm->terminate();
            _wm->wait_for(10s);
        }
    }
    // Why it did not start, for failure messages.
    std::string why() const { return app ? app->output() : std::string("no display or window manager"); }
    // The program's window, once it is mapped.
    std::string window() {
        const auto found = app->window();
        return found ? found->id : std::string();
    }
    // WIDTH, HEIGHT, X, Y of the window as the X server has it.
    std::map<std::string, int> geometry(const std::string& id) {
        std::map<std::string, int> out;
        std::istringstream lines(xdotool(display, {"getwindowgeometry", "--shell", id}).stdout_text);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
        return out;
    }
    // The colour of one pixel of the window, as "#rrggbb".
    std::string pixel(const std::string& id, int x_at, int y_at) {
        const ProcessResult r = run_process([&] {
            ProcessOptions o;
            o.argv = {"import", "-window", id, "-crop", "1x1+" + std::to_string(x_at) + "+" + std::to_string(y_at),
                      "-depth", "8", "txt:-"};
            o.env_set = {{"DISPLAY", display}};
            o.timeout = 30s;
            o.capture_stdout = true;
            return o;
        }());
        const auto hash = r.stdout_text.find('#', r.stdout_text.find('\n'));
        return hash == std::string::npos ? std::string() : r.stdout_text.substr(hash, 7);
    }
    // Only for the picture, taken once the page was shown (its log line came); nothing is
    // compared with it and no outcome depends on it.
    void screenshot(const fs::path& file) { corvan::testing::screenshot_of(display, file); }

    VirtualDisplay x;
    std::string display;
    corvan::testing::ScratchDir home{"corvan-wm"};
    std::unique_ptr<ProgramOnX11> app;
    bool started = false;

private:
    std::unique_ptr<Process> _wm;
};

void require_tools() {
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "import"}) {
        ASSERT_FALSE(find_executable(tool).empty()) << tool << " is missing (scripts/setup.sh installs it)";
    }
    ASSERT_TRUE(fs::exists(corvan::testing::build_dir() / "corvan")) << "build the program first";
}

}  // namespace

TEST(ProgramUnderWindowManager, ADoubleClickOnTheTitleBarMaximisesAndRestores) {
    require_tools();
    if (HasFatalFailure()) return;
    ProgramUnderWindowManager p("1600x1000x24");
    ASSERT_TRUE(p.started) << p.why();
    const std::string id = p.window();
    ASSERT_FALSE(id.empty());
    const int normal_width = p.geometry(id)["WIDTH"];
    ASSERT_GT(normal_width, 0);
    ASSERT_LT(normal_width, 1600);

    // A real double click on the title bar, well away from its buttons.
    ASSERT_TRUE(xdotool(p.display, {"mousemove", "--window", id, "--sync", "500", "18"}).ok());
    ASSERT_TRUE(xdotool(p.display, {"click", "--repeat", "2", "--delay", "80", "1"}).ok());
    EXPECT_TRUE(corvan::testing::eventually([&] { return p.geometry(id)["WIDTH"] == 1600; }, 30s))
        << "not maximised: width " << p.geometry(id)["WIDTH"];

    ASSERT_TRUE(xdotool(p.display, {"mousemove", "--window", id, "--sync", "500", "18"}).ok());
    ASSERT_TRUE(xdotool(p.display, {"click", "--repeat", "2", "--delay", "80", "1"}).ok());
    EXPECT_TRUE(corvan::testing::eventually([&] { return p.geometry(id)["WIDTH"] == normal_width; }, 30s))
        << "not restored: width " << p.geometry(id)["WIDTH"];
}

// A real click on a locked sidebar row: the unlock question opens and the row of the page
// still shown keeps the highlight; the clicked row does not take it.
TEST(ProgramUnderWindowManager, AClickOnALockedRowLeavesTheHighlightOnThePageShown) {
    require_tools();
    if (HasFatalFailure()) return;
    ProgramUnderWindowManager p("1600x1000x24", {1});
    ASSERT_TRUE(p.started) << p.why();
    const std::string id = p.window();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(log_shows(*p.app, "Page shown: 0"));
    // Sidebar rows (window coordinates): the dashboard at y 141, the locked upload queue at y 177.
    // Once the sidebar is painted, the highlighted row differs from the others.
    std::string selected, plain;
    ASSERT_TRUE(corvan::testing::eventually(
        [&] {
            selected = p.pixel(id, 200, 141);
            plain = p.pixel(id, 200, 177);
            return selected.size() == 7 && selected != "#000000" && plain != "#000000" && selected != plain;
        },
        30s))
        << selected << " " << plain;
    ASSERT_TRUE(xdotool(p.display, {"mousemove", "--window", id, "--sync", "150", "177", "click", "1"}).ok());
    ASSERT_TRUE(corvan::testing::eventually(
        [&] { return xdotool(p.display, {"search", "--onlyvisible", "--name", "^Unlock$"}).ok(); }, 30s))
        << "the unlock question did not open";
    // The question is open; once everything was painted the highlight is where it was.
    EXPECT_TRUE(corvan::testing::eventually(
        [&] { return p.pixel(id, 200, 141) == selected && p.pixel(id, 200, 177) == plain; }, 10s))
        << "dashboard row " << p.pixel(id, 200, 141) << " (was " << selected << "), locked row "
        << p.pixel(id, 200, 177) << " (was " << plain << ")";
}

// Every page of the sidebar at both screen sizes, as <build>/screenshots/<size>-page-<n>.png.
TEST(ProgramUnderWindowManager, ScreenshotsOfEveryPageAtBothScreenSizes) {
    require_tools();
    if (HasFatalFailure()) return;
    const fs::path out = corvan::testing::build_dir() / "screenshots";
    fs::create_directories(out);
    for (const char* screen : {"1600x1000", "1366x768"}) {
        SCOPED_TRACE(screen);
        ProgramUnderWindowManager p(std::string(screen) + "x24");
        ASSERT_TRUE(p.started) << p.why();
        const std::string id = p.window();
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(log_shows(*p.app, "Page shown: 0"));
        // Click into the sidebar's first row, then walk every row with the keyboard.
        ASSERT_TRUE(xdotool(p.display, {"mousemove", "--window", id, "--sync", "100", "140", "click", "1"}).ok());
        p.screenshot(out / (std::string(screen) + "-page-0.png"));
        for (int page : {1, 2, 3, 4, 5, 6, 8, 9, 7, 11}) {
            ASSERT_TRUE(xdotool(p.display, {"key", "Down"}).ok());
            ASSERT_TRUE(log_shows(*p.app, "Page shown: " + std::to_string(page))) << "page " << page;
            p.screenshot(out / (std::string(screen) + "-page-" + std::to_string(page) + ".png"));
        }
        // The settings page's sub-pages (tabs Upload and Download, left of the page's tab bar).
        ASSERT_TRUE(xdotool(p.display, {"mousemove", "--window", id, "--sync", "100", "497", "click", "1"}).ok());
        for (const auto& [name, x] : {std::pair{"upload", "394"}, std::pair{"download", "497"}}) {
            ASSERT_TRUE(xdotool(p.display, {"mousemove", "--window", id, "--sync", x, "136", "click", "1"}).ok());
            p.screenshot(out / (std::string(screen) + "-settings-" + name + ".png"));
        }
        EXPECT_TRUE(fs::exists(out / (std::string(screen) + "-page-11.png")));
    }
}
