#pragma once

// The program's cache folders (dl_temp, temp, dl_tmp and nzb_cache under the data folder,
// or under ~/.corvan-uploader without one): their total size and their clean-up.
//
// The clean-up never deletes what a queued download still needs: every NZB named in the
// download queue file (dl_queue.json) and every NZB of the live download queue is kept,
// wherever it lies below a cache folder (a folder holding one is entered and emptied
// around it). It never follows a link: a link is removed as a link. Callers refuse to
// clean while an upload or download runs (CacheCleanup::busy_message).
//
// Threads: pure file-system work, any thread (the dashboard runs it off the interface
// thread). Failures: an entry that cannot be measured or removed is skipped (counted in
// `failed`); nothing throws.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace corvan::cache {

inline constexpr const char* CACHE_DIR_NAMES[] = {"dl_temp", "temp", "dl_tmp", "nzb_cache"};

// The base folder: `data_dir`, or ~/.corvan-uploader when it is empty.
std::filesystem::path base_dir(const std::filesystem::path& data_dir);
std::vector<std::filesystem::path> cache_dirs(const std::filesystem::path& data_dir);
// Bytes of every regular file below the cache folders and below this process's folders
// in the RAM root (default_ram_root(): what RAM mode packs there; links not followed).
std::int64_t cache_size(const std::filesystem::path& data_dir);

// Normal form used to compare protected paths (absolute, links and dots resolved as far
// as the path exists).
std::string normal_path(const std::filesystem::path& p);
// The `nzb` paths of the queue file's entries; a missing or broken file gives none.
std::set<std::string> queued_nzbs(const std::filesystem::path& queue_file);
// What a clean-up keeps: the NZBs of the queue file of `data_dir` and `live` (the live
// queue's NZB paths), in normal form. Reads the disk: call it off the interface thread.
std::set<std::string> protected_nzbs(const std::filesystem::path& data_dir,
                                     const std::vector<std::filesystem::path>& live);

struct Result {
    std::int64_t removed = 0;  // top-level entries (and entries inside kept folders) removed
    std::int64_t kept = 0;     // protected NZB files kept
    std::int64_t failed = 0;   // entries that could not be removed
    std::int64_t freed = 0;    // bytes measured before, minus bytes left after
};
// Empties the cache folders except the protected files.
Result clean(const std::filesystem::path& data_dir, const std::set<std::string>& protected_files);

// "0 B", "1023 B", "1 KB", "1024 KB", "1 MB", "1.0 GB" (1024 steps, GB with one decimal).
std::string format_size(std::int64_t bytes);

}  // namespace corvan::cache
