#pragma once

// The disk side of adding upload sources: turns the path texts of a drop or a file
// dialog into the paths that exist, with their kind and (for a file) their size, away
// from the GUI thread, so dropping a folder of 100,000 files never freezes the window.
// Jobs are probed one at a time in the order they were queued; their path texts become
// paths on the worker too. The sources found go to the callback (on the worker thread)
// in portions of at most PORTION paths, in order, as they are found, so the receiver can
// take in one portion while the next is examined; a repeat is skipped across the whole
// job.
//
// Threads: one owned worker thread ("file-intake"), started with the object and joined by
// stop() or the destructor. queue() and set_hold() may be called from any thread.
// Failures: probing never throws (a path that cannot be examined counts as missing and
// is logged); an exception thrown by the callback is logged and the worker goes on.

#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/system/job_worker.h"

namespace corvan {

// One existing source.
struct ProbedPath {
    std::filesystem::path path;  // the path value of the text (see intake_path_value)
    bool folder = false;
    std::int64_t size = 0;       // a regular file's size; 0 for a folder or anything else
};

// The sources of one intake call, in the order given, each path once.
struct IntakeBatch {
    std::vector<ProbedPath> found;
    std::optional<std::vector<std::string>> newsgroups;
    std::filesystem::path watch_root;  // the watch folder they were found in; empty for the user's own
};

// The path value of a path text: repeated separators, "." components and a trailing
// separator dropped; ".." kept as written; not made absolute, links not resolved.
std::filesystem::path intake_path_value(const QString& text);
// The same for a path in its native form (its bytes as the file system names it, valid
// UTF-8 or not): watch folders hand their entries over this way, since a name that is
// not valid UTF-8 does not survive a trip through QString.
std::filesystem::path intake_path_value(const std::filesystem::path& native);

// The paths an intake portion skipped as duplicates, for one summary log line instead of
// one line per path. Threads: one owner at a time.
struct SkippedDuplicates {
    std::size_t count = 0;
    std::string first;
    std::string last;

    void add(const std::filesystem::path& path);
    // One debug line ("Skipping duplicate: a.bin" for one, "Skipping 3 duplicates: first
    // a.bin, last c.bin" for more), then empty; nothing when there was none.
    void log_and_clear();
};

class FileIntake {
public:
    using Result = std::function<void(IntakeBatch batch)>;
    static constexpr std::size_t PORTION = 2000;

    explicit FileIntake(Result on_result);
    ~FileIntake();
    FileIntake(const FileIntake&) = delete;
    FileIntake& operator=(const FileIntake&) = delete;

    // Queues one intake call; ignored after stop().
    void queue(QStringList paths, std::optional<std::vector<std::string>> newsgroups);
    void queue(std::vector<std::filesystem::path> paths, std::optional<std::vector<std::string>> newsgroups,
               std::filesystem::path watch_root = {});
    // Test seam: runs on the worker before each job is probed (a test holds it there).
    void set_hold(std::function<void()> hold);
    // Drops queued jobs, ends a probe in progress and joins the worker; true when it
    // ended within `bound`.
    bool stop(std::chrono::milliseconds bound);

    // The existing paths among `paths`, in order, each path value once: a missing path is
    // logged ("Path not found: ") and a repeat within the call skipped (one summary line
    // for the repeats of the call). Gives up early
    // (returning what it has) when `stop` is requested.
    static std::vector<ProbedPath> probe(const QStringList& paths, std::stop_token stop = {});
    static std::vector<ProbedPath> probe(const std::vector<std::filesystem::path>& paths, std::stop_token stop = {});

private:
    struct Job {
        QStringList texts;                         // from the window: made paths on the worker
        std::vector<std::filesystem::path> paths;  // native paths (watch folders)
        std::optional<std::vector<std::string>> newsgroups;
        std::filesystem::path watch_root;
    };
    void _take_in(Job& job, std::stop_token stop);
    // Examines one path: appends it to `found` when it exists and is not in `seen` (a
    // repeat goes to `skipped`).
    static void probe_one(const std::filesystem::path& given, std::unordered_set<std::string>& seen,
                          std::vector<ProbedPath>& found, SkippedDuplicates& skipped);

    Result _on_result;
    std::mutex _hold_lock;
    std::function<void()> _hold;
    JobWorker<Job> _worker;  // last: its thread uses the members above
};

}  // namespace corvan
