#pragma once

// The one thread type of the program. Every background thread and service runs on an
// OwnedThread: it has a name (shown in logs and debuggers), a stop token its body polls
// or waits on, a catch-all around the body that logs what escapes it under the thread's
// name, and a bounded join for shutdown paths that must not hang.
//
// Threads: the owner starts, stops and joins from one thread; `running()` may be asked
// from any thread. The destructor requests stop and joins (never detaches): an owner that
// must not wait forever calls `join_for` first and decides what to do when it times out.
// Failures: nothing escapes the body; an exception is logged and the thread ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace corvan {

class OwnedThread {
public:
    using Body = std::function<void(std::stop_token)>;

    OwnedThread() = default;
    OwnedThread(std::string name, Body body);
    ~OwnedThread();

    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    const std::string& name() const { return _name; }
    // True while the body runs (false for an empty or finished thread).
    bool running() const;
    bool joinable() const { return _thread.joinable(); }

    void request_stop();
    std::stop_token stop_token() const { return _thread.get_stop_token(); }

    // Waits at most `timeout` for the body to end; joins and returns true when it did,
    // returns false (and keeps the thread) when it is still running.
    bool join_for(std::chrono::milliseconds timeout);
    // Waits for the body to end and joins.
    void join();

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };

    std::string _name;
    std::shared_ptr<State> _state;
    std::jthread _thread;
};

}  // namespace corvan
