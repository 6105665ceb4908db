#pragma once

// Who owns a WireGuard interface of the program's name.
//
// Whoever sets a tunnel up writes its owner into the interface itself: the interface's
// alias (only root may set it, and it goes with the interface), "corvan-owner pid=<pid>
// start=<start time> uid=<user>", naming the process that keeps the tunnel (the root
// helper, or the uploader itself when it runs as root) and the user it keeps it for (the
// helper's caller; 0 for root). Several users of one machine each run the
// program, so an interface of the program's name may be another user's live tunnel:
// it is removed as stale only when its recorded owner is gone (no process of that PID
// and start time). One with a running owner, and one without a record (not made by
// this program as we know it), are left alone.
//
// Plain functions; no Qt (the root helper links them). They read the calling thread's
// network namespace.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), 0 when
// there is no such process: with the pid it tells a process from a later one that got the
// same pid.
unsigned long long process_start_time(pid_t pid);

// A user id as the system writes it: decimal digits only, no sign, blank or leading zero,
// and below (uid_t)-1, which stands for no user. nullopt for anything else.
std::optional<uid_t> parse_uid(std::string_view text);

// The alias text that records `pid` (with its start time) as an interface's owner, keeping
// it for the user `uid`.
std::string owner_record(pid_t pid, uid_t uid);

struct IfaceOwner {
    enum class State {
        NoInterface,   // there is no such interface
        OwnerGone,     // recorded, and the owner has ended: stale
        OwnerRunning,  // recorded, and the owner still runs
        NoRecord,      // no owner record of this program
    };
    State state = State::NoInterface;
    pid_t pid = 0;  // the recorded owner (OwnerGone, OwnerRunning)
    std::optional<uid_t> uid;  // the user it keeps the tunnel for, when recorded
};

// The owner of `iface`, read with `ip` (an absolute path; "ip -o link show dev <iface>").
IfaceOwner iface_owner(const std::string& ip, const std::string& iface);

// The owner state for an interface whose `ip -o link show` line is `ip_output`.
IfaceOwner owner_from_link_line(const std::string& ip_output);

// The peer endpoint hosts of the program's other running tunnels: of every interface but
// `except` whose recorded owner still runs, read with `wg show <iface> endpoints` (`ip`,
// `wg`: absolute paths). nullopt when one of them cannot be read.
std::optional<std::vector<std::string>> running_tunnel_endpoints(const std::string& ip, const std::string& wg,
                                                                 const std::string& except);

// After `add` ("ip -4|-6 route add <host>/<len> via <gateway> dev <device>", a host route
// to a peer endpoint) failed with "File exists": true when the route in its place is
// exactly that route and no other running tunnel (`own_iface` aside) has a peer at that
// host. It was then left by a run that ended without undoing it (a killed helper), and
// the new tunnel takes it over and removes it at its end; otherwise it is left alone.
bool endpoint_route_left_over(const std::vector<std::string>& add, const std::string& wg, const std::string& own_iface);

// The device the route `prefix` goes through, read with `ip` ("ip -4|-6 route show exact
// <prefix>", `family` "-4" or "-6"): empty when there is no such route, nullopt when it
// cannot be read.
std::optional<std::string> route_device(const std::string& ip, const std::string& family, const std::string& prefix);

// Whether the tunnel route `prefix` goes through the tunnel's own interface `iface`:
// empty when it does; otherwise why not ("the route 0.0.0.0/1 goes through eth1, not
// corvan0"); nullopt when the routes cannot be read. The one rule for a route add that failed with "File exists" (only a route
// through our own interface is the route wanted) and for the watch of a standing tunnel.
std::optional<std::string> tunnel_route_problem(const std::string& ip, const std::string& family, const std::string& prefix,
                                 const std::string& iface);

// A sentence for the log about what happens to `iface` with this owner ("... removing it",
// "... left alone").
std::string owner_note(const std::string& iface, const IfaceOwner& owner);

}  // namespace corvan
