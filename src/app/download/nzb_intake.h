#pragma once

// The file side of NZB intake and of the queue runner's choices: where the page keeps
// its NZBs, the copy of an NZB into the cache folder without overwriting, the size
// estimate, the provider that serves downloads, the size text of the queue table and
// the page's disk guard.
//
// Threads: stateless functions; any thread. Failures: file-system errors of the cache
// folder and the copy throw std::filesystem::filesystem_error; the estimate never throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/system/json.h"

namespace corvan {

class ConfigManager;

// The page's data folder, or ~/.corvan-uploader when it has none.
std::filesystem::path download_data_base(const std::filesystem::path& data_dir);
// base / "dl_tmp": where NZBs fetched by address land.
std::filesystem::path nzb_download_temp_dir(const std::filesystem::path& data_dir);
// The NZB cache folder: the setting `dl_nzb_dir` (trimmed) when not empty, else
// base / "nzb_cache"; created with its parents.
std::filesystem::path nzb_cache_dir(const ConfigManager* cfg, const std::filesystem::path& data_dir);

// Each queued task owns its NZB file: the intake gives a task the file itself only when
// it already lies in the NZB folder and no other task holds it (`held`: the files of the
// queue's tasks, as held_key gives them); otherwise the task gets a copy of its own.
// The copy is named as the file without any "{{password}}" tag (the task carries the
// password), or "stem (n)suffix" with the smallest free n when another file holds the
// name; it keeps times and permission bits.
std::filesystem::path held_key(const std::filesystem::path& nzb);
// The NZB files the queue's tasks hold, each as held_key gives it (its native form).
using HeldNzbs = std::unordered_set<std::string>;
std::filesystem::path copy_into_cache(const std::filesystem::path& nzb, const std::filesystem::path& cache_dir,
                                      const HeldNzbs& held = {});

// At start, the files of the program's own NZB folder (base / "nzb_cache") that no task
// holds (`held`, as held_key gives them) and that are older than this run: NZBs a run
// that ended mid-poll or mid-batch left behind (a run's own fetches are newer, so a poll
// already running is never touched). Removes them and returns how many; the folder
// `dl_nzb_dir` names is the user's and never cleaned. Never throws.
std::size_t remove_orphaned_nzbs(const std::filesystem::path& data_dir, const HeldNzbs& held);

// What the queue's checks need of a task's NZB: its held_key and its size (`readable`
// false when it cannot be looked at). The queue's own NZB files never change in place, so
// a page keeps these per path instead of asking the disk at every intake.
struct NzbFacts {
    std::filesystem::path held;
    std::uintmax_t size = 0;
    bool readable = false;
};
NzbFacts nzb_facts(const std::filesystem::path& nzb);

// Whether the files `a` and `b` hold the same bytes (false when either cannot be read). The
// sizes are compared first, so files of different sizes are not read.
bool same_nzb_content(const std::filesystem::path& a, const std::filesystem::path& b);

// A local NZB looked at for the download queue, off the interface thread when there are
// many: a regular file holding at least one file entry (parsed once; the size comes from
// that parse), its password (the one given, else the one its name carries) and, once
// `copy_into_cache` made the queue's own file, that copy and its table size text.
struct PreparedNzb {
    enum class Outcome { Ready, NotFound, NotNzb, Failed };
    Outcome outcome = Outcome::Failed;
    std::filesystem::path nzb;      // as given
    std::filesystem::path copy;     // the queue's own file (after copy_into_cache)
    std::int64_t bytes = 0;         // the segments' declared bytes; 0 when unknown
    std::string size_text;          // queue_size_text of `bytes` and `copy`
    std::string password;
    std::string reason;             // English, why not ready (may hold the NZB's path)
    bool no_articles = false;       // NotNzb: read, but no file lists an article to fetch
    bool ready() const { return outcome == Outcome::Ready; }
};
// The checks and the parse; nothing is copied. Never throws.
PreparedNzb inspect_nzb(const std::filesystem::path& nzb, const std::string& password);
// The copy of an inspected, ready NZB into `cache_dir` (a failed copy: Failed). Never throws.
void copy_prepared(PreparedNzb& prepared, const std::filesystem::path& cache_dir,
                   const HeldNzbs& held = {});
// inspect_nzb, then copy_prepared. Never throws.
PreparedNzb prepare_nzb(const std::filesystem::path& nzb, const std::string& password,
                        const std::filesystem::path& cache_dir, const HeldNzbs& held = {});

// Sum of the `bytes` of every element whose local name ends in "segment"; 0 on any
// problem (missing file, bad XML, a size that is not a whole number). Never fetches
// anything from the network.
std::int64_t estimate_download_size(const std::filesystem::path& nzb);

// Queue table size text: "x.yy GB" from 1 GiB, "x.y MB" above 0, else the NZB file's
// own size in MB ("0.0 MB" when that cannot be read).
std::string queue_size_text(std::int64_t dl_bytes, const std::filesystem::path& nzb);

// Positions in the settings list `providers` of the providers whose `usage` allows
// downloading ("both", "download", "Beides", "Download", or none), and the first of them.
struct ProviderChoice {
    std::vector<int> indices;
    Json provider = Json::object();  // empty map: none
};
ProviderChoice choose_download_provider(const ConfigManager* cfg);
// The provider record has a non-empty `host`.
bool provider_has_host(const Json& provider);

// The page's disk guard before a start: the volume of `output_dir` (or of the home
// folder when it does not exist). Nothing when the measurement fails. An empty `query`
// asks the system (system_disk_figures).
struct DiskGuardVerdict {
    bool hold = false;       // percent >= max_percent, or free_gb < min_free_gb
    bool over_percent = false;  // the fill limit holds it back
    bool under_free = false;    // the free-space minimum holds it back
    double percent = 0.0;    // used / (used + free) * 100
    double free_gb = 0.0;    // free / 2^30
};
struct DiskFigures {
    double used = 0;
    double free = 0;
};
using DiskFiguresQuery = std::function<std::optional<DiskFigures>(const std::filesystem::path&)>;
// The system's figures for the volume holding `path` (statvfs: used, and free for an
// ordinary user); nothing when the query fails.
std::optional<DiskFigures> system_disk_figures(const std::filesystem::path& path);
std::optional<DiskGuardVerdict> page_disk_guard(const std::filesystem::path& output_dir, double max_percent,
                                                double min_free_gb, const DiskFiguresQuery& query);

}  // namespace corvan
