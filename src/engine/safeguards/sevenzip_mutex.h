#pragma once

// The in-process lock that makes the 7-Zip runs take turns: packing of upload tasks and the
// extraction of downloads share one instance. It carries the name of its holder so that a
// waiter can say whom it waits for.
//
// The lock is not bound to a thread and not recursive: a second acquire from the holder's
// own thread waits like any other, and release() from any thread frees it (a release while
// free does nothing). A wait can be bounded by a time-out and cut short by a stop token or
// an abort predicate, so a cancelled or stopping task never hangs behind the lock.
// `SevenZipLock` is the scoped form that frees the lock on every path.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace corvan {

class SevenZipMutex {
public:
    enum class AcquireResult { Acquired, TimedOut, Aborted };

    // How often an abort predicate is asked while waiting.
    static constexpr std::chrono::milliseconds DEFAULT_POLL{100};

    SevenZipMutex() = default;
    SevenZipMutex(const SevenZipMutex&) = delete;
    SevenZipMutex& operator=(const SevenZipMutex&) = delete;

    // Waits at most `timeout` seconds; true when taken (the owner is then `owner`), false on
    // time-out (with a warning naming the waiter and the holder).
    bool acquire(const std::string& owner, double timeout = 600.0);

    // Like acquire, but the wait also ends early, with Aborted, when `stop` is requested or
    // `should_abort` returns true (asked every `poll`).
    AcquireResult acquire_abortable(const std::string& owner, double timeout,
                                    std::stop_token stop,
                                    const std::function<bool()>& should_abort = {},
                                    std::chrono::milliseconds poll = DEFAULT_POLL);

    // Frees the lock and clears the owner; silent when the lock is free.
    void release();

    bool is_locked() const;
    // The holder's name; empty while free.
    std::optional<std::string> owner() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable_any _freed;
    bool _held = false;
    std::optional<std::string> _owner;
};

// Scoped holder of the 7-Zip lock. The constructor waits (see acquire_abortable); the lock is
// freed by the destructor, by unlock() or when the guard is moved from, only when it was
// taken.
class SevenZipLock {
public:
    SevenZipLock(SevenZipMutex& mutex, const std::string& owner, double timeout,
                 std::stop_token stop = {}, const std::function<bool()>& should_abort = {},
                 std::chrono::milliseconds poll = SevenZipMutex::DEFAULT_POLL);
    ~SevenZipLock();
    SevenZipLock(SevenZipLock&& other) noexcept;
    SevenZipLock& operator=(SevenZipLock&& other) noexcept;
    SevenZipLock(const SevenZipLock&) = delete;
    SevenZipLock& operator=(const SevenZipLock&) = delete;

    bool owns_lock() const noexcept { return _owned; }
    explicit operator bool() const noexcept { return _owned; }
    SevenZipMutex::AcquireResult result() const noexcept { return _result; }

    // Frees the lock now (idempotent).
    void unlock();

private:
    SevenZipMutex* _mutex = nullptr;
    bool _owned = false;
    SevenZipMutex::AcquireResult _result = SevenZipMutex::AcquireResult::TimedOut;
};

}  // namespace corvan
