#pragma once

// WireGuard tunnel with the userspace WireGuard program.
//
// Set-up (on an owned set-up thread) runs fixed command lines, each a validated
// argument list, as root directly or behind pkexec; no script is written or run:
//   ip link del (stale interface) -> the userspace program in the foreground (our child,
//   watched) -> configuration: as root the UAPI "set" request over the control socket,
//   whose reply must carry "errno=0"; otherwise "wg setconf <iface> /dev/stdin" with the
//   keys on the pipe -> addresses, MTU, link up -> host routes to the endpoints through
//   the old gateway when the tunnel takes the default route -> the allowed IPs as routes
//   (0.0.0.0/0 and ::/0 split in halves) -> DNS through resolvconf (an error when DNS is
//   set and cannot be applied).
// A route add that fails with "File exists" is accepted only when the route there goes
// through this tunnel's interface (tunnel_route_problem); otherwise the set-up fails
// naming the device that holds it.
// Once up, the same thread watches the tunnel: the program ending, the interface
// vanishing, a tunnel route no longer going through the interface, and (as root, for
// peers with a keepalive) a handshake older than the handshake limit are a loss: `error`
// with the reason, teardown, `disconnected`. As root the teardown deletes only an
// interface that carries this run's own owner record.
// Teardown removes the DNS entry, the endpoint routes and the interface (which ends the
// program), then stops the program if it is still there: only the recorded child.
// Behind the root helper a user's disconnect sends it one authenticated stop request; a
// stop that did not end the helper (authentication refused, request refused) is no
// disconnect: `still_up` with the reason, the tunnel stays connected and watched. The
// shutdown paths (do_disconnect, the destructor) and a loss ask for nothing: they close
// this side of the helper's pipes, which makes the helper undo its tunnel and end, and
// wait for that within CLOSE_WAIT; nothing waits without bound on the root helper.
//
// Generations: every connect and every disconnect moves the wrapper's epoch on; a
// set-up publishes `connected` only while its epoch is current, so a late "up" of a
// set-up that was cancelled is never reported.
//
// Threads: connect() and disconnect() return at once; the set-up/watch thread and the
// teardown thread are owned and joined by the destructor. Signals come from those
// threads (and from the caller for the input checks and a disconnect with no tunnel).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/system/owned_thread.h"
#include "utils/process.h"
#include "wrappers/root_plan.h"
#include "wrappers/tunnel_wrapper.h"
#include "wrappers/wireguard_config.h"

namespace corvan {

// Where the wrapper finds the control socket, how it resolves host names, and its limits.
struct WireGuardOptions {
    std::filesystem::path socket_dir = "/var/run/wireguard";
    HostResolver resolver = resolve_host_system;
    std::chrono::seconds handshake_limit{200};  // WireGuard rejects keys after 180 s
    std::chrono::milliseconds watch_interval{500};
    std::chrono::seconds command_limit{30};
    // The resolvconf program (a bare name is looked up in the system folders when DNS is
    // applied; either way it must be owned by root, see root_tools.h).
    std::filesystem::path resolvconf = "resolvconf";
};

class WireGuardWrapper : public TunnelWrapper {
    Q_OBJECT
public:
    using Options = WireGuardOptions;

    // A default gateway ("default via <gateway> dev <device>").
    struct Gateway {
        std::string via;
        std::string dev;
    };

    explicit WireGuardWrapper(const std::filesystem::path& binary_path = {},
                              Elevation elevation = Elevation::detect(), Options options = Options());
    ~WireGuardWrapper() override;

    static bool is_available() { return true; }
    bool is_connected() const override { return _connected; }
    std::optional<std::string> get_status() const;

    // Checks the inputs on the caller's thread (errors as `error`), then sets the tunnel
    // up on the set-up thread.
    void connect(const std::filesystem::path& config_path, const std::string& interface = IFACE_NAME);
    // Tears the tunnel down on the teardown thread; with no tunnel, `disconnected` at once.
    void disconnect() override;
    // The teardown on the caller's thread (shutdown), without an authentication: returns
    // within about SHUTDOWN_BOUND whatever the root helper does.
    void do_disconnect() override;

    // The configuration of the last accepted connect.
    WireGuardConfig parsed() const;

    // Command lists (before elevation), exposed for the tests.
    static std::vector<std::string> program_command(const std::string& binary, const std::string& iface);
    static std::vector<std::vector<std::string>> link_commands(const WireGuardConfig& config, const std::string& iface);
    static std::vector<std::vector<std::string>> route_commands(const WireGuardConfig& config, const std::string& iface);
    static std::vector<std::vector<std::string>> endpoint_route_commands(const std::vector<std::string>& endpoints,
                                                                        const std::optional<Gateway>& v4,
                                                                        const std::optional<Gateway>& v6);
    static std::optional<Gateway> parse_default_route(const std::string& ip_route_output);

    // One request/reply exchange with a UAPI control socket; the reply up to its empty
    // line. Throws std::runtime_error when the socket cannot be used.
    static std::string uapi_exchange(const std::filesystem::path& socket, const std::string& request);
    // A set request succeeded only when the reply carries the line "errno=0" (an empty
    // reply is no success).
    static bool uapi_reply_ok(const std::string& reply);

    // Removes an interface of this program's name left by a crash, only when its recorded
    // owner has ended (iface_owner.h; logged either way): as root directly, otherwise by
    // one root helper run. True when no such interface is left; false (with the reason
    // logged) when it is left alone or could not be removed.
    static bool remove_stale_interface(const Elevation& elevation, const std::string& iface);

    // The root helper's request for one connect (tool paths absolute), exposed for the tests.
    static RootPlan helper_plan(const WireGuardConfig& config, const std::string& iface, const std::string& binary,
                                const std::string& conf_text, const std::optional<Gateway>& v4,
                                const std::optional<Gateway>& v6, const std::string& resolvconf);

private:
    struct HelperRun;
    // How a teardown ends the root helper: by an authenticated stop request (a user's
    // disconnect of a standing tunnel), or by closing our ends of its pipes.
    enum class StopWay { Ask, Close };
    void setup_with_helper(std::stop_token stop, std::uint64_t epoch, const WireGuardConfig& config,
                           const std::string& iface, const std::string& conf_text);
    bool publish_up(std::uint64_t epoch, const std::string& iface);
    // Empty when the helper has ended; otherwise why the tunnel still stands.
    std::string stop_helper(HelperRun& helper, const std::string& iface, std::chrono::milliseconds limit, StopWay way);
    void teardown_commands(const std::vector<std::vector<std::string>>& undo, const std::string& iface,
                           const std::shared_ptr<Process>& process, std::chrono::milliseconds limit);
    void setup_body(std::stop_token stop, std::uint64_t epoch, WireGuardConfig config, std::string iface);
    void watch(std::stop_token stop, std::uint64_t epoch, const WireGuardConfig& config, const std::string& iface);
    // The epoch of a tunnel that still stands after a failed stop and was up (to be
    // watched again), else nullopt.
    std::optional<std::uint64_t> teardown(bool report, StopWay way);
    void fail_setup(std::uint64_t epoch, const std::string& text);
    bool current(std::uint64_t epoch) const { return _epoch.load() == epoch; }

    std::string _binary;
    Elevation _elevation;
    Options _options;

    std::atomic<bool> _connected{false};
    std::atomic<bool> _closing{false};  // shut down (do_disconnect, destructor): no stop waits for a password
    std::atomic<std::uint64_t> _epoch{0};

    mutable std::mutex _mutex;  // guards the fields below
    std::filesystem::path _config_path;
    WireGuardConfig _parsed;
    std::string _iface;
    std::shared_ptr<Process> _wg_process;  // the program, or (not root) the root helper's run
    std::shared_ptr<HelperRun> _helper_run;
    std::vector<std::vector<std::string>> _undo;  // endpoint routes and DNS to remove

    std::mutex _teardown_mutex;  // one teardown at a time
    // Held by the set-up from its last epoch check through `connected`, and by the teardown
    // while it moves the epoch on: so `disconnected` never comes before the `connected` of
    // a set-up that just made it. Recursive: a receiver may tear down from `connected`.
    std::recursive_mutex _publish_mutex;
    OwnedThread _setup_thread;
    OwnedThread _teardown_thread;
};

}  // namespace corvan
