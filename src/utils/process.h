#pragma once

// Child-process runner used by every module that starts an external tool
// (7-Zip, PAR2, VPN programs, helpers).
//
// The program is started with an argument vector (never through a shell).
// A pump thread owned by the Process object feeds the optional standard input,
// reads standard output and error while the child runs, splits them into
// lines, keeps the last lines for error texts, calls an optional per-line
// callback and reaps the child. The child is killed (SIGTERM, then SIGKILL
// after a grace period) and reaped on every path: cancel, time-out, a throwing
// callback, or the Process object going out of scope. A child that may not be signalled
// (EPERM: it runs as another user) is asked to end by closing this side of its pipes,
// and waited for at most unsignalled_wait; no path waits for it without bound.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "utils/utf8.h"

namespace corvan {

enum class ProcessStream { Stdout, Stderr };

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up in PATH.
    std::vector<std::string> argv{};

    // Working directory of the child; empty keeps the current one.
    std::filesystem::path working_dir{};

    // Environment: start from the parent's (unless clear_env), drop env_unset,
    // then apply env_set.
    bool clear_env = false;
    std::map<std::string, std::string> env_set{};
    std::vector<std::string> env_unset{};

    // Bytes written to the child's standard input, which is then closed.
    // Without it the child's standard input is /dev/null. Used for secrets
    // that must not appear in argv (e.g. the 7-Zip password).
    std::optional<std::string> stdin_data{};

    // Number of most recent output lines kept (both streams, in arrival order).
    std::size_t keep_lines = 50;

    // Characters that end a line. Tools that redraw a progress line use '\r'
    // (and 7-Zip uses '\b').
    std::string line_separators = "\n\r";
    // Remove surrounding white space from each line.
    bool trim_lines = true;
    // Drop lines that are empty (after trimming) instead of reporting them.
    bool skip_blank_lines = true;
    // Report the bytes after the last line end as a final line.
    bool emit_partial_line = true;
    // Replace invalid UTF-8 sequences in lines by U+FFFD.
    bool sanitize_utf8 = true;

    // Keep the whole output as well (bounded by max_capture_bytes per stream).
    bool capture_stdout = false;
    bool capture_stderr = false;
    std::size_t max_capture_bytes = 16u * 1024u * 1024u;

    // Called on the pump thread for every complete line. An exception thrown
    // here stops the child; wait() rethrows it after the child is reaped.
    std::function<void(std::string_view line, ProcessStream stream)> on_line{};

    // Cancellation sources, any of them stops the child.
    std::stop_token stop_token{};
    const std::atomic<bool>* cancel_flag = nullptr;
    std::function<bool()> cancel_requested{};  // polled about every 100 ms

    // Stalled-tool detection: no output for this long kills the child
    // (result.stalled). Zero disables it.
    std::chrono::milliseconds inactivity_timeout{0};
    // Overall run time limit (result.timed_out). Zero disables it.
    std::chrono::milliseconds timeout{0};
    // Time between SIGTERM and SIGKILL when the child has to be stopped.
    std::chrono::milliseconds kill_grace{3000};
    // A child that may not be signalled (it runs as another user, e.g. root behind
    // pkexec) is stopped by closing this side of its pipes: a program that serves its
    // reader ends when the reader goes. It gets this long to end; then it is left running
    // (result.left_running) and nothing waits for it any more.
    std::chrono::milliseconds unsignalled_wait{10000};

    // The child gets its own process group, so stopping it also stops the
    // programs it started.
    bool new_process_group = true;
    // The child receives SIGKILL if this program dies.
    bool kill_on_parent_death = true;
};

struct ProcessResult {
    bool started = false;
    std::string start_error;  // why the program could not be started

    int exit_code = -1;   // exit status when the child exited normally
    int term_signal = 0;  // signal number when it was killed by a signal

    bool cancelled = false;  // stopped through a cancellation source or terminate()
    bool stalled = false;    // stopped by the inactivity time-out
    bool timed_out = false;  // stopped by the overall time-out
    // It could not be signalled and did not end within unsignalled_wait once its pipes
    // were closed: it was left running, unreaped.
    bool left_running = false;

    std::vector<std::string> last_lines;  // most recent lines, both streams
    std::string stdout_text;              // only with capture_stdout
    std::string stderr_text;              // only with capture_stderr
    bool output_truncated = false;        // a capture hit max_capture_bytes

    // Started, not stopped by us, exited with status 0.
    bool ok() const {
        return started && !cancelled && !stalled && !timed_out && !left_running && term_signal == 0 && exit_code == 0;
    }
    // The exit status as one number: the exit code, or minus the signal that killed it.
    int status_code() const { return term_signal != 0 ? -term_signal : exit_code; }
    // The last n kept lines joined with sep.
    std::string tail(std::size_t n = static_cast<std::size_t>(-1), std::string_view sep = "\n") const;
    // Short description of the outcome for error texts ("exit code 2",
    // "killed by signal 9", "cancelled", "stalled", "could not start: ...").
    std::string describe() const;
};

class Process {
public:
    Process();
    explicit Process(ProcessOptions options);
    ~Process();  // stops (SIGTERM, grace, SIGKILL) and reaps a running child

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;

    // Starts the child. Returns false (with the reason in the result and in
    // *error) when it could not be started. A Process is started once.
    bool start(std::string* error = nullptr);
    bool start(ProcessOptions options, std::string* error = nullptr);

    // Blocks until the child has exited and is reaped and all output is read.
    // Rethrows an exception thrown by on_line (after reaping).
    ProcessResult wait();
    // Waits at most `timeout`; nullopt when the child still runs.
    std::optional<ProcessResult> wait_for(std::chrono::milliseconds timeout);

    // Asks the child to stop: SIGTERM, SIGKILL after kill_grace. Returns
    // immediately; thread-safe. The result reports cancelled.
    void terminate();
    // Sends SIGKILL at once. Thread-safe.
    void kill();

    bool running() const;      // started and not yet reaped
    pid_t pid() const;         // 0 before start
    std::string last_output(std::size_t n = 20) const;  // thread-safe snapshot

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Starts the program and waits for it.
ProcessResult run_process(ProcessOptions options);

// Looks a bare program name up in PATH; a name with '/' is returned as is
// when it is executable. Empty when nothing is found.
std::filesystem::path find_executable(const std::string& name);

}  // namespace corvan
