#pragma once

// The provider's upload speed limit. A limit the user sets for a server holds for
// everything the program posts to it: every upload run and every backup posting to one
// server draws from one UploadPacer, which UploadPacers keeps per server for as long as
// the program runs. A change of the limit reaches the runs that are posting at that moment.
//
// Threads: any number of posting workers of any number of runs call grant(); set_rate()
// and wake() come from any thread. grant() blocks its caller only.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/download/rate_limiter.h"

namespace corvan {

struct ProviderRecord;

// One token bucket (RateLimiter: starts empty, a burst of a quarter second, at least
// 64 KiB, so a whole slice always fits) that every posting worker draws from before it
// writes a slice of an article.
// Without a limit (rate 0) a grant is the whole slice at once. Grants are served in the
// order they were asked for, so connections share the rate evenly. A new rate starts a new,
// empty bucket and wakes every waiter, which goes on at the new rate.
class UploadPacer {
public:
    // `bytes_per_second` 0 or less: no limit.
    explicit UploadPacer(double bytes_per_second = 0.0);
    // Waits until `want` bytes (at most the bucket's burst) may be sent and returns that
    // many; `want` at once without a limit. Returns 0 once `*released` is true: the
    // caller's run was cut and sends nothing more of its article (whoever sets the flag
    // calls wake() after it). A run is never let go at full speed: the limit holds for
    // every byte the program sends to the server.
    std::size_t grant(std::size_t want, const std::atomic<bool>* released = nullptr);
    // Wakes every waiting grant(), so each reads its `released` flag again.
    void wake();
    // The limit in bytes per second from now on; 0 or less: none.
    void set_rate(double bytes_per_second);
    double rate() const;

    // The largest slice of an article written on one grant.
    static constexpr std::size_t SLICE = 64 * 1024;

private:
    static RateLimiter _bucket_for(double rate);

    mutable std::mutex _mu;
    std::condition_variable _cv;
    double _rate = 0.0;
    std::optional<RateLimiter> _bucket;  // none: no limit
    // Grants are served in the order they were asked for: the next ticket to hand out, the
    // one whose turn it is, and tickets whose callers left before their turn.
    std::uint64_t _next_ticket = 0;
    std::uint64_t _serving = 0;
    std::set<std::uint64_t> _left;
};

// The pacers of the program, one per server host (letter case aside), made on first use and
// kept until the program ends. Threads: every operation is thread-safe.
class UploadPacers {
public:
    // The pacer of `host`, its rate set to `kbps` KB/s (1024 bytes; 0 or less: no limit):
    // the limit a run read as it starts is the one in force.
    std::shared_ptr<UploadPacer> for_host(const std::string& host, int kbps);
    // The pacer of `host` when one was made.
    std::shared_ptr<UploadPacer> find(const std::string& host) const;
    // Sets the rate of every pacer made so far to the limit of its host in `providers`
    // (the first record of that host that may upload; a host no record names keeps its
    // rate). Called whenever the stored provider list may have changed.
    void apply(const std::vector<ProviderRecord>& providers);

private:
    static std::string _key(const std::string& host);

    mutable std::mutex _mu;
    std::map<std::string, std::shared_ptr<UploadPacer>> _pacers;
};

}  // namespace corvan
