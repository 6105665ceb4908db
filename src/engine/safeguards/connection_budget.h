#pragma once

// One connection count per Usenet server host, held by everything that connects to it: the
// upload queue, downloads, backups, restores and the provider test.
//
// Each user registers for the host under its own mode ("upload", "download", "backup",
// "restore", "test"; several holders of one mode are one user and share its grant). The
// share of a user is the provider's connection count (held per host, see set_count)
// divided by the number of users on the host (integer division: 10 among 3 is 3 each). When there are more users than
// connections, a newcomer waits (up to its time-out, or until its stop token fires) until a
// user leaves; on time-out it gets 0. The provider's usage ("upload", "download", "both")
// decides which providers a direction uses, not the share: every user on a host counts.
//
// A request is granted its share at once when there is one. When it leaves other users
// holding more than their share, each of them has its budget-change callback called so it
// gives connections back (`Grant::shrink_to` / `shrink_budget`) down to
// `get_current_budget` (the uploader quits idle surplus connections at once, busy ones
// when their article is done).
//
// All operations are thread-safe. Callbacks are called with no lock held, so they may call
// back into the object.
//
// `SevenZipMutex` (the 7-Zip lock, shared the same way) lives in engine/sevenzip_mutex.h and
// is included here for callers that take both from one place.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/safeguards/sevenzip_mutex.h"

namespace corvan {

struct ProviderRecord;

class ConnectionBudget {
public:
    using Callback = std::function<void()>;

    // How long a request waits for a user to leave when there are more users than connections.
    static constexpr std::chrono::milliseconds DEFAULT_REQUEST_WAIT{30000};

    // A move-only registration of one mode on one host. Destroying it (or calling
    // release()) gives the registration back; when several grants of the same mode hold
    // one host, the mode stays registered until the last of them is gone. An empty grant
    // (count() == 0, operator bool false) holds nothing.
    class Grant {
    public:
        Grant() = default;
        ~Grant();
        Grant(Grant&& other) noexcept;
        Grant& operator=(Grant&& other) noexcept;
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;

        // Number of connections granted (0 for an empty grant).
        int count() const noexcept { return _count; }
        const std::string& host() const noexcept { return _host; }
        const std::string& mode() const noexcept { return _mode; }
        explicit operator bool() const noexcept { return _budget != nullptr && _count > 0; }

        // Gives back connections: the grant now holds min(count(), new_count), at least 1
        // while it is held. Wakes requests of the other mode that wait for room.
        void shrink_to(int new_count);

        // Ends the registration now (idempotent).
        void release() noexcept;

    private:
        friend class ConnectionBudget;
        Grant(ConnectionBudget* budget, std::string host, std::string mode, int count,
              std::uint64_t generation)
            : _budget(budget), _host(std::move(host)), _mode(std::move(mode)), _count(count),
              _generation(generation) {}

        ConnectionBudget* _budget = nullptr;
        std::string _host;
        std::string _mode;
        int _count = 0;
        std::uint64_t _generation = 0;
    };

    ConnectionBudget() = default;
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // Registers `mode` on `host` and returns its number of connections (see above). A
    // repeated request of the same mode on the same host refreshes the one registration
    // (requests do not stack); the registration keeps the larger of its count and the new
    // grant until the mode gives connections back (shrink_budget) or releases. A single
    // release_budget ends it. A grant of 0 (no connection configured, or no room within
    // `timeout` / before `stop`) registers nothing.
    int request_budget(const std::string& host, int max_conns, const std::string& mode,
                       const std::string& usage = "both",
                       std::chrono::milliseconds timeout = DEFAULT_REQUEST_WAIT,
                       std::stop_token stop = {});

    // RAII form of request_budget: the returned grant releases on destruction. Each grant
    // counts as one holder of the registration.
    Grant acquire(const std::string& host, int max_conns, const std::string& mode,
                  const std::string& usage = "both",
                  std::chrono::milliseconds timeout = DEFAULT_REQUEST_WAIT,
                  std::stop_token stop = {});

    // Ends the registration of `mode` on `host` (every holder at once), drops the mode's
    // callback, calls the other mode's callback, wakes waiters and logs. Harmless when the
    // mode is not registered.
    void release_budget(const std::string& host, const std::string& mode);

    // Gives back connections of a registered mode: its grant becomes min(current, new_count)
    // but at least 1. Wakes waiting requests. No effect when the mode is not registered.
    void shrink_budget(const std::string& host, const std::string& mode, int new_count);

    // The share `mode` would get now, registering nothing; a budget-change callback learns
    // from it how far to shrink.
    int get_current_budget(const std::string& host, int max_conns, const std::string& mode,
                           const std::string& usage = "both") const;

    // The key a host is held under: trimmed and lower-cased, as the speed pacers key it.
    static std::string host_key(const std::string& host);

    // Sets the connection count of `host`, the one count every user of the host shares:
    // from then on every share is worked out from it; the count a caller passes is only the
    // most that caller wants (a share is min(that, count / users)).
    // When it changes, every user with a callback is called (so it gives back down to
    // its new share) and waiting requests are woken.
    void set_count(const std::string& host, int count);
    // Sets the count of every host the stored provider list names (the first record of a
    // host decides; a record without a count stands for DEFAULT_COUNT).
    void set_counts(const std::vector<ProviderRecord>& providers);
    static constexpr int DEFAULT_COUNT = 10;
    // The count set for `host`, none when set_count was never called for it.
    std::optional<int> count(const std::string& host) const;

    // Whether any mode other than `mode` is registered on `host`.
    bool is_other_mode_active(const std::string& host, const std::string& mode) const;

    // Modes registered on `host`.
    int users(const std::string& host) const;
    // Connections currently granted to `mode` on `host` (0 when not registered).
    int granted(const std::string& host, const std::string& mode) const;
    // Connections currently granted on `host` to both modes together.
    int granted_total(const std::string& host) const;

    // Stores the budget-change callback of `mode` on `host`, replacing an earlier one.
    void register_callback(const std::string& host, const std::string& mode, Callback callback);

    // Waits for the next release (of any host and mode) after this call; true when one
    // came within `timeout` seconds, false on time-out or when `stop` is requested.
    bool wait_for_budget_release(double timeout = 30.0, std::stop_token stop = {});

    // "download" for "upload", "upload" for every other text.
    static std::string other_mode(const std::string& mode);
    // True for the usages that let both directions share one provider.
    static bool is_shared_usage(const std::string& usage);

private:
    struct Registration {
        int requested = 0;            // max_conns of the latest request
        int granted = 0;              // connections currently granted
        int holders = 0;              // live Grant objects (request_budget adds none)
        std::uint64_t generation = 0; // changes with every new registration
    };
    // Callers hold _lock.
    int _calculate_budget(const std::string& host, int max_conns, const std::string& mode,
                          const std::string& usage) const;
    int _fair_share(const std::string& host, int max_conns, const std::string& mode,
                    const std::string& usage) const;

    // The count of `host` (a key): the one set, else the caller's `max_conns`.
    int _count(const std::string& host, int max_conns) const;
    // The share of a user asking `max_conns` among `users` users of `host` (a key).
    int _share_of(const std::string& host, int max_conns, int users) const;

    // Called with _lock free.
    void _notify_budget_change(const std::string& host, const std::string& mode);

    int _request(const std::string& host, int max_conns, const std::string& mode,
                 const std::string& usage, bool as_holder, std::uint64_t* generation,
                 std::chrono::milliseconds timeout, std::stop_token stop);
    int _users(const std::string& host, const std::string& mode) const;
    void _release_holder(const std::string& host, const std::string& mode,
                         std::uint64_t generation) noexcept;
    void _shrink_holder(const std::string& host, const std::string& mode,
                        std::uint64_t generation, int new_count);

    mutable std::mutex _lock;
    std::map<std::string, std::map<std::string, Registration>> _active;
    std::map<std::string, std::map<std::string, Callback>> _callbacks;
    std::map<std::string, int> _counts;  // set_count, by host key
    std::uint64_t _next_generation = 1;
    // Requests that wait for a user to leave (used with _lock).
    std::condition_variable_any _room_cv;

    // The release event: set by every release, cleared by wait_for_budget_release.
    std::mutex _event_lock;
    std::condition_variable_any _event_cv;
    bool _budget_released = false;
    std::uint64_t _release_serial = 0;
};

}  // namespace corvan
