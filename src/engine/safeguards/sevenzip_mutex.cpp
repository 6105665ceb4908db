/*
 * Lets one holder at a time own the 7-Zip lock, with a time-out and two ways to give up waiting: a
 * stop token and a polled predicate. `_held` decides who owns it, while `_owner` is the name shown
 * in logs and by owner(); both change under `_mutex`. Waiters sleep on `_freed` until release()
 * wakes them. SevenZipLock wraps one acquire attempt and releases on destruction if it succeeded.
 */
#include "engine/safeguards/sevenzip_mutex.h"

#include <algorithm>
#include <utility>

#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.connection_budget")


namespace {

// The 7-Zip lock shares its logger with the connection budget.
std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
    // Clamped so that absurd time-outs cannot overflow the clock.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 3.15e8)));
}

}  // namespace

// An empty stop token can never be triggered and no predicate is passed, so false here means the
// time ran out.
bool SevenZipMutex::acquire(const std::string& owner, double timeout) {
    return acquire_abortable(owner, timeout, std::stop_token{}) == AcquireResult::Acquired;
}

SevenZipMutex::AcquireResult SevenZipMutex::acquire_abortable(const std::string& owner, double timeout,
                                                              std::stop_token stop,
                                                              const std::function<bool()>& should_abort,
                                                              std::chrono::milliseconds poll) {
    using Clock = std::chrono::steady_clock;
    // A negative time-out is clamped to 0, which puts the deadline at the current time: a held
    // mutex then times out without sleeping.
    const auto deadline = Clock::now() + seconds_to_duration(timeout);
    // A zero or negative interval would make the loop below spin without sleeping.
    poll = std::max(poll, std::chrono::milliseconds{1});

    std::unique_lock lock(_mutex);
    AcquireResult result = AcquireResult::Acquired;
    // A free mutex skips the loop, so it is taken even when a stop was already requested or the
    // time-out is 0.
    while (_held) {
        if (stop.stop_requested()) {
            result = AcquireResult::Aborted;
            break;
        }
        if (should_abort) {
            // Asked without our lock held: the predicate may look at anything, us included.
            lock.unlock();
            const bool abort = should_abort();
            lock.lock();
            if (abort) {
                result = AcquireResult::Aborted;
                break;
            }
            // The holder may have released while the lock was dropped for the predicate. Without
            // this test a passed deadline would report a time-out on a free mutex.
            if (!_held) break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            result = AcquireResult::TimedOut;
            break;
        }
        // With a 500 ms poll and 2 s left the sleep ends after 500 ms to ask the predicate again;
        // with 200 ms left it ends at the deadline. Without a predicate there is nothing to poll.
        const auto wake = should_abort ? std::min(deadline, now + poll) : deadline;
        // The result is ignored because the loop re-examines everything: a release ends it, while
        // a stop or the deadline is picked up by the tests above.
        _freed.wait_until(lock, stop, wake, [this] { return !_held; });
    }

    if (result == AcquireResult::Acquired) {
        _held = true;
        _owner = owner;
        lock.unlock();
        log()->debug("7zip mutex acquired by {}", owner);
        return result;
    }
    // Copied while the lock is still held, since the holder can change once it is dropped.
    const std::string holder = _owner.value_or("None");
    lock.unlock();
    if (result == AcquireResult::TimedOut) {
        log()->warn("7zip mutex timeout for {} (held by {})", owner, holder);
    } else {
        log()->info("7zip mutex wait aborted for {} (held by {})", owner, holder);
    }
    return result;
}

void SevenZipMutex::release() {
    std::optional<std::string> previous;
    {
        std::lock_guard lock(_mutex);
        if (!_held) {
            _owner.reset();
            return;
        }
        previous = std::move(_owner);
        _owner.reset();
        _held = false;
    }
    // Wakes all waiters; the first to get the lock takes the mutex and the others go back to
    // waiting, in no guaranteed order.
    _freed.notify_all();
    log()->debug("7zip mutex released by {}", previous.value_or("None"));
}

bool SevenZipMutex::is_locked() const {
    std::lock_guard lock(_mutex);
    return _held;
}

std::optional<std::string> SevenZipMutex::owner() const {
    std::lock_guard lock(_mutex);
    return _owner;
}

// ---------------------------------------------------------------------------------------

SevenZipLock::SevenZipLock(SevenZipMutex& mutex, const std::string& owner, double timeout,
                           std::stop_token stop, const std::function<bool()>& should_abort,
                           std::chrono::milliseconds poll)
    : _mutex(&mutex) {
    // Failure does not throw: the object then exists without owning the mutex, and `_result` keeps
    // the reason.
    _result = mutex.acquire_abortable(owner, timeout, std::move(stop), should_abort, poll);
    _owned = _result == SevenZipMutex::AcquireResult::Acquired;
}

SevenZipLock::~SevenZipLock() { unlock(); }

// Ownership is taken out of `other`, so its destructor does not release a mutex that now belongs
// to this object.
SevenZipLock::SevenZipLock(SevenZipLock&& other) noexcept
    : _mutex(other._mutex), _owned(std::exchange(other._owned, false)), _result(other._result) {}

SevenZipLock& SevenZipLock::operator=(SevenZipLock&& other) noexcept {
    if (this != &other) {
        // Frees what this object holds first; overwriting `_mutex` while owning would leave the
        // old mutex held for good.
        unlock();
        _mutex = other._mutex;
        _owned = std::exchange(other._owned, false);
        _result = other._result;
    }
    return *this;
}

void SevenZipLock::unlock() {
    if (_owned && _mutex != nullptr) {
        // Cleared before the release, so a second unlock() or the destructor after an explicit one
        // does nothing.
        _owned = false;
        try {
            _mutex->release();
        } catch (...) {
            // release() only logs; a failing log sink must not escape a destructor.
        }
    }
}

}  // namespace corvan
