#include "app/size_measurer.h"

#include <system_error>

#include "core/system/logging.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.core.app_controller")

SizeMeasurer::SizeMeasurer(Result on_result)
    : _on_result(std::move(on_result)),
      _worker(
          "size-measure", [this](Job& job, std::stop_token st) { _measure(job, st); },
          // A walk that failed still delivers: the task is shown with the size of what
          // cannot be measured (0), never left without its row.
          [this](Job& job, const std::string&) { _on_result(job.id, 0); }) {}

SizeMeasurer::~SizeMeasurer() = default;

void SizeMeasurer::queue(std::int64_t job_id, fs::path path) { _worker.queue({job_id, std::move(path)}); }

bool SizeMeasurer::stop(std::chrono::milliseconds bound) { return _worker.stop(bound); }

void SizeMeasurer::_measure(Job& job, std::stop_token stop) {
    const auto size = measure(job.path, stop);
    if (stop.stop_requested()) return;
    try {
        _on_result(job.id, size);
    } catch (const std::exception& e) {
        log()->error("Size of task #{} not delivered: {}", job.id, e.what());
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
