#pragma once

// BackgroundJob<R>: runs one piece of work at a time on an owned thread and hands its
// result (or its error text) to a callback on the owner's thread, so a page never waits
// on the database, the disk or the network. A start while a job runs is refused (the
// caller remembers that it wants another pass). The thread is joined when the next job
// starts, by stop_and_join, or when the job object is destroyed.
//
// Threads: start/running/stop_and_join on the owner's thread; `work` on the job thread;
// `done`/`failed` on the owner's thread, never after the owner is gone (the owner is the
// queued call's context). Failures: nothing escapes `work`; an exception becomes failed().

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "core/system/owned_thread.h"
#include "core/system/queued_handover.h"

namespace corvan {

template <class R>
class BackgroundJob {
public:
    BackgroundJob(QObject* owner, std::string name) : _owner(owner), _name(std::move(name)) {}
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    bool running() const { return _busy; }

    bool start(std::function<R(std::stop_token)> work, std::function<void(R)> done,
               std::function<void(const std::string&)> failed = {}) {
        if (_busy) return false;
        _busy = true;
        if (_thread.joinable()) _thread.join();
        QObject* owner = _owner;
        auto finish = [this](std::function<void()> call) {
            _busy = false;
            call();
        };
        _thread = OwnedThread(_name, [owner, work = std::move(work), done = std::move(done),
                                      failed = std::move(failed), finish](std::stop_token st) {
            std::function<void()> call;
            try {
                auto result = std::make_shared<R>(work(st));
                call = [done, result] { done(std::move(*result)); };
            } catch (const std::exception& e) {
                std::string text = e.what();
                call = [failed, text] { if (failed) failed(text); };
            } catch (...) {
                call = [failed] { if (failed) failed("unknown error"); };
            }
            handover::post_to(owner, [finish, call] { finish(call); });
        });
        return true;
    }

    // Asks the job to stop and waits at most `bound` for it; true when no thread is left.
    bool stop_and_join(std::chrono::milliseconds bound) {
        if (!_thread.joinable()) return true;
        _thread.request_stop();
        return _thread.join_for(bound);
    }

private:
    QObject* _owner;
    std::string _name;
    bool _busy = false;
    OwnedThread _thread;
};

}  // namespace corvan
