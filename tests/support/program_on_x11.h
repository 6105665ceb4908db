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

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/packing_paths.h"
#include "support/scratch_dir.h"
#include "support/virtual_display.h"
#include "utils/process.h"

namespace corvan::testing {

inline constexpr const char* PROGRAM_TITLE = "Corvan Uploader";
// The bound of one wait for the program: generous, since a busy machine may be slow.
inline constexpr std::chrono::seconds PROGRAM_GUARD{90};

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
    };

    // Prepares the program with HOME `home` on `display` (started by start()).
    ProgramOnX11(const ScratchDir& home, std::string display, Options options = {})
        : _home(home.path()), _display(std::move(display)), _options(std::move(options)) {}
    ~ProgramOnX11() {
        // A test that failed half-way leaves no program behind.
        if (_app && _app->running()) {
            _app->terminate();
            _app->wait_for(std::chrono::seconds(30));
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
        if (_display.empty()) return ::testing::AssertionFailure() << "no X display (Xvfb did not start)";
        const std::filesystem::path runtime = _home / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        ProcessOptions opts;
        opts.argv = {(build_dir() / "corvan").string()};
        opts.argv.insert(opts.argv.end(), _options.args.begin(), _options.args.end());
        opts.env_set = {{"DISPLAY", _display},
                        {"HOME", _home.string()},
                        {"XDG_RUNTIME_DIR", runtime.string()},
                        {"QT_QPA_PLATFORM", "xcb"}};
        for (const auto& [name, value] : _options.env) opts.env_set[name] = value;
        opts.env_unset = {"WAYLAND_DISPLAY"};
        opts.keep_lines = 200;
        const std::size_t launched = count("GUI launched");
        _app = std::make_unique<Process>(opts);
        if (!_app->start()) return ::testing::AssertionFailure() << "the program did not start";
        if (!log_shows("GUI launched", launched + 1)) return ::testing::AssertionFailure() << "no \"GUI launched\"";
        if (window && !xdotool(_display, {"search", "--sync", "--onlyvisible", "--name", PROGRAM_TITLE}).ok()) {
            return ::testing::AssertionFailure() << "its window was not mapped";
        }
        return ::testing::AssertionSuccess();
    }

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
    bool type(const std::string& text) const { return xdotool(_display, {"type", "--delay", "5", text}).ok(); }
    // Gives the keyboard to the mapped window titled `title` (a dialog: without a window
    // manager a new window does not take it by itself).
    bool focus(const std::string& title) const {
        return xdotool(_display, {"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync", "%1"})
            .ok();
    }

    // A picture of the screen in <build>/<name> (see screenshot_of).
    void screenshot(const std::filesystem::path& name) const { screenshot_of(_display, build_dir() / name); }

    // Closes the window the way a user does (the window manager's close request) and waits
    // for the program to end; succeeds when it ended with exit code 0.
    ::testing::AssertionResult close(std::chrono::seconds bound = PROGRAM_GUARD) {
        if (!_app) return ::testing::AssertionFailure() << "the program was not started";
        ProcessOptions o;
        o.argv = {helper_program("x_window"), "close", PROGRAM_TITLE};
        o.env_set = {{"DISPLAY", _display}};
        o.timeout = std::chrono::seconds(30);
        const ProcessResult closed = run_process(std::move(o));
        if (!closed.ok()) return ::testing::AssertionFailure() << "no window to close: " << closed.describe();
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
    std::filesystem::path _home;
    std::string _display;
    Options _options;
    std::unique_ptr<Process> _app;
};

}  // namespace corvan::testing
