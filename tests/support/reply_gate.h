#pragma once

// Lets a download test decide what the engine has received when it acts: a
// ReplyGate holds the scripted server's replies (ReaderAction::before_reply)
// until the test opens it, and wait_until waits for an event the test can see,
// with a bound that only guards against a hang (it never decides an outcome).
//
// Threads: the gate is opened from the test thread and waited on by the server's
// connection threads; keep it in a shared_ptr captured by the script so it
// outlives every reply, and open it through a GateOpener so that a test that
// fails half-way never leaves a server thread held.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvan::test {

class ReplyGate : public std::enable_shared_from_this<ReplyGate> {
public:
    // The hook for ReaderAction::before_reply: blocks until the gate opens.
    std::function<void()> hold() {
        return [self = shared_from_this()] { self->wait(); };
    }
    void open() {
        {
            std::lock_guard lock(_mu);
            _open = true;
        }
        _cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(_mu);
        ++_waiting;
        _cv.notify_all();
        _cv.wait_for(lock, std::chrono::seconds(60), [&] { return _open; });
        --_waiting;
    }
    // How many threads the gate holds right now.
    int waiting() const {
        std::lock_guard lock(_mu);
        return _waiting;
    }
    // Blocks until the gate holds at least `n` threads (bounded only against a hang).
    bool wait_until_holding(int n, std::chrono::milliseconds guard = std::chrono::seconds(120)) const {
        std::unique_lock lock(_mu);
        return _cv.wait_for(lock, guard, [&] { return _waiting >= n; });
    }

private:
    mutable std::mutex _mu;
    mutable std::condition_variable _cv;
    bool _open = false;
    int _waiting = 0;
};

// Opens its gate when it goes out of scope (or earlier, by open()).
class GateOpener {
public:
    explicit GateOpener(std::shared_ptr<ReplyGate> gate) : _gate(std::move(gate)) {}
    ~GateOpener() { open(); }
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;
    void open() {
        if (_gate) _gate->open();
    }

private:
    std::shared_ptr<ReplyGate> _gate;
};

// True as soon as `pred` holds; false when it still does not after `limit`.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace corvan::test
