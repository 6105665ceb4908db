#pragma once

// Driving the real program on an X server of its own: Xvfb on a free display (its name
// comes back through -displayfd) for the life of the object, and xdotool against it.
// Needs Xvfb and xdotool (scripts/setup.sh installs both).
//
// Threads: the display's name is written by the process runner's reader thread and read
// under a lock. Failures: name() is empty when Xvfb did not start.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/process.h"

namespace corvan::testing {

class VirtualDisplay {
public:
    // `screen`: width x height x depth of the one screen.
    explicit VirtualDisplay(const std::string& screen = "1600x1000x24") {
        using namespace std::chrono_literals;
        ProcessOptions opts;
        opts.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
        opts.on_line = [this](std::string_view line, ProcessStream stream) {
            if (stream != ProcessStream::Stdout || line.empty()) return;
            std::lock_guard lock(_mutex);
            if (!_display) _display = ":" + std::string(line);
            _ready.notify_all();
        };
        _server = std::make_unique<Process>(opts);
        std::string error;
        if (!_server->start(&error)) return;
        std::unique_lock lock(_mutex);
        _ready.wait_for(lock, 30s, [this] { return _display.has_value(); });  // guard only
    }
    std::optional<std::string> name() {
        std::lock_guard lock(_mutex);
        return _display;
    }

private:
    std::mutex _mutex;
    std::condition_variable _ready;
    std::optional<std::string> _display;
    std::unique_ptr<Process> _server;
};

// Runs xdotool with `args` on `display` and waits for it.
inline ProcessResult xdotool(const std::string& display, std::vector<std::string> args) {
    ProcessOptions opts;
    opts.argv = {"xdotool"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env_set = {{"DISPLAY", display}};
    opts.timeout = std::chrono::seconds(60);
    opts.capture_stdout = true;
    return run_process(opts);
}

// Gives `text` to the dialog titled `title`: the dialog is given the keyboard (without a window
// manager a new window does not take it by itself), its focused field gets the text, Return
// accepts. A dialog still open afterwards (keys that arrived before it took the keyboard, a
// completer popup that swallowed the Return) gets the text again, until `done()` holds; `done`
// waits for the effect itself (e.g. a log line) and bounds its own wait.
inline bool enter_in_dialog(const std::string& display, const std::string& title, const std::string& text,
                            const std::function<bool()>& done, int attempts = 3) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<std::string> focus = {"search"};
        if (attempt == 0) focus.push_back("--sync");
        for (const char* arg : {"--onlyvisible", "--name"}) focus.emplace_back(arg);
        focus.push_back(title);
        for (const char* arg : {"windowfocus", "--sync", "%1"}) focus.emplace_back(arg);
        if (!xdotool(display, focus).ok()) return done();  // the dialog is gone
        if (!xdotool(display, {"key", "ctrl+a"}).ok() || !xdotool(display, {"type", "--delay", "5", text}).ok() ||
            !xdotool(display, {"key", "Return"}).ok())
            return false;
        if (done()) return true;
    }
    return false;
}

}  // namespace corvan::testing
