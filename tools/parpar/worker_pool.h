#pragma once

// A fixed set of worker threads that run batches of tasks. submit() queues a batch
// behind the ones already queued and returns at once; wait() blocks until every task
// of that batch has run.
//
// Threads: the workers are std::jthread members, stopped and joined by the
// destructor (tasks still queued then are dropped). submit() and wait() may be
// called from any thread. Failure: a task's exception is kept and rethrown by
// wait() for its batch (the first one); the other tasks of the batch still run.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvan::par2 {

class WorkerPool {
public:
    struct Batch {
        std::size_t remaining = 0;
        std::exception_ptr error;
    };
    using BatchPtr = std::shared_ptr<Batch>;

    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    BatchPtr submit(std::vector<std::function<void()>> tasks);
    void wait(const BatchPtr& batch);
    unsigned size() const { return static_cast<unsigned>(_threads.size()); }

private:
    void run(std::stop_token stop);

    std::mutex _mutex;
    std::condition_variable_any _work;
    std::condition_variable _done;
    std::deque<std::pair<std::function<void()>, BatchPtr>> _queue;
    std::vector<std::jthread> _threads;  // last: started after, joined before the rest
};

}  // namespace corvan::par2
