#pragma once

// DownloadQueueWriter: writes the download queue file off the interface thread.
//
// The page hands in what the file is to hold (`QueueFileEntry` per task, taken from its
// tasks in one pass) and goes on; the JSON, the password encryption, the fsync and the
// rename happen on the writer's own thread. A snapshot that waits is replaced by a later
// one, so a burst of changes costs one write and the file never goes back to an older
// state.
//
// Order with other files: a callback given with a snapshot runs on the thread of
// `context` (a queued call) once a write that holds that snapshot, or a later one, has
// reached the disk. What must never be on disk before the queue file (a feed's seen list:
// an item counted as seen whose task is not in the queue file would be lost by a stop in
// between) is written from such a callback.
//
// Failures: a failed write is logged and tried again (5 s, doubling up to 5 min) with the
// newest snapshot; its callbacks wait for a write that succeeds. `flush` makes one last
// try and drops callbacks still waiting (nothing more is answered after a shutdown).
// Nothing throws out of the writer.
//
// Threads: `save`, `flush` and `pending` from the owner's thread (the interface thread);
// the writer's thread is owned and joined by `flush` and the destructor. `context` must
// outlive the writer (the page that owns it).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/download/download_queue_file.h"
#include "core/system/owned_thread.h"

class QObject;

namespace corvan {

class ConfigManager;

class DownloadQueueWriter {
public:
    static constexpr std::chrono::milliseconds RETRY_FIRST{5000};
    static constexpr std::chrono::milliseconds RETRY_MOST{300000};

    DownloadQueueWriter(std::filesystem::path file, const ConfigManager* cfg, QObject* context);
    ~DownloadQueueWriter();
    DownloadQueueWriter(const DownloadQueueWriter&) = delete;
    DownloadQueueWriter& operator=(const DownloadQueueWriter&) = delete;

    // Queues `entries` as the file's next content; `then` runs once it (or a later
    // snapshot) is on disk. After `flush`, writes at once on the calling thread.
    void save(std::vector<QueueFileEntry> entries, std::function<void()> then = {});
    // Writes what waits, ends the writer's thread and returns when it has ended.
    void flush();
    // A snapshot waits or is being written.
    bool pending() const;
    // Writes finished so far, successful or not (tests).
    std::uint64_t writes() const;

    // Test seam: runs on the writer's thread before each write; what it throws fails the
    // write as a failed disk write would.
    void set_before_write(std::function<void()> hook);
    void set_retry_pause(std::chrono::milliseconds pause);

private:
    struct Callback {
        std::uint64_t generation;
        std::function<void()> fn;
    };

    // The callbacks that wait (owner's thread only), shared with the queued calls that
    // answer them, so a call that arrives late never reaches a writer that is gone.
    struct Waiting {
        std::vector<Callback> callbacks;
        void answer_up_to(std::uint64_t generation);
    };

    void _run(std::stop_token stop);
    bool _write(const std::vector<QueueFileEntry>& entries);

    const std::filesystem::path _file;
    const ConfigManager* const _cfg;
    QObject* const _context;  // outlives the writer (its owner)

    mutable std::mutex _mutex;
    std::condition_variable_any _wake;
    std::optional<std::vector<QueueFileEntry>> _next;  // guarded by _mutex
    std::uint64_t _queued_generation = 0;              // guarded by _mutex
    bool _busy = false;                                // guarded by _mutex
    std::uint64_t _writes = 0;                         // guarded by _mutex
    std::function<void()> _before_write;               // guarded by _mutex
    std::chrono::milliseconds _retry_first = RETRY_FIRST;  // guarded by _mutex
    bool _flushed = false;                             // owner's thread only

    std::shared_ptr<Waiting> _waiting = std::make_shared<Waiting>();
    OwnedThread _thread;
};

}  // namespace corvan
