/*
 * One mutex guards the trip time and the watcher map, and the latch holds while _since has a
 * value. trip() sets it and runs the watchers; clear() empties it and wakes threads blocked in
 * wait_clear(). A Watch erases its own entry through a weak pointer.
 */
#include "app/vpn/kill_switch_latch.h"

#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.core.app_controller")

KillSwitchLatch::Watch& KillSwitchLatch::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        reset();
        _latch = std::exchange(other._latch, {});
        _id = other._id;
    }
    return *this;
}

void KillSwitchLatch::Watch::reset() noexcept {
    // Waits for a trip() running on another thread to release the lock; with the latch gone or the
    // watch empty there is nothing to erase.
    if (auto latch = _latch.lock()) latch->_unwatch(_id);
    _latch.reset();
}

void KillSwitchLatch::trip() {
    std::lock_guard lock(_lock);
    if (!_since) _since = Clock::now();
    for (auto& [id, on_trip] : _watchers) {
        try {
            on_trip();
        } catch (const std::exception& e) {
            log()->error("Kill switch: stopping a backup or restore failed: {}", e.what());
        } catch (...) {
            log()->error("Kill switch: stopping a backup or restore failed");
        }
    }
}

bool KillSwitchLatch::clear() {
    bool held = false;
    {
        std::lock_guard lock(_lock);
        held = std::exchange(_since, std::nullopt).has_value();
    }
    _cleared.notify_all();
    return held;
}

bool KillSwitchLatch::wait_clear(std::stop_token stop) const {
    std::unique_lock lock(_lock);
    // Gives the predicate's last value, so a stop that finds the latch already clear still returns
    // true.
    return _cleared.wait(lock, stop, [this] { return !_since.has_value(); });
}

bool KillSwitchLatch::held() const {
    std::lock_guard lock(_lock);
    return _since.has_value();
}

std::optional<KillSwitchLatch::Clock::time_point> KillSwitchLatch::held_since() const {
    std::lock_guard lock(_lock);
    return _since;
}

KillSwitchLatch::Watch KillSwitchLatch::watch(std::function<void()> on_trip) {
    std::lock_guard lock(_lock);
    const std::uint64_t id = _next_id++;
    // Shares one lock with the insertion, so no trip can slip in between the check and the
    // registration.
    if (_since && on_trip) on_trip();
    _watchers.emplace(id, std::move(on_trip));
    return Watch(weak_from_this(), id);
}

void KillSwitchLatch::_unwatch(std::uint64_t id) noexcept {
    std::lock_guard lock(_lock);
    _watchers.erase(id);
}

}  // namespace corvan
