#pragma once

// A background service of the application controller (watch folders, feed polling, VPN
// guard, forum auto-post, ...). The controller owns its services, starts them in the
// order they were added and stops them in reverse order.
//
// Threads: start() and stop() are called on the GUI thread. A service runs its own work
// on threads it owns (corvan::OwnedThread) or on timers; stop() requests them to end and
// joins them, waiting at most `bound`, and returns false when something is still running
// then. Neither call may throw: a service logs its own failures.

#include <chrono>
#include <string>

namespace corvan {

class AppService {
public:
    virtual ~AppService() = default;

    // Name for log lines ("watchdog", "feed-poll", ...).
    virtual std::string name() const = 0;
    virtual void start() noexcept = 0;
    // Stops and joins within `bound`; true when nothing of the service runs any more.
    virtual bool stop(std::chrono::milliseconds bound) noexcept = 0;
};

}  // namespace corvan
