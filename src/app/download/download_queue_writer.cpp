#include "app/download/download_queue_writer.h"

#include <QObject>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "core/system/logging.h"
#include "core/system/queued_handover.h"

CORVAN_MODULE_LOGGER("src.app.download.queue_writer")

namespace corvan {

DownloadQueueWriter::DownloadQueueWriter(std::filesystem::path file, const ConfigManager* cfg, QObject* context)
    : _file(std::move(file)), _cfg(cfg), _context(context) {
    _thread = OwnedThread("dl-queue-writer", [this](std::stop_token stop) { _run(stop); });
}

DownloadQueueWriter::~DownloadQueueWriter() { flush(); }

void DownloadQueueWriter::save(std::vector<QueueFileEntry> entries, std::function<void()> then) {
    if (_flushed) {
        // The writer's thread has ended (shutdown): the caller waits for its write.
        if (_write(entries) && then) then();
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(_mutex);
        _next = std::move(entries);
        generation = ++_queued_generation;
    }
    if (then) _waiting->callbacks.push_back({generation, std::move(then)});
    _wake.notify_all();
}

void DownloadQueueWriter::flush() {
    if (_flushed) return;
    _flushed = true;
    _thread.request_stop();
    _thread.join();
    // What the thread had not taken yet (it stops between writes) is written here, once.
    std::optional<std::vector<QueueFileEntry>> last;
    {
        std::lock_guard lock(_mutex);
        last = std::exchange(_next, std::nullopt);
    }
    if (last) _write(*last);
    // Nothing is answered after a shutdown: the callers ask again at the next start.
    _waiting->callbacks.clear();
}

bool DownloadQueueWriter::pending() const {
    std::lock_guard lock(_mutex);
    return _next.has_value() || _busy;
}

std::uint64_t DownloadQueueWriter::writes() const {
    std::lock_guard lock(_mutex);
    return _writes;
}

void DownloadQueueWriter::set_before_write(std::function<void()> hook) {
    std::lock_guard lock(_mutex);
    _before_write = std::move(hook);
}

void DownloadQueueWriter::set_retry_pause(std::chrono::milliseconds pause) {
    std::lock_guard lock(_mutex);
    _retry_first = pause;
}

bool DownloadQueueWriter::_write(const std::vector<QueueFileEntry>& entries) {
    std::function<void()> hook;
    {
        std::lock_guard lock(_mutex);
        hook = _before_write;
    }
    bool ok = false;
    try {
        if (hook) hook();
        save_queue_entries(_file, entries, _cfg);
        ok = true;
    } catch (const std::exception& e) {
        log()->error("Failed to save dl queue: {}", e.what());
    } catch (...) {
        log()->error("Failed to save dl queue.");
    }
    std::lock_guard lock(_mutex);
    ++_writes;
    return ok;
}

void DownloadQueueWriter::_run(std::stop_token stop) {
    std::unique_lock lock(_mutex);
    std::chrono::milliseconds pause = _retry_first;
    while (true) {
        _wake.wait(lock, stop, [this] { return _next.has_value(); });
        if (stop.stop_requested()) break;  // flush() writes what is left
        std::vector<QueueFileEntry> entries = std::move(*_next);
        _next.reset();
        const std::uint64_t generation = _queued_generation;
        _busy = true;
        lock.unlock();
        const bool ok = _write(entries);
        lock.lock();
        if (ok) {
            pause = _retry_first;
            _busy = false;
            // Every callback queued up to this snapshot is answered on the owner's thread.
            handover::post_to(_context, [waiting = _waiting, generation] { waiting->answer_up_to(generation); });
            continue;
        }
        // Tried again after a pause, with whatever is newest by then.
        if (!_next) _next = std::move(entries);
        log()->warn("Download queue not written; tried again in {} s.", pause.count() / 1000);
        _wake.wait_for(lock, stop, pause, [] { return false; });
        pause = std::min(pause * 2, RETRY_MOST);
        _busy = false;
        if (stop.stop_requested()) break;
    }
    _busy = false;
}

void DownloadQueueWriter::Waiting::answer_up_to(std::uint64_t generation) {
    // Answered in the order they were given; a callback may queue another save.
    std::vector<Callback> due;
    auto keep = std::stable_partition(callbacks.begin(), callbacks.end(),
                                      [generation](const Callback& c) { return c.generation > generation; });
    std::move(keep, callbacks.end(), std::back_inserter(due));
    callbacks.erase(keep, callbacks.end());
    for (auto& c : due) {
        try {
            c.fn();
        } catch (const std::exception& e) {
            log()->error("Download queue write callback failed: {}", e.what());
        }
    }
}

}  // namespace corvan
