#pragma once

// DownloadTask: the record of one queued NZB on the download page, and the small
// rules that every reader of it shares (which statuses are final, the queue's
// statistics). Intake builds a task from the settings of that moment, so a later
// change of the settings does not reach a task already queued.
//
// Threads: plain values; the page touches its tasks on the interface thread only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/json.h"

namespace corvan {

class ConfigManager;

namespace dl_status {
// Run states a task's `status` holds once the runner has touched it; empty before.
inline constexpr std::string_view DOWNLOADING = "Downloading";
inline constexpr std::string_view COMPLETED = "Completed";
inline constexpr std::string_view FAILED = "Failed";
inline constexpr std::string_view CANCELLED = "Cancelled";  // ended by the user's ✕, not a failure
inline constexpr std::string_view EXTRACT_WARN = "ExtractWarn";
inline constexpr std::string_view QUEUED = "Queued";  // held back by the disk guard; tried again
// Fetched, but the output folder did not take the files: they are kept, and the row's ▶ or
// "Start queue" delivers them (without fetching anything) once there is room.
inline constexpr std::string_view UNDELIVERED = "Undelivered";
}  // namespace dl_status

// "Completed", "Failed", "Cancelled", "ExtractWarn" and "Undelivered": such a task is never
// started again by the queue on its own (an undelivered one only by the user's start).
bool is_final_status(std::string_view status);

struct DownloadTask {
    std::int64_t id = 0;                // number in this run of the program; never saved
    std::filesystem::path nzb;          // the task's NZB (normally its copy in the NZB cache folder)
    std::string name;                   // the NZB's file name without its last extension
    std::int64_t size = 0;              // estimated download bytes; 0 = no estimate
    Json provider = Json::object();     // snapshot of the provider record; empty map = none
    std::filesystem::path output_dir;   // receives the downloaded content
    std::string temp_dir;               // base of the engine's temporary folder; "" = engine default
    std::string password;               // archive password; "" = none
    bool auto_extract = true;
    bool par_repair = true;
    bool cleanup_archives = true;       // delete the archives after a successful extraction
    bool delete_nzb = false;            // delete the NZB after a successful download
    bool crc_check = true;
    int max_connections = 0;            // 0 = the provider's own count
    int retry_count = 3;                // further tries of a failed segment
    bool rename_nzb = true;             // name the NZB after the content when done
    bool nzb_password = true;           // put the password into that name too
    bool delete_junk = false;
    std::string status;                 // empty, or one of dl_status
    double progress = 0.0;              // percent, 0 to 100
    // The feed item a feed hand-off queued this task for: its seen list ("rss" or
    // "newznab") and GUID; both empty for an NZB the user added. Kept in the queue file, so
    // a restart counts the item as seen even when its seen list was not written.
    std::string feed_kind;
    std::string feed_guid;
};

// A task with the per-task switches, `temp_dir` and (when `output_dir` is empty) the
// output folder read from the settings now; without a store, the defaults.
DownloadTask make_download_task(std::int64_t id, std::filesystem::path nzb, std::string name, std::int64_t size,
                                Json provider, std::filesystem::path output_dir, std::string password,
                                const ConfigManager* cfg);

// The figures of the status bar (`dl_stats_updated`).
struct DownloadStats {
    std::int64_t pending = 0;     // tasks whose status is not final, the running one aside
    std::int64_t running = 0;     // the task that downloads ("Downloading")
    std::int64_t completed = 0;   // tasks whose status is "Completed"
    double speed_bps = 0.0;       // as given
    double remaining_bytes = 0.0; // over the pending tasks: size * (1 - progress / 100)
};
DownloadStats compute_download_stats(const std::vector<DownloadTask>& queue, double speed_bps);

// The download speed limit in KB/s as the settings hold it now (0: none): the KB/s key, or
// before it was ever written, the older whole-MB/s one. Read when a download starts and
// while it runs, never copied into a task.
std::int64_t download_speed_limit_kib(const ConfigManager& cfg);

}  // namespace corvan
