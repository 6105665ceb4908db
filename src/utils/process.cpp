#include "utils/process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
constexpr int POLL_SLICE_MS = 100;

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
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    int release() {
        int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = fd;
    }

private:
    int _fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

std::string errno_text(int err) {
    return std::string(std::strerror(err));
}

// Reported by the child through the close-on-exec pipe when it fails before exec.
struct ExecFailure {
    int stage;  // 1 = chdir, 2 = exec, 3 = stdio set-up
    int err;
};

}  // namespace

std::string ProcessResult::tail(std::size_t n, std::string_view sep) const {
    std::string out;
    std::size_t first = last_lines.size() > n ? last_lines.size() - n : 0;
    for (std::size_t i = first; i < last_lines.size(); ++i) {
        if (i > first) {
            out.append(sep);
        }
        out.append(last_lines[i]);
    }
    return out;
}

std::string ProcessResult::describe() const {
    if (!started) {
        return "could not start: " + start_error;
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
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

struct Process::State {
    ProcessOptions opts;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool start_called = false;  // start() was called (a Process runs once)
    bool launched = false;      // start attempt finished (either way)
    bool done = false;      // child reaped, output read
    ProcessResult result;
    std::exception_ptr error;
    std::deque<std::string> lines;

    std::atomic<pid_t> pid{0};
    std::atomic<bool> reaped{false};
    std::atomic<int> stop_request{0};  // 0 none, 1 terminate, 2 kill
    Fd wake;                            // eventfd that interrupts poll()
    std::mutex join_mu;                 // wait() may be called from several threads
    std::jthread thread;

    void join() {
        std::lock_guard lock(join_mu);
        if (thread.joinable()) {
            thread.join();
        }
    }

    void notify_wake() {
        if (wake.valid()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
        }
    }

    void pump(std::stop_token own_stop);
    void run_child(std::stop_token own_stop);
};

namespace {

// Splits one stream into lines and keeps its partial last line.
struct LineSplitter {
    std::string partial;
};

}  // namespace

void Process::State::pump(std::stop_token own_stop) {
    // Writing into a closed stdin pipe must give EPIPE here, not kill us.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    try {
        run_child(own_stop);
    } catch (...) {
        std::lock_guard lock(mu);
        if (!error) {
            error = std::current_exception();
        }
    }
    std::lock_guard lock(mu);
    if (!launched) {
        launched = true;
    }
    result.last_lines.assign(lines.begin(), lines.end());
    done = true;
    cv.notify_all();
}

void Process::State::run_child(std::stop_token own_stop) {
    auto fail_start = [&](std::string why) {
        std::lock_guard lock(mu);
        result.started = false;
        result.start_error = std::move(why);
        launched = true;
        cv.notify_all();
    };

    if (opts.argv.empty() || opts.argv[0].empty()) {
        fail_start("no program given");
        return;
    }
    std::filesystem::path program = find_executable(opts.argv[0]);
    if (program.empty()) {
        fail_start("program not found: " + opts.argv[0]);
        return;
    }
    // The child changes to working_dir before exec: a relative program path (or a
    // relative PATH entry) must still name the file that was found here.
    {
        std::error_code abs_ec;
        auto absolute = std::filesystem::absolute(program, abs_ec);
        if (!abs_ec) program = std::move(absolute);
    }

    // Everything the child needs is prepared before fork(): between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    argv.reserve(opts.argv.size() + 1);
    for (auto& a : opts.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    if (!opts.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (auto& k : opts.env_unset) {
        env.erase(k);
    }
    for (auto& [k, v] : opts.env_set) {
        env[k] = v;
    }
    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (auto& [k, v] : env) {
        env_strings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::string workdir = opts.working_dir.string();
    std::string program_str = program.string();

    Pipe out_pipe, err_pipe, in_pipe, exec_pipe;
    if (!out_pipe.open() || !err_pipe.open() || !exec_pipe.open() || (opts.stdin_data && !in_pipe.open())) {
        fail_start("pipe: " + errno_text(errno));
        return;
    }
    Fd dev_null;
    if (!opts.stdin_data) {
        dev_null.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!dev_null.valid()) {
            fail_start("/dev/null: " + errno_text(errno));
            return;
        }
    }
    const int child_stdin = opts.stdin_data ? in_pipe.read.get() : dev_null.get();
    const int child_stdout = out_pipe.write.get();
    const int child_stderr = err_pipe.write.get();
    const int exec_report = exec_pipe.write.get();
    const bool own_group = opts.new_process_group;
    const bool death_signal = opts.kill_on_parent_death;
    const pid_t parent_pid = ::getpid();

    pid_t child = ::fork();
    if (child < 0) {
        fail_start("fork: " + errno_text(errno));
        return;
    }
    if (child == 0) {
        // Child: only async-signal-safe calls from here on.
        auto report = [&](int stage) {
            ExecFailure f{stage, errno};
            [[maybe_unused]] auto n = ::write(exec_report, &f, sizeof f);
            ::_exit(127);
        };
        if (own_group) {
            ::setpgid(0, 0);
        }
        if (death_signal) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent_pid) {
                ::_exit(127);
            }
        }
        // Ignored signals survive exec; give the tool the normal defaults.
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
            ::signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(child_stdin, STDIN_FILENO) < 0 || ::dup2(child_stdout, STDOUT_FILENO) < 0 ||
            ::dup2(child_stderr, STDERR_FILENO) < 0) {
            report(3);
        }
#ifdef SYS_close_range
        // Descriptors other threads opened without close-on-exec must not leak
        // into the tool; they are closed at exec (the error pipe stays usable
        // until then).
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
        if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
            report(1);
        }
        ::execve(program_str.c_str(), argv.data(), envp.data());
        report(2);
    }

    // Parent. The child is ours from here: whatever happens it gets reaped.
    pid.store(child);
    struct Reaper {
        State& s;
        pid_t child;
        ~Reaper() {
            if (!s.reaped.load()) {
                ::kill(s.opts.new_process_group ? -child : child, SIGKILL);
                int status = 0;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                s.reaped.store(true);
            }
        }
    } reaper{*this, child};

    out_pipe.write.reset();
    err_pipe.write.reset();
    in_pipe.read.reset();
    exec_pipe.write.reset();
    dev_null.reset();

    ExecFailure failure{};
    ssize_t got;
    do {
        got = ::read(exec_pipe.read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    exec_pipe.read.reset();
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        reaped.store(true);
        const char* what = failure.stage == 1 ? "chdir " : failure.stage == 2 ? "exec " : "stdio ";
        fail_start(std::string(what) + (failure.stage == 1 ? workdir : program_str) + ": " + errno_text(failure.err));
        return;
    }
    {
        std::lock_guard lock(mu);
        result.started = true;
        launched = true;
        cv.notify_all();
    }

    set_nonblocking(out_pipe.read.get());
    set_nonblocking(err_pipe.read.get());
    if (in_pipe.write.valid()) {
        set_nonblocking(in_pipe.write.get());
    }
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));

    std::optional<std::stop_callback<std::function<void()>>> stop_cb;
    if (opts.stop_token.stop_possible()) {
        stop_cb.emplace(opts.stop_token, std::function<void()>([this] { notify_wake(); }));
    }
    std::stop_callback own_cb(own_stop, [this] {
        int expected = 0;
        stop_request.compare_exchange_strong(expected, 1);
        notify_wake();
    });

    LineSplitter splitters[2];
    bool callback_failed = false;
    std::size_t stdin_written = 0;
    const std::string& stdin_bytes = opts.stdin_data ? *opts.stdin_data : std::string();

    auto emit_line = [&](std::string& raw, ProcessStream stream) {
        std::string line = opts.sanitize_utf8 ? sanitize_utf8(raw) : raw;
        raw.clear();
        if (opts.trim_lines) {
            constexpr const char* blanks = " \t\n\v\f\r";
            std::size_t end = line.find_last_not_of(blanks);
            if (end == std::string::npos) {
                line.clear();
            } else {
                line.resize(end + 1);
                line.erase(0, line.find_first_not_of(blanks));
            }
        }
        if (line.empty() && opts.skip_blank_lines) {
            return;
        }
        {
            std::lock_guard lock(mu);
            lines.push_back(line);
            while (lines.size() > opts.keep_lines) {
                lines.pop_front();
            }
        }
        if (opts.on_line && !callback_failed) {
            try {
                opts.on_line(line, stream);
            } catch (...) {
                callback_failed = true;
                std::lock_guard lock(mu);
                if (!error) {
                    error = std::current_exception();
                }
            }
        }
    };

    auto consume = [&](const char* data, std::size_t n, ProcessStream stream) {
        std::string& partial = splitters[stream == ProcessStream::Stdout ? 0 : 1].partial;
        {
            std::lock_guard lock(mu);
            std::string& capture = stream == ProcessStream::Stdout ? result.stdout_text : result.stderr_text;
            bool want = stream == ProcessStream::Stdout ? opts.capture_stdout : opts.capture_stderr;
            if (want) {
                std::size_t room = opts.max_capture_bytes > capture.size() ? opts.max_capture_bytes - capture.size() : 0;
                if (room < n) {
                    result.output_truncated = true;
                }
                capture.append(data, std::min(room, n));
            }
        }
        std::string_view rest(data, n);
        while (!rest.empty()) {
            std::size_t cut = rest.find_first_of(opts.line_separators);
            if (cut == std::string_view::npos) {
                partial.append(rest);
                if (partial.size() >= MAX_LINE_BYTES) {
                    emit_line(partial, stream);
                }
                break;
            }
            partial.append(rest.substr(0, cut));
            emit_line(partial, stream);
            rest.remove_prefix(cut + 1);
        }
    };

    char buffer[65536];
    // Reads what is available; returns false at end of stream.
    auto drain = [&](Fd& fd, ProcessStream stream) {
        while (fd.valid()) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                consume(buffer, static_cast<std::size_t>(n), stream);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            fd.reset();
            return false;
        }
        return false;
    };

    const auto started_at = Clock::now();
    auto last_activity = started_at;
    std::optional<Clock::time_point> kill_at;  // SIGKILL deadline after SIGTERM
    bool killed = false;
    bool stopping = false;
    int exit_status = 0;
    bool have_status = false;

    auto send = [&](int sig) {
        if (opts.new_process_group) {
            if (::kill(-child, sig) != 0) {
                ::kill(child, sig);
            }
        } else {
            ::kill(child, sig);
        }
    };
    auto begin_stop = [&](bool& flag) {
        {
            std::lock_guard lock(mu);
            flag = true;
        }
        if (!stopping) {
            stopping = true;
            send(SIGTERM);
            kill_at = Clock::now() + opts.kill_grace;
        }
    };
    auto try_reap = [&](bool block) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(child, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == child) {
            exit_status = status;
            have_status = true;
            reaped.store(true);
            return true;
        }
        return false;
    };

    while (!have_status) {
        // kill(): SIGKILL at once, without the SIGTERM grace period.
        if (!killed && stop_request.load() == 2) {
            {
                std::lock_guard lock(mu);
                result.cancelled = true;
            }
            stopping = true;
            send(SIGKILL);
            killed = true;
        }
        // Cancellation sources.
        if (!stopping) {
            int req = stop_request.load();
            bool cancel = req != 0 || opts.stop_token.stop_requested() ||
                          (opts.cancel_flag && opts.cancel_flag->load());
            if (!cancel && opts.cancel_requested) {
                cancel = opts.cancel_requested();
            }
            if (cancel || callback_failed) {
                begin_stop(result.cancelled);
            }
        }
        if (!killed && kill_at && Clock::now() >= *kill_at) {
            stopping = true;
            send(SIGKILL);
            killed = true;
        }
        const auto now = Clock::now();
        if (!stopping && opts.inactivity_timeout.count() > 0 && now - last_activity >= opts.inactivity_timeout) {
            begin_stop(result.stalled);
        }
        if (!stopping && opts.timeout.count() > 0 && now - started_at >= opts.timeout) {
            begin_stop(result.timed_out);
        }

        pollfd fds[5];
        int nfds = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
        if (out_pipe.read.valid()) {
            idx_out = nfds;
            fds[nfds++] = {out_pipe.read.get(), POLLIN, 0};
        }
        if (err_pipe.read.valid()) {
            idx_err = nfds;
            fds[nfds++] = {err_pipe.read.get(), POLLIN, 0};
        }
        if (in_pipe.write.valid()) {
            idx_in = nfds;
            fds[nfds++] = {in_pipe.write.get(), POLLOUT, 0};
        }
        fds[nfds++] = {wake.get(), POLLIN, 0};
        if (pidfd.valid()) {
            idx_pid = nfds;
            fds[nfds++] = {pidfd.get(), POLLIN, 0};
        }
        int rc = ::poll(fds, static_cast<nfds_t>(nfds), POLL_SLICE_MS);
        if (rc < 0 && errno != EINTR) {
            throw std::runtime_error("poll: " + errno_text(errno));
        }
        if (rc > 0) {
            std::uint64_t counter;
            if (fds[nfds - (pidfd.valid() ? 2 : 1)].revents & POLLIN) {
                [[maybe_unused]] auto n = ::read(wake.get(), &counter, sizeof counter);
            }
            if (idx_out >= 0 && fds[idx_out].revents) {
                drain(out_pipe.read, ProcessStream::Stdout);
                last_activity = Clock::now();
            }
            if (idx_err >= 0 && fds[idx_err].revents) {
                drain(err_pipe.read, ProcessStream::Stderr);
                last_activity = Clock::now();
            }
            if (idx_in >= 0 && fds[idx_in].revents) {
                if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                    in_pipe.write.reset();
                } else {
                    ssize_t n = ::write(in_pipe.write.get(), stdin_bytes.data() + stdin_written,
                                        stdin_bytes.size() - stdin_written);
                    if (n > 0) {
                        stdin_written += static_cast<std::size_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        in_pipe.write.reset();  // the child closed its end
                    }
                    if (stdin_written >= stdin_bytes.size()) {
                        in_pipe.write.reset();
                    }
                }
            }
            if (idx_pid >= 0 && (fds[idx_pid].revents & POLLIN)) {
                try_reap(true);
            }
        }
        if (in_pipe.write.valid() && stdin_bytes.empty()) {
            in_pipe.write.reset();
        }
        if (!have_status && !pidfd.valid()) {
            try_reap(false);
        }
    }

    // The child is gone; read what it left in the pipes. Stop at "would block":
    // a program it started may keep the pipe open.
    if (out_pipe.read.valid()) {
        drain(out_pipe.read, ProcessStream::Stdout);
    }
    if (err_pipe.read.valid()) {
        drain(err_pipe.read, ProcessStream::Stderr);
    }
    for (int i = 0; i < 2 && opts.emit_partial_line; ++i) {
        if (!splitters[i].partial.empty()) {
            emit_line(splitters[i].partial, i == 0 ? ProcessStream::Stdout : ProcessStream::Stderr);
        }
    }
    if (stopping && opts.new_process_group) {
        // Programs the child started are stopped with it.
        ::kill(-child, SIGKILL);
    }

    std::lock_guard lock(mu);
    if (WIFEXITED(exit_status)) {
        result.exit_code = WEXITSTATUS(exit_status);
    } else if (WIFSIGNALED(exit_status)) {
        result.term_signal = WTERMSIG(exit_status);
    }
}

Process::Process() : _state(std::make_shared<State>()) {}

Process::Process(ProcessOptions options) : _state(std::make_shared<State>()) {
    _state->opts = std::move(options);
}

Process::~Process() {
    if (_state) {
        terminate();
        _state->join();
    }
}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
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
        s.start_called = true;
    }
    s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.wake.valid()) {
        std::lock_guard lock(s.mu);
        s.result.start_error = "eventfd: " + errno_text(errno);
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
    p.start();
    return p.wait();
}

}  // namespace corvan
