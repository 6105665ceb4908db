#pragma once

// The forgotten-password way back: deletes the settings document, the database and the
// download, feed and forum-post state files from the data folder. Its entry point for the rest of the
// program is AdminLock::factory_reset (core/admin_lock.h).

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvan {

// Process-wide: a factory reset ran in this process. False at start, set to true as the
// reset's last step, never set back. The main window's close handling and the shutdown
// sequence read it before they save anything.
extern std::atomic<bool> FACTORY_RESET_DONE;

inline bool factory_reset_done() noexcept { return FACTORY_RESET_DONE.load(); }

// Files removed from the data folder, in this order. The database's write-ahead log and
// its index go with the database, so the next start never meets a log that belongs to a
// database that is gone.
// The feeds' parked lists hold NZB addresses with the user's keys in them, so they go too.
inline constexpr std::array<const char*, 12> FACTORY_RESET_FILES{
    "config.enc",       "config.json",        "corvan.db",        "corvan.db-wal",   "corvan.db-shm",
    "dl_queue.json",    "rss_dismissed.json", "rss_history.json", "rss_preview.json", "forum_post_queue.json",
    "rss_parked.json",  "newznab_parked.json"};

inline constexpr const char* FACTORY_RESET_TEMP_DIR = "dl_temp";

// Kept-aside copies of unusable settings files ("config.json.corrupt-<time>") and
// temporary files of interrupted settings and download queue writes (".config.json.tmp-...",
// ".dl_queue.json.tmp-..."): old encrypted copies of settings and task passwords, removed
// by the reset as well.
inline constexpr const char* FACTORY_RESET_PREFIXES[] = {"config.json.corrupt-", ".config.json.tmp-",
                                                          ".dl_queue.json.tmp-", ".forum_post_queue.json.tmp-"};

// Runs the reset on `data_dir`: closes every open database of this process in that folder
// (Database::close_all_in) so its files can go, deletes the files above, removes dl_temp,
// and sets the flag. Never throws; a file that cannot be deleted is logged and skipped.
void run_factory_reset(const std::filesystem::path& data_dir);

// For stores that write into the data folder: runs `write` unless a factory reset in this
// run has already emptied `dir`, and never lets a reset start in the middle of it, so a
// late write cannot bring back a file the reset deleted. Returns false when skipped.
bool write_unless_factory_reset(const std::filesystem::path& dir, const std::function<void()>& write);

// Whether a factory reset in this run has emptied `dir`.
bool factory_reset_done_for(const std::filesystem::path& dir);

}  // namespace corvan
