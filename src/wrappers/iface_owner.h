#pragma once

// Who owns a WireGuard interface of the program's name.
//
// Whoever sets a tunnel up writes its owner into the interface itself: the interface's
// alias (only root may set it, and it goes with the interface), "corvan-owner pid=<pid>
// start=<start time>", naming the process that keeps the tunnel: the root helper, or the
// uploader itself when it runs as root. Several users of one machine each run the
// program, so an interface of the program's name may be another user's live tunnel:
// it is removed as stale only when its recorded owner is gone (no process of that PID
// and start time). One with a running owner, and one without a record (not made by
// this program as we know it), are left alone.
//
// Plain functions; no Qt (the root helper links them). They read the calling thread's
// network namespace.

#include <sys/types.h>

#include <string>

namespace corvan {

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), 0 when
// there is no such process: with the pid it tells a process from a later one that got the
// same pid.
unsigned long long process_start_time(pid_t pid);

// The alias text that records `pid` (with its start time) as an interface's owner.
std::string owner_record(pid_t pid);

struct IfaceOwner {
    enum class State {
        NoInterface,   // there is no such interface
        OwnerGone,     // recorded, and the owner has ended: stale
        OwnerRunning,  // recorded, and the owner still runs
        NoRecord,      // no owner record of this program
    };
    State state = State::NoInterface;
    pid_t pid = 0;  // the recorded owner (OwnerGone, OwnerRunning)
};

// The owner of `iface`, read with `ip` (an absolute path; "ip -o link show dev <iface>").
IfaceOwner iface_owner(const std::string& ip, const std::string& iface);

// The owner state for an interface whose `ip -o link show` line is `ip_output`.
IfaceOwner owner_from_link_line(const std::string& ip_output);

// A sentence for the log about what happens to `iface` with this owner ("... removing it",
// "... left alone").
std::string owner_note(const std::string& iface, const IfaceOwner& owner);

}  // namespace corvan
