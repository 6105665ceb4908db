#include "engine/upload/upload_pacer.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/settings/provider.h"
#include "core/system/text.h"

namespace corvan {

namespace {

double mono_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- one server's limit ------------------------------------------------------------------

RateLimiter UploadPacer::_bucket_for(double rate) {
    return RateLimiter(rate, std::max(rate / 4.0, 65536.0), mono_seconds());
}

UploadPacer::UploadPacer(double bytes_per_second) { set_rate(bytes_per_second); }

void UploadPacer::set_rate(double bytes_per_second) {
    {
        std::lock_guard lk(_mu);
        const double rate = bytes_per_second > 0.0 ? bytes_per_second : 0.0;
        if (rate == _rate) return;  // the bucket goes on as it is
        _rate = rate;
        // A fresh bucket starts empty: what was sent before never counts twice.
        if (rate > 0.0) {
            _bucket = _bucket_for(rate);
        } else {
            _bucket.reset();
        }
    }
    _cv.notify_all();
}

double UploadPacer::rate() const {
    std::lock_guard lk(_mu);
    return _rate;
}

std::size_t UploadPacer::grant(std::size_t want, const std::atomic<bool>* released) {
    if (want == 0) return 0;
    std::unique_lock lk(_mu);
    if (released && released->load()) return 0;
    if (!_bucket) return want;
    // Grants go in the order they were asked for, so the connections of every run share
    // the rate evenly and their articles advance together.
    const std::uint64_t ticket = _next_ticket++;
    std::size_t granted = want;
    for (;;) {
        if (released && released->load()) {
            granted = 0;
            break;
        }
        if (!_bucket) break;
        if (_serving != ticket) {
            _cv.wait(lk);
            continue;
        }
        // The whole slice (or what the burst holds) at once. Were a turn to take whatever
        // had accrued when it came, every grant would be followed by the other waiters'
        // crumbs (the bytes of the microseconds since): the rate on the wire would hold, but
        // each big slice would go out a moment after a crumb that opened the gap before it,
        // and a speed read at the crumb counts the gap without the slice's bytes.
        const std::size_t whole = std::min(want, static_cast<std::size_t>(_bucket->burst()));
        const double now = mono_seconds();
        if (_bucket->available(now) >= whole) {
            granted = whole;
            _bucket->take(granted);
            break;
        }
        // Waits for the slice to accrue; a new rate or a released run ends the wait early.
        const double wait = std::max(_bucket->seconds_until(whole, now), 0.001);
        _cv.wait_for(lk, std::chrono::duration<double>(wait));
    }
    // The turn passes on (past those that left before theirs came).
    if (_serving == ticket) {
        ++_serving;
        while (_left.erase(_serving) > 0) ++_serving;
    } else {
        _left.insert(ticket);
    }
    lk.unlock();
    _cv.notify_all();
    return granted;
}

void UploadPacer::wake() {
    // Taken so a waiter that has just read its flag is waiting by the time of the notify.
    { std::lock_guard lk(_mu); }
    _cv.notify_all();
}

// ---- the program's pacers ----------------------------------------------------------------

std::string UploadPacers::_key(const std::string& host) { return to_lower(trim_view(host)); }

std::shared_ptr<UploadPacer> UploadPacers::for_host(const std::string& host, int kbps) {
    std::shared_ptr<UploadPacer> pacer;
    {
        std::lock_guard lk(_mu);
        auto& slot = _pacers[_key(host)];
        if (!slot) slot = std::make_shared<UploadPacer>();
        pacer = slot;
    }
    pacer->set_rate(kbps * 1024.0);
    return pacer;
}

std::shared_ptr<UploadPacer> UploadPacers::find(const std::string& host) const {
    std::lock_guard lk(_mu);
    const auto it = _pacers.find(_key(host));
    return it == _pacers.end() ? nullptr : it->second;
}

void UploadPacers::apply(const std::vector<ProviderRecord>& providers) {
    std::vector<std::pair<std::shared_ptr<UploadPacer>, int>> changes;
    {
        std::lock_guard lk(_mu);
        std::set<std::string> seen;
        for (const ProviderRecord& p : providers) {
            if (!p.enabled || !p.has_host() || !p.allows_upload()) continue;
            const std::string key = _key(p.host);
            if (!seen.insert(key).second) continue;
            const auto it = _pacers.find(key);
            if (it != _pacers.end()) changes.emplace_back(it->second, p.speed_limit_kbps);
        }
    }
    for (const auto& [pacer, kbps] : changes) pacer->set_rate(kbps * 1024.0);
}

}  // namespace corvan
