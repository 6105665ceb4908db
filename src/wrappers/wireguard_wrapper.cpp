#include "wrappers/wireguard_wrapper.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <net/if.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/system/logging.h"
#include "core/system/text.h"
#include "i18n/translator.h"
#include "wrappers/control_socket.h"
#include "wrappers/iface_owner.h"
#include "wrappers/root_plan.h"
#include "wrappers/root_tools.h"

CORVAN_MODULE_LOGGER("src.wrappers.wireguard_wrapper")

namespace corvan {

namespace fs = std::filesystem;

namespace {

constexpr auto SOCKET_WAIT = std::chrono::seconds(10);
constexpr auto PROGRAM_END_WAIT = std::chrono::seconds(3);
// How long a teardown waits for the root helper to end once our ends of its pipes are
// closed (the Process gives it 10 s, then leaves it): within SHUTDOWN_BOUND.
constexpr auto CLOSE_WAIT = std::chrono::seconds(11);
// After a stop request that the helper accepted, how long its run takes to end.
constexpr auto STOP_END_WAIT = std::chrono::seconds(15);
// A set-up cancelled before it came up: how long its helper may take to finish the step
// it runs (the helper's own command bound, 30 s) and undo what it did.
constexpr auto CANCELLED_SETUP_WAIT = std::chrono::seconds(45);
// After a stop request that failed, how long to look whether the helper ended meanwhile.
constexpr auto ENDED_CHECK = std::chrono::milliseconds(1000);
constexpr auto HANDSHAKE_POLL = std::chrono::seconds(5);
// How often the watch checks that the tunnel's routes still go through its interface.
constexpr auto ROUTE_POLL = std::chrono::seconds(2);

QString q(const std::string& s) { return QString::fromStdString(s); }

// The root helper's refusal of a WireGuard program that others could replace, followed
// by the folder that fails its check ("/tmp is writable by other users").
const std::string TOOL_FOLDER_REFUSAL = std::string("request refused: ") + NOT_TOOL_FOLDER_PROGRAM + ": ";

// What the user reads for it: the reason, and what to change.
std::string tool_folder_refusal(const std::string& reason) {
    return tr_message("vpn.wireguard_tool_folder_unsafe", {{"reason", reason}});
}

bool valid_iface(const std::string& name) {
    static const std::regex NAME("[A-Za-z0-9_=+.-]{1,15}");
    return std::regex_match(name, NAME);
}

std::optional<WireGuardWrapper::Gateway> default_gateway(const char* family) {
    ProcessOptions o;
    o.argv = {root_program("ip").string(), family, "route", "show", "default"};
    o.capture_stdout = true;
    o.timeout = std::chrono::seconds(10);
    return WireGuardWrapper::parse_default_route(run_process(std::move(o)).stdout_text);
}

// Waits at most `limit` for the end of `process`, also once its Process has left it
// running (a child that may not be signalled): then by its pidfd, and the child (ours,
// unreaped) is reaped here. True when it has ended; false after `limit` or as soon as
// `cancelled` says so.
bool wait_for_end(Process& process, std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
    constexpr auto SLICE = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto over = [&] { return cancelled() || std::chrono::steady_clock::now() >= deadline; };
    for (;;) {
        if (const auto r = process.wait_for(SLICE)) {
            if (!r->left_running) return true;
            break;
        }
        if (over()) return false;
    }
    const pid_t pid = process.pid();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return true;  // no such process any more
    bool ended = false;
    while (!ended && !over()) {
        pollfd p{pidfd, POLLIN, 0};
        ended = ::poll(&p, 1, static_cast<int>(SLICE.count())) == 1;
    }
    ::close(pidfd);
    if (ended) ::waitpid(pid, nullptr, WNOHANG);
    return ended;
}

}  // namespace

// One run of the root helper behind pkexec (root_plan.h). The helper's lines arrive on the
// process pump thread; the time limit counts from its "started" line, so the time the user
// spends authenticating does not count.
struct WireGuardWrapper::HelperRun {
    enum class Outcome { Up, Ended, TimedOut, Cancelled };

    std::shared_ptr<Process> process;

    std::mutex mutex;
    bool started = false;
    bool up = false;
    std::chrono::steady_clock::time_point started_at;
    std::string error;

    bool was_started() {
        std::lock_guard lock(mutex);
        return started;
    }
    bool is_up() {
        std::lock_guard lock(mutex);
        return up;
    }

    // Starts `pkexec <helper>` with the plan on standard input. `on_log` gets "log" lines.
    // `unsignalled_wait`: how long its Process waits for it once our ends of its pipes
    // are closed (process.h).
    static std::shared_ptr<HelperRun> start(const Elevation& elevation, const RootPlan& plan,
                                            std::function<void(const std::string&)> on_log,
                                            std::chrono::milliseconds unsignalled_wait = std::chrono::seconds(10)) {
        auto run = std::make_shared<HelperRun>();
        ProcessOptions o;
        o.unsignalled_wait = unsignalled_wait;
        o.argv = elevation.elevate({elevation.helper.string()});
        o.stdin_data = encode_plan(plan);
        o.keep_lines = 20;
        std::weak_ptr<HelperRun> weak = run;
        o.on_line = [weak, on_log = std::move(on_log)](std::string_view line, ProcessStream stream) {
            auto self = weak.lock();
            if (!self) return;
            const std::string text(line);
            std::lock_guard lock(self->mutex);
            if (stream == ProcessStream::Stdout && text == "started") {
                self->started = true;
                self->started_at = std::chrono::steady_clock::now();
            } else if (stream == ProcessStream::Stdout && text == "up") {
                self->up = true;
            } else if (stream == ProcessStream::Stdout && text.starts_with("error ")) {
                self->error = text.substr(6);
            } else if (stream == ProcessStream::Stdout && text.starts_with("log ")) {
                if (on_log) on_log(text.substr(4));
            } else if (self->error.empty() && stream == ProcessStream::Stderr) {
                self->error = text;  // pkexec's own complaint (not authorised, no agent)
            }
        };
        run->process = std::make_shared<Process>(std::move(o));
        std::string why;
        if (!run->process->start(&why)) throw std::runtime_error(why);
        return run;
    }

    // Waits for "up" (until_up) or the end of the run.
    Outcome wait(const std::function<bool()>& cancelled, std::chrono::milliseconds limit, bool until_up) {
        for (;;) {
            if (process->wait_for(std::chrono::milliseconds(50))) {
                std::lock_guard lock(mutex);
                return until_up && up ? Outcome::Up : Outcome::Ended;
            }
            if (cancelled()) return Outcome::Cancelled;
            std::lock_guard lock(mutex);
            if (until_up && up) return Outcome::Up;
            if (started && std::chrono::steady_clock::now() - started_at > limit) return Outcome::TimedOut;
        }
    }

    // The signal that ended the run when it ended without saying why (killed), else 0.
    int killed_by() {
        const auto result = process->wait_for(std::chrono::milliseconds(0));
        {
            std::lock_guard lock(mutex);
            if (!error.empty()) return 0;
        }
        return result && !result->left_running ? result->term_signal : 0;
    }

    std::string failure() {
        std::lock_guard lock(mutex);
        if (!error.empty()) return error;
        const std::string out = trim(process->last_output(3));
        return out.empty() ? std::string("Unknown error") : out;
    }
};

bool WireGuardWrapper::uapi_reply_ok(const std::string& reply) {
    std::istringstream in(reply);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "errno=0") return true;
    }
    return false;
}

WireGuardWrapper::WireGuardWrapper(const fs::path& binary_path, Elevation elevation, Options options)
    : _elevation(std::move(elevation)), _options(std::move(options)) {
    std::error_code ec;
    if (!binary_path.empty() && fs::is_regular_file(binary_path, ec)) _binary = binary_path.string();
}

WireGuardWrapper::~WireGuardWrapper() {
    _closing = true;  // a stop request waiting for a password gives up
    ++_epoch;
    _setup_thread.request_stop();
    _teardown_thread.request_stop();  // a tunnel watched again after a failed stop
    _teardown_thread.join();
    _setup_thread.join();
    bool up = _connected;
    {
        std::lock_guard lock(_mutex);
        up = up || _wg_process != nullptr;
    }
    if (up) {
        try {
            teardown(false, StopWay::Close);
        } catch (...) {
            // Nothing leaves a destructor; the Process object still reaps its child.
        }
    }
}

std::optional<std::string> WireGuardWrapper::get_status() const {
    if (_connected) return std::string("connected");
    return std::nullopt;
}

WireGuardConfig WireGuardWrapper::parsed() const {
    std::lock_guard lock(_mutex);
    return _parsed;
}

std::vector<std::string> WireGuardWrapper::program_command(const std::string& binary, const std::string& iface) {
    // Foreground, so the program stays this wrapper's child and its end is seen at once.
    return {"env", "WG_PROCESS_FOREGROUND=1", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", binary, "-f", iface};
}

std::vector<std::vector<std::string>> WireGuardWrapper::link_commands(const WireGuardConfig& config,
                                                                      const std::string& iface) {
    std::vector<std::vector<std::string>> out;
    for (const auto& a : config.address) out.push_back({"ip", "address", "add", a, "dev", iface});
    if (config.mtu != 0) out.push_back({"ip", "link", "set", "mtu", std::to_string(config.mtu), "dev", iface});
    out.push_back({"ip", "link", "set", "dev", iface, "up"});
    return out;
}

std::vector<std::vector<std::string>> WireGuardWrapper::route_commands(const WireGuardConfig& config,
                                                                       const std::string& iface) {
    std::vector<std::vector<std::string>> out;
    for (const auto& prefix : route_prefixes(config)) {
        out.push_back({"ip", is_ipv6(prefix.substr(0, prefix.find('/'))) ? "-6" : "-4", "route", "add", prefix,
                       "dev", iface});
    }
    return out;
}

std::vector<std::vector<std::string>> WireGuardWrapper::endpoint_route_commands(
    const std::vector<std::string>& endpoints, const std::optional<Gateway>& v4, const std::optional<Gateway>& v6) {
    std::vector<std::vector<std::string>> out;
    for (const auto& host : endpoints) {
        const bool v6_host = is_ipv6(host);
        const auto& gw = v6_host ? v6 : v4;
        if (!gw) continue;  // no default route of that family: the endpoint is reached directly
        out.push_back({"ip", v6_host ? "-6" : "-4", "route", "add", host + (v6_host ? "/128" : "/32"), "via", gw->via,
                       "dev", gw->dev});
    }
    return out;
}

std::optional<WireGuardWrapper::Gateway> WireGuardWrapper::parse_default_route(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        Gateway gw;
        if (!(words >> word) || word != "default") continue;
        while (words >> word) {
            if (word == "via") words >> gw.via;
            if (word == "dev") words >> gw.dev;
        }
        const std::string via_host = gw.via;
        if (!gw.via.empty() && !gw.dev.empty() && (is_ip_prefix(via_host)) && gw.via.find('/') == std::string::npos) {
            return gw;
        }
    }
    return std::nullopt;
}

std::string WireGuardWrapper::uapi_exchange(const fs::path& socket_path, const std::string& request) {
    // The reply ends with an empty line; the program keeps the socket open after it.
    return unix_socket_exchange(socket_path, request, std::chrono::seconds(5),
                                [](const std::string& reply) { return reply.find("\n\n") != std::string::npos; });
}

void WireGuardWrapper::connect(const fs::path& config_path, const std::string& interface) {
    if (_connected) {
        log()->warn("WireGuard already connected.");
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(config_path, ec)) {
        emit error(q("Config not found: " + config_path.string()));
        return;
    }
    if (_binary.empty()) {
        emit error(q("wireguard-go binary not found in resources."));
        return;
    }
    if (!valid_iface(interface)) {
        emit error(q("Invalid interface name: " + interface));
        return;
    }
    WireGuardConfig config;
    try {
        config = parse_wireguard_file(config_path);
        check_config(config);
    } catch (const std::exception& e) {
        emit error(q(e.what()));
        return;
    }
    {
        std::lock_guard lock(_mutex);
        _config_path = config_path;
        _parsed = config;
    }
    if (_setup_thread.running()) {
        log()->warn("WireGuard set-up already running.");
        return;
    }
    const std::uint64_t epoch = ++_epoch;
    _setup_thread.join();
    _setup_thread = OwnedThread("wireguard-setup", [this, epoch, config, interface](std::stop_token stop) {
        setup_body(stop, epoch, config, interface);
    });
}

void WireGuardWrapper::fail_setup(std::uint64_t epoch, const std::string& text) {
    if (!current(epoch)) return;  // superseded by a disconnect: nothing to report
    emit error(q(text));
    log()->error("WireGuard script failed: {}", log_text(text));
    teardown(false, StopWay::Close);
}

void WireGuardWrapper::setup_body(std::stop_token stop, std::uint64_t epoch, WireGuardConfig config,
                                  std::string iface) {
    try {
        emit log_line(q("Setting up WireGuard tunnel..."));
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(_options.command_limit);
        // Resolve once: the same numeric endpoints go into the configuration and the routes.
        for (auto& peer : config.peers) {
            if (!peer.endpoint.empty()) peer.endpoint = resolve_endpoint(peer.endpoint, _options.resolver);
        }
        const std::string conf_text = _elevation.root ? build_uapi_config(config, {})
                                                      : build_setconf_text(config, {});
        emit log_line(q("Connecting (root privileges required)..."));
        if (!_elevation.root) return setup_with_helper(stop, epoch, config, iface, conf_text);

        // An interface of that name goes only when its recorded owner has ended: it may be
        // another user's live tunnel.
        const IfaceOwner owner = iface_owner(root_program("ip").string(), iface);
        if (owner.state != IfaceOwner::State::NoInterface) {
            log()->warn("WireGuard: {}", owner_note(iface, owner));
            if (owner.state != IfaceOwner::State::OwnerGone) {
                return fail_setup(epoch, "WireGuard setup failed: " + owner_note(iface, owner));
            }
            run_root(_elevation, {"ip", "link", "del", "dev", iface}, limit);
        }
        // The program makes its own interface: one that is (still) there is not ours.
        if (::if_nametoindex(iface.c_str()) != 0) {
            return fail_setup(epoch, "WireGuard setup failed: the interface " + iface +
                                         " already exists; a tunnel starts only its own.");
        }
        const fs::path socket = _options.socket_dir / (iface + ".sock");
        // A socket file a killed program left behind (nobody listens on it) goes first.
        if (auto why = remove_dead_control_socket(socket); !why.empty()) {
            return fail_setup(epoch, "WireGuard setup failed: " + why);
        }

        std::shared_ptr<Process> process;
        {
            std::lock_guard lock(_mutex);
            if (!current(epoch)) return;
            root_program(_binary);  // the tunnel program runs as root: it must be root's
            ProcessOptions options;
            options.argv = _elevation.elevate(program_command(_binary, iface));
            options.on_line = [this](std::string_view line, ProcessStream) { emit log_line(q(std::string(line))); };
            process = std::make_shared<Process>(std::move(options));
            std::string start_error;
            if (!process->start(&start_error)) throw std::runtime_error(start_error);
            _wg_process = process;
            _iface = iface;
            _undo.clear();
        }

        // Only once the interface is there and the socket's listener is the program just
        // started (not a file left by another run) does the set-up go on.
        switch (wait_for_own_socket(
            socket, iface, process->pid(), SOCKET_WAIT,
            [&] { return process->wait_for(std::chrono::milliseconds(50)).has_value(); },
            [&] { return !current(epoch) || stop.stop_requested(); })) {
            case ProgramReady::Ready:
                break;
            case ProgramReady::Stopped:
                return;
            case ProgramReady::Ended: {
                const std::string out = trim(process->last_output(5));
                return fail_setup(epoch, "WireGuard setup failed: " + (out.empty() ? "Unknown error" : out));
            }
            case ProgramReady::TimedOut:
                return fail_setup(epoch, "WireGuard setup failed: ERROR: WireGuard socket not created");
        }

        // This process keeps the tunnel (for root): its owner record goes on the interface.
        if (const RootRun rec = run_root(_elevation, {"ip", "link", "set", "dev", iface, "alias",
                                                      owner_record(::getpid(), ::getuid())},
                                         limit);
            !rec.ok) {
            return fail_setup(epoch, "WireGuard setup failed: the owner record of " + iface + " was not written: " +
                                         rec.error);
        }
        if (_elevation.root) {
            const std::string reply = uapi_exchange(socket, conf_text);
            if (!uapi_reply_ok(reply)) {
                return fail_setup(epoch, "WireGuard setup failed: UAPI error: " +
                                             (trim(reply).empty() ? std::string("no reply") : trim(reply)));
            }
        } else {
            const RootRun run = run_root(_elevation, {"wg", "setconf", iface, "/dev/stdin"}, limit, conf_text);
            if (!run.ok) return fail_setup(epoch, "WireGuard setup failed: " + run.error);
        }
        if (!current(epoch)) return;

        // Where the host has IPv6 switched off, the IPv6 addresses and routes of a profile
        // (a provider's usual "AllowedIPs = 0.0.0.0/0, ::/0") are left out, not a failure.
        const auto skip_ipv6 = [&](const std::string& what, const std::string& error) {
            if (!ipv6_disabled_on(iface) && !is_ipv6_disabled_error(error)) return false;
            const std::string line = "IPv6 is disabled on this system: " + what + " skipped.";
            log()->info("WireGuard: {}", line);
            emit log_line(q(line));
            return true;
        };
        for (const auto& cmd : link_commands(config, iface)) {
            const bool v6_address = cmd[1] == "address" && is_ipv6(cmd[3].substr(0, cmd[3].find('/')));
            if (v6_address && skip_ipv6("address " + cmd[3], {})) continue;
            const RootRun run = run_root(_elevation, cmd, limit);
            if (!current(epoch)) return;
            if (!run.ok && v6_address && skip_ipv6("address " + cmd[3], run.error)) continue;
            if (!run.ok) return fail_setup(epoch, "WireGuard setup failed: " + run.error);
        }

        if (carries_default_route(config)) {
            std::vector<std::string> hosts;
            for (const auto& peer : config.peers) {
                if (!peer.endpoint.empty()) hosts.push_back(split_endpoint(peer.endpoint).host);
            }
            for (auto cmd : endpoint_route_commands(hosts, default_gateway("-4"), default_gateway("-6"))) {
                cmd.front() = root_program("ip").string();
                const RootRun run = run_root(_elevation, cmd, limit);
                // One left by a run that ended without undoing it is taken over (root_helper
                // does the same).
                const bool left_over = !run.ok && run.error.find("File exists") != std::string::npos &&
                                       endpoint_route_left_over(cmd, find_root_tool("wg").string(), iface);
                if (left_over) {
                    const std::string line = "the route " + cmd[4] + " left by an earlier run is taken over.";
                    log()->info("WireGuard: {}", line);
                    emit log_line(q(line));
                }
                if (run.ok || left_over) {
                    cmd[3] = "del";
                    std::lock_guard lock(_mutex);
                    _undo.push_back(std::move(cmd));
                }
            }
        }

        for (const auto& cmd : route_commands(config, iface)) {
            const bool v6_route = cmd[1] == "-6";
            if (v6_route && skip_ipv6("route " + cmd[4], {})) continue;
            const RootRun run = run_root(_elevation, cmd, limit);
            if (!current(epoch)) return;
            if (!run.ok && v6_route && skip_ipv6("route " + cmd[4], run.error)) continue;
            if (run.ok) continue;
            if (run.error.find("File exists") == std::string::npos) {
                return fail_setup(epoch, "WireGuard setup failed: route " + cmd[4] + ": " + run.error);
            }
            // One that is there already is the route wanted only through our own interface
            // (the address made it); through another device it carries the traffic past us.
            const auto why = tunnel_route_problem(root_program("ip").string(), cmd[1], cmd[4], iface);
            if (!why || !why->empty()) {
                return fail_setup(epoch, "WireGuard setup failed: route " + cmd[4] + ": " +
                                             why.value_or("the route cannot be read"));
            }
        }

        if (!config.dns.empty()) {
            fs::path resolvconf;
            try {
                resolvconf = root_program(_options.resolvconf.string());
            } catch (const std::exception& e) {
                log()->warn("WireGuard: resolvconf not usable: {}", e.what());
            }
            if (resolvconf.empty()) {
                return fail_setup(epoch, "WireGuard setup failed: the configuration sets DNS servers, but resolvconf "
                                         "is not installed, so they cannot be applied.");
            }
            std::string servers;
            for (const auto& d : config.dns) servers += "nameserver " + d + "\n";
            const RootRun run =
                run_root(_elevation, {resolvconf.string(), "-a", iface + ".wg", "-m", "0", "-x"}, limit, servers);
            if (!run.ok) return fail_setup(epoch, "WireGuard setup failed: DNS: " + run.error);
            std::lock_guard lock(_mutex);
            _undo.push_back({resolvconf.string(), "-d", iface + ".wg", "-f"});
        }

        if (publish_up(epoch, iface)) watch(stop, epoch, config, iface);
    } catch (const std::exception& e) {
        if (current(epoch)) log()->error("WireGuard connect error: {}", e.what());
        fail_setup(epoch, std::string("WireGuard error: ") + e.what());
    }
}

bool WireGuardWrapper::remove_stale_interface(const Elevation& elevation, const std::string& iface) {
    try {
        if (!valid_iface(iface)) throw std::runtime_error("invalid interface name");
        const std::vector<std::string> del = {root_program("ip").string(), "link", "del", "dev", iface};
        // Only an interface whose recorded owner has ended (it may be another user's live
        // tunnel); checked here without root rights, and again by the root helper.
        const IfaceOwner owner = iface_owner(del.front(), iface);
        if (owner.state == IfaceOwner::State::NoInterface) return true;
        log()->warn("WireGuard: {}", owner_note(iface, owner));
        if (owner.state != IfaceOwner::State::OwnerGone) return false;
        if (elevation.root) {
            const RootRun run = run_root(elevation, del, std::chrono::seconds(30));
            if (!run.ok) throw std::runtime_error(run.error);
            return true;
        }
        // Without root rights nothing is asked for here: the root helper removes such an
        // interface only as the first step of a connect, which the next connect makes.
        log()->info("WireGuard: the next connect removes the interface {} with root rights.", iface);
        return false;
    } catch (const std::exception& e) {
        log()->warn("WireGuard: the interface {} left by an earlier run could not be removed: {}", iface, e.what());
        return false;
    }
}

bool WireGuardWrapper::publish_up(std::uint64_t epoch, const std::string& iface) {
    std::lock_guard publish(_publish_mutex);
    if (!current(epoch)) return false;
    _connected = true;
    emit log_line(q("\u2713 WireGuard tunnel established!"));
    emit connected();
    log()->info("WireGuard: Connected via {}.", iface);
    return true;
}

RootPlan WireGuardWrapper::helper_plan(const WireGuardConfig& config, const std::string& iface,
                                       const std::string& binary, const std::string& conf_text,
                                       const std::optional<Gateway>& v4, const std::optional<Gateway>& v6,
                                       const std::string& resolvconf) {
    const std::string ip = root_program("ip").string();
    const auto with_ip = [&ip](std::vector<std::string> cmd) {
        cmd.front() = ip;
        return cmd;
    };
    RootPlan plan;
    plan.iface = iface;
    plan.steps.push_back({"run", "ignore", {ip, "link", "del", "dev", iface}, {}, {}});  // a stale one
    plan.steps.push_back({"program", "fail", {binary}, {}, {}});
    plan.steps.push_back({"run", "fail", {root_program("wg").string(), "setconf", iface, "/dev/stdin"}, conf_text, {}});
    for (const auto& cmd : link_commands(config, iface)) {
        plan.steps.push_back({"run", cmd[1] == "address" ? "address" : "fail", with_ip(cmd), {}, {}});
    }
    if (carries_default_route(config)) {
        std::vector<std::string> hosts;
        for (const auto& peer : config.peers) {
            if (!peer.endpoint.empty()) hosts.push_back(split_endpoint(peer.endpoint).host);
        }
        for (const auto& cmd : endpoint_route_commands(hosts, v4, v6)) {
            auto undo = with_ip(cmd);
            undo[3] = "del";
            plan.steps.push_back({"run", "ignore", with_ip(cmd), {}, std::move(undo)});
        }
    }
    for (const auto& cmd : route_commands(config, iface)) plan.steps.push_back({"run", "route", with_ip(cmd), {}, {}});
    if (!config.dns.empty()) {
        std::string servers;
        for (const auto& d : config.dns) servers += "nameserver " + d + "\n";
        plan.steps.push_back({"run", "fail", {resolvconf, "-a", iface + ".wg", "-m", "0", "-x"}, servers,
                              {resolvconf, "-d", iface + ".wg", "-f"}});
    }
    return plan;
}

void WireGuardWrapper::setup_with_helper(std::stop_token stop, std::uint64_t epoch, const WireGuardConfig& config,
                                         const std::string& iface, const std::string& conf_text) {
    if (_elevation.pkexec.empty() || _elevation.helper.empty()) {
        return fail_setup(epoch, "WireGuard setup failed: root rights are needed: pkexec (policykit-1) and the "
                                 "program's root helper (libexec/corvan-vpn-helper, owned by root) must be installed.");
    }
    const std::string binary = root_program(_binary).string();
    // The root helper starts only a program that no other user can change, up to the root
    // folder; where the program lies under a folder others may write (an unpacked copy
    // under /tmp), say so before anyone is asked for a password.
    if (auto why = root_chain_problem(binary); !why.empty()) return fail_setup(epoch, tool_folder_refusal(why));
    std::optional<Gateway> v4, v6;
    if (carries_default_route(config)) {
        v4 = default_gateway("-4");
        v6 = default_gateway("-6");
    }
    std::string resolvconf;
    if (!config.dns.empty()) {
        try {
            resolvconf = root_program(_options.resolvconf.string()).string();
        } catch (const std::exception& e) {
            log()->warn("WireGuard: resolvconf not usable: {}", e.what());
            return fail_setup(epoch, "WireGuard setup failed: the configuration sets DNS servers, but resolvconf "
                                     "is not installed, so they cannot be applied.");
        }
    }
    const RootPlan plan = helper_plan(config, iface, binary, conf_text, v4, v6, resolvconf);

    std::shared_ptr<HelperRun> run;
    {
        std::lock_guard lock(_mutex);
        if (!current(epoch)) return;
        run = HelperRun::start(_elevation, plan, [this](const std::string& line) {
            log()->info("WireGuard: {}", line);
            emit log_line(q(line));
        });
        _wg_process = run->process;
        _helper_run = run;
        _iface = iface;
        _undo.clear();
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(_options.command_limit);
    const auto outcome = run->wait([&] { return !current(epoch) || stop.stop_requested(); }, limit, true);
    switch (outcome) {
        case HelperRun::Outcome::Up:
            if (publish_up(epoch, iface)) watch(stop, epoch, config, iface);
            return;
        case HelperRun::Outcome::Ended: {
            // The helper undid what it had done; nothing is left to take down.
            if (const int signal = run->killed_by(); signal != 0) {
                return fail_setup(epoch, tr_message("vpn.wireguard_helper_killed", {{"signal", signal}}));
            }
            const std::string failure = run->failure();
            if (failure.starts_with(TOOL_FOLDER_REFUSAL)) {
                return fail_setup(epoch, tool_folder_refusal(failure.substr(TOOL_FOLDER_REFUSAL.size())));
            }
            return fail_setup(epoch, "WireGuard setup failed: " + failure);
        }
        case HelperRun::Outcome::TimedOut:
            return fail_setup(epoch, "WireGuard: Connection timeout (" + std::to_string(_options.command_limit.count()) +
                                         "s)");
        case HelperRun::Outcome::Cancelled:
            return;  // the teardown that cancelled it ends the helper
    }
}

void WireGuardWrapper::watch(std::stop_token stop, std::uint64_t epoch, const WireGuardConfig& config,
                             const std::string& iface) {
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(_mutex);
        process = _wg_process;
    }
    bool keepalive = false;
    for (const auto& peer : config.peers) keepalive = keepalive || peer.persistent_keepalive > 0;
    const fs::path socket = _options.socket_dir / (iface + ".sock");
    auto next_handshake_check = std::chrono::steady_clock::now() + HANDSHAKE_POLL;
    // The tunnel's routes (those of IPv6 only where IPv6 is on): one that no longer goes
    // through the interface (removed, or replaced by a route through another device)
    // sends the traffic past the tunnel, which is a loss like the interface's end.
    std::vector<std::vector<std::string>> routes;
    const bool v6_off = ipv6_disabled_on(iface);
    for (auto& cmd : route_commands(config, iface)) {
        if (!(cmd[1] == "-6" && v6_off)) routes.push_back(std::move(cmd));
    }
    const std::string ip = routes.empty() ? std::string() : root_program("ip").string();
    auto next_route_check = std::chrono::steady_clock::now() + ROUTE_POLL;

    // `ends_by_itself`: the program or its interface ended, so the helper ends on its own.
    const auto lost = [&](const std::string& reason, bool ends_by_itself = true) {
        if (!current(epoch)) return;
        // The loss is reported before anything is undone: the kill switch acts on it, and
        // undoing (a DNS entry, routes) may take seconds while connections already take
        // the normal route.
        log()->warn("WireGuard tunnel lost: {}", reason);
        emit error(q("WireGuard tunnel lost: " + reason));
        // Behind the root helper: the program ends with its interface and the helper then
        // undoes the tunnel and ends; waiting for that spares the teardown a second
        // authentication.
        if (!_elevation.root && process && ends_by_itself) process->wait_for(_options.command_limit);
        teardown(true, StopWay::Close);
    };
    while (!stop.stop_requested() && current(epoch)) {
        if (!process || process->wait_for(_options.watch_interval)) return lost("the WireGuard program ended");
        if (!current(epoch)) return;
        if (::if_nametoindex(iface.c_str()) == 0) return lost("the interface " + iface + " is gone");
        if (!routes.empty() && std::chrono::steady_clock::now() >= next_route_check) {
            next_route_check = std::chrono::steady_clock::now() + ROUTE_POLL;
            for (const auto& cmd : routes) {
                // Unreadable (ip failed on a busy machine) says nothing either way.
                const auto why = tunnel_route_problem(ip, cmd[1], cmd[4], iface);
                if (why && !why->empty() && current(epoch) && ::if_nametoindex(iface.c_str()) != 0) {
                    return lost(*why, false);
                }
            }
        }
        if (_elevation.root && keepalive && std::chrono::steady_clock::now() >= next_handshake_check) {
            next_handshake_check = std::chrono::steady_clock::now() + HANDSHAKE_POLL;
            std::string reply;
            try {
                reply = uapi_exchange(socket, "get=1\n\n");
            } catch (const std::exception& e) {
                return lost(std::string("control socket: ") + e.what());
            }
            std::istringstream lines(reply);
            std::string line;
            const long long now = static_cast<long long>(std::time(nullptr));
            while (std::getline(lines, line)) {
                if (!line.starts_with("last_handshake_time_sec=")) continue;
                const long long sec = std::stoll(line.substr(24));
                if (sec != 0 && now - sec > _options.handshake_limit.count()) {
                    return lost("no handshake for " + std::to_string(now - sec) + " s");
                }
            }
        }
    }
}

void WireGuardWrapper::disconnect() {
    if (!_connected && !_setup_thread.running()) {
        _connected = false;
        emit disconnected();
        return;
    }
    ++_epoch;  // a set-up still running publishes nothing from now on
    _teardown_thread.request_stop();  // it may be watching a tunnel that a stop left standing
    _teardown_thread.join();
    _teardown_thread = OwnedThread("wireguard-teardown", [this](std::stop_token stop) {
        // A stop that left the tunnel standing: this thread watches it from now on.
        if (const auto epoch = teardown(true, StopWay::Ask)) {
            std::string iface;
            {
                std::lock_guard lock(_mutex);
                iface = _iface;
            }
            watch(stop, *epoch, parsed(), iface);
        }
    });
}

void WireGuardWrapper::do_disconnect() {
    // A user's stop still waiting for a password gives up (it holds the teardown lock): the
    // shutdown asks for nothing and keeps its bound.
    _closing = true;
    teardown(true, StopWay::Close);
}

std::optional<std::uint64_t> WireGuardWrapper::teardown(bool report, StopWay way) {
    std::lock_guard serial(_teardown_mutex);
    if (report) emit log_line(q("Disconnecting WireGuard..."));
    std::shared_ptr<Process> process;
    std::vector<std::vector<std::string>> undo;
    std::string iface;
    std::shared_ptr<HelperRun> helper;
    {
        std::lock_guard publish(_publish_mutex);
        std::lock_guard lock(_mutex);
        ++_epoch;
        process = _wg_process;
        undo.swap(_undo);
        iface = _iface.empty() ? std::string(IFACE_NAME) : _iface;
        helper = _helper_run;
    }
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(_options.command_limit);
    std::string standing;  // why the tunnel still stands
    try {
        if (helper) {
            standing = stop_helper(*helper, iface, limit, way);
        } else if (_elevation.root) {
            teardown_commands(undo, iface, process, limit);
        }  // not root and no helper run: nothing of this wrapper's runs with root rights
    } catch (const std::exception& e) {
        log()->warn("WireGuard disconnect error: {}", e.what());
        if (helper && helper->process->running()) standing = e.what();
    }
    if (!standing.empty() && helper && !_connected) {
        // A set-up cancelled before it came up (a step of it slower than the close wait):
        // no tunnel was up, so no "still up". The helper ends once the step it runs is
        // over (it sees this side gone) and undoes what it did: waited for here, on this
        // worker thread, within its command bound (not by the shutdown); then it is down.
        log()->info("WireGuard: the cancelled set-up still runs ({}); waiting for the root helper to end.", standing);
        if (report) emit log_line(q("The cancelled set-up still runs: waiting for the root helper to undo it..."));
        if (_closing || !wait_for_end(*helper->process, CANCELLED_SETUP_WAIT, [this] { return _closing.load(); })) {
            log()->warn("WireGuard: the root helper of the cancelled set-up has not ended; it is left.");
        }
        standing.clear();
    }
    if (!standing.empty()) {
        // No disconnect happened: the tunnel, its routes and the helper stand. It stays
        // connected and watched (the kill switch keeps holding), and the user reads why.
        log()->warn("WireGuard: the tunnel is still up: {}", standing);
        std::optional<std::uint64_t> watch_again;
        {
            std::lock_guard publish(_publish_mutex);
            if (_connected) watch_again = ++_epoch;
        }
        if (report) emit still_up(q(tr_message("vpn.tunnel_still_up", {{"reason", standing}})));
        return watch_again;
    }
    {
        std::lock_guard lock(_mutex);
        _wg_process.reset();
        if (_helper_run == helper) _helper_run.reset();
    }
    _connected = false;
    if (report) emit disconnected();
    return std::nullopt;
}

std::string WireGuardWrapper::stop_helper(HelperRun& helper, const std::string& iface, std::chrono::milliseconds limit,
                                          StopWay way) {
    if (!helper.process->running()) return {};  // it ended and undid its tunnel itself
    if (way == StopWay::Ask && helper.is_up() && !_closing) {
        // A standing tunnel: one more helper run (one authentication) stops it, and it
        // takes its tunnel down as it ends. Only its end counts as a disconnect.
        RootPlan plan;
        plan.iface = iface;
        plan.steps.push_back({"stop", "fail", {std::to_string(helper.process->pid())}, {}, {}});
        // A dialog given up at shutdown keeps nothing waiting (pkexec cannot be signalled).
        auto stopper = HelperRun::start(_elevation, plan, {}, std::chrono::seconds(1));
        const auto outcome = stopper->wait([this] { return _closing.load(); }, limit, false);
        if (outcome == HelperRun::Outcome::Ended) {
            const auto result = stopper->process->wait_for(std::chrono::milliseconds(0));
            if (result && result->ok()) {
                if (helper.process->wait_for(STOP_END_WAIT)) return {};
                return "the root helper did not end";
            }
            // Refused, or it found no helper run: the helper may have ended meanwhile (killed
            // while the dialog was open). Then the disconnect is done.
            if (helper.process->wait_for(ENDED_CHECK)) return {};
            return stopper->failure();
        }
        if (outcome == HelperRun::Outcome::TimedOut) {
            if (helper.process->wait_for(ENDED_CHECK)) return {};
            return "the root helper did not answer within " + std::to_string(limit.count() / 1000) + " s";
        }
        // Cancelled: the wrapper goes away; the way below asks for nothing.
    }
    // Still pkexec waiting for the user (ours to signal), a set-up not up yet, a loss or
    // the shutdown: SIGTERM where we may signal it, else our ends of its pipes close
    // (process.h); either way the helper undoes what it did and ends.
    helper.process->terminate();
    if (helper.process->wait_for(CLOSE_WAIT)) {
        if (helper.process->wait().left_running) return "the root helper did not end";
        return {};
    }
    return "the root helper did not end";
}

void WireGuardWrapper::teardown_commands(const std::vector<std::vector<std::string>>& undo, const std::string& iface,
                                         const std::shared_ptr<Process>& process, std::chrono::milliseconds limit) {
    {
        for (const auto& cmd : undo) run_root(_elevation, cmd, limit);
        // Only the interface that carries this run's own owner record (as the root helper
        // does): a set-up that stopped before its program made one, a program that failed
        // because another run's interface of that name appeared, or a name taken again
        // after a loss leave an interface that is someone else's.
        if (process) {
            const IfaceOwner owner = iface_owner(root_program("ip").string(), iface);
            if (owner.state == IfaceOwner::State::OwnerRunning && owner.pid == ::getpid() && owner.uid == ::getuid()) {
                run_root(_elevation, {"ip", "link", "del", "dev", iface}, limit);
            } else if (owner.state != IfaceOwner::State::NoInterface) {
                log()->info("WireGuard: {} is not this run's interface; left alone.", iface);
            }
        }
        if (process && !process->wait_for(PROGRAM_END_WAIT)) {
            // Only the program this wrapper started, by its recorded PID.
            const pid_t pid = process->pid();
            if (::kill(pid, SIGTERM) != 0 && errno == EPERM) {
                run_root(_elevation, {"kill", "-15", std::to_string(pid)}, limit);
            }
            if (!process->wait_for(PROGRAM_END_WAIT)) process->kill();
        }
    }
}

}  // namespace corvan
