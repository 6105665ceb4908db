#include "wrappers/openvpn_wrapper.h"

#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <QMetaObject>

#include "core/system/logging.h"
#include "wrappers/iface_owner.h"

CORVAN_MODULE_LOGGER("src.wrappers.openvpn_wrapper")

namespace corvan {

namespace fs = std::filesystem;

namespace {

constexpr auto TERM_WAIT = std::chrono::seconds(5);
constexpr auto KILL_WAIT = std::chrono::seconds(3);
constexpr auto PKEXEC_KILL_LIMIT = std::chrono::seconds(15);
constexpr const char* AUTH_PREFIX = "corvan_ovpn_";
constexpr const char* AUTH_SUFFIX = ".auth";
constexpr const char* PID_RECORD = "openvpn.pid";

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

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
    static const std::set<std::string> RUNS_PROGRAM = {
        "up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify",
        "auth-user-pass-verify", "client-connect", "client-disconnect", "learn-address",
        "plugin", "tls-crypt-v2-verify", "tls-export-cert"};
    std::vector<std::string> found;
    std::istringstream in{std::string(config_text)};
    std::string line;
    bool in_block = false;  // inline files (<ca> ... </ca>) hold no directives
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (word.starts_with('<')) {
            in_block = !word.starts_with("</");
            continue;
        }
        if (in_block || word.starts_with('#') || word.starts_with(';')) continue;
        if (word.starts_with("--")) word.erase(0, 2);
        bool runs = RUNS_PROGRAM.contains(word);
        if (word == "script-security") {
            std::string level;
            runs = (words >> level) && level != "0" && level != "1";
        }
        if (runs && std::find(found.begin(), found.end(), word) == found.end()) found.push_back(word);
    }
    return found;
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

OpenVPNWrapper::OpenVPNWrapper(const fs::path& binary_path, Elevation elevation, VpnRuntimeDir runtime_dir)
    : _binary(binary_path.string()), _elevation(std::move(elevation)), _runtime(std::move(runtime_dir)) {
    std::error_code ec;
    if (!fs::is_regular_file(binary_path, ec)) {
        throw std::runtime_error("OpenVPN binary not found: " + binary_path.string());
    }
}

OpenVPNWrapper::~OpenVPNWrapper() {
    try {
        std::shared_ptr<Process> process;
        {
            std::lock_guard lock(_mutex);
            process = _process;
        }
        if (_running.exchange(false) && process && process->running()) {
            signal_child(process->pid(), SIGTERM);
            if (!process->wait_for(TERM_WAIT)) signal_child(process->pid(), SIGKILL);
        }
        _monitor_thread.join();
        cleanup_auth();
    } catch (...) {
        // A destructor passes nothing on; the Process object still reaps its child.
    }
}

bool OpenVPNWrapper::is_connected() const {
    std::lock_guard lock(_mutex);
    return _running && _process && _process->running();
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
    // A monitor of an earlier start of this object has seen its child end: let it finish.
    _monitor_thread.join();
    kill_stale();

    std::error_code ec;
    const fs::path config = fs::absolute(config_path, ec).lexically_normal();
    if (ec || !fs::is_regular_file(config, ec)) {
        emit error(q("Config file not found: " + config_path.string()));
        return;
    }
    std::ifstream probe(config, std::ios::binary);
    std::stringstream text;
    text << probe.rdbuf();
    if (!probe) {
        emit error(q("Config file not readable: " + config.string()));
        return;
    }

    const auto scripts = script_directives(text.str());
    if (!scripts.empty()) {
        std::string names;
        for (const auto& s : scripts) names += (names.empty() ? "" : ", ") + s;
        const std::string warning = "Warning: the OpenVPN configuration asks to run programs (" + names +
                                    "); they run with root rights.";
        {
            std::lock_guard lock(_mutex);
            _script_warning = warning;
        }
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
    try {
        cmd = _elevation.elevate(base_command(_binary, config, auth));
    } catch (const std::exception& e) {
        cleanup_auth();
        emit error(q(std::string("Failed to start OpenVPN: ") + e.what()));
        log()->error("OpenVPN start error: {}", e.what());
        return;
    }
    {
        std::lock_guard lock(_mutex);
        _last_command = cmd;
    }
    log()->info("OpenVPN: Connecting with {}", config.filename().string());
    emit log_line(q("Running: " + join(cmd)));

    try {
        ProcessOptions options;
        options.argv = cmd;
        options.keep_lines = 20;
        options.on_line = [this](std::string_view line, ProcessStream) { handle_line(line); };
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
                                      [this, process](std::stop_token) { monitor_body(process); });
    } catch (const std::exception& e) {
        _running = false;
        cleanup_auth();
        emit error(q(std::string("Failed to start OpenVPN: ") + e.what()));
        log()->error("OpenVPN start error: {}", e.what());
    }
}

void OpenVPNWrapper::handle_line(std::string_view line) {
    if (!_running) return;  // a stop was asked for: the rest of the output is not reported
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

void OpenVPNWrapper::monitor_body(std::shared_ptr<Process> process) {
    try {
        process->wait();
    } catch (const std::exception& e) {
        if (_running) log()->debug("OpenVPN monitor error: {}", e.what());
    }
    if (_running.exchange(false)) {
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
        log()->error("OpenVPN stopped: {}", reason);
        emit error(q("OpenVPN stopped: " + reason));
        cleanup_auth();
        remove_pid_record(process->pid());
        emit_disconnected_queued();
    }
}

void OpenVPNWrapper::remove_pid_record(pid_t pid) {
    // The record may name a newer tunnel's process by now (a replaced wrapper ending late):
    // only this wrapper's own record goes.
    const fs::path record = _runtime.path() / PID_RECORD;
    std::ifstream in(record);
    pid_t recorded = 0;
    if (!(in >> recorded) || recorded != pid) return;
    in.close();
    std::error_code ec;
    fs::remove(record, ec);
}

void OpenVPNWrapper::disconnect() {
    std::lock_guard stop_lock(_disconnect_lock);
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(_mutex);
        process = _process;
    }
    if (!_running && !process) {
        emit_disconnected_queued();
        return;
    }
    _running = false;
    _tunnel_up = false;
    if (process) {
        const pid_t pid = process->pid();
        if (process->running()) signal_child(pid, SIGTERM);
        if (process->wait_for(TERM_WAIT)) {
            log()->debug("OpenVPN: Process terminated gracefully.");
        } else {
            log()->warn("OpenVPN: Process did not terminate within 5s, sending SIGKILL.");
            signal_child(pid, SIGKILL);
            if (!process->wait_for(KILL_WAIT)) log()->error("OpenVPN: Failed to kill process after SIGKILL.");
        }
        std::lock_guard lock(_mutex);
        _process.reset();
    }
    if (!process || !process->running()) _monitor_thread.join();
    cleanup_auth();
    if (process) remove_pid_record(process->pid());
    emit_disconnected_queued();
    log()->info("OpenVPN: Disconnected.");
}

void OpenVPNWrapper::signal_child(pid_t pid, int sig) {
    if (pid <= 0) return;
    const char* sig_name = sig == SIGKILL ? "-9" : "-15";
    if (::kill(pid, sig) == 0) {
        log()->debug("OpenVPN: Direct kill({}, {}) succeeded.", pid, sig_name);
        return;
    }
    if (errno != EPERM || _elevation.root || _elevation.pkexec.empty()) return;
    // The child runs as root behind pkexec: signal exactly this PID with root rights.
    const RootRun run = run_root(_elevation, {"kill", sig_name, std::to_string(pid)}, PKEXEC_KILL_LIMIT);
    if (run.timed_out) {
        log()->warn("OpenVPN: pkexec kill timed out (user may not have authenticated).");
    } else {
        log()->debug("OpenVPN: pkexec kill {} {} executed.", sig_name, pid);
    }
}

void OpenVPNWrapper::write_pid_record(pid_t pid) {
    try {
        _runtime.ensure();
        const fs::path record = _runtime.path() / PID_RECORD;
        std::ofstream out(record, std::ios::trunc);
        out << pid << ' ' << process_start_time(pid) << '\n';
        fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::exception& e) {
        log()->debug("OpenVPN: PID record not written: {}", e.what());
    }
}

void OpenVPNWrapper::kill_stale() {
    try {
        const fs::path record = _runtime.path() / PID_RECORD;
        std::ifstream in(record);
        pid_t pid = 0;
        unsigned long long started = 0;
        if (in >> pid >> started) {
            in.close();
            // Only the process this program recorded, and only while the PID still names it.
            if (pid > 0 && started != 0 && process_start_time(pid) == started) {
                log()->warn("OpenVPN: Found stale process: [{}]", pid);
                emit log_line(q("Killing 1 stale OpenVPN process(es)..."));
                signal_child(pid, SIGTERM);
                for (int i = 0; i < 20 && process_start_time(pid) == started; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (process_start_time(pid) == started) {
                    log()->warn("OpenVPN: Force-killing stale process {}", pid);
                    signal_child(pid, SIGKILL);
                }
                log()->info("OpenVPN: Stale processes cleaned up.");
                emit log_line(q("Stale processes cleaned up."));
            }
        }
        std::error_code ec;
        fs::remove(record, ec);
        for (const auto& entry : fs::directory_iterator(_runtime.path(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(AUTH_PREFIX) && name.ends_with(AUTH_SUFFIX)) {
                std::error_code rm;
                if (fs::remove(entry.path(), rm)) log()->debug("Cleaned up stale auth file: {}", entry.path().string());
            }
        }
    } catch (const std::exception& e) {
        log()->debug("OpenVPN: Stale process cleanup error: {}", e.what());
    }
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
