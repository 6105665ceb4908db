#pragma once

// Inside the child-process runner (utils/process.h), split along its steps:
//   prepare  (process_spawn.cpp) resolves the program and builds argv and the environment,
//   spawn    (process_spawn.cpp) forks and execs with the standard streams on pipes,
//   pump     (process_pump.cpp)  feeds standard input, reads and splits the output, and
//                                watches the cancellation sources and time-outs,
//   stop and reap (process_stop.cpp) signals the child (SIGTERM, grace, SIGKILL) and reaps
//                                it on every path.
// Only the runner's own files include this header. Every step runs on the pump thread
// that Process::start() creates; State::mu guards what other threads read.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "utils/process.h"

namespace corvan::process_detail {

using Clock = std::chrono::steady_clock;

// A file descriptor closed on scope exit.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : _fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (_fd >= 0) ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

std::string errno_text(int err);

// ---- prepare ------------------------------------------------------------------------
// Everything the child needs between fork and exec, built beforehand (only
// async-signal-safe calls are allowed there).
struct Launch {
    std::string program;  // absolute path of the file found
    std::string workdir;  // empty: keep the current one
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;  // into args, null-terminated
    std::vector<char*> envp;  // into env, null-terminated
};

// Fills `launch`; returns why the program cannot be started, or nothing.
std::optional<std::string> prepare_launch(const ProcessOptions& opts, Launch& launch);

// ---- stop and reap ------------------------------------------------------------------
// Owns a started child until it is reaped: signals it (or its process group), stops it
// with SIGTERM and SIGKILL after the grace period, and reaps it. The destructor kills and
// reaps a child that is still there, so no path leaves one behind.
class ChildControl {
public:
    ChildControl(bool own_group, std::chrono::milliseconds grace) : _own_group(own_group), _grace(grace) {}
    ~ChildControl();
    ChildControl(const ChildControl&) = delete;
    ChildControl& operator=(const ChildControl&) = delete;

    void adopt(pid_t pid) { _pid = pid; }
    pid_t pid() const { return _pid; }

    // Signals the child; false when it may not be signalled (EPERM: a child that runs as
    // another user, such as a program behind pkexec).
    bool send(int sig);
    // SIGTERM now and SIGKILL once the grace period is over (see check_deadline).
    // False when a stop was begun already.
    bool begin_stop();
    // SIGKILL at once.
    void kill_now();
    // Sends the SIGKILL that begin_stop scheduled once its time has come.
    void check_deadline(Clock::time_point now);
    bool stopping() const { return _stopping; }
    // A stop signal was refused: the child cannot be stopped by signals.
    bool refused() const { return _refused; }
    // Gives a refused child up unreaped (it is reaped by the system once this program ends).
    void release() { _released = true; }

    // Reaps the child when it has ended (or waits for it with `block`); true once reaped.
    bool try_reap(bool block);
    bool reaped() const { return _reaped; }
    int wait_status() const { return _status; }
    // After the child is gone: programs it started in its group are stopped as well.
    void stop_leftovers();

private:
    bool _own_group;
    std::chrono::milliseconds _grace;
    pid_t _pid = 0;
    bool _stopping = false;
    bool _killed = false;
    bool _reaped = false;
    bool _refused = false;
    bool _released = false;
    int _status = 0;
    std::optional<Clock::time_point> _kill_at;
};

// ---- spawn --------------------------------------------------------------------------
// The parent's ends of the child's standard streams.
struct ChildStreams {
    Fd out;
    Fd err;
    Fd in;  // only with stdin_data
};

// Forks and execs the prepared program; the child is handed to `control` at once. On
// failure (no pipes, fork failed, chdir or exec failed in the child) returns the reason;
// a child that did fork is reaped by then.
std::optional<std::string> spawn_child(const ProcessOptions& opts, Launch& launch, ChildControl& control,
                                       ChildStreams& streams);

}  // namespace corvan::process_detail

namespace corvan {

struct Process::State {
    using Fd = process_detail::Fd;

    ProcessOptions opts;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool start_called = false;  // start() was called (a Process runs once)
    bool launched = false;      // start attempt finished (either way)
    bool done = false;          // child reaped, output read
    ProcessResult result;
    std::exception_ptr error;
    std::deque<std::string> lines;

    std::atomic<pid_t> pid{0};
    std::atomic<int> stop_request{0};  // 0 none, 1 terminate, 2 kill
    Fd wake;                           // eventfd that interrupts poll()
    std::mutex join_mu;                // wait() may be called from several threads
    std::jthread thread;

    // Pump-thread only: the partial last line of stdout [0] and stderr [1], and whether
    // on_line has thrown.
    std::string partial[2];
    bool callback_failed = false;

    void join();
    void notify_wake();
    void fail_start(std::string why);

    // The pump thread's body: run_child, then hand the result over.
    void pump(std::stop_token own_stop);
    // prepare, spawn, pump_child, reap.
    void run_child(std::stop_token own_stop);
    // Feeds stdin and reads both streams until the child has ended, stopping it when a
    // cancellation source, a time-out or a throwing callback says so.
    void pump_child(process_detail::ChildControl& control, process_detail::ChildStreams& streams,
                    std::stop_token own_stop);

    // Output handling (pump thread).
    void emit_line(std::string& raw, ProcessStream stream);
    void consume(const char* data, std::size_t n, ProcessStream stream);
    // Reads what is available; false at end of stream (the descriptor is closed then).
    bool drain(Fd& fd, ProcessStream stream);
    void flush_partial_lines();
    // Marks the run as stopped for `flag` and begins the stop.
    void begin_stop(process_detail::ChildControl& control, bool ProcessResult::*flag);
    // Whether a cancellation source asks for a stop.
    bool cancel_requested();
};

}  // namespace corvan
