#pragma once

// The download queue file `dl_queue.json` in the page's data folder: a JSON array, one
// object per task in queue order with `nzb`, `name`, `output_dir`, `password` and
// `status` (and, for a task a feed hand-off queued, `feed_kind` and `feed_guid`). The archive password is never stored in the clear: it is kept as a token
// encrypted with the settings key (`password_enc`; `password` is written empty, and a
// plain `password` of an older file is still read). A task that already ended keeps its
// final status, so it is not downloaded again after a restart. The file is written
// atomically with mode 0600.
//
// Threads: any thread (the page writes through DownloadQueueWriter, off the interface thread). Failures: save throws
// (std::system_error / filesystem_error, or the JSON writer's error for a path that is not
// UTF-8) and then leaves the file as it was; read reports what it could restore and the error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/download/download_task.h"

namespace corvan {

class ConfigManager;

// data folder (or ~/.corvan-uploader) / "dl_queue.json".
std::filesystem::path download_queue_file(const std::filesystem::path& data_dir);

// What the file keeps of one task (the password in the clear until it is written).
struct QueueFileEntry {
    std::string nzb;
    std::string name;
    std::string output_dir;
    std::string password;
    std::string status;
    std::string feed_kind;
    std::string feed_guid;
};
// The entries of the tasks in queue order, the tasks of `leave_out` aside.
std::vector<QueueFileEntry> queue_file_entries(const std::vector<DownloadTask>& queue,
                                               const std::set<std::int64_t>& leave_out = {});

// Writes the queue; without a settings store passwords are not written at all.
void save_queue_entries(const std::filesystem::path& file, const std::vector<QueueFileEntry>& entries,
                        const ConfigManager* cfg);
void save_download_queue(const std::filesystem::path& file, const std::vector<DownloadTask>& queue,
                         const ConfigManager* cfg);

struct RestoredQueue {
    std::vector<DownloadTask> tasks;   // ids from `first_id` upward, in file order
    std::optional<std::string> error;  // what stopped the restore; the tasks before it stay
};
// Rebuilds the tasks of the file: entries whose NZB is not an existing file are skipped;
// size, provider, switches and (for an empty entry) output folder come from the settings
// now. No file: nothing and no error. A stop requested through `stop` ends the reading
// with the error "stopped".
RestoredQueue restore_download_queue(const std::filesystem::path& file, std::int64_t first_id,
                                     const ConfigManager* cfg, std::stop_token stop = {});

// The GUIDs of the tasks of the file that a feed hand-off of `feed_kind` ("rss", "newznab")
// queued, whatever their status and whether their NZB still exists: the feeds' seen list
// takes them in at start, so a seen list that was not written after its batch (the
// program ended in between, or its save failed) queues none of them again. No file or an
// unreadable one: none. Never throws.
std::vector<std::string> queued_feed_guids(const std::filesystem::path& file, std::string_view feed_kind);

}  // namespace corvan
