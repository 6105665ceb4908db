#include "wrappers/openvpn_wrapper.h"

#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <QMetaObject>

#include "core/system/logging.h"
#include "core/system/text.h"
#include "i18n/translator.h"
#include "utils/secure_random.h"
#include "wrappers/control_socket.h"
#include "wrappers/iface_owner.h"
#include "wrappers/openvpn_profile.h"

CORVAN_MODULE_LOGGER("src.wrappers.openvpn_wrapper")

namespace corvan {

namespace fs = std::filesystem;

namespace {

constexpr auto TERM_WAIT = std::chrono::seconds(5);
constexpr auto KILL_WAIT = std::chrono::seconds(3);
// A stop request behind pkexec: the user's time in the password dialog counts too.
constexpr auto PKEXEC_KILL_LIMIT = std::chrono::seconds(60);
// After a kill that ran, how long the program takes to end.
constexpr auto STOP_END_WAIT = std::chrono::seconds(15);
// After "signal SIGTERM" over the management socket (within SHUTDOWN_BOUND).
constexpr auto MANAGEMENT_END_WAIT = std::chrono::seconds(8);
constexpr auto MANAGEMENT_IO_LIMIT = std::chrono::seconds(2);
// How long a stop that failed looks again whether the program has ended meanwhile.
constexpr auto ENDED_CHECK = std::chrono::milliseconds(1000);
constexpr auto MONITOR_POLL = std::chrono::milliseconds(200);
// A child behind pkexec cannot be signalled: closing its pipes does not end OpenVPN, so
// its Process does not wait for that long.
constexpr auto UNSIGNALLED_WAIT = std::chrono::milliseconds(1000);
constexpr const char* AUTH_PREFIX = "corvan_ovpn_";
constexpr const char* AUTH_SUFFIX = ".auth";
constexpr const char* PID_RECORD = "openvpn.pid";

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string join_list(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

}  // namespace

OpenVPNWrapper::OutputEvent OpenVPNWrapper::classify_line(std::string_view line) {
    if (line.find("Initialization Sequence Completed") != std::string_view::npos) return OutputEvent::Connected;
    if (line.find("AUTH_FAILED") != std::string_view::npos) return OutputEvent::AuthFailed;
    if (line.find("TLS Error") != std::string_view::npos) return OutputEvent::TlsError;
    if (line.find("process restarting") != std::string_view::npos ||
        line.find("Closing TUN/TAP interface") != std::string_view::npos) {
        return OutputEvent::Restarting;
    }
    return OutputEvent::None;
}

std::string OpenVPNWrapper::failure_reason(const std::vector<std::string>& lines) {
    static const std::regex STAMP(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? +)");
    static const std::regex ERROR_LINE(
        R"(error|fatal|fail|cannot|refused|denied|unreachable|timeout|restarting|AUTH_FAILED|VERIFY)",
        std::regex::icase);
    std::vector<std::string> picked;
    for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < 3; ++it) {
        const std::string line = std::regex_replace(*it, STAMP, "");
        if (std::regex_search(line, ERROR_LINE)) picked.insert(picked.begin(), line);
    }
    if (picked.empty() && !lines.empty()) picked.push_back(std::regex_replace(lines.back(), STAMP, ""));
    std::string out;
    for (const auto& p : picked) out += (out.empty() ? "" : " | ") + p;
    return out;
}

std::vector<std::string> OpenVPNWrapper::script_directives(std::string_view config_text) {
    return read_openvpn_text(config_text, {}).runs_programs;
}

std::vector<std::string> OpenVPNWrapper::base_command(const std::string& binary,
                                                      const fs::path& absolute_config,
                                                      const fs::path& auth_file) {
    std::vector<std::string> cmd = {binary, "--cd", absolute_config.parent_path().string(),
                                    "--config", absolute_config.string()};
    if (!auth_file.empty()) {
        cmd.emplace_back("--auth-user-pass");
        cmd.emplace_back(auth_file.string());
    }
    return cmd;
}

namespace {

// One command over OpenVPN's management socket: its reply line ("SUCCESS: ..." or
// "ERROR: ..."), after the greeting. Throws std::runtime_error when there is none.
std::string management_command(const fs::path& socket_path, const std::string& command) {
    std::string reply;
    const auto answered = [&reply](const std::string& got) {
        std::istringstream lines(got);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with("SUCCESS:") || line.starts_with("ERROR:")) {
                reply = line;
                return true;
            }
        }
        return false;
    };
    unix_socket_exchange(socket_path, command + "\n", MANAGEMENT_IO_LIMIT, answered);
    if (reply.empty()) throw std::runtime_error("no answer on the management socket");
    return reply;
}

}  // namespace

OpenVPNWrapper::OpenVPNWrapper(const fs::path& binary_path, Elevation elevation, VpnRuntimeDir runtime_dir)
    : _binary(binary_path.string()), _elevation(std::move(elevation)), _runtime(std::move(runtime_dir)) {
    std::error_code ec;
    if (!fs::is_regular_file(binary_path, ec)) {
        throw std::runtime_error("OpenVPN binary not found: " + binary_path.string());
    }
}

OpenVPNWrapper::OpenVPNWrapper(NoBinary, Elevation elevation, VpnRuntimeDir runtime_dir)
    : _elevation(std::move(elevation)), _runtime(std::move(runtime_dir)) {}

std::string OpenVPNWrapper::clean_up_stale_run(Elevation elevation, VpnRuntimeDir runtime_dir,
                                               std::function<bool()> cancelled) {
    OpenVPNWrapper stale(NoBinary{}, std::move(elevation), std::move(runtime_dir));
    return stale.clean_up_stale(std::move(cancelled));
}

OpenVPNWrapper::~OpenVPNWrapper() {
    try {
        _closing = true;  // a stop waiting for a password gives up
        stop(false, false);
        _monitor_thread.request_stop();
        _monitor_thread.join();
        cleanup_auth();
    } catch (...) {
        // A destructor passes nothing on; the Process object still reaps (or leaves) its child.
    }
}

bool OpenVPNWrapper::is_connected() const {
    std::lock_guard lock(_mutex);
    return _running && _process && _process->running();
}

fs::path OpenVPNWrapper::management_socket() const {
    std::lock_guard lock(_mutex);
    return _management;
}

fs::path OpenVPNWrapper::auth_file() const {
    std::lock_guard lock(_mutex);
    return _auth_file;
}

std::vector<std::string> OpenVPNWrapper::last_command() const {
    std::lock_guard lock(_mutex);
    return _last_command;
}

std::string OpenVPNWrapper::script_warning() const {
    std::lock_guard lock(_mutex);
    return _script_warning;
}

void OpenVPNWrapper::connect(const fs::path& config_path, const std::string& auth_user,
                             const std::string& auth_pass) {
    if (is_connected()) {
        log()->warn("OpenVPN already connected.");
        return;
    }
    // The monitor of an earlier start of this object: its child has ended, or a cancelled
    // start is given up now.
    _monitor_thread.request_stop();
    _monitor_thread.join();
    // A tunnel an earlier run of this data folder left: stopped through its own way out
    // (no password is asked on the caller's thread); one that still stands is not joined
    // by a second.
    if (const std::string standing = kill_stale(false); !standing.empty()) {
        emit error(q(standing));
        return;
    }

    std::error_code ec;
    const fs::path config = fs::absolute(config_path, ec).lexically_normal();
    if (ec || !fs::is_regular_file(config, ec)) {
        emit error(q("Config file not found: " + config_path.string()));
        return;
    }
    // Read as OpenVPN reads it (quotes, includes, inline blocks): a profile that takes
    // away the way to watch or stop the tunnel is refused, programs and root paths warned.
    const OpenVpnProfile profile = read_openvpn_profile(config);
    if (!profile.readable) {
        emit error(q("Config file not readable: " + config.string()));
        return;
    }
    if (!profile.refused.empty()) {
        log()->error("OpenVPN: the configuration is refused: {}", log_text(profile.refused));
        emit error(q(profile.refused));
        return;
    }
    std::string warning;
    if (!profile.runs_programs.empty()) {
        warning = "Warning: the OpenVPN configuration asks to run programs (" + join_list(profile.runs_programs) +
                  "); they run with root rights.";
    }
    if (!profile.root_paths.empty()) {
        warning += std::string(warning.empty() ? "Warning: " : " ") +
                   "The OpenVPN configuration writes or reads these paths with root rights: " +
                   join_list(profile.root_paths) + ".";
    }
    {
        std::lock_guard lock(_mutex);
        _script_warning = warning;
    }
    if (!warning.empty()) {
        log()->warn("OpenVPN: {}", warning);
        emit log_line(q(warning));
    }

    fs::path auth;
    if (!auth_user.empty() && !auth_pass.empty()) {
        auth = _runtime.write_secret(AUTH_PREFIX, AUTH_SUFFIX, auth_user + "\n" + auth_pass + "\n");
        std::lock_guard lock(_mutex);
        _auth_file = auth;
    }

    if (!_elevation.can_elevate()) {
        cleanup_auth();
        emit error(q("Root privileges required. Install policykit-1 or run as root."));
        return;
    }
    std::vector<std::string> cmd;
    fs::path management;
    try {
        std::vector<std::string> base = base_command(_binary, config, auth);
        if (!_elevation.root) {
            // The way out behind pkexec (see the header): after the configuration, so a
            // management line of the profile does not replace it.
            _runtime.ensure();
            management = _runtime.path() / ("openvpn-" + secure_random::choose("abcdefghijklmnopqrstuvwxyz0123456789", 12) +
                                            ".sock");
            // OpenVPN cuts a longer path silently (and listens elsewhere): the way out
            // must fit sun_path, or the tunnel does not start.
            if (management.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
                throw std::runtime_error(tr_message("vpn.openvpn_socket_path_long",
                                                    {{"path", management.string()},
                                                     {"limit", static_cast<long long>(sizeof(sockaddr_un{}.sun_path) - 1)}}));
            }
            base.insert(base.end(), {"--management", management.string(), "unix"});
            if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) {
                base.insert(base.end(), {"--management-client-user", pw->pw_name});
            }
        }
        cmd = _elevation.elevate(base);
    } catch (const std::exception& e) {
        cleanup_auth();
        emit error(q(is_tr_message(e.what()) ? std::string(e.what()) : std::string("Failed to start OpenVPN: ") + e.what()));
        log()->error("OpenVPN start error: {}", e.what());
        return;
    }
    {
        std::lock_guard lock(_mutex);
        _last_command = cmd;
        _management = management;
        _stopping = false;
    }
    log()->info("OpenVPN: Connecting with {}", config.filename().string());
    emit log_line(q("Running: " + join(cmd)));

    try {
        ProcessOptions options;
        options.argv = cmd;
        options.keep_lines = 20;
        options.on_line = [this](std::string_view line, ProcessStream) { handle_line(line); };
        options.unsignalled_wait = UNSIGNALLED_WAIT;
        auto process = std::make_shared<Process>(std::move(options));
        {
            std::lock_guard lock(_mutex);
            _recent.clear();
        }
        // Running before the start: the first output lines may arrive at once.
        _running = true;
        std::string start_error;
        if (!process->start(&start_error)) throw std::runtime_error(start_error);
        {
            std::lock_guard lock(_mutex);
            _process = process;
        }
        write_pid_record(process->pid());
        _monitor_thread = OwnedThread("openvpn-monitor",
                                      [this, process](std::stop_token stop) { monitor_body(stop, process); });
    } catch (const std::exception& e) {
        _running = false;
        cleanup_auth();
        emit error(q(std::string("Failed to start OpenVPN: ") + e.what()));
        log()->error("OpenVPN start error: {}", e.what());
    }
}

void OpenVPNWrapper::handle_line(std::string_view line) {
    bool stopping = false;
    {
        std::lock_guard lock(_mutex);
        stopping = _stopping;
    }
    if (!_running || stopping) {
        // A stop was asked for: the rest of the output is not reported. A start that was
        // cancelled before it came up and still runs (its password dialog was open) is
        // ended the moment it comes up, without asking.
        if (!_running && !stopping && classify_line(line) == OutputEvent::Connected) {
            const std::string why = ask_management_to_stop();
            log()->info("OpenVPN: a cancelled start came up and is ended{}{}", why.empty() ? "" : ": ", why);
        }
        return;
    }
    {
        std::lock_guard lock(_mutex);
        _recent.emplace_back(line);
        if (_recent.size() > 20) _recent.erase(_recent.begin());
    }
    emit log_line(q(line));
    switch (classify_line(line)) {
        case OutputEvent::Connected:
            _tunnel_up = true;
            {
                std::lock_guard lock(_mutex);
                _recent.clear();  // a later loss is explained by what follows
            }
            emit connected();
            log()->info("OpenVPN: Connected.");
            break;
        case OutputEvent::Restarting:
            // OpenVPN restarts inside its process: tun and routes are gone until it is
            // up again (then "Initialization Sequence Completed" reports it up once more).
            if (_tunnel_up.exchange(false)) {
                std::vector<std::string> recent;
                {
                    std::lock_guard lock(_mutex);
                    recent = _recent;
                }
                const std::string reason = failure_reason(recent);
                log()->warn("OpenVPN tunnel lost: {}", reason);
                emit error(q("OpenVPN tunnel lost: " + reason));
            }
            break;
        case OutputEvent::AuthFailed:
            emit error(q("Authentication failed"));
            break;
        case OutputEvent::TlsError:
            emit error(q("TLS Error: " + std::string(line)));
            break;
        case OutputEvent::None:
            break;
    }
}

void OpenVPNWrapper::monitor_body(std::stop_token stop, std::shared_ptr<Process> process) {
    bool clean_exit = false;
    try {
        // Bounded: the wrapper going away ends the watch (its destructor has stopped the
        // program, or left one it could not end).
        std::optional<ProcessResult> ended;
        while (!(ended = process->wait_for(MONITOR_POLL))) {
            if (stop.stop_requested()) return;
        }
        clean_exit = ended->ok();
    } catch (const std::exception& e) {
        if (_running) log()->debug("OpenVPN monitor error: {}", e.what());
    }
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return;  // the stop under way reports this end
        if (!_running.exchange(false)) return;
    }
    // The program ended without a disconnect request: the tunnel is lost, for the
    // reason OpenVPN's last output gives.
    _tunnel_up = false;
    std::vector<std::string> recent;
    {
        std::lock_guard lock(_mutex);
        recent = _recent;
    }
    std::string reason = failure_reason(recent);
    if (reason.empty()) reason = "the OpenVPN program ended";
    // The process behind pkexec ended, but OpenVPN may go on without it (a profile's
    // "daemon" forks it into the background): whoever still listens on this run's
    // management socket is that OpenVPN. It is ended through that socket; one that does
    // not end is reported as a tunnel that is still up, never as a disconnect.
    fs::path management;
    {
        std::lock_guard lock(_mutex);
        management = _management;
    }
    // A daemon's parent ends with success at once, and the daemon opens the socket a
    // little later: that end waits for it (bounded).
    const auto live = [&] { return probe_control_socket(management).state == ControlSocket::State::Live; };
    if (!management.empty() && clean_exit) {
        const auto until = std::chrono::steady_clock::now() + MANAGEMENT_END_WAIT;
        while (!live() && std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!management.empty() && live()) {
        const std::string why = ask_management_to_stop();
        const auto deadline = std::chrono::steady_clock::now() + MANAGEMENT_END_WAIT;
        while (probe_control_socket(management).state == ControlSocket::State::Live &&
               std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (probe_control_socket(management).state == ControlSocket::State::Live) {
            const std::string standing = "OpenVPN went on in the background after its process ended" +
                                         (why.empty() ? std::string() : " (" + why + ")");
            log()->error("OpenVPN: {}", standing);
            emit error(q(tr_message("vpn.tunnel_still_up", {{"reason", standing}})));
            return;  // its record and socket stay: its way out
        }
        reason = "OpenVPN went on in the background after its process ended (was it told to run as a daemon?); "
                 "it was stopped";
    }
    log()->error("OpenVPN stopped: {}", reason);
    emit error(q("OpenVPN stopped: " + reason));
    cleanup_auth();
    remove_pid_record(process->pid());
    emit_disconnected_queued();
}

void OpenVPNWrapper::remove_pid_record(pid_t pid) {
    // The record may name a newer tunnel's process by now (a replaced wrapper ending late):
    // only this wrapper's own record goes.
    const fs::path record = _runtime.path() / PID_RECORD;
    pid_t recorded = 0;
    try {
        const std::optional<std::string> text = _runtime.read_private(PID_RECORD);
        if (!text) return;
        std::istringstream in(*text);
        if (!(in >> recorded) || recorded != pid) return;
    } catch (const std::exception& e) {
        log()->warn("OpenVPN: PID record left alone: {}", e.what());
        return;
    }
    std::error_code ec;
    fs::remove(record, ec);
}

void OpenVPNWrapper::disconnect() { stop(true, true); }

void OpenVPNWrapper::do_disconnect() {
    _closing = true;  // a user's stop waiting for a password gives up, and nothing asks again
    stop(false, true);
}

void OpenVPNWrapper::stop(bool ask, bool report) {
    std::lock_guard stop_lock(_disconnect_lock);
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(_mutex);
        process = _process;
        _stopping = process != nullptr;
    }
    if (!process) {
        _running = false;
        _tunnel_up = false;
        if (report) emit_disconnected_queued();
        return;
    }
    const bool was_up = _tunnel_up;
    std::string standing;
    try {
        standing = stop_process(process, ask && was_up && !_closing);
    } catch (const std::exception& e) {
        standing = e.what();
    }
    if (!standing.empty()) {
        bool runs = false;
        bool stands = false;
        {
            // Under the lock the monitor reads too: when the tunnel stands, an end from now
            // on is the monitor's to report; otherwise nobody reports it but this stop.
            std::lock_guard lock(_mutex);
            runs = process->running();
            // A tunnel that stood and whose stop (the dialog, or the way out) did not end
            // it still stands: it is reported so and stays watched, whoever stopped it.
            stands = runs && was_up;
            if (!stands) _running = false;
            _stopping = false;
        }
        if (stands) {
            // No disconnect happened: the tunnel stands, connected and watched.
            log()->warn("OpenVPN: the tunnel is still up: {}", standing);
            const QString reason = q(tr_message("vpn.tunnel_still_up", {{"reason", standing}}));
            if (report) {
                const bool queued = QMetaObject::invokeMethod(this, [this, reason] { emit still_up(reason); },
                                                              Qt::QueuedConnection);
                if (!queued) emit still_up(reason);
            }
            return;
        }
        // A start cancelled before it came up, or the shutdown: nothing asks for a password
        // here, and a program that did not end is left (logged); it never reports up.
        if (runs) log()->warn("OpenVPN: the program did not end ({}); it is left running.", standing);
    }
    _running = false;
    _tunnel_up = false;
    {
        std::lock_guard lock(_mutex);
        _stopping = false;
        // A program that still runs keeps its Process (its output is watched for a late
        // "up", which ends it at once); one that has ended goes.
        if (_process == process && !process->running()) _process.reset();
    }
    if (!process->running()) {
        _monitor_thread.request_stop();
        _monitor_thread.join();
        remove_pid_record(process->pid());
    }
    cleanup_auth();
    if (report) emit_disconnected_queued();
    log()->info("OpenVPN: Disconnected.");
}

std::string OpenVPNWrapper::stop_process(const std::shared_ptr<Process>& process, bool ask) {
    if (!process->running()) return {};
    const pid_t pid = process->pid();
    if (pid <= 0) return {};
    if (::kill(pid, SIGTERM) == 0 || errno != EPERM) {
        // Ours to signal (as root, or a child that runs as this user).
        if (process->wait_for(TERM_WAIT)) return {};
        log()->warn("OpenVPN: Process did not terminate within 5s, sending SIGKILL.");
        ::kill(pid, SIGKILL);
        if (process->wait_for(KILL_WAIT)) return {};
        log()->error("OpenVPN: Failed to kill process after SIGKILL.");
        return "the OpenVPN program did not end";
    }
    // Root behind pkexec.
    std::string why;
    if (ask) {
        // A standing tunnel: one authentication, and only the program's end counts.
        why = elevated_kill(pid, SIGTERM);
        if (why.empty()) {
            if (process->wait_for(STOP_END_WAIT)) return {};
            why = "the OpenVPN program did not end";
        }
    } else {
        // The program opens its management socket as it starts: a stop that comes first
        // tries again until it is there, within the same bound.
        const auto deadline = std::chrono::steady_clock::now() + MANAGEMENT_END_WAIT;
        for (;;) {
            why = ask_management_to_stop();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (why.empty()) {
                if (process->wait_for(std::max(left, std::chrono::milliseconds(0)))) return {};
                why = "the OpenVPN program did not end";
                break;
            }
            if (process->wait_for(std::chrono::milliseconds(200))) return {};
            if (left.count() <= 0) break;
        }
    }
    // It may have ended meanwhile (killed from outside while the dialog was open): then
    // the stop is done.
    if (process->wait_for(ENDED_CHECK)) return {};
    return why;
}

std::string OpenVPNWrapper::ask_management_to_stop() {
    fs::path socket;
    {
        std::lock_guard lock(_mutex);
        socket = _management;
    }
    if (socket.empty()) return "no management socket";
    try {
        const std::string reply = management_command(socket, "signal SIGTERM");
        if (reply.starts_with("SUCCESS:")) return {};
        return "the management socket answered: " + reply;
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string OpenVPNWrapper::elevated_kill(pid_t pid, int sig) {
    if (_elevation.root || _elevation.pkexec.empty()) return "no way to root rights";
    ProcessOptions o;
    try {
        o.argv = _elevation.elevate({"kill", sig == SIGKILL ? "-9" : "-15", std::to_string(pid)});
    } catch (const std::exception& e) {
        return e.what();
    }
    o.capture_stderr = true;
    o.timeout = PKEXEC_KILL_LIMIT;
    // The shutdown does not wait for a password: a dialog still open is given up.
    o.cancel_requested = [this] { return _closing.load() || (_cancel_stale && _cancel_stale()); };
    o.unsignalled_wait = UNSIGNALLED_WAIT;
    const ProcessResult r = run_process(std::move(o));
    if (r.ok()) {
        log()->debug("OpenVPN: pkexec kill {} executed.", pid);
        return {};
    }
    if (!r.started) return r.start_error.empty() ? "could not start pkexec" : r.start_error;
    if (r.cancelled || r.left_running) return "the stop was given up";
    if (r.timed_out) {
        log()->warn("OpenVPN: pkexec kill timed out (user may not have authenticated).");
        return "no authentication within " + std::to_string(PKEXEC_KILL_LIMIT.count()) + " s";
    }
    const std::string text = trim(r.stderr_text);
    return text.empty() ? "the stop was refused (" + r.describe() + ")" : text;
}

void OpenVPNWrapper::write_pid_record(pid_t pid) {
    // "<pid> <start time> <management socket>": the way out of this run, for a later start
    // of this data folder when this run is killed. Written whole (a new file renamed over).
    try {
        _runtime.ensure();
        fs::path management;
        {
            std::lock_guard lock(_mutex);
            management = _management;
        }
        const fs::path record = _runtime.path() / PID_RECORD;
        const fs::path next = _runtime.path() / (std::string(PID_RECORD) + ".new");
        {
            std::ofstream out(next, std::ios::trunc);
            out << pid << ' ' << process_start_time(pid) << ' ' << management.string() << '\n';
            if (!out.flush()) throw std::runtime_error("cannot write " + next.string());
        }
        fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write);
        fs::rename(next, record);
    } catch (const std::exception& e) {
        log()->debug("OpenVPN: PID record not written: {}", e.what());
    }
}

std::string OpenVPNWrapper::kill_stale(bool ask) {
    const fs::path record = _runtime.path() / PID_RECORD;
    pid_t pid = 0;
    unsigned long long started = 0;
    fs::path socket;
    // The record is trusted only in a private folder of this user, as a private file of
    // this user: anybody else could have planted it to have a process of theirs choosing
    // signalled (the temp fallback's name is predictable). Otherwise nothing is read,
    // signalled or removed, and the refusal is reported.
    try {
        const std::optional<std::string> text = _runtime.read_private(PID_RECORD);
        if (!text) return {};  // no earlier run left a tunnel
        std::istringstream in(*text);
        std::string socket_text;
        if (in >> pid >> started) {
            std::getline(in >> std::ws, socket_text);
            socket = socket_text;
        }
    } catch (const std::exception& e) {
        log()->error("OpenVPN: the runtime folder is not trusted: {}", e.what());
        return tr_message("vpn.runtime_folder_untrusted", {{"reason", std::string(e.what())}});
    }
    const auto alive = [&] { return pid > 0 && started != 0 && process_start_time(pid) == started; };
    const auto cancelled = [this] { return _closing.load() || (_cancel_stale && _cancel_stale()); };
    // Waits until the recorded process has ended (true), the shutdown came, or `limit`.
    const auto ended_within = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (alive()) {
            if (cancelled() || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    std::string standing;
    // Only the process this program recorded for this data folder, and only while the PID
    // still names it.
    if (alive()) {
        log()->warn("OpenVPN: Found stale process: [{}] (the tunnel of an earlier run)", pid);
        emit log_line(q("Killing 1 stale OpenVPN process(es)..."));
        // Its own way out first: no password, the program ends its tunnel itself.
        std::string why = socket.empty() ? "no management socket was recorded" : "not stopped by a connect";
        // A connect (the caller's thread) does not wait on the socket: the start-up
        // clean-up on the guard's reaper has tried it already.
        if (!socket.empty() && ask) {
            try {
                const std::string reply = management_command(socket, "signal SIGTERM");
                why = reply.starts_with("SUCCESS:") ? std::string() : "the management socket answered: " + reply;
            } catch (const std::exception& e) {
                why = e.what();
            }
            if (why.empty() && !ended_within(MANAGEMENT_END_WAIT)) why = "the OpenVPN program did not end";
        }
        if (alive() && !cancelled()) {
            if (::kill(pid, SIGTERM) == 0) {
                // Ours to signal (as root, or a program that runs as this user).
                if (!ended_within(TERM_WAIT)) {
                    ::kill(pid, SIGKILL);
                    ended_within(KILL_WAIT);
                }
            } else if (errno == EPERM && ask) {
                // Root behind pkexec whose way out failed: one request, given up at the shutdown.
                log()->warn("OpenVPN: the earlier run's way out failed ({}); asking to stop it.", why);
                const std::string killed = elevated_kill(pid, SIGTERM);
                if (!killed.empty()) {
                    why = killed;
                } else if (!ended_within(STOP_END_WAIT)) {
                    why = "the OpenVPN program did not end";
                }
            }
        }
        if (alive()) {
            standing = tr_message("vpn.earlier_tunnel_still_up", {{"pid", static_cast<long long>(pid)}, {"reason", why}});
            log()->warn("OpenVPN: the tunnel of an earlier run (process {}) is still up: {}", pid, why);
        } else {
            log()->info("OpenVPN: the tunnel of an earlier run has ended.");
            emit log_line(q("The OpenVPN tunnel of an earlier run has ended."));
        }
    }
    if (!standing.empty()) return standing;  // its record, socket and secrets stay: they are its way out
    std::error_code ec;
    fs::remove(record, ec);
    if (!socket.empty() && socket.parent_path() == _runtime.path()) fs::remove(socket, ec);
    for (const auto& entry : fs::directory_iterator(_runtime.path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(AUTH_PREFIX) && name.ends_with(AUTH_SUFFIX)) {
            std::error_code rm;
            if (fs::remove(entry.path(), rm)) log()->debug("Cleaned up stale auth file: {}", entry.path().string());
        }
    }
    return {};
}

std::string OpenVPNWrapper::clean_up_stale(std::function<bool()> cancelled) {
    _cancel_stale = std::move(cancelled);
    std::string standing;
    try {
        standing = kill_stale(true);
    } catch (const std::exception& e) {
        log()->debug("OpenVPN: Stale process cleanup error: {}", e.what());
    }
    _cancel_stale = {};
    return standing;
}

void OpenVPNWrapper::cleanup_auth() {
    std::lock_guard lock(_mutex);
    if (_auth_file.empty()) return;
    std::error_code ec;
    fs::remove(_auth_file, ec);
    _auth_file.clear();
}

void OpenVPNWrapper::emit_disconnected_queued() {
    const bool queued = QMetaObject::invokeMethod(this, [this] { emit disconnected(); }, Qt::QueuedConnection);
    if (!queued) emit disconnected();
}

}  // namespace corvan
