#include "app/size_measurer.h"

#include <system_error>

#include "core/system/logging.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.core.app_controller")

SizeMeasurer::SizeMeasurer(Result on_result)
    : _on_result(std::move(on_result)), _thread("size-measure", [this](std::stop_token st) { _run(st); }) {}

SizeMeasurer::~SizeMeasurer() {
    _thread.request_stop();
    _wake.notify_all();
    _thread.join();
}

void SizeMeasurer::queue(std::int64_t job_id, fs::path path) {
    {
        std::lock_guard lock(_lock);
        if (_stopped) return;
        _jobs.push_back({job_id, std::move(path)});
    }
    _wake.notify_one();
}

bool SizeMeasurer::stop(std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(_lock);
        _stopped = true;
        _jobs.clear();
    }
    _thread.request_stop();
    _wake.notify_all();
    return _thread.join_for(bound);
}

void SizeMeasurer::_run(std::stop_token stop) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_lock);
            if (!_wake.wait(lock, stop, [this] { return !_jobs.empty(); })) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        const auto size = measure(job.path, stop);
        if (stop.stop_requested()) return;
        try {
            _on_result(job.id, size);
        } catch (const std::exception& e) {
            log()->error("Size of task #{} not delivered: {}", job.id, e.what());
        }
    }
}

std::int64_t SizeMeasurer::measure(const fs::path& path, std::stop_token stop) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        const auto size = fs::file_size(path, ec);
        return ec ? 0 : static_cast<std::int64_t>(size);
    }
    if (!fs::is_directory(path, ec)) return 0;
    std::int64_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) break;
        std::error_code entry_ec;
        // Links are followed for files; a link to a folder is listed but not entered
        // (the iterator does not follow directory links by default).
        if (it->is_regular_file(entry_ec)) {
            const auto size = it->file_size(entry_ec);
            if (!entry_ec) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

}  // namespace corvan
