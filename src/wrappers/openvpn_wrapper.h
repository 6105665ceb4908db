#pragma once

// OpenVPN tunnel: runs the OpenVPN program (as root directly, otherwise behind pkexec)
// with the user's configuration, follows its output and reports the tunnel's state.
//
// - The configuration path is made absolute and OpenVPN runs with "--cd" to its folder,
//   so relative key and certificate paths inside it resolve the same way every time.
// - A configuration that asks OpenVPN to run scripts or plugins (they would run with
//   root rights) is reported by a warning (log and `log_line`, `script_warning()`).
// - User name and password go into a 0600 file in the private runtime folder
//   (VpnRuntimeDir), never on the command line, and the file is removed when the tunnel
//   ends, when a start fails, and by the next start after a crash.
// - Only the process this wrapper started is ever signalled: by its recorded PID (the
//   record in the runtime folder carries the process start time, so a stale record never
//   hits a foreign process that reused the PID). Nothing is looked up by name.
//
// Threads: connect() and disconnect() run on the caller's thread and block it while they
// work; the child's output is read on the process pump thread and the end of the child is
// awaited on an owned monitor thread, joined by disconnect() and the destructor.
// `connected`, `error` and `log_line` come from those threads; `disconnected` is always
// delivered through a queued call on the wrapper's own thread.

#include <atomic>
#include <filesystem>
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
    // plugins, "script-security" of 2 or more), in file order, without repeats.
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
    // Stops the process (TERM, then KILL) and returns when it is gone.
    void disconnect() override;

    // Start-up: stops an OpenVPN left running by a crashed run (only the recorded process,
    // only while its PID still names it) and removes its record and credentials files.
    void clean_up_stale() { kill_stale(); }

    std::filesystem::path auth_file() const;
    std::vector<std::string> last_command() const;
    std::string script_warning() const;

private:
    void handle_line(std::string_view line);
    void monitor_body(std::shared_ptr<Process> process);
    void signal_child(pid_t pid, int sig);
    void kill_stale();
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
    std::atomic<bool> _running{false};
    // The tunnel reported "up" and no restart or end was seen since.
    std::atomic<bool> _tunnel_up{false};
    std::vector<std::string> _recent;  // the last output lines (for the failure reason)

    std::mutex _disconnect_lock;      // held for a whole stop sequence
    OwnedThread _monitor_thread;
};

}  // namespace corvan
