#pragma once

// OpenVPN tunnel: runs the OpenVPN program (as root directly, otherwise behind pkexec)
// with the user's configuration, follows its output and reports the tunnel's state.
//
// - The configuration path is made absolute and OpenVPN runs with "--cd" to its folder,
//   so relative key and certificate paths inside it resolve the same way every time.
// - The configuration is read as OpenVPN reads it (wrappers/openvpn_profile: quotes,
//   includes, inline blocks) before anything starts: one that takes away the way to watch
//   or stop the tunnel ("daemon", "log", "management-client-group" …) or that cannot be
//   read whole is an `error` (a tr_message) and starts nothing; programs it runs and paths
//   it writes or reads with root rights are reported by a warning (log and `log_line`,
//   `script_warning()`).
// - User name and password go into a 0600 file in the private runtime folder
//   (VpnRuntimeDir), never on the command line, and the file is removed when the tunnel
//   ends, when a start fails, and by the next start after a crash.
// - Only the process this wrapper started is ever signalled: by its recorded PID (the
//   record in the runtime folder carries the process start time, so a stale record never
//   hits a foreign process that reused the PID). Nothing is looked up by name.
//
// Stopping (the stop contract of tunnel_wrapper.h). As root the process is signalled
// directly. Behind pkexec OpenVPN runs as root and the user's process cannot signal it,
// so the connect sets up a way out: OpenVPN's management interface on a socket in the
// private runtime folder, open to this user only (--management ... unix
// --management-client-user), given after the user's configuration so it is this one.
// - A user's disconnect of a tunnel that is up asks once (pkexec kill -15 of the recorded
//   PID). A stop that did not end the process (the dialog dismissed, the kill refused, the
//   program still there) is no disconnect: `still_up` with the reason, the tunnel stays
//   connected and watched. A process that ended meanwhile makes it a disconnect.
// - A disconnect before the tunnel came up, the shutdown (do_disconnect) and the
//   destructor ask for nothing: "signal SIGTERM" over the management socket, then a
//   bounded wait. A set-up cancelled that way is reported `disconnected` once the program
//   has ended, or once that wait is over (logged); it never reports `connected`.
// Nothing waits for the child without bound: the monitor polls it and ends on request,
// a stop request waiting for a password gives up when the wrapper shuts down, and the
// child's Process leaves an unsignalled child after a short wait.
//
// Threads: connect() and disconnect() run on the caller's thread and block it while they
// work; the child's output is read on the process pump thread and the end of the child is
// awaited on an owned monitor thread, joined by disconnect() and the destructor.
// `connected`, `error` and `log_line` come from those threads; `disconnected` and
// `still_up` are always delivered through a queued call on the wrapper's own thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/owned_thread.h"
#include "utils/process.h"
#include "wrappers/tunnel_wrapper.h"

namespace corvan {

class OpenVPNWrapper : public TunnelWrapper {
    Q_OBJECT
public:
    // What one output line of OpenVPN means; the first matching marker decides.
    // Restarting: a soft restart (ping-restart, SIGUSR1) or the tun device being closed;
    // the process lives on, but the tunnel and its routes are gone.
    enum class OutputEvent { None, Connected, AuthFailed, TlsError, Restarting };
    static OutputEvent classify_line(std::string_view line);

    // OpenVPN's own reason for a failure, from its last output lines: the last (at most
    // three) lines that report an error, without their time stamps, joined by " | "; the
    // last line when none does; empty without output.
    static std::string failure_reason(const std::vector<std::string>& lines);

    // The directives of a configuration text that make OpenVPN run a program (scripts,
    // plugins, "script-security" of 2 or more), in file order, without repeats, read as
    // OpenVPN reads the text (read_openvpn_text).
    static std::vector<std::string> script_directives(std::string_view config_text);

    // The command line without elevation.
    static std::vector<std::string> base_command(const std::string& binary,
                                                 const std::filesystem::path& absolute_config,
                                                 const std::filesystem::path& auth_file);

    // Throws std::runtime_error "OpenVPN binary not found: <path>" when `binary_path`
    // names no regular file.
    explicit OpenVPNWrapper(const std::filesystem::path& binary_path,
                            Elevation elevation = Elevation::detect(),
                            VpnRuntimeDir runtime_dir = VpnRuntimeDir());
    ~OpenVPNWrapper() override;

    bool is_connected() const override;

    // Starts OpenVPN; `connected` follows from the monitor. Failures arrive as `error`.
    void connect(const std::filesystem::path& config_path, const std::string& auth_user = {},
                 const std::string& auth_pass = {});
    // The user's stop (see above); returns once the process is gone or the stop failed.
    void disconnect() override;
    // The shutdown's stop: asks for nothing, returns within about SHUTDOWN_BOUND.
    void do_disconnect() override;

    // Start-up: stops an OpenVPN left running by a killed run of this data folder (only
    // the recorded process, only while its PID still names it): through its recorded
    // management socket first (no password), then one root request (given up when
    // `cancelled` says so, or the wrapper shuts down). Empty when nothing of it runs any
    // more (its record, socket and credentials files are removed); otherwise the message
    // "a tunnel of an earlier run is still up" with the reason, and its record and socket
    // stay (they are its way out).
    std::string clean_up_stale(std::function<bool()> cancelled = {});
    // The same for a run whose OpenVPN program is gone from the tool folder (an update, a
    // removal): the record alone says what runs, so no binary is needed to stop it.
    static std::string clean_up_stale_run(Elevation elevation, VpnRuntimeDir runtime_dir,
                                          std::function<bool()> cancelled = {});

    std::filesystem::path auth_file() const;
    // The management socket of a run behind pkexec (empty as root or before a connect).
    std::filesystem::path management_socket() const;
    std::vector<std::string> last_command() const;
    std::string script_warning() const;

private:
    struct NoBinary {};
    OpenVPNWrapper(NoBinary, Elevation elevation, VpnRuntimeDir runtime_dir);
    void handle_line(std::string_view line);
    void monitor_body(std::stop_token stop, std::shared_ptr<Process> process);
    // The stop itself. `ask`: a user's stop may ask for an authentication. Empty when the
    // process has ended; otherwise why it still runs.
    std::string stop_process(const std::shared_ptr<Process>& process, bool ask);
    // Asks the process to end over the management socket; empty when it accepted.
    std::string ask_management_to_stop();
    // kill -<sig> of the recorded PID with root rights: empty when it ran.
    std::string elevated_kill(pid_t pid, int sig);
    // The stop of every way out: `ask` for a user's disconnect, `report` the outcome.
    void stop(bool ask, bool report);
    // The stale run's stop. `ask` (start-up clean-up): its management socket is tried and
    // waited on, then one root request may be made; otherwise (a connect, on the caller's
    // thread) only a direct signal where one is allowed.
    std::string kill_stale(bool ask);
    void write_pid_record(pid_t pid);
    void remove_pid_record(pid_t pid);
    void cleanup_auth();
    void emit_disconnected_queued();

    std::string _binary;
    Elevation _elevation;
    VpnRuntimeDir _runtime;

    mutable std::mutex _mutex;        // guards the fields below
    std::shared_ptr<Process> _process;
    std::filesystem::path _auth_file;
    std::vector<std::string> _last_command;
    std::string _script_warning;
    std::filesystem::path _management;  // the management socket (behind pkexec)
    std::atomic<bool> _running{false};
    // A stop is under way: the output is not reported, and the end of the process is the
    // stop's to report (the monitor leaves it).
    bool _stopping = false;   // guarded by _mutex
    std::atomic<bool> _closing{false};  // shut down: a stop waiting for a password gives up
    std::function<bool()> _cancel_stale;  // set during clean_up_stale (its caller's thread only)
    // The tunnel reported "up" and no restart or end was seen since.
    std::atomic<bool> _tunnel_up{false};
    std::vector<std::string> _recent;  // the last output lines (for the failure reason)

    std::mutex _disconnect_lock;      // held for a whole stop sequence
    OwnedThread _monitor_thread;
};

}  // namespace corvan
