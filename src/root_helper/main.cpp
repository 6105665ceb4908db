// corvan-vpn-helper: the one program the uploader runs behind pkexec for a WireGuard
// tunnel when it does not run as root itself. It is installed root-owned next to the
// program (libexec/) and reads its request from standard input (root_plan.h, at most
// ROOT_PLAN_MAX_BYTES): the commands of one connect or one disconnect, checked before
// anything runs against what the helper finds itself (plan_problem). No shell, no script
// file, no PATH: every tool is a system tool whose whole path is root's, and the only
// program started is the WireGuard program of the tool folder next to the helper.
//
// Each request serves one caller (PKEXEC_UID, or root run directly) and touches only the
// tunnel its own program makes: a stop ends only a helper run of the same caller, and a
// connect starts its program only where no interface of that name exists, then acts only
// once that program's interface and control socket are there (root_plan.h).
//
// A connect request starts the userspace WireGuard program and configures the tunnel;
// the helper then stays as the program's parent until the tunnel ends (the program ends,
// the helper is stopped by a disconnect request, or the uploader goes away: its end of
// our standard output closes). Then, and after any failed step, it undoes what it did:
// the steps' undo commands, the program, the interface.
//
// Output lines: "started", "log <text>", "up", "error <text>" (root_plan.h).

#include <net/if.h>
#include <poll.h>
#include <sys/syscall.h>
#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/system/text.h"
#include "utils/process.h"
#include "wrappers/control_socket.h"
#include "wrappers/iface_owner.h"
#include "wrappers/root_plan.h"
#include "wrappers/root_tools.h"
#include "wrappers/wireguard_config.h"

namespace {

using namespace corvan;
namespace fs = std::filesystem;

constexpr auto COMMAND_LIMIT = std::chrono::seconds(30);
// The uploader writes its request as the helper starts; a caller that never ends its
// input does not keep a root process waiting.
constexpr auto REQUEST_LIMIT = std::chrono::seconds(10);
constexpr auto SOCKET_WAIT = std::chrono::seconds(10);
constexpr auto STOP_WAIT = std::chrono::seconds(10);
constexpr auto PROGRAM_END_WAIT = std::chrono::seconds(3);
const fs::path SOCKET_DIR = "/var/run/wireguard";

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

void say(const std::string& kind, const std::string& text = {}) {
    std::string line = kind;
    if (!text.empty()) line += " " + text;
    // One line each: a text never carries a line break into the protocol.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::cout << line << std::endl;
}

struct RunResult {
    bool ok = false;
    std::string error;
};

// The facts a request is checked against, found here: the tool folder's WireGuard program
// (next to this helper's own folder) and the system's default routes.
HelperFacts find_facts() {
    HelperFacts facts;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        facts.wireguard_problem = "the helper's own path cannot be read";
    } else {
        const fs::path program = helper_wireguard_program(self);
        facts.wireguard_problem = root_chain_problem(program);
        if (facts.wireguard_problem.empty()) {
            const fs::path real = fs::canonical(program, ec);
            if (ec) {
                facts.wireguard_problem = program.string() + " not found";
            } else {
                facts.wireguard = real.string();
            }
        }
    }
    const fs::path ip = find_root_tool("ip");
    if (ip.empty() || !system_tool_problem(ip, "ip").empty()) return facts;
    for (const char* family : {"-4", "-6"}) {
        ProcessOptions o;
        o.argv = {ip.string(), family, "route", "show", "default"};
        o.capture_stdout = true;
        o.timeout = std::chrono::seconds(10);
        o.clear_env = true;
        const ProcessResult r = run_process(std::move(o));
        auto gw = r.ok() ? parse_default_route_text(r.stdout_text) : std::nullopt;
        (std::string(family) == "-4" ? facts.v4 : facts.v6) = std::move(gw);
    }
    return facts;
}

// The real user of process `pid` (the first "Uid:" field of its status); nullopt when it
// cannot be read.
std::optional<uid_t> real_uid_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream words(line.substr(4));
        std::string real;
        if (words >> real) return parse_uid(real);
    }
    return std::nullopt;
}

// The caller this run serves (helper_caller), from its own environment and its parent.
HelperCaller own_caller() {
    const auto parent = real_uid_of(::getppid());
    if (!parent) return {0, "the parent process cannot be read"};
    return helper_caller(std::getenv("PKEXEC_UID"), *parent);
}

// The caller that the helper run `pid` serves: its own PKEXEC_UID, as it read it (it runs
// only with a valid one, or without one as root's).
std::optional<uid_t> caller_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    std::string var;
    while (std::getline(in, var, '\0')) {
        if (var.starts_with("PKEXEC_UID=")) return parse_uid(std::string_view(var).substr(11));
    }
    return in.eof() ? std::optional<uid_t>(0) : std::nullopt;
}

struct Request {
    std::string bytes;
    std::string problem;  // why there is none
};

// Standard input to its end, at most ROOT_PLAN_MAX_BYTES within REQUEST_LIMIT; a stop
// signal ends the wait as well.
Request read_request() {
    Request out;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_LIMIT;
    for (;;) {
        if (g_stop) return {{}, "stopped"};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {{}, "not received within " + std::to_string(REQUEST_LIMIT.count()) + " s"};
        }
        // A signal interrupts the wait (no SA_RESTART); the short slice covers one that
        // comes just before it.
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) return {{}, std::string("standard input: ") + std::strerror(errno)};
        if (ready <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return {{}, std::string("standard input: ") + std::strerror(errno)};
        if (n == 0) return out;
        if (out.bytes.size() + static_cast<std::size_t>(n) > ROOT_PLAN_MAX_BYTES) return {{}, "too long"};
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
    ProcessOptions o;
    o.argv = argv;
    o.capture_stdout = true;
    o.capture_stderr = true;
    o.timeout = COMMAND_LIMIT;
    o.clear_env = true;
    o.env_set = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    if (!input.empty()) o.stdin_data = input;
    const ProcessResult r = run_process(std::move(o));
    RunResult out;
    out.ok = r.ok();
    if (!r.started) {
        out.error = r.start_error.empty() ? "could not start " + argv.front() : r.start_error;
    } else if (r.timed_out) {
        out.error = argv.front() + " timed out";
    } else if (!out.ok) {
        out.error = trim(r.stderr_text);
        if (out.error.empty()) out.error = "Unknown error";
    }
    return out;
}

// The uploader's end of our standard output is gone: nobody watches this tunnel any more.
bool reader_gone() {
    pollfd p{STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Ends the helper run `pid` of the same caller (a connect that stands), which then undoes
// its tunnel. Empty when it has ended; otherwise why not: no helper run of this caller
// (another program, another user's helper, or none at all) is signalled. A helper run is
// known by what it recorded on the request's interface (owner_record: its pid, its start
// time, its caller), not by its program file: after an upgrade the running helper's file
// is gone, and its tunnel must still be stoppable.
std::string stop_helper(pid_t pid, uid_t caller, const std::string& iface) {
    // The pidfd holds on to this very process: a PID that a new process takes meanwhile
    // is never signalled (its start time no longer matches the record).
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return "no helper run " + std::to_string(pid);
    const auto ours = [pid, caller, &iface] {
        const fs::path ip = find_root_tool("ip");
        if (ip.empty() || !system_tool_problem(ip, "ip").empty()) return false;
        const IfaceOwner owner = iface_owner(ip.string(), iface);
        return owner.state == IfaceOwner::State::OwnerRunning && owner.pid == pid && owner.uid == caller &&
               caller_of(pid) == caller;
    };
    const auto alive = [pidfd] {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    };
    if (!ours()) {
        ::close(pidfd);
        return "process " + std::to_string(pid) + " is no helper run of this user";
    }
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
    while (alive() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    if (alive()) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
    return {};
}

class Tunnel {
public:
    Tunnel(const RootPlan& plan, const HelperFacts& facts, uid_t caller)
        : _plan(plan), _facts(facts), _caller(caller), _ip(find_root_tool("ip").string()) {}
    ~Tunnel() { undo(); }

    // Runs every step of a connect (plan_problem: the stale interface, the program, then
    // the interface's steps); false (after "error ...") when one failed.
    bool set_up() {
        if (_ip.empty()) return fail("ip not found");
        for (const auto& step : _plan.steps) {
            // The uploader gone (a disconnect or a quit during the set-up): no further step.
            if (g_stop || reader_gone()) return fail("stopped");
            if (step.action == "program") {
                // The program checked by find_facts, whatever path the request named for it.
                if (!start_program(_facts.wireguard)) return false;
            } else if (!_program) {
                if (!remove_if_stale(step)) return false;
            } else if (!run_step(step)) {
                return false;
            }
        }
        return true;
    }

    // Waits until the tunnel ends: the program ends, a stop, or the uploader gone.
    void supervise() {
        while (!g_stop && !reader_gone()) {
            if (_program->wait_for(std::chrono::milliseconds(200))) return;
        }
    }

private:
    bool fail(const std::string& text) {
        say("error", text);
        return false;
    }

    // The interface goes only when its recorded owner has ended: one of a running tunnel
    // (another user's too) or one this program did not make is left alone, and the
    // request fails, since its tunnel cannot take that interface.
    bool remove_if_stale(const RootStep& step) {
        const IfaceOwner owner = iface_owner(_ip, _plan.iface);
        if (owner.state == IfaceOwner::State::NoInterface) return true;
        say("log", owner_note(_plan.iface, owner));
        if (owner.state != IfaceOwner::State::OwnerGone) return fail(owner_note(_plan.iface, owner));
        const RunResult r = run(step.argv, {});
        if (!r.ok && ::if_nametoindex(_plan.iface.c_str()) != 0) return fail(r.error);
        return true;
    }

    bool run_step(const RootStep& step) {
        const std::vector<std::string>& a = step.argv;
        const bool v6 = (step.on_fail == "route" && a[1] == "-6") ||
                        (step.on_fail == "address" && is_ipv6(a[3].substr(0, a[3].find('/'))));
        const std::string what = step.on_fail == "route" ? "route " + a[4] : step.on_fail == "address" ? "address " + a[3] : "";
        if (v6 && ipv6_disabled_on(_plan.iface)) {
            say("log", "IPv6 is disabled on this system: " + what + " skipped.");
            return true;
        }
        const RunResult r = run(a, step.input);
        if (r.ok) {
            if (!step.undo.empty()) _undo.push_back(step.undo);
            return true;
        }
        // An endpoint route left by a run that ended without undoing it (a killed helper):
        // taken over, so this tunnel's end removes it.
        if (!step.undo.empty() && r.error.find("File exists") != std::string::npos &&
            endpoint_route_left_over(a, find_root_tool("wg").string(), _plan.iface)) {
            say("log", "the route " + a[4] + " left by an earlier run is taken over.");
            _undo.push_back(step.undo);
            return true;
        }
        if (step.on_fail == "ignore") return true;
        if (v6 && is_ipv6_disabled_error(r.error)) {
            say("log", "IPv6 is disabled on this system: " + what + " skipped.");
            return true;
        }
        // A route that is there already ("File exists") is the route wanted only when it goes
        // through this tunnel's interface (the address made it); one through another device
        // (another VPN's, another tunnel's) would carry the traffic past this tunnel.
        if (step.on_fail == "route" && r.error.find("File exists") != std::string::npos) {
            const auto why = tunnel_route_problem(_ip, a[1], a[4], _plan.iface);
            if (why && why->empty()) return true;
            return fail("route " + a[4] + ": " + why.value_or("the route cannot be read"));
        }
        if (step.on_fail == "route") return fail("route " + a[4] + ": " + r.error);
        if (fs::path(a.front()).filename() == "resolvconf") return fail("DNS: " + r.error);
        return fail(r.error);
    }

    // Starts the program for an interface that does not exist yet, and goes on only once
    // the interface is there and its control socket is this program's.
    bool start_program(const std::string& path) {
        if (::if_nametoindex(_plan.iface.c_str()) != 0) {
            return fail("the interface " + _plan.iface + " already exists; a tunnel starts only its own.");
        }
        const fs::path socket = SOCKET_DIR / (_plan.iface + ".sock");
        if (auto why = remove_dead_control_socket(socket); !why.empty()) return fail(why);
        ProcessOptions o;
        o.argv = {path, "-f", _plan.iface};
        o.clear_env = true;
        o.env_set = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                     {"WG_PROCESS_FOREGROUND", "1"},
                     {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
        o.on_line = [](std::string_view line, ProcessStream) { say("log", std::string(line)); };
        _program = std::make_unique<Process>(std::move(o));
        std::string why;
        if (!_program->start(&why)) return fail(why);
        const auto ready = wait_for_own_socket(
            socket, _plan.iface, _program->pid(), SOCKET_WAIT,
            [&] { return _program->wait_for(std::chrono::milliseconds(50)).has_value(); }, [] { return g_stop.load(); });
        switch (ready) {
            case ProgramReady::Ready:
                break;
            case ProgramReady::Stopped:
                return fail("stopped");
            case ProgramReady::Ended: {
                const std::string out = trim(_program->last_output(5));
                return fail(out.empty() ? "Unknown error" : out);
            }
            case ProgramReady::TimedOut:
                return fail("ERROR: WireGuard socket not created");
        }
        // This helper keeps the tunnel for its caller: its owner record goes on the
        // interface, so no other run removes the interface while this helper lives.
        const RunResult r = run({_ip, "link", "set", "dev", _plan.iface, "alias", owner_record(::getpid(), _caller)}, {});
        if (!r.ok) return fail("the owner record of " + _plan.iface + " was not written: " + r.error);
        _recorded = true;
        return true;
    }

    void undo() {
        for (auto it = _undo.rbegin(); it != _undo.rend(); ++it) run(*it, {});
        _undo.clear();
        if (!_program) return;
        // Only the interface this helper's own program made, while it still carries our
        // record (never one of the same name that is someone else's).
        if (_recorded) {
            const IfaceOwner owner = iface_owner(_ip, _plan.iface);
            if (owner.state == IfaceOwner::State::OwnerRunning && owner.pid == ::getpid()) {
                run({_ip, "link", "del", "dev", _plan.iface}, {});
            }
        }
        if (!_program->wait_for(PROGRAM_END_WAIT)) {
            _program->terminate();
            _program->wait_for(PROGRAM_END_WAIT);
        }
        _program.reset();
    }

    const RootPlan& _plan;
    const HelperFacts& _facts;
    const uid_t _caller;
    const std::string _ip;
    std::unique_ptr<Process> _program;
    bool _recorded = false;
    std::vector<std::vector<std::string>> _undo;
};

}  // namespace

int main() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        say("started");
        const HelperCaller caller = own_caller();
        if (!caller.problem.empty()) {
            say("error", "request refused: " + caller.problem);
            return 2;
        }
        const Request request = read_request();
        if (!request.problem.empty()) {
            say("error", "request refused: " + request.problem);
            return 2;
        }
        RootPlan plan;
        try {
            plan = decode_plan(request.bytes);
        } catch (const std::exception& e) {
            say("error", std::string("request refused: ") + e.what());
            return 2;
        }
        const HelperFacts facts = find_facts();
        if (auto why = plan_problem(plan, facts); !why.empty()) {
            say("error", "request refused: " + why);
            return 2;
        }
        if (is_stop_request(plan)) {
            if (auto why = stop_helper(static_cast<pid_t>(std::stol(plan.steps.front().argv.front())), caller.uid,
                                       plan.iface);
                !why.empty()) {
                say("error", "request refused: " + why);
                return 2;
            }
            return 0;
        }
        Tunnel tunnel(plan, facts, caller.uid);
        if (!tunnel.set_up()) return 1;
        say("up");
        tunnel.supervise();
        return 0;  // the tunnel is undone as `tunnel` goes
    } catch (const std::exception& e) {
        say("error", e.what());
        return 1;
    }
}
