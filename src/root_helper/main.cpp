// corvan-vpn-helper: the one program the uploader runs behind pkexec for a WireGuard
// tunnel when it does not run as root itself. It is installed root-owned next to the
// program (libexec/) and reads its request from standard input (root_plan.h, at most
// ROOT_PLAN_MAX_BYTES): the commands of one connect or one disconnect, checked before
// anything runs against what the helper finds itself (plan_problem). No shell, no script
// file, no PATH: every tool is a system tool whose whole path is root's, and the only
// program started is the WireGuard program of the tool folder next to the helper.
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
#include <cerrno>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/system/text.h"
#include "utils/process.h"
#include "wrappers/iface_owner.h"
#include "wrappers/root_plan.h"
#include "wrappers/root_tools.h"
#include "wrappers/wireguard_config.h"

namespace {

using namespace corvan;
namespace fs = std::filesystem;

constexpr auto COMMAND_LIMIT = std::chrono::seconds(30);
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
    if (!ec) {
        const fs::path program = helper_wireguard_program(self);
        if (root_chain_problem(program).empty()) {
            const fs::path real = fs::canonical(program, ec);
            if (!ec) facts.wireguard = real.string();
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

// Standard input up to the request limit; nullopt when there is more.
std::optional<std::string> read_request() {
    std::string request;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return request;
        if (request.size() + static_cast<std::size_t>(n) > ROOT_PLAN_MAX_BYTES) return std::nullopt;
        request.append(buf, static_cast<std::size_t>(n));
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

bool socket_present(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The uploader's end of our standard output is gone: nobody watches this tunnel any more.
bool reader_gone() {
    pollfd p{STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

class Tunnel {
public:
    Tunnel(const RootPlan& plan, const HelperFacts& facts) : _plan(plan), _facts(facts) {}
    ~Tunnel() { undo(); }

    // Runs every step; false (after "error ...") when one failed.
    bool set_up() {
        for (const auto& step : _plan.steps) {
            if (g_stop) return fail("stopped");
            // The program checked by find_facts, whatever path the request named for it.
            if (step.action == "program" && !start_program(_facts.wireguard)) return false;
            if (step.action == "stop") stop_helper(static_cast<pid_t>(std::stol(step.argv.front())));
            if (step.action == "run" && is_interface_removal(step.argv)) {
                if (!remove_if_stale(step)) return false;
                continue;
            }
            if (step.action == "run" && !run_step(step)) return false;
        }
        return true;
    }
    bool has_program() const { return _program != nullptr; }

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

    bool is_interface_removal(const std::vector<std::string>& a) const {
        return a.size() == 5 && a[1] == "link" && a[2] == "del" && a[3] == "dev" && a[4] == _plan.iface;
    }

    // The interface goes only when its recorded owner has ended: one of a running tunnel
    // (another user's too) or one this program did not make is left alone, and the
    // request fails, since its tunnel cannot take that interface.
    bool remove_if_stale(const RootStep& step) {
        const IfaceOwner owner = iface_owner(step.argv.front(), _plan.iface);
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
        if (step.on_fail == "ignore") return true;
        if (v6 && is_ipv6_disabled_error(r.error)) {
            say("log", "IPv6 is disabled on this system: " + what + " skipped.");
            return true;
        }
        // A route the address already made ("File exists") is the route wanted.
        if (step.on_fail == "route" && r.error.find("File exists") != std::string::npos) return true;
        if (step.on_fail == "route") return fail("route " + a[4] + ": " + r.error);
        if (fs::path(a.front()).filename() == "resolvconf") return fail("DNS: " + r.error);
        return fail(r.error);
    }

    bool start_program(const std::string& path) {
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
        const fs::path socket = SOCKET_DIR / (_plan.iface + ".sock");
        const auto deadline = std::chrono::steady_clock::now() + SOCKET_WAIT;
        while (!socket_present(socket)) {
            if (g_stop) return fail("stopped");
            if (_program->wait_for(std::chrono::milliseconds(50))) {
                const std::string out = trim(_program->last_output(5));
                return fail(out.empty() ? "Unknown error" : out);
            }
            if (std::chrono::steady_clock::now() > deadline) return fail("ERROR: WireGuard socket not created");
        }
        // This helper keeps the tunnel: its owner record goes on the interface, so no other
        // run removes the interface while this helper lives.
        const fs::path ip = find_root_tool("ip");
        const RunResult r = ip.empty() ? RunResult{false, "ip not found"}
                                       : run({ip.string(), "link", "set", "dev", _plan.iface, "alias",
                                              owner_record(::getpid())},
                                             {});
        if (!r.ok) say("log", "The owner record of " + _plan.iface + " was not written: " + r.error);
        return true;
    }

    // Ends an earlier run of this helper (a connect that stands), which undoes its tunnel.
    static void stop_helper(pid_t pid) {
        // Only our own kind, never another process (also not one that got the PID since).
        const auto ours = [pid] {
            std::error_code ec;
            const fs::path self = fs::read_symlink("/proc/self/exe", ec);
            if (ec) return false;
            const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            return !ec && target == self;
        };
        if (!ours()) return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
        while (ours() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ours()) ::kill(pid, SIGKILL);
    }

    void undo() {
        for (auto it = _undo.rbegin(); it != _undo.rend(); ++it) run(*it, {});
        _undo.clear();
        if (!_program) return;
        const fs::path ip = find_root_tool("ip");
        if (!ip.empty()) run({ip.string(), "link", "del", "dev", _plan.iface}, {});
        if (!_program->wait_for(PROGRAM_END_WAIT)) {
            _program->terminate();
            _program->wait_for(PROGRAM_END_WAIT);
        }
        _program.reset();
    }

    const RootPlan& _plan;
    const HelperFacts& _facts;
    std::unique_ptr<Process> _program;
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
        const auto request = read_request();
        if (!request) {
            say("error", "request refused: too long");
            return 2;
        }
        RootPlan plan;
        try {
            plan = decode_plan(*request);
        } catch (const std::exception& e) {
            say("error", std::string("request refused: ") + e.what());
            return 2;
        }
        const HelperFacts facts = find_facts();
        if (auto why = plan_problem(plan, facts); !why.empty()) {
            say("error", "request refused: " + why);
            return 2;
        }
        Tunnel tunnel(plan, facts);
        if (!tunnel.set_up()) return 1;
        if (!tunnel.has_program()) return 0;
        say("up");
        tunnel.supervise();
        return 0;  // the tunnel is undone as `tunnel` goes
    } catch (const std::exception& e) {
        say("error", e.what());
        return 1;
    }
}
