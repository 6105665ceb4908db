#pragma once

// One owned thread that handles queued jobs one at a time, in the order they were queued,
// away from the calling thread (the disk work behind adding sources and measuring them).
//
// Threads: the worker thread (named `name`) starts with the object and is joined by stop()
// or the destructor. queue() and stop() may be called from any thread. Failures: the
// handler reports its own failures; whatever it still throws is logged (ERROR, with the
// worker's name) and handed to the owner's `failed` callback on the worker thread, which
// turns it into the job's failure result; then the worker goes on with the next job. An
// exception of the callback itself is logged too.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "core/system/logging.h"
#include "core/system/owned_thread.h"

namespace corvan {

template <class Job>
class JobWorker {
public:
    // Runs on the worker for each job; `stop` is requested by stop() and the destructor,
    // and a handler that sees it gives up early.
    using Handler = std::function<void(Job& job, std::stop_token stop)>;
    // Runs on the worker for a job whose handler threw; `error` is the exception's text.
    using Failed = std::function<void(Job& job, const std::string& error)>;

    JobWorker(std::string name, Handler handler, Failed failed = {})
        : _name(name),
          _handler(std::move(handler)),
          _failed(std::move(failed)),
          _thread(std::move(name), [this](std::stop_token st) { _run(st); }) {}
    ~JobWorker() {
        _thread.request_stop();
        _wake.notify_all();
        _thread.join();
    }
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    // Queues one job; ignored after stop().
    void queue(Job job) {
        {
            std::lock_guard lock(_lock);
            if (_stopped) return;
            _jobs.push_back(std::move(job));
        }
        _wake.notify_one();
    }
    // Drops queued jobs, asks the job in progress to end and joins the worker; true when
    // it ended within `bound`.
    bool stop(std::chrono::milliseconds bound) {
        {
            std::lock_guard lock(_lock);
            _stopped = true;
            _jobs.clear();
        }
        _thread.request_stop();
        _wake.notify_all();
        return _thread.join_for(bound);
    }

private:
    void _run(std::stop_token stop) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(_lock);
                if (!_wake.wait(lock, stop, [this] { return !_jobs.empty(); })) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            try {
                _handler(job, stop);
            } catch (const std::exception& e) {
                _fail(job, e.what());
            } catch (...) {
                _fail(job, "unknown error");
            }
            if (stop.stop_requested()) return;
        }
    }

    void _fail(Job& job, const std::string& error) noexcept {
        try {
            logging::get("src.core.job_worker")->error("{}: a job failed: {}", _name, error);
            if (_failed) _failed(job, error);
        } catch (const std::exception& e) {
            logging::get("src.core.job_worker")->error("{}: the failure of a job was not reported: {}", _name, e.what());
        } catch (...) {
        }
    }

    std::string _name;
    Handler _handler;
    Failed _failed;
    std::mutex _lock;
    std::condition_variable_any _wake;
    std::deque<Job> _jobs;
    bool _stopped = false;
    OwnedThread _thread;  // last: it starts once everything it uses exists
};

}  // namespace corvan
