#pragma once

// What follows a finished download on the download page: the NZB renamed after the
// content (optionally with the password in the NZB password naming), junk files removed
// from what this download delivered, and the texts of the webhook data and page lines.
//
// Threads: stateless functions; any thread. Failures: none escape (outcomes are returned).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/download/download_task.h"

namespace corvan {

struct NzbRenameOutcome {
    enum class Kind { Unchanged, Renamed, Failed } kind = Kind::Unchanged;
    std::string new_name;  // Renamed: the new file name
    std::string error;     // Failed: why
};
// Renames the task's NZB after `content_name` and/or adds the password marker
// ("{name} {{ {password} }}.nzb"), never replacing another file.
NzbRenameOutcome rename_nzb_to_content(const DownloadTask& task, const std::string& content_name);

// Deletes, inside the `delivered` entries only (files, and folder trees walked without
// following links), the regular files whose lower-cased last extension is in
// `extensions` (".htm" joins when ".html" is listed). Returns how many were deleted.
int delete_junk_files(const std::vector<std::filesystem::path>& delivered, const std::vector<std::string>& extensions);

// Webhook and page formatters.
std::string format_dl_size(std::int64_t bytes);                 // "1023 B", "1.5 KB", "5.1 MB", "1.00 GB"
std::string format_dl_duration(double seconds);                 // "—", else NumberStyle::duration ("42 s", "3 h 12 min")
std::string format_dl_speed(double total_bytes, double seconds);  // "—", "0.5 KB/s", "1.5 MB/s"
std::string now_str();                                          // local "%Y-%m-%d %H:%M:%S"
// Speed text of a progress report: "x.y MB/s" above 1 MiB/s, "n KB/s" above 1 KiB/s, else "n B/s".
std::string progress_speed_text(double bytes_per_second);

}  // namespace corvan
