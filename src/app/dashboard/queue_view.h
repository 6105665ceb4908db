#pragma once

// What the dashboard's two task lists show, computed from the queues without widgets:
// the first rows of the upload queue (a copy of each task's fields, taken from the
// queue's snapshot), the state of a download, and the badge of each state. Badges and
// colours come from status codes only, never from display texts; a status the table
// does not know is shown as unknown.
//
// Threads: upload_list reads the shared upload queue (its list is taken under the
// queue's lock, the task fields are atomics or locked); everything else is pure.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/download/download_task.h"
#include "engine/tasks/queue_manager.h"

namespace corvan::dash {

inline constexpr std::size_t MAX_ROWS = 15;

struct UploadRow {
    std::int64_t id = 0;
    std::string name;
    std::string source;
    std::int64_t size = 0;
    double progress = 0.0;
    TaskStatus status = TaskStatus::PENDING;
    std::string error;
};

struct UploadList {
    std::vector<UploadRow> rows;  // at most MAX_ROWS, in queue order
    std::size_t total = 0;        // tasks in the queue
};

UploadList upload_list(const QueueManager& queue, std::size_t max_rows = MAX_ROWS);

// The states a download row can show.
enum class DlState { Pending, Queued, Downloading, Paused, Completed, ExtractWarn, Failed, Cancelled, Unknown };
// From the task's status code and the page's run state (the task that runs, the pause).
DlState download_state(const DownloadTask& task, bool is_active, bool queue_paused);

struct Badge {
    std::string word;  // upper-case status word, or "" when the caller supplies a text
    const char* fg;
    const char* bg;
};
Badge upload_badge(TaskStatus status);
Badge download_badge(DlState state);
// The key of the text shown for a badge's word: "EXTRACT WARN" -> "dashboard.badge_extract_warn".
std::string badge_key(std::string_view word);
// Whether `error` is the message (tr_message) that no provider is set up for the direction:
// decided from its key ("engine.no_provider", "wh.no_upload_provider",
// "wh.no_download_provider"), never from words of its text, which may hold file names.
bool is_no_provider_message(const std::string& error);

// The dashboard's "downloads in the queue" count: the running download with those still
// to run (ended ones stay listed until removed, uncounted).
std::int64_t download_queue_count(const std::vector<DownloadTask>& queue);

// The badge text of a failed upload with an error message (110 px badge): the caller's
// no-provider text for provider errors; otherwise the error rendered in the user's
// language (`shown`, the error as the user reads it), its first 16 code points and "…"
// when longer than 18, the whole text upper-cased otherwise.
std::string failed_badge_text(const std::string& error, const std::string& shown, const std::string& no_provider_text);

// The download list's size text: "1.00 GB", "1024.0 MB", "2 KB", "—" for 0 or less.
std::string download_size_text(std::int64_t bytes);

// True when `path` is `folder` or lies below it, compared by whole path components
// (so /watch/a does not contain /watch/ab).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
// Ids of the pending, waiting and paused tasks whose source lies inside `folder`.
std::vector<std::int64_t> queued_tasks_in_folder(const QueueManager& queue, const std::filesystem::path& folder);

}  // namespace corvan::dash
