#pragma once

// What the two VPN tunnel classes (OpenVPN, WireGuard) share.
//
// - TunnelWrapper: the common Qt surface (connected, disconnected, error, log_line,
//   still_up: a disconnect that did not happen), the stop contract both kinds hold, and
//   the tunnel's generation: every wrapper object gets a new, increasing number, and a
//   receiver that keeps the generation it started can drop a late report of an older
//   tunnel (TunnelGenerationGate).
//
// The stop contract. The root side of a tunnel (OpenVPN or the root helper behind
// pkexec) is ended only by what may end it: a user's disconnect asks once (one
// authentication); a stop that did not end the root side is no disconnect: `still_up`
// with the reason, and the tunnel stays connected and watched. `still_up` comes only for
// a tunnel that was up: a set-up cancelled before it came up is waited for (within the
// root side's own command bound, on the wrapper's thread) and then reported
// `disconnected`. The shutdown (do_disconnect: a quit, a replaced tunnel) and the
// destructor ask for nothing: they end the root side through the way out set up at
// connect, and return within SHUTDOWN_BOUND whatever it does. No wait on a root child is
// unbounded.
//
// The rule for every tunnel the program meets, not only the one it just started: a
// tunnel is stopped through its own way out whoever started it (this run, or a killed run
// of the same data folder, found by its record; a run of another data folder is never
// touched: each data folder has its own runtime folder); an outcome is reported as it is
// (a stale tunnel that still runs, a stop whose way out failed, a process that went on in
// the background), never as the one hoped for; every wait for a request ends at the
// shutdown; and the places kept outside the data folder are per user and per data
// folder, checked for owner and mode before use. Root runs only root's programs.
//
// - Elevation: how a command that needs root rights runs. Its program is an absolute,
//   root-owned path (root_tools.h: system tools come from the fixed system folders, never
//   from PATH). As root it runs unchanged; otherwise behind pkexec (itself found the same
//   way) with a fixed argument list. No shell and no script file is ever involved: every
//   argument is a validated value of its own.
// - VpnRuntimeDir: the private (0700) folder that holds the secrets handed to the
//   tunnel programs (0600 files, created new, removed after use and at start-up).
//
// Threads: the signals are emitted from the wrappers' worker threads; receivers in other
// threads get them through queued connections. Elevation and TunnelGenerationGate are
// plain values / locked objects safe on any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "utils/process.h"

namespace corvan {

class TunnelWrapper : public QObject {
    Q_OBJECT
public:
    explicit TunnelWrapper(QObject* parent = nullptr);
    ~TunnelWrapper() override;

    // The tunnel's generation: unique and increasing over the program's run.
    std::uint64_t generation() const { return _generation; }

    virtual bool is_connected() const = 0;
    // A user's disconnect: may ask for one authentication (see the stop contract).
    virtual void disconnect() = 0;
    // The shutdown's teardown on the caller's thread: asks for nothing and returns within
    // about SHUTDOWN_BOUND; a root side that did not end by then is logged and left.
    virtual void do_disconnect() = 0;
    static constexpr std::chrono::seconds SHUTDOWN_BOUND{12};

protected:
    // A wrapper whose last owner is a teardown thread is deleted later on its own thread
    // (handover::delete_later); the receiving side's mark comes here, before the
    // subclasses' destructors run.
    bool event(QEvent* event) override;

signals:
    void connected();
    void disconnected();
    void error(const QString& text);
    void log_line(const QString& text);
    // A disconnect did not take the tunnel down (the stop's authentication was refused,
    // or the stop failed): the tunnel stands, is still watched, and `reason` says why.
    void still_up(const QString& reason);

private:
    std::uint64_t _generation;
};

// Remembers which tunnel generation is current. The guard begins a generation when it
// starts a tunnel and ends it when the tunnel is given up; a report is accepted only
// when it comes from the current generation.
class TunnelGenerationGate {
public:
    void begin(std::uint64_t generation);
    void end();
    bool accept(std::uint64_t generation) const;
    std::optional<std::uint64_t> current() const;

private:
    mutable std::mutex _mutex;
    std::optional<std::uint64_t> _current;
};

// The elevation rule. `pkexec` is the absolute path of pkexec (empty: not available).
// detect() takes it from the system folders only; a test hands in its own as a value.
struct Elevation {
    bool root = false;
    std::filesystem::path pkexec;
    // The root helper (root_plan.h) that runs a WireGuard tunnel's commands behind one
    // pkexec: <program root>/libexec/corvan-vpn-helper, only when it is root's own.
    std::filesystem::path helper;

    static Elevation detect();  // the effective user id, pkexec from the system folders, the helper
    bool can_elevate() const { return root || !pkexec.empty(); }
    // The command to run: its program made absolute and checked (root_program), then
    // unchanged as root, else pkexec + cmd (unchanged when no pkexec is available: it then
    // runs without root rights and fails on its own). Throws std::runtime_error when the
    // program or pkexec is not a root-owned program.
    std::vector<std::string> elevate(const std::vector<std::string>& cmd) const;
};

// Result of one command run with root rights.
struct RootRun {
    bool ok = false;
    int exit_code = -1;
    bool timed_out = false;
    std::string error;  // start error, or the trimmed error output ("Unknown error" when empty)
};

// Runs `cmd` through `elevation` without a shell, waiting at most `timeout`. Standard
// input carries `stdin_data` when given (secrets never go on the command line).
RootRun run_root(const Elevation& elevation, const std::vector<std::string>& cmd,
                 std::chrono::milliseconds timeout,
                 std::optional<std::string> stdin_data = std::nullopt);

// The private runtime folder of the tunnel wrappers.
class VpnRuntimeDir {
public:
    // The place of the programs using `data_dir`: one folder per user and per data folder,
    // named like the data folder's instance socket (the first 16 hex digits of the
    // SHA-256 of its canonical path): $XDG_RUNTIME_DIR/corvan-vpn-<digits> when that
    // folder is this user's, else <temp>/corvan-vpn-<uid>-<digits>. Two programs of one
    // user with different data folders never share a PID record, a secret or a socket.
    static std::filesystem::path default_path(const std::filesystem::path& data_dir);
    // default_path(get_data_dir()).
    static std::filesystem::path default_path();

    explicit VpnRuntimeDir(std::filesystem::path path = default_path());

    const std::filesystem::path& path() const { return _path; }

    // Creates the folder (0700) or checks the existing one: a real folder (no link),
    // owned by this user, closed to everybody else. Throws std::runtime_error otherwise.
    void ensure() const;
    // Checks an existing folder without changing it (what an earlier run left is read
    // only from a folder nobody else could have written): false when there is none; a
    // real folder owned by this user with no group or other rights is true; anything
    // else (a link, another owner, open rights) throws std::runtime_error.
    bool check_existing() const;
    // The content of the file `name` in the checked folder, opened without following a
    // link: nullopt when absent; throws when the folder fails check_existing or the file
    // is not a regular file owned by this user with mode 0600.
    std::optional<std::string> read_private(const std::string& name) const;
    // Removes every file left in the folder (start-up: secrets of an earlier run); only
    // in a folder that passes check_existing (throws otherwise, removing nothing).
    void purge() const;
    // Creates a new file "<prefix><random><suffix>" with mode 0600 (never opening an
    // existing file or following a link) and writes `content`. Returns its path.
    std::filesystem::path write_secret(const std::string& prefix, const std::string& suffix,
                                       const std::string& content) const;

private:
    std::filesystem::path _path;
};

// A file removed when the owner goes (and on request).
class ScopedFile {
public:
    ScopedFile() = default;
    explicit ScopedFile(std::filesystem::path path) : _path(std::move(path)) {}
    ~ScopedFile() { remove(); }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    ScopedFile(ScopedFile&& o) noexcept : _path(std::move(o._path)) { o._path.clear(); }
    ScopedFile& operator=(ScopedFile&& o) noexcept;

    const std::filesystem::path& path() const { return _path; }
    bool empty() const { return _path.empty(); }
    void remove() noexcept;
    // Gives the file up without removing it.
    std::filesystem::path release() noexcept {
        auto p = std::move(_path);
        _path.clear();
        return p;
    }

private:
    std::filesystem::path _path;
};

}  // namespace corvan
