#pragma once

// Measures the sizes of upload sources away from the GUI thread: a folder's size is the
// total length of every regular file below it, and walking a large tree can take
// seconds. Jobs are measured one at a time in the order they were queued; each result
// goes to the callback, which runs on the measuring thread.
//
// Threads: one owned worker thread ("size-measure"), started with the object and joined
// by stop() or the destructor. queue() may be called from any thread. Failures: a walk
// never throws (unreadable parts count 0); should it fail all the same, the failure is
// logged and the job delivers size 0; an exception thrown by the callback is logged and
// the worker goes on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "core/system/job_worker.h"

namespace corvan {

class SizeMeasurer {
public:
    using Result = std::function<void(std::int64_t job_id, std::int64_t size)>;

    explicit SizeMeasurer(Result on_result);
    ~SizeMeasurer();
    SizeMeasurer(const SizeMeasurer&) = delete;
    SizeMeasurer& operator=(const SizeMeasurer&) = delete;

    // Queues one measurement; ignored after stop().
    void queue(std::int64_t job_id, std::filesystem::path path);
    // Drops queued jobs, ends a walk in progress and joins the worker; true when it
    // ended within `bound`.
    bool stop(std::chrono::milliseconds bound);

    // Size of a file, or the total of every regular file below a folder (links to
    // folders are not entered, unreadable sub-folders are skipped); 0 for anything
    // else. Gives up early (returning what it has) when `stop` is requested.
    static std::int64_t measure(const std::filesystem::path& path, std::stop_token stop = {});

private:
    struct Job {
        std::int64_t id;
        std::filesystem::path path;
    };
    void _measure(Job& job, std::stop_token stop);

    Result _on_result;
    JobWorker<Job> _worker;  // last: its thread uses the members above
};

}  // namespace corvan
