#pragma once

#include <cstdint>

// Token bucket that holds the receive rate of a fetch pass at or below a cap.
// Tokens (bytes) accrue at `rate` per second up to `burst`, and a read takes at
// most what is there. The bucket starts empty, so from its start time t0 no more
// than rate × (now − t0) bytes are ever taken: the average over the pass never
// exceeds the cap, however the reads fall.
//
// Pure arithmetic over a clock the caller passes in (monotonic seconds): it never
// sleeps. The fetch loop asks how long until the next grant and waits that long
// on its own event loop, where cancel and pause are still seen.
//
// Threads: not locked; the fetch loop that owns it is its only user. Failures:
// none; a rate that is not positive is the caller's error (it makes no limiter).

#include <cstddef>

namespace corvan {

class RateLimiter {
public:
    RateLimiter(double bytes_per_second, double burst_bytes, double now);

    // Bytes that may be taken at `now` (whole bytes of what has accrued).
    std::size_t available(double now);
    // Takes `bytes`; never more than the last available() gave.
    void take(std::size_t bytes);
    // Seconds from `now` until at least `bytes` (capped at the burst) are there; 0 when they are.
    double seconds_until(std::size_t bytes, double now) const;

    double rate() const { return _rate; }
    double burst() const { return _burst; }

private:
    double _tokens_at(double now) const;

    double _rate;
    double _burst;
    double _tokens = 0.0;
    double _last;
};

// The bucket of a pass capped at `mib_per_second` MiB/s: a burst of a quarter
// second, at least 256 KiB.
RateLimiter receive_limiter(int mib_per_second, double now);
// The same for a cap of `kib_per_second` KiB/s.
RateLimiter receive_limiter_kib(std::int64_t kib_per_second, double now);

}  // namespace corvan
