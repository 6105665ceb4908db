/*
 * Runs a body on a std::jthread and keeps a done flag beside it, so the owner can wait with a time
 * limit, which a plain join cannot. The thread sets the flag under the State mutex once the body
 * has ended and wakes join_for; running reads the same flag.
 */
#include "core/system/owned_thread.h"

#include <pthread.h>

#include <exception>

#include "core/system/logging.h"

namespace corvan {

namespace {

const std::shared_ptr<spdlog::logger>& thread_log() {
    static const auto log = logging::get("src.core.owned_thread");
    return log;
}

}  // namespace

OwnedThread::OwnedThread(std::string name, Body body) : _name(std::move(name)), _state(std::make_shared<State>()) {
    // The lambda holds its own copies of state and name, so moving or assigning the OwnedThread
    // leaves a running body's data alone.
    _thread = std::jthread([state = _state, name = _name, body = std::move(body)](std::stop_token stop) {
        // Linux limits thread names to 15 bytes.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            body(stop);
        } catch (const std::exception& e) {
            thread_log()->error("Thread {} ended with an error: {}", name, e.what());
        } catch (...) {
            thread_log()->error("Thread {} ended with an unknown error", name);
        }
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->done_cv.notify_all();
    });
}

OwnedThread::~OwnedThread() {
    request_stop();
    if (_thread.joinable()) _thread.join();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        request_stop();
        if (_thread.joinable()) _thread.join();
        _name = std::move(other._name);
        _state = std::move(other._state);
        _thread = std::move(other._thread);
    }
    return *this;
}

bool OwnedThread::running() const {
    // Default-constructed and moved-from objects have no State.
    if (!_state) return false;
    std::lock_guard lock(_state->mutex);
    return !_state->done;
}

void OwnedThread::request_stop() {
    if (_thread.joinable()) _thread.request_stop();
}

bool OwnedThread::join_for(std::chrono::milliseconds timeout) {
    if (!_thread.joinable()) return true;
    {
        // No stop is requested here: a body that runs until its token is set needs request_stop
        // first, or the wait times out.
        std::unique_lock lock(_state->mutex);
        if (!_state->done_cv.wait_for(lock, timeout, [&] { return _state->done; })) return false;
    }
    _thread.join();
    return true;
}

void OwnedThread::join() {
    if (_thread.joinable()) _thread.join();
}

}  // namespace corvan
