// The public face of the child-process runner; its steps live in process_spawn.cpp
// (prepare, spawn), process_pump.cpp (pump) and process_stop.cpp (stop and reap).

#include "utils/process.h"

#include <sys/eventfd.h>

#include "utils/process_internal.h"

namespace corvan {

using process_detail::errno_text;

std::string ProcessResult::tail(std::size_t n, std::string_view sep) const {
    std::string out;
    // Guards the unsigned subtraction: with 50 kept lines and n = 3 it starts at 47; with n at or
    // above the count it starts at 0 and takes them all.
    std::size_t first = last_lines.size() > n ? last_lines.size() - n : 0;
    for (std::size_t i = first; i < last_lines.size(); ++i) {
        if (i > first) {
            out.append(sep);
        }
        out.append(last_lines[i]);
    }
    return out;
}

// The stop flags are tested before the signal, since a child stopped by a time-out may also carry
// the signal that ended it: timed_out with signal 15 reads "timed out", not "killed by signal 15".
std::string ProcessResult::describe() const {
    if (!started) {
        return "could not start: " + start_error;
    }
    if (left_running) {
        return "left running (it could not be stopped)";
    }
    if (stalled) {
        return "stalled (no output)";
    }
    if (timed_out) {
        return "timed out";
    }
    if (cancelled) {
        return "cancelled";
    }
    if (term_signal != 0) {
        return "killed by signal " + std::to_string(term_signal);
    }
    return "exit code " + std::to_string(exit_code);
}

std::filesystem::path find_executable(const std::string& name) {
    if (name.empty()) {
        return {};
    }
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0 ? std::filesystem::path(name) : std::filesystem::path();
    }
    const char* env_path = std::getenv("PATH");
    std::string path = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets a trailing colon yield one last empty entry: for "/bin:" start reaches 5, the
    // size, and that entry becomes the current directory.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) {
            dir = ".";
        }
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        std::error_code ec;
        // access() with X_OK also succeeds on a searchable directory, so the regular-file test is
        // needed; the error_code overload turns a failed lookup into false instead of an
        // exception.
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// join_mu lets several threads call this: one joins, the others block and then find the thread no
// longer joinable.
void Process::State::join() {
    std::lock_guard lock(join_mu);
    if (thread.joinable()) thread.join();
}

void Process::State::notify_wake() {
    if (!wake.valid()) return;
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter, which makes the descriptor readable. The result can be
    // ignored: on a full counter the write fails, but the descriptor is readable already.
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

// Sets launched, which releases start(), but not done, which wait() needs as well.
void Process::State::fail_start(std::string why) {
    std::lock_guard lock(mu);
    result.started = false;
    result.start_error = std::move(why);
    launched = true;
    cv.notify_all();
}

Process::Process() : _state(std::make_shared<State>()) {}

Process::Process(ProcessOptions options) : _state(std::make_shared<State>()) {
    _state->opts = std::move(options);
}

Process::~Process() {
    // A moved-from object has no state and nothing to stop. The request must precede the join,
    // which would otherwise last until the child ended by itself.
    if (_state) {
        terminate();
        _state->join();
    }
}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child this object already owns is stopped and its thread joined before the state is
        // replaced, so the assignment can block.
        if (_state) {
            terminate();
            _state->join();
        }
        _state = std::move(other._state);
    }
    return *this;
}

bool Process::start(ProcessOptions options, std::string* error) {
    if (!_state) {
        _state = std::make_shared<State>();
    }
    {
        std::lock_guard lock(_state->mu);
        if (_state->start_called) {
            if (error) {
                *error = "process already started";
            }
            return false;
        }
    }
    _state->opts = std::move(options);
    return start(error);
}

bool Process::start(std::string* error) {
    if (!_state) {
        _state = std::make_shared<State>();
    }
    State& s = *_state;
    {
        std::lock_guard lock(s.mu);
        if (s.start_called) {
            if (error) {
                *error = "process already started";
            }
            return false;
        }
        // Checked and set under one lock, so of two concurrent calls only one goes on. It stays
        // set after a failed start, which therefore cannot be retried on this object.
        s.start_called = true;
    }
    s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.wake.valid()) {
        std::lock_guard lock(s.mu);
        s.result.start_error = "eventfd: " + errno_text(errno);
        // No pump thread will exist to set these, so both are set here; a later wait() then
        // returns the stored error at once.
        s.launched = s.done = true;
        if (error) {
            *error = s.result.start_error;
        }
        return false;
    }
    // The pump thread forks the child, so the parent-death signal is bound to
    // a thread that lives exactly as long as the child.
    s.thread = std::jthread([state = _state](std::stop_token st) { state->pump(st); });
    std::unique_lock lock(s.mu);
    // launched means the attempt is decided, not that it succeeded; result.started tells which.
    s.cv.wait(lock, [&] { return s.launched; });
    if (!s.result.started) {
        if (error) {
            *error = s.result.start_error.empty() ? "could not start" : s.result.start_error;
        }
        return false;
    }
    return true;
}

ProcessResult Process::wait() {
    if (!_state) {
        return {};
    }
    State& s = *_state;
    {
        std::unique_lock lock(s.mu);
        if (!s.start_called) {
            ProcessResult r;
            r.start_error = "not started";
            return r;
        }
        s.cv.wait(lock, [&] { return s.done; });
    }
    // Joined without holding mu, and before the result is copied, so the pump thread has finished
    // by then.
    s.join();
    std::exception_ptr err;
    ProcessResult r;
    {
        std::lock_guard lock(s.mu);
        err = s.error;
        r = s.result;
    }
    if (err) {
        std::rethrow_exception(err);
    }
    return r;
}

std::optional<ProcessResult> Process::wait_for(std::chrono::milliseconds timeout) {
    if (!_state) {
        return ProcessResult{};
    }
    {
        std::unique_lock lock(_state->mu);
        // An unstarted process satisfies the condition too, so it gets the "not started" result
        // from wait() at once instead of using up the time-out.
        if (!_state->cv.wait_for(lock, timeout, [&] { return _state->done || !_state->start_called; })) {
            return std::nullopt;
        }
    }
    return wait();
}

void Process::terminate() {
    if (!_state) {
        return;
    }
    int expected = 0;
    // Only 0 becomes 1, so a kill() request, stored as 2, is never weakened by a later
    // terminate().
    _state->stop_request.compare_exchange_strong(expected, 1);
    _state->notify_wake();
}

void Process::kill() {
    if (!_state) {
        return;
    }
    _state->stop_request.store(2);
    _state->notify_wake();
}

bool Process::running() const {
    if (!_state) {
        return false;
    }
    std::lock_guard lock(_state->mu);
    return _state->result.started && !_state->done;
}

pid_t Process::pid() const {
    return _state ? _state->pid.load() : 0;
}

std::string Process::last_output(std::size_t n) const {
    if (!_state) {
        return {};
    }
    std::lock_guard lock(_state->mu);
    std::string out;
    // Reads the live line buffer rather than result.last_lines, under mu, so it can be called
    // while the child runs.
    std::size_t first = _state->lines.size() > n ? _state->lines.size() - n : 0;
    for (std::size_t i = first; i < _state->lines.size(); ++i) {
        if (!out.empty()) {
            out += '\n';
        }
        out += _state->lines[i];
    }
    return out;
}

ProcessResult run_process(ProcessOptions options) {
    Process p(std::move(options));
    // The return value is not needed: a failed start shows in the result as started == false with
    // start_error.
    p.start();
    return p.wait();
}

}  // namespace corvan
