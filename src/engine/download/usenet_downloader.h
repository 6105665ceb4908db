#pragma once

// The Usenet download engine: one object downloads the content of one NZB from
// one provider each time download() is called.
//
// A run (engine/download/download_run): read the NZB and find its password;
// fetch the data files' segments over several pipelined NNTP connections on one
// event loop (SegmentFetcher), writing each decoded segment at its place in its
// file as it arrives (SegmentWriter); when files came back incomplete, fetch the
// PAR2 files and repair; extract the archives; move the content into the output
// folder. The run reports its lines through its log callback and progress through
// its progress callback, both called on the run's own thread. The lines (and the
// last status text) are messages made by tr_message: the side that shows them
// renders them with the translator in the user's language.
//
// A run is only a success when every data file is complete in the end (every byte
// arrived, or PAR2 made it whole): a run that received nothing, or that leaves a
// file incomplete, fails, and in normal mode what did arrive is still moved into
// the output folder so nothing fetched is lost.
//
// The process-wide objects (connection budget, 7-Zip lock, tool paths, disk-guard
// settings) come from the owner in DownloadEngineSetup; the engine reaches for no
// global beyond the program's TLS trust store.
//
// Threads: download() runs on the caller's thread. pause(), resume(), cancel()
// and is_paused() may be called from any thread while it runs. Cancel always wins:
// it stops the fetch at once, stops a running repair or extraction tool, and a
// pause given after it changes nothing; a cancelled run returns CANCELLED_MARKER.
// Failures: every orderly end is a DownloadResult; errors of the file system while
// moving results and errors of the callbacks reach the caller as exceptions.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/system/json.h"
#include "engine/codec/nzb_reader.h"
#include "engine/download/download_postprocess.h"
#include "engine/download/segment_fetcher.h"

namespace spdlog {
class logger;
}

namespace corvan {

class ConnectionBudget;
class SevenZipMutex;

// Result of one download run.
struct DownloadResult {
    bool ok = false;
    std::string content_name;  // content name, or a marker (below), or "" for a failure
    double seconds = 0.0;      // duration of the data fetch
    std::int64_t bytes = 0;    // decoded bytes of the data fetch
    // Absolute paths of the top-level entries this run placed in the output
    // (inside the content folder, or the content folder itself when the content is
    // one folder); never an entry that was there before. Empty when nothing moved.
    std::vector<std::filesystem::path> delivered{};
    // DELIVERY_FAILED_MARKER: the folder that keeps the fetched files.
    std::filesystem::path kept{};

    bool operator==(const DownloadResult&) const = default;
};

inline constexpr const char* DISK_GUARD_MARKER = "__DISK_GUARD__";
inline constexpr const char* EXTRACT_FAILED_MARKER = "__EXTRACT_FAILED__";
inline constexpr const char* EXTRACT_WARN_PREFIX = "__EXTRACT_WARN__";
// The run was cancelled (success false, 0 seconds, 0 bytes): not a failure to report.
inline constexpr const char* CANCELLED_MARKER = "__CANCELLED__";
// Everything was fetched (and extracted) but could not be placed in the output folder: the
// files are kept (DownloadResult::kept says where) and the next run of the same NZB into
// the same output folder delivers them without fetching anything.
inline constexpr const char* DELIVERY_FAILED_MARKER = "__DELIVERY_FAILED__";

using DownloadProgressCallback = std::function<void(double percent, double speed, const std::string& status)>;
using DownloadLogCallback = std::function<void(const std::string& line)>;

// How one download runs; give the fields by name:
//   dl.download(nzb, out, provider, {.password = "pw", .mirror_mode = true});
struct DownloadOptions {
    // None: looked for in the NZB's name, then its head. Any text (also "") is used as given.
    std::optional<std::string> password{};
    bool auto_extract = true;
    bool par_repair = true;  // hold PAR2 files back and fetch them only to repair
    std::optional<std::filesystem::path> temp_base_dir{};  // none or empty: ~/.corvan-uploader/dl_temp
    bool crc_check = true;
    DownloadProgressCallback progress_cb{};
    DownloadLogCallback log_cb{};
    bool mirror_mode = false;  // a failed extraction fails the run and discards the files
    int max_connections = 0;   // > 0: at most this many connections (caps the provider's count, before the budget)
    int speed_limit_mbps = 0;  // > 0: each fetch pass receives at most this many MiB/s on average
    // The live cap in KiB/s (0: none), read by the running pass; set, it replaces
    // speed_limit_mbps. Owned by the caller, must outlive the run.
    std::shared_ptr<const std::atomic<std::int64_t>> speed_limit_kib{};
    int retry_count = 3;       // a failed segment is tried at most 1 + retry_count times
    // false: after a successful extraction the archive volumes and PAR2 files are
    // moved to the output like the other files instead of being deleted.
    bool cleanup_archives = true;
    // A full output disk (ENOSPC, EDQUOT) at the delivery is waited out this long, tried
    // again every `space_wait_step`; then the files are kept for a later delivery.
    std::chrono::milliseconds space_wait{std::chrono::minutes(10)};
    std::chrono::milliseconds space_wait_step{std::chrono::seconds(5)};
    // What the delivery record is kept under besides the NZB (delivery_ledger_path): the
    // output folder when empty; a caller that delivers into a fresh folder each time (a
    // restore's staging folder) names its lasting destination.
    std::filesystem::path delivery_key{};
    // true: a delivered download's record stays until the caller has recorded the end
    // itself and calls forget_delivery (the download page, a restore); false: it goes as
    // the run ends.
    bool keep_delivery_record = false;
};

// Used and free bytes of the volume holding a path (free as available to the user).
struct DownloadDiskUsage {
    double used = 0;
    double free = 0;
};
using DiskQuery = std::function<std::optional<DownloadDiskUsage>(const std::filesystem::path&)>;

// The volume that holds `path`, from the system's volume figures (DiskGuard); nothing when
// the query fails.
std::optional<DownloadDiskUsage> query_disk_usage(const std::filesystem::path& path);

// The disk guard's verdict for a volume: a message (tr_message) when the used share reaches
// `max_percent` (default 80, inclusive) or free space falls below `min_free_gb`
// (default 10, strict), else nothing. `config` holds `enabled`, `max_percent`,
// `min_free_gb`; a missing, empty or disabled config never objects.
std::optional<std::string> disk_guard_message(const std::optional<Json>& config, const DownloadDiskUsage& usage);

// What the owner hands an engine: the shared objects and the tool paths.
struct DownloadEngineSetup {
    std::optional<std::filesystem::path> binary_7z{};  // not an existing file: 7-Zip not available
    std::filesystem::path binary_par2{};               // empty: looked up on the search path at each repair
    ConnectionBudget* budget = nullptr;                 // shared with the uploads; must outlive the engine
    SevenZipMutex* sevenz_mutex = nullptr;              // the same
    std::optional<Json> disk_guard{};                   // `enabled`, `max_percent`, `min_free_gb`
    std::optional<std::filesystem::path> extra_ca_file{};  // a provider's own certificate authority (PEM)
    DiskQuery disk_query = query_disk_usage;
    std::chrono::milliseconds disk_check_interval{2000};  // disk guard during a fetch
    std::string budget_user = "download";  // "restore" for the backup restores
};

class UsenetDownloader {
public:
    using ProgressCallback = DownloadProgressCallback;
    using LogCallback = DownloadLogCallback;

    explicit UsenetDownloader(DownloadEngineSetup setup);
    // The short form: no budget, lock or disk guard unless given.
    explicit UsenetDownloader(std::optional<std::filesystem::path> binary_7z = std::nullopt,
                              ConnectionBudget* budget = nullptr, SevenZipMutex* sevenz_mutex = nullptr,
                              std::optional<Json> disk_guard_config = std::nullopt);
    UsenetDownloader(const UsenetDownloader&) = delete;
    UsenetDownloader& operator=(const UsenetDownloader&) = delete;

    // A message when the disk guard objects to writing below `path`, else nothing.
    std::optional<std::string> _check_disk_space(const std::filesystem::path& path) const;
    // The disk guard applies (a non-empty config that is not switched off).
    bool disk_guard_on() const;

    DownloadResult download(const std::filesystem::path& nzb_path, const std::filesystem::path& output_dir,
                            const Json& provider, DownloadOptions options = {});

    static std::filesystem::path _safe_dest(const std::filesystem::path& output_dir, const std::string& name);
    // Moves the results; unless `keep_archives` is set the PAR2 files named in
    // `run_files` (what the run fetched) are deleted as leftovers. Archive volumes
    // are only ever deleted by the extraction of their own set.
    static std::vector<std::string> _move_results(const std::filesystem::path& temp_dir,
                                                  const std::filesystem::path& output_dir, const LogCallback& log,
                                                  bool keep_archives = false,
                                                  const std::set<std::string>& run_files = {});
    static void _cleanup_temp_dir(const std::filesystem::path& temp_dir) noexcept;

    // One fetch pass over the engine's flags (cancel, pause); `control` adds the
    // run's own limits. Writes the "dl.run_connections" message to `log`.
    FetchOutcome _fetch_all(std::vector<FetchItem> all_segs, SegmentWriter& file_data, FetchSettings settings,
                            std::int64_t total_seg, FetchState& state, const ProgressCallback& progress_cb,
                            const LogCallback& log, bool crc_check = true, FetchControl control = {});

    void pause();
    void resume();
    bool is_paused() const;
    void cancel();
    bool is_cancelled() const { return _cancelled.load(); }
    // The cancel flag itself, for the tools a run starts (they stop when it is set).
    const std::atomic<bool>& cancel_flag() const { return _cancelled; }

    Par2Outcome _par2_repair(const std::filesystem::path& output_dir,
                             const std::vector<std::filesystem::path>& par_paths, const LogCallback& log) const;
    // True when every archive among `files` was extracted (or there was none).
    bool _extract(const std::vector<std::filesystem::path>& files, const std::filesystem::path& out,
                  const std::optional<std::string>& pw, const LogCallback& log);
    static std::vector<std::filesystem::path> _fix_split_names(const std::vector<std::filesystem::path>& files,
                                                               const LogCallback& log);

    const DownloadEngineSetup& setup() const { return _setup; }
    const std::optional<std::filesystem::path>& seven_zip() const { return _setup.binary_7z; }

    // Short name of the yEnc decoder shown in the download's size line.
    static std::string decoder_name();

private:
    DownloadEngineSetup _setup;
    std::atomic<bool> _paused{true};  // run permission: set while the download may go on
    std::atomic<bool> _cancelled{false};
};

// ------------------------------------------------------------- module set-up

// The engine's log channel, "src.engine.usenet_downloader".
std::shared_ptr<spdlog::logger> download_logger();

// No accelerated decoder library is loaded: every article goes through the
// program's own decoder (which has vector kernels of its own, see codec/yenc).
inline constexpr bool _USE_FAST_YENC = false;

namespace detail {
constexpr std::array<std::uint8_t, 256> yenc_table(int shift) {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((c - shift + 256) % 256);
    return t;
}
}  // namespace detail

// yEnc decode table: an ordinary encoded byte c stands for (c - 42) mod 256.
inline constexpr std::array<std::uint8_t, 256> _YDT = detail::yenc_table(42);
// yEnc escape table: the byte c after "=" stands for (c - 106) mod 256.
inline constexpr std::array<std::uint8_t, 256> _YET = detail::yenc_table(106);

}  // namespace corvan
