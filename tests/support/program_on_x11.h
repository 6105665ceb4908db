#pragma once

// The real program (build/corvan) on a virtual X server (see virtual_display.h), the way
// the program tests drive it: a private home folder (so a private data folder,
// <home>/.corvan-uploader, and a private runtime folder), the xcb platform, its log read
// for the lines it leaves behind, the window closed as a user closes it.
//
//     if (auto why = testing::program_test_missing({"xdotool", "import"}); !why.empty()) GTEST_SKIP() << why;
//     testing::VirtualDisplay x;
//     testing::ScratchDir home("corvan-mine");
//     testing::ProgramOnX11 app(home, x.name().value_or(""));
//     ASSERT_TRUE(app.start()) << app.output();     // waits for its "GUI launched" line and its window
//     ASSERT_TRUE(app.log_shows("Page shown: 0"));
//     app.screenshot("mine.png");                   // <build>/mine.png
//     ASSERT_TRUE(app.close()) << app.output();     // ended, with exit code 0
//
// Every wait is on an event the program causes (a log line, a mapped window, its end);
// the bounds only guard a hung program. Threads: use one object from one thread.
//
// Also here: the place of the sidebar's first row, a window's geometry, a system tray for
// the program's tray icon (TrayOnX11), and presses_to(), which counts on the window built
// offscreen how many key presses walk the focus to a widget (the route the test then types).

// presses_to() works on widgets: only test programs with the widget library have it.
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#include <QTest>
#include <QWidget>
#endif

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/system/single_instance.h"
#include "support/eventually.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan::testing {

inline constexpr const char* PROGRAM_TITLE = "Corvan Uploader";
// The bound of one wait for the program: generous, since a busy machine may be slow.
inline constexpr std::chrono::seconds PROGRAM_GUARD{90};
// The sidebar's first row (the dashboard) in window coordinates: a click there gives the
// sidebar the keyboard, and Down walks the pages in their order.
inline constexpr int SIDEBAR_X = 100;
inline constexpr int SIDEBAR_Y = 140;

// Presses `key` (with `mods`) on the focused widget until the widget named `target` has
// the focus; the number of presses (none within `limit`: nullopt). Run on the window built
// offscreen, with the focus where the route on the program starts.
#ifdef QT_WIDGETS_LIB
inline std::optional<int> presses_to(const char* target, Qt::Key key = Qt::Key_Tab,
                                     Qt::KeyboardModifiers mods = Qt::NoModifier, int limit = 80) {
    for (int presses = 1; presses <= limit; ++presses) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) return std::nullopt;
        QTest::keyClick(focus, key, mods);
        if (QApplication::focusWidget() && QApplication::focusWidget()->objectName() == target) return presses;
    }
    return std::nullopt;
}
#endif

// A mapped window: its id and size.
struct WindowGeometry {
    std::string id;
    int width = 0;
    int height = 0;
};

// The first mapped window titled `title` on `display` (nullopt when none comes).
inline std::optional<WindowGeometry> window_geometry(const std::string& display, const std::string& title) {
    const ProcessResult found = xdotool(display, {"search", "--sync", "--onlyvisible", "--name", title});
    if (!found.ok()) return std::nullopt;
    WindowGeometry g;
    g.id = found.stdout_text.substr(0, found.stdout_text.find('\n'));
    const std::string text = xdotool(display, {"getwindowgeometry", g.id}).stdout_text;
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("Geometry: (\\d+)x(\\d+)"))) return std::nullopt;
    g.width = std::stoi(m[1]);
    g.height = std::stoi(m[2]);
    return g;
}

// A system tray on the display (the x_tray helper), for the program's tray icon: started
// before the program, so the program finds a tray at its start. Icons dock side by side in
// a row whose left top corner is (x, y); each is `size` pixels square. Put it at the top of
// the screen, beside the program's window (see icon_point).
class TrayOnX11 {
public:
    TrayOnX11(const std::string& display, int x, int y, int size = 24) : _display(display), _x(x), _y(y), _size(size) {
        ProcessOptions o;
        o.argv = {helper_program("x_tray"), std::to_string(x), std::to_string(y), std::to_string(size)};
        o.env_set = {{"DISPLAY", display}};
        o.keep_lines = 50;
        _tray = std::make_unique<Process>(o);
    }
    // Starts the tray and waits until it owns the tray selection.
    ::testing::AssertionResult start() {
        if (!_tray->start()) return ::testing::AssertionFailure() << "x_tray did not start";
        if (!eventually([&] { return shows("ready"); }, PROGRAM_GUARD)) {
            return ::testing::AssertionFailure() << "x_tray did not get the tray: " << _tray->last_output(10);
        }
        return ::testing::AssertionSuccess();
    }
    // Waits until the `n`-th icon (from 0) has docked.
    bool docked(int n = 0) const {
        return eventually([&] { return shows("docked " + std::to_string(n) + " "); }, PROGRAM_GUARD);
    }
    // A point on the `n`-th icon, near its top left corner. With the tray at the top of the
    // screen, the menu opens below the pointer with its corner (its frame) under it, so the
    // button's release lands on no entry; a message balloon of the icon opens below it too.
    std::pair<int, int> icon_point(int n = 0) const { return {_x + n * _size + 3, _y + 3}; }
    // Opens the icon's context menu with the right button and waits until the menu is mapped.
    // The click is given once no message balloon is shown: a click on the icon while its
    // balloon is just appearing opens the menu and closes it again at once (the program
    // closes its balloon by itself). The program shows the balloon of a window hidden into
    // the tray before it hides the window, so once the window is seen gone the balloon is
    // either on screen, and waited for, or closed already.
    ::testing::AssertionResult open_menu(int n = 0) const {
        if (const ProcessResult tip = x_window_says("notip", "", PROGRAM_GUARD); !tip.ok()) {
            return ::testing::AssertionFailure() << "a message balloon stayed on screen: " << tip.describe() << " " << tip.tail(5, " | ");
        }
        const auto [px, py] = icon_point(n);
        const ProcessResult clicked =
            xdotool(_display, {"mousemove", "--sync", std::to_string(px), std::to_string(py), "click", "3"});
        if (!clicked.ok()) return ::testing::AssertionFailure() << "xdotool did not click: " << clicked.describe() << " " << clicked.tail(5, " | ");
        if (const ProcessResult menu = x_window_says("popup", PROGRAM_TITLE, PROGRAM_GUARD); !menu.ok()) {
            return ::testing::AssertionFailure() << "no menu was mapped: " << menu.describe() << " " << menu.tail(5, " | ");
        }
        return ::testing::AssertionSuccess();
    }

private:
    bool shows(const std::string& text) const { return _tray->last_output(50).find(text) != std::string::npos; }
    // Runs x_window in `mode` on this display; its bound only guards a hang.
    ProcessResult x_window_says(const char* mode, const std::string& title, std::chrono::seconds bound) const {
        ProcessOptions o;
        o.argv = {helper_program("x_window"), mode, title.empty() ? "-" : title,
                  std::to_string(std::chrono::milliseconds(bound).count())};
        o.env_set = {{"DISPLAY", _display}};
        o.timeout = bound + std::chrono::seconds(30);
        return run_process(std::move(o));
    }

    std::string _display;
    int _x, _y, _size;
    std::unique_ptr<Process> _tray;
};

// Why a program test cannot run here ("" when it can): Xvfb or one of `tools` is missing,
// or the program is not built.
inline std::string program_test_missing(std::initializer_list<const char*> tools = {}) {
    std::vector<const char*> all = {"Xvfb", "xdotool"};
    all.insert(all.end(), tools.begin(), tools.end());
    for (const char* tool : all) {
        if (find_executable(tool).empty()) return std::string(tool) + " is missing (scripts/setup.sh installs it)";
    }
    if (!std::filesystem::exists(build_dir() / "corvan")) return "build the program first: " + (build_dir() / "corvan").string();
    return {};
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A picture of the whole screen of `display` in `file`, for people to look at. Nothing
// is compared with it; a failed picture fails nothing.
inline void screenshot_of(const std::string& display, const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    ProcessOptions o;
    o.argv = {"import", "-window", "root", file.string()};
    o.env_set = {{"DISPLAY", display}};
    o.timeout = std::chrono::seconds(30);
    run_process(std::move(o));
}

class ProgramOnX11 {
public:
    struct Options {
        std::vector<std::string> args;                            // command line after the program
        std::vector<std::pair<std::string, std::string>> env;     // more environment
        std::vector<std::string> unset;                           // left out (XDG_RUNTIME_DIR, as su or cron start)
        std::filesystem::path program;                            // empty: <build>/corvan
        // QT_QPA_PLATFORM: "xcb" on the display; "offscreen" needs no display; empty sets
        // none (with no display either, a start that cannot show anything).
        std::string platform = "xcb";
    };

    // Prepares the program with HOME `home` on `display` (started by start()).
    ProgramOnX11(const ScratchDir& home, std::string display, Options options)
        : _home(home.path()), _display(std::move(display)), _options(std::move(options)) {}
    ProgramOnX11(const ScratchDir& home, std::string display) : ProgramOnX11(home, std::move(display), Options()) {}
    ~ProgramOnX11() {
        // A test that failed half-way leaves no program behind.
        if (_app && _app->running()) {
            _app->terminate();
            _app->wait_for(std::chrono::seconds(30));
        }
        // A program ended without its shutdown leaves its single-instance sockets behind;
        // those in the shared temporary folder go with the test (the home's go with it).
        if (_app && !_app->running()) {
            std::error_code ec;
            for (const QString& place : SingleInstanceGuard::socket_names(QString::fromStdString(data().string()))) {
                const std::filesystem::path socket = place.toStdString();
                if (!socket.string().starts_with(_home.string())) std::filesystem::remove(socket, ec);
            }
        }
    }
    ProgramOnX11(const ProgramOnX11&) = delete;
    ProgramOnX11& operator=(const ProgramOnX11&) = delete;

    std::filesystem::path data() const { return _home / ".corvan-uploader"; }
    std::filesystem::path log() const { return data() / "logs" / "corvan.log"; }
    const std::string& display() const { return _display; }
    Process& process() { return *_app; }

    // Starts the program (again, after close(): the log then keeps the earlier run's lines)
    // and waits for its "GUI launched" line; with `window`, also for its window to be mapped.
    ::testing::AssertionResult start(bool window = true) {
        if (_display.empty() && _options.platform == "xcb") {
            return ::testing::AssertionFailure() << "no X display (Xvfb did not start)";
        }
        const std::size_t launched = count("GUI launched");
        if (!launch()) return ::testing::AssertionFailure() << "the program did not start";
        if (!log_shows("GUI launched", launched + 1)) return ::testing::AssertionFailure() << "no \"GUI launched\"";
        if (window && !xdotool(_display, {"search", "--sync", "--onlyvisible", "--name", PROGRAM_TITLE}).ok()) {
            return ::testing::AssertionFailure() << "its window was not mapped";
        }
        return ::testing::AssertionSuccess();
    }

    // Starts the program without waiting for anything (its output: process().last_output()).
    bool launch() {
        ProcessOptions opts = options(_options.args);
        opts.keep_lines = 200;
        _app = std::make_unique<Process>(opts);
        return _app->start();
    }

    // One more start in the same home, run to its end (a second start that hands over its
    // arguments, a start that cannot go on): how it ended, with both output streams kept
    // whole. `cwd` is its working folder (empty: this one's).
    ProcessResult run_to_end(const std::vector<std::string>& args = {}, const std::filesystem::path& cwd = {},
                             std::chrono::seconds bound = PROGRAM_GUARD) const {
        ProcessOptions opts = options(args);
        opts.working_dir = cwd;
        opts.capture_stdout = true;
        opts.capture_stderr = true;
        opts.timeout = bound;
        return run_process(std::move(opts));
    }

    // The log as it is now.
    std::string log_text() const { return read_file(log()); }

    // True once the log holds `needle` at least `times` times.
    bool log_shows(const std::string& needle, std::size_t times = 1, std::chrono::seconds bound = PROGRAM_GUARD) const {
        return eventually([&] { return count(needle) >= times; }, bound);
    }
    std::size_t count(const std::string& needle) const { return occurrences(read_file(log()), needle); }

    // What went wrong, for failure messages: the program's last output lines and the end of its log.
    std::string output() const {
        std::string text = _app ? _app->last_output(40) : std::string();
        const std::string logged = read_file(log());
        text += "\n--- end of the log ---\n";
        text += logged.size() > 6000 ? logged.substr(logged.size() - 6000) : logged;
        return text;
    }

    // Input as a user gives it; each call waits for xdotool to be done.
    bool click(int x, int y) const {
        return xdotool(_display, {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}).ok();
    }
    bool key(const std::string& name, int times = 1) const {
        for (int i = 0; i < times; ++i) {
            if (!xdotool(_display, {"key", name}).ok()) return false;
        }
        return true;
    }
    // Several keys in one go (xdotool's key list), e.g. {"Tab", "Tab", "space"}.
    bool keys(std::vector<std::string> names) const {
        names.insert(names.begin(), "key");
        return xdotool(_display, std::move(names)).ok();
    }
    bool type(const std::string& text, int delay_ms = 5) const {
        return xdotool(_display, {"type", "--delay", std::to_string(delay_ms), text}).ok();
    }
    // A click into the sidebar's first row.
    bool click_sidebar() const { return click(SIDEBAR_X, SIDEBAR_Y); }
    // Clicks (x, y) until the log shows `needle`: the first click after a chooser closed may
    // only end the chooser's completer popup, which still holds the pointer, and a busy X
    // server may take long to map what a click meets. A click repeated on a slow machine
    // does the same again, so the clicks go on until the guard against a hung program; no
    // outcome depends on how long one click waits.
    bool click_until(int x, int y, const std::string& needle, std::chrono::seconds each = std::chrono::seconds(10)) const {
        const auto guard = std::chrono::steady_clock::now() + PROGRAM_GUARD;
        do {
            if (!click(x, y)) return false;
            if (log_shows(needle, 1, each)) return true;
        } while (std::chrono::steady_clock::now() < guard);
        return false;
    }
    // Gives the keyboard to the mapped window titled `title` (a dialog: without a window
    // manager a new window does not take it by itself); with several such windows, to each.
    // A search that walks the window list while a dialog closes can hit a window that is
    // gone (xdotool then ends with an X error): the search is asked again.
    bool focus(const std::string& title) const {
        ProcessResult found;
        for (int attempt = 0; attempt < 5; ++attempt) {
            found = xdotool(_display, {"search", "--sync", "--onlyvisible", "--name", title});
            if (found.ok()) break;
        }
        if (!found.ok()) return false;
        bool focused = false;
        std::istringstream ids(found.stdout_text);
        for (std::string id; std::getline(ids, id);) {
            if (!id.empty() && xdotool(_display, {"windowfocus", "--sync", id}).ok()) focused = true;
        }
        return focused;
    }
    // The program's main window (its id and size).
    std::optional<WindowGeometry> window() const { return window_geometry(_display, PROGRAM_TITLE); }
    // A click at (x, y) inside the window `id`, `times` times (60 ms apart).
    bool click_in(const std::string& id, int x, int y, int times = 1) const {
        return xdotool(_display, {"mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "--repeat",
                                  std::to_string(times), "--delay", "60", "1"})
            .ok();
    }
    // Waits until no mapped window is titled `title` (the main window hidden into the tray).
    bool window_gone(const std::string& title = PROGRAM_TITLE) const {
        ProcessOptions o;
        o.argv = {helper_program("x_window"), "gone", title, std::to_string(PROGRAM_GUARD.count() * 1000)};
        o.env_set = {{"DISPLAY", _display}};
        o.timeout = PROGRAM_GUARD + std::chrono::seconds(30);
        return run_process(std::move(o)).ok();
    }

    // A picture of the screen in <build>/<name> (see screenshot_of).
    void screenshot(const std::filesystem::path& name) const { screenshot_of(_display, build_dir() / name); }

    // Closes the window the way a user does (the window manager's close request) and waits
    // for the program to end; succeeds when it ended with exit code 0.
    ::testing::AssertionResult close(std::chrono::seconds bound = PROGRAM_GUARD) {
        if (!_app) return ::testing::AssertionFailure() << "the program was not started";
        if (auto asked = ask_to_close(); !asked) return asked;
        return ended(bound);
    }

    // The window manager's close request to the main window, without waiting for what the
    // program makes of it (it may hide into the tray or ask first).
    ::testing::AssertionResult ask_to_close() const {
        ProcessOptions o;
        o.argv = {helper_program("x_window"), "close", PROGRAM_TITLE};
        o.env_set = {{"DISPLAY", _display}};
        o.timeout = std::chrono::seconds(30);
        const ProcessResult closed = run_process(std::move(o));
        if (!closed.ok()) return ::testing::AssertionFailure() << "no window to close: " << closed.describe();
        return ::testing::AssertionSuccess();
    }

    // Waits for the program to end (after an input that quits it); succeeds when it ended
    // with exit code 0.
    ::testing::AssertionResult ended(std::chrono::seconds bound = PROGRAM_GUARD) {
        if (!_app) return ::testing::AssertionFailure() << "the program was not started";
        const auto result = _app->wait_for(bound);
        if (!result) {
            // What kept it: a question on screen, a window still open.
            const auto picture = build_dir() / "screenshots" / "program_did_not_end.png";
            screenshot_of(_display, picture);
            return ::testing::AssertionFailure() << "the program did not end (screen: " << picture.string() << ")";
        }
        if (result->status_code() != 0) {
            return ::testing::AssertionFailure() << "exit code " << result->status_code() << "\n" << result->tail(30);
        }
        return ::testing::AssertionSuccess();
    }

private:
    // How the program is started: its own home and runtime folder, the display (none: no
    // DISPLAY at all) and the platform; the desktop session the tests run in is left out.
    ProcessOptions options(const std::vector<std::string>& args) const {
        const std::filesystem::path runtime = _home / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        ProcessOptions opts;
        opts.argv = {(_options.program.empty() ? build_dir() / "corvan" : _options.program).string()};
        opts.argv.insert(opts.argv.end(), args.begin(), args.end());
        opts.env_set = {{"HOME", _home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
        opts.env_unset = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
        if (_display.empty()) {
            opts.env_unset.push_back("DISPLAY");
        } else {
            opts.env_set["DISPLAY"] = _display;
        }
        if (_options.platform.empty()) {
            opts.env_unset.push_back("QT_QPA_PLATFORM");
        } else {
            opts.env_set["QT_QPA_PLATFORM"] = _options.platform;
        }
        for (const auto& [name, value] : _options.env) opts.env_set[name] = value;
        for (const auto& name : _options.unset) {
            opts.env_set.erase(name);
            opts.env_unset.push_back(name);
        }
        return opts;
    }

    std::filesystem::path _home;
    std::string _display;
    Options _options;
    std::unique_ptr<Process> _app;
};

}  // namespace corvan::testing
