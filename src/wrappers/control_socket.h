#pragma once

// The control socket of a userspace WireGuard program (<socket folder>/<iface>.sock): who
// listens on it, a file left by a program that has ended, and the wait for a program just
// started until it is ready.
//
// A program that is killed leaves its socket file behind (nobody listens on it). A set-up
// that took the mere presence of that file as its program's answer would talk to a dead
// socket, or write its owner record before the interface exists. So a set-up removes a
// dead file before it starts the program, and goes on only once the interface exists and
// the socket's listener is the very program it started (the peer's process id).
//
// unix_socket_exchange: one request and its reply over a Unix stream socket (a WireGuard
// control socket, OpenVPN's management socket), every wait bounded.
//
// Plain functions without state; any thread. No Qt: the root helper links them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace corvan {

struct ControlSocket {
    enum class State {
        Missing,  // no file of that name
        Dead,     // a socket file nobody listens on
        Live,     // a program listens on it (`peer`)
        Other,    // not a socket, or it cannot be probed
    };
    State state = State::Missing;
    pid_t peer = 0;  // the listening program (Live)
};

// Connects to `socket` (and closes at once) to see who listens on it.
ControlSocket probe_control_socket(const std::filesystem::path& socket);

// Removes `socket` when it is a dead socket file. Empty when no file of that name is left;
// otherwise why it stays ("... is in use by process 123").
std::string remove_dead_control_socket(const std::filesystem::path& socket);

// Connects to `socket`, sends `request` and reads until `complete(reply so far)` says the
// reply is whole, or the peer closes; each send and receive waits at most `io_limit`.
// Returns what was read. Throws std::runtime_error ("cannot connect to <socket>: ...",
// "write to <socket>: ...", "read from <socket>: ...") when the socket cannot be used.
std::string unix_socket_exchange(const std::filesystem::path& socket, const std::string& request,
                                 std::chrono::seconds io_limit, const std::function<bool(const std::string&)>& complete);

enum class ProgramReady { Ready, Ended, Stopped, TimedOut };

// Waits at most `limit` until the interface `iface` exists and the program `pid` listens
// on `socket`. `ended` waits a little for the program (its only pause) and says whether it
// has ended; `stopped` says whether the caller gives up.
ProgramReady wait_for_own_socket(const std::filesystem::path& socket, const std::string& iface, pid_t pid,
                                 std::chrono::milliseconds limit, const std::function<bool()>& ended,
                                 const std::function<bool()>& stopped);

}  // namespace corvan
