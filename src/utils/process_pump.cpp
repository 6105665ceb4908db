// The pump of a Process: standard input, output lines, cancellation and time-outs
// (see process_internal.h).

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "core/system/text.h"
#include "utils/process_internal.h"

namespace corvan {

namespace {

using process_detail::ChildControl;
using process_detail::ChildStreams;
using process_detail::Clock;
using process_detail::Fd;

constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
constexpr int POLL_SLICE_MS = 100;

void set_nonblocking(const Fd& fd) {
    if (!fd.valid()) return;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Writes what the pipe takes of the rest of `data`; closes the pipe when all is written
// or the child has closed its end.
void feed_stdin(Fd& in, const std::string& data, std::size_t& written, short revents) {
    if (revents & (POLLERR | POLLHUP)) {
        in.reset();
        return;
    }
    const ssize_t n = ::write(in.get(), data.data() + written, data.size() - written);
    if (n > 0) {
        written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        in.reset();  // the child closed its end
    }
    if (written >= data.size()) in.reset();
}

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
        if (!error) error = std::current_exception();
    }
    std::lock_guard lock(mu);
    launched = true;
    result.last_lines.assign(lines.begin(), lines.end());
    done = true;
    cv.notify_all();
}

void Process::State::run_child(std::stop_token own_stop) {
    process_detail::Launch launch;
    if (auto why = process_detail::prepare_launch(opts, launch)) {
        fail_start(std::move(*why));
        return;
    }
    ChildControl control(opts.new_process_group, opts.kill_grace);  // reaps on every path out
    ChildStreams streams;
    auto why = process_detail::spawn_child(opts, launch, control, streams);
    pid.store(control.pid());
    if (why) {
        fail_start(std::move(*why));
        return;
    }
    {
        std::lock_guard lock(mu);
        result.started = true;
        launched = true;
        cv.notify_all();
    }
    pump_child(control, streams, own_stop);

    const int status = control.wait_status();
    std::lock_guard lock(mu);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
}

void Process::State::emit_line(std::string& raw, ProcessStream stream) {
    std::string line = opts.sanitize_utf8 ? sanitize_utf8(raw) : raw;
    raw.clear();
    if (opts.trim_lines) line = trim(line);
    if (line.empty() && opts.skip_blank_lines) return;
    {
        std::lock_guard lock(mu);
        lines.push_back(line);
        while (lines.size() > opts.keep_lines) lines.pop_front();
    }
    if (!opts.on_line || callback_failed) return;
    try {
        opts.on_line(line, stream);
    } catch (...) {
        callback_failed = true;
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
    }
}

void Process::State::consume(const char* data, std::size_t n, ProcessStream stream) {
    const bool is_out = stream == ProcessStream::Stdout;
    if (is_out ? opts.capture_stdout : opts.capture_stderr) {
        std::lock_guard lock(mu);
        std::string& capture = is_out ? result.stdout_text : result.stderr_text;
        const std::size_t room = opts.max_capture_bytes > capture.size() ? opts.max_capture_bytes - capture.size() : 0;
        if (room < n) result.output_truncated = true;
        capture.append(data, std::min(room, n));
    }
    std::string& line = partial[is_out ? 0 : 1];
    std::string_view rest(data, n);
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of(opts.line_separators);
        if (cut == std::string_view::npos) {
            line.append(rest);
            if (line.size() >= MAX_LINE_BYTES) emit_line(line, stream);
            break;
        }
        line.append(rest.substr(0, cut));
        emit_line(line, stream);
        rest.remove_prefix(cut + 1);
    }
}

bool Process::State::drain(Fd& fd, ProcessStream stream) {
    char buffer[65536];
    while (fd.valid()) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            consume(buffer, static_cast<std::size_t>(n), stream);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
    return false;
}

void Process::State::flush_partial_lines() {
    if (!opts.emit_partial_line) return;
    for (int i = 0; i < 2; ++i) {
        if (!partial[i].empty()) emit_line(partial[i], i == 0 ? ProcessStream::Stdout : ProcessStream::Stderr);
    }
}

void Process::State::begin_stop(ChildControl& control, bool ProcessResult::*flag) {
    {
        std::lock_guard lock(mu);
        result.*flag = true;
    }
    control.begin_stop();
}

bool Process::State::cancel_requested() {
    if (stop_request.load() != 0 || opts.stop_token.stop_requested()) return true;
    if (opts.cancel_flag && opts.cancel_flag->load()) return true;
    return opts.cancel_requested && opts.cancel_requested();
}

void Process::State::pump_child(ChildControl& control, ChildStreams& streams, std::stop_token own_stop) {
    set_nonblocking(streams.out);
    set_nonblocking(streams.err);
    set_nonblocking(streams.in);
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, control.pid(), 0)));

    std::optional<std::stop_callback<std::function<void()>>> stop_cb;
    if (opts.stop_token.stop_possible()) {
        stop_cb.emplace(opts.stop_token, std::function<void()>([this] { notify_wake(); }));
    }
    std::stop_callback own_cb(own_stop, [this] {
        int expected = 0;
        stop_request.compare_exchange_strong(expected, 1);
        notify_wake();
    });

    const std::string no_input;
    const std::string& stdin_bytes = opts.stdin_data ? *opts.stdin_data : no_input;
    std::size_t stdin_written = 0;
    const auto started_at = Clock::now();
    auto last_activity = started_at;

    std::optional<Clock::time_point> closed_at;  // the pipes of a child that refused our signals
    while (!control.reaped()) {
        if (control.refused() && !closed_at) {
            // It may not be signalled: closing our ends of its pipes is the request to end.
            drain(streams.out, ProcessStream::Stdout);
            drain(streams.err, ProcessStream::Stderr);
            streams.out.reset();
            streams.err.reset();
            streams.in.reset();
            closed_at = Clock::now();
        }
        if (closed_at && Clock::now() - *closed_at >= opts.unsignalled_wait) {
            {
                std::lock_guard lock(mu);
                result.left_running = true;
            }
            control.release();
            break;
        }
        // kill(): SIGKILL at once, without the SIGTERM grace period.
        if (stop_request.load() == 2) {
            {
                std::lock_guard lock(mu);
                result.cancelled = true;
            }
            control.kill_now();
        }
        if (!control.stopping() && (callback_failed || cancel_requested())) begin_stop(control, &ProcessResult::cancelled);
        const auto now = Clock::now();
        control.check_deadline(now);
        if (!control.stopping() && opts.inactivity_timeout.count() > 0 && now - last_activity >= opts.inactivity_timeout) {
            begin_stop(control, &ProcessResult::stalled);
        }
        if (!control.stopping() && opts.timeout.count() > 0 && now - started_at >= opts.timeout) {
            begin_stop(control, &ProcessResult::timed_out);
        }

        pollfd fds[5];
        int nfds = 0;
        auto watch = [&](const Fd& fd, short events) {
            if (!fd.valid()) return -1;
            fds[nfds] = {fd.get(), events, 0};
            return nfds++;
        };
        const int idx_out = watch(streams.out, POLLIN);
        const int idx_err = watch(streams.err, POLLIN);
        const int idx_in = watch(streams.in, POLLOUT);
        const int idx_wake = watch(wake, POLLIN);
        const int idx_pid = watch(pidfd, POLLIN);
        const int rc = ::poll(fds, static_cast<nfds_t>(nfds), POLL_SLICE_MS);
        if (rc < 0 && errno != EINTR) throw std::runtime_error("poll: " + process_detail::errno_text(errno));
        if (rc > 0) {
            if (fds[idx_wake].revents & POLLIN) {
                std::uint64_t counter;
                [[maybe_unused]] auto n = ::read(wake.get(), &counter, sizeof counter);
            }
            if (idx_out >= 0 && fds[idx_out].revents) {
                drain(streams.out, ProcessStream::Stdout);
                last_activity = Clock::now();
            }
            if (idx_err >= 0 && fds[idx_err].revents) {
                drain(streams.err, ProcessStream::Stderr);
                last_activity = Clock::now();
            }
            if (idx_in >= 0 && fds[idx_in].revents) feed_stdin(streams.in, stdin_bytes, stdin_written, fds[idx_in].revents);
            if (idx_pid >= 0 && (fds[idx_pid].revents & POLLIN)) control.try_reap(true);
        }
        if (streams.in.valid() && stdin_bytes.empty()) streams.in.reset();
        if (!pidfd.valid()) control.try_reap(false);
    }

    // The child is gone; read what it left in the pipes. Stop at "would block": a
    // program it started may keep the pipe open.
    drain(streams.out, ProcessStream::Stdout);
    drain(streams.err, ProcessStream::Stderr);
    flush_partial_lines();
    control.stop_leftovers();
}

}  // namespace corvan
