// Preparing and starting the child of a Process (see process_internal.h).

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "utils/forked_child.h"
#include "utils/process_internal.h"

extern char** environ;

namespace corvan::process_detail {

namespace {

struct Pipe {
    Fd read;
    Fd write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// Reported by the child through the close-on-exec pipe when it fails before exec.
struct ExecFailure {
    int stage;  // 1 = chdir, 2 = exec, 3 = stdio set-up
    int err;
};

// The environment: the parent's (unless clear_env), without env_unset, with env_set.
std::vector<std::string> child_environment(const ProcessOptions& opts) {
    std::map<std::string, std::string> env;
    if (!opts.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            const std::string_view kv(*e);
            const auto eq = kv.find('=');
            if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& k : opts.env_unset) env.erase(k);
    for (const auto& [k, v] : opts.env_set) env[k] = v;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The child between fork and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void exec_in_child(const Launch& launch, int child_stdin, int child_stdout, int child_stderr,
                                int exec_report, bool own_group, bool death_signal, pid_t parent_pid) {
    auto report = [&](int stage) {
        const ExecFailure f{stage, errno};
        [[maybe_unused]] auto n = ::write(exec_report, &f, sizeof f);
        end_forked_child(127);
    };
    if (own_group) ::setpgid(0, 0);
    if (death_signal) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent_pid) end_forked_child(127);
    }
    // Ignored signals survive exec; give the tool the normal defaults.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(child_stdin, STDIN_FILENO) < 0 || ::dup2(child_stdout, STDOUT_FILENO) < 0 ||
        ::dup2(child_stderr, STDERR_FILENO) < 0) {
        report(3);
    }
#ifdef SYS_close_range
    // Descriptors other threads opened without close-on-exec must not leak into the
    // tool; they are closed at exec (the error pipe stays usable until then).
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    if (!launch.workdir.empty() && ::chdir(launch.workdir.c_str()) != 0) report(1);
    ::execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
    report(2);
    end_forked_child(127);  // not reached: report() exits
}

}  // namespace

std::string errno_text(int err) { return std::string(std::strerror(err)); }

std::optional<std::string> prepare_launch(const ProcessOptions& opts, Launch& launch) {
    if (opts.argv.empty() || opts.argv[0].empty()) return "no program given";
    std::filesystem::path program = find_executable(opts.argv[0]);
    if (program.empty()) return "program not found: " + opts.argv[0];
    // The child changes to working_dir before exec: a relative program path (or a
    // relative PATH entry) must still name the file that was found here.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = std::move(absolute);

    launch.program = program.string();
    launch.workdir = opts.working_dir.string();
    launch.args = opts.argv;
    launch.env = child_environment(opts);
    for (auto& a : launch.args) launch.argv.push_back(a.data());
    launch.argv.push_back(nullptr);
    for (auto& e : launch.env) launch.envp.push_back(e.data());
    launch.envp.push_back(nullptr);
    return std::nullopt;
}

std::optional<std::string> spawn_child(const ProcessOptions& opts, Launch& launch, ChildControl& control,
                                       ChildStreams& streams) {
    Pipe out_pipe, err_pipe, in_pipe, exec_pipe;
    if (!out_pipe.open() || !err_pipe.open() || !exec_pipe.open() || (opts.stdin_data && !in_pipe.open())) {
        return "pipe: " + errno_text(errno);
    }
    Fd dev_null;
    if (!opts.stdin_data) {
        dev_null.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!dev_null.valid()) return "/dev/null: " + errno_text(errno);
    }
    const int child_stdin = opts.stdin_data ? in_pipe.read.get() : dev_null.get();
    const pid_t parent_pid = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) return "fork: " + errno_text(errno);
    if (child == 0) {
        exec_in_child(launch, child_stdin, out_pipe.write.get(), err_pipe.write.get(), exec_pipe.write.get(),
                      opts.new_process_group, opts.kill_on_parent_death, parent_pid);
    }
    control.adopt(child);  // from here the child is reaped on every path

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
    if (got == static_cast<ssize_t>(sizeof failure)) {
        control.try_reap(true);
        const char* what = failure.stage == 1 ? "chdir " : failure.stage == 2 ? "exec " : "stdio ";
        return std::string(what) + (failure.stage == 1 ? launch.workdir : launch.program) + ": " +
               errno_text(failure.err);
    }
    streams.out = std::move(out_pipe.read);
    streams.err = std::move(err_pipe.read);
    streams.in = std::move(in_pipe.write);
    return std::nullopt;
}

}  // namespace corvan::process_detail
