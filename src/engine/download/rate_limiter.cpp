/*
 * Refills lazily: available() books what has accrued since the last call, take() subtracts what
 * was read, and seconds_until() only looks ahead and changes nothing.
 */
#include "engine/download/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace corvan {

RateLimiter::RateLimiter(double bytes_per_second, double burst_bytes, double now)
    : _rate(bytes_per_second), _burst(std::max(burst_bytes, 1.0)), _last(now) {}

double RateLimiter::_tokens_at(double now) const {
    // A clock that steps back adds nothing.
    const double dt = std::max(0.0, now - _last);
    return std::min(_burst, _tokens + dt * _rate);
}

std::size_t RateLimiter::available(double now) {
    _tokens = _tokens_at(now);
    // Keeping the later time stops a clock that steps back from crediting the same interval twice.
    _last = std::max(_last, now);
    return static_cast<std::size_t>(std::floor(_tokens));
}

void RateLimiter::take(std::size_t bytes) { _tokens -= static_cast<double>(bytes); }

double RateLimiter::seconds_until(std::size_t bytes, double now) const {
    // The bucket never holds more than the burst, so waiting for more would never end.
    const double want = std::min(static_cast<double>(bytes), _burst);
    const double missing = want - _tokens_at(now);
    return missing > 0.0 ? missing / _rate : 0.0;
}

RateLimiter receive_limiter(int mib_per_second, double now) {
    const double rate = static_cast<double>(mib_per_second) * 1048576.0;
    return RateLimiter(rate, std::max(rate / 4.0, 256.0 * 1024.0), now);
}

RateLimiter receive_limiter_kib(std::int64_t kib_per_second, double now) {
    const double rate = static_cast<double>(kib_per_second) * 1024.0;
    // The floor applies below 1024 KiB/s: at 100 KiB/s a quarter second is 25 KiB, so the burst is
    // 256 KiB.
    return RateLimiter(rate, std::max(rate / 4.0, 256.0 * 1024.0), now);
}

}  // namespace corvan
