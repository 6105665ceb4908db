#pragma once

// The request a user-side WireGuard tunnel hands to the root helper (one pkexec run of a
// fixed, root-owned program): the list of commands for one connect or one disconnect, so
// the user authenticates once per connect and once per disconnect.
//
// - RootPlan: the interface and its steps. "run" runs one system tool (its absolute path,
//   an allowed tool name: ip, wg, resolvconf) with its arguments and standard input;
//   "program" starts the userspace WireGuard program (absolute path) for the interface
//   and waits for its control socket; "stop" ends an earlier helper run (its PID), which
//   then takes its tunnel down.
// - encode_plan / decode_plan: a length-prefixed byte format (each field "<len>:<bytes>"),
//   read from the helper's standard input; secrets never reach a command line.
// - plan_problem: the helper's check of a request before anything runs: only these tools,
//   only the command shapes the wrapper makes, only values of the expected kind (interface
//   name, IP prefixes, numbers). A request that does not match runs nothing.
//
// A request touches only the tunnel its own program makes, for its own caller. It is one
// of two kinds:
// - a stop: one "stop" step naming an earlier helper run of the same caller;
// - a connect: at most the stale-interface step ("ip link del", which removes only an
//   interface whose recorded owner has ended), then its own "program" step (refused when
//   the interface already exists), then only steps for that interface (and host routes to
//   the request's own peer endpoints), which run once the program's interface and control
//   socket are there.
// The caller is the user pkexec names (PKEXEC_UID), or root when the helper is run by root
// directly (helper_caller).
//
// Helper output, one line each on its standard output: "started" (authenticated and
// running; time limits count from here), "log <text>", "up" (every step done, the tunnel
// stands; the helper stays as the WireGuard program's parent), "error <text>" (then it
// ends with status 1, after undoing what it did).
//
// Plain values and functions; no Qt (the helper links this file).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

struct RootStep {
    std::string action = "run";    // "run", "program", "stop"
    std::string on_fail = "fail";  // "fail", "ignore", "route", "address" (see the helper)
    std::vector<std::string> argv;  // run: tool path + arguments; program: {path}; stop: {pid}
    std::string input;              // standard input of a run
    std::vector<std::string> undo;  // run by the helper when the tunnel ends (after success)
};

struct RootPlan {
    std::string iface;
    std::vector<RootStep> steps;
};

inline constexpr const char* ROOT_PLAN_MAGIC = "corvan-root-plan-1";
inline constexpr const char* ROOT_HELPER_NAME = "corvan-vpn-helper";
// The helper's refusal of a program step whose program is not the tool folder's, or lies
// where others could replace it (then followed by ": " and the folder that fails).
inline constexpr const char* NOT_TOOL_FOLDER_PROGRAM = "not the WireGuard program of the tool folder";

// The most bytes a request may have; the helper reads no further.
inline constexpr std::size_t ROOT_PLAN_MAX_BYTES = 1u << 20;

// The program's own WireGuard interfaces: "corvan" and a number (IFACE_NAME is "corvan0").
// The helper touches no other interface.
bool is_program_iface(const std::string& name);

// What the helper checks a request against: facts it finds itself, never taken from the
// request.
struct HelperFacts {
    // The WireGuard program of the installed tool folder (helper_wireguard_program), as a
    // path to run; empty when there is none usable.
    std::string wireguard;
    // Why there is none ("/tmp is writable by other users"), when `wireguard` is empty.
    std::string wireguard_problem;
    // The system's default routes ("default via <via> dev <dev>"), per family: an endpoint
    // route goes through exactly these.
    struct Gateway {
        std::string via;
        std::string dev;
    };
    std::optional<Gateway> v4;
    std::optional<Gateway> v6;
};

// <program root>/resources/bin/linux/wireguard for a helper at <program root>/libexec/<name>.
std::filesystem::path helper_wireguard_program(const std::filesystem::path& helper_exe);
// The first default route of an "ip route show default" output with a numeric gateway.
std::optional<HelperFacts::Gateway> parse_default_route_text(const std::string& ip_route_output);

// Who a helper run serves. `pkexec_uid` is the PKEXEC_UID variable (null when unset),
// `parent_uid` the real user of the process that started the helper. pkexec sets the
// variable to the user who asked; without it the helper serves root (0), but only when a
// root process started it: one started by another user came through something else than
// pkexec and is refused, as is a value that is no user id.
struct HelperCaller {
    uid_t uid = 0;
    std::string problem;  // empty: `uid` is the caller
};
HelperCaller helper_caller(const char* pkexec_uid, uid_t parent_uid);

// True for a stop request (a single "stop" step).
bool is_stop_request(const RootPlan& plan);

// Whether `ip route show exact <prefix>` printed exactly the route that `add` ("ip -4|-6
// route add <prefix> via <gateway> dev <device>") makes, and nothing else.
bool shows_same_route(const std::string& ip_route_show_output, const std::vector<std::string>& add);

std::string encode_plan(const RootPlan& plan);
// Throws std::runtime_error on a malformed request.
RootPlan decode_plan(std::string_view bytes);
// Empty when the helper may run `plan`; otherwise why not. Allowed are only the commands
// the wrapper makes, for the program's own interface, with system tools that pass
// system_tool_problem (root_tools.h), the tool folder's WireGuard program, endpoint routes
// to the request's own peer endpoints through the system's default gateway, and undo
// commands that take back exactly what their step did.
std::string plan_problem(const RootPlan& plan, const HelperFacts& facts);

}  // namespace corvan
