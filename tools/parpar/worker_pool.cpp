/*
 * Workers take tasks from one shared queue, oldest first. One mutex guards that queue and each
 * batch's count and error, but is released while a task runs. The worker that brings a batch's
 * count to zero wakes the waiters.
 */
#include "worker_pool.h"

#include <algorithm>

namespace corvan::par2 {

WorkerPool::WorkerPool(unsigned threads) {
    // Zero threads still gives one worker, so queued tasks can run.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        _threads.emplace_back([this](std::stop_token stop) { run(stop); });
    }
}

WorkerPool::~WorkerPool() {
    for (auto& t : _threads) {
        t.request_stop();
    }
    _work.notify_all();
    _threads.clear();  // joins
}

WorkerPool::BatchPtr WorkerPool::submit(std::vector<std::function<void()>> tasks) {
    auto batch = std::make_shared<Batch>();
    {
        std::lock_guard lock(_mutex);
        // An empty batch starts at 0, so wait() on it returns at once.
        batch->remaining = tasks.size();
        for (auto& t : tasks) {
            _queue.emplace_back(std::move(t), batch);
        }
    }
    _work.notify_all();
    return batch;
}

void WorkerPool::wait(const BatchPtr& batch) {
    std::unique_lock lock(_mutex);
    // All batches share _done, so a wakeup may be for another batch.
    _done.wait(lock, [&] { return batch->remaining == 0; });
    if (batch->error) {
        std::rethrow_exception(batch->error);
    }
}

void WorkerPool::run(std::stop_token stop) {
    std::unique_lock lock(_mutex);
    for (;;) {
        _work.wait(lock, stop, [&] { return !_queue.empty(); });
        if (stop.stop_requested()) {
            return;  // what is still queued is dropped with the pool
        }
        auto [task, batch] = std::move(_queue.front());
        _queue.pop_front();
        lock.unlock();
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        // Destroys the task's captures outside the lock and before the count drops, so they are
        // gone once wait() returns.
        task = nullptr;
        lock.lock();
        if (error && !batch->error) {
            batch->error = error;
        }
        if (--batch->remaining == 0) {
            _done.notify_all();
        }
    }
}

}  // namespace corvan::par2
