#pragma once

// The Usenet download engine: one object downloads the content of one NZB from
// one provider each time download() is called.
//
// A run: read the NZB and find its password; fetch the data files' segments over
// several pipelined NNTP connections on one event loop (SegmentFetcher), writing
// each decoded segment at its place in its file as it arrives (SegmentWriter);
// when files came back incomplete, fetch the PAR2 files and repair; extract the
// archives; move the content into the output folder. The run reports German
// lines through its log callback and progress through its progress callback,
// both called on the run's own thread.
//
// A run is only a success when every data file is complete in the end (whole
// from the server, or made whole by PAR2): a run that received nothing, or that
// leaves a file incomplete, fails, and in normal mode what did arrive is still
// moved into the output folder so nothing fetched is lost.
//
// pause(), resume(), cancel() and is_paused() may be called from any thread
// while download() runs. Cancel always wins: it stops the fetch at once, stops a
// running repair or extraction tool, and a pause given after it changes nothing.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/system/json.h"
#include "engine/download/download_postprocess.h"
#include "engine/codec/nzb_reader.h"

namespace corvan {

class ConnectionBudget;
class SevenZipMutex;

// Result of one download run.
struct DownloadResult {
    bool ok = false;
    std::string content_name;  // content name, or a marker (below), or "" for a failure
    double seconds = 0.0;      // duration of the data fetch
    std::int64_t bytes = 0;    // decoded bytes of the data fetch

    bool operator==(const DownloadResult&) const = default;
};

inline constexpr const char* DISK_GUARD_MARKER = "__DISK_GUARD__";
inline constexpr const char* EXTRACT_FAILED_MARKER = "__EXTRACT_FAILED__";
inline constexpr const char* EXTRACT_WARN_PREFIX = "__EXTRACT_WARN__";

class UsenetDownloader {
public:
    using ProgressCallback = std::function<void(double percent, double speed, const std::string& status)>;
    using LogCallback = std::function<void(const std::string& line)>;

    // `budget` and `sevenz_mutex` belong to the caller and must outlive the
    // engine; `disk_guard_config` holds `enabled`, `max_percent`, `min_free_gb`.
    explicit UsenetDownloader(std::optional<std::filesystem::path> binary_7z = std::nullopt,
                              ConnectionBudget* budget = nullptr, SevenZipMutex* sevenz_mutex = nullptr,
                              std::optional<Json> disk_guard_config = std::nullopt);
    UsenetDownloader(const UsenetDownloader&) = delete;
    UsenetDownloader& operator=(const UsenetDownloader&) = delete;

    // A message when the disk guard objects to writing below `path`, else nothing.
    std::optional<std::string> _check_disk_space(const std::filesystem::path& path) const;

    DownloadResult download(const std::filesystem::path& nzb_path, const std::filesystem::path& output_dir,
                            const Json& provider, std::optional<std::string> password = std::nullopt,
                            bool auto_extract = true, bool par_repair = true,
                            std::optional<std::filesystem::path> temp_base_dir = std::nullopt, bool crc_check = true,
                            ProgressCallback progress_cb = {}, LogCallback log_cb = {}, bool mirror_mode = false);

    static std::filesystem::path _safe_dest(const std::filesystem::path& output_dir, const std::string& name);
    // Moves the results; only the files named in `run_files` (what the run
    // fetched) may be deleted as leftover archive volumes and PAR2 files.
    static std::vector<std::string> _move_results(const std::filesystem::path& temp_dir,
                                                  const std::filesystem::path& output_dir, const LogCallback& log,
                                                  bool keep_archives = false,
                                                  const std::set<std::string>& run_files = {});
    static void _cleanup_temp_dir(const std::filesystem::path& temp_dir) noexcept;

    void pause();
    void resume();
    bool is_paused() const;
    void cancel();

    static Par2Outcome _par2_repair(const std::filesystem::path& output_dir,
                                    const std::vector<std::filesystem::path>& par_paths, const LogCallback& log);
    bool _extract(const std::vector<std::filesystem::path>& files, const std::filesystem::path& out,
                  const std::optional<std::string>& pw, const LogCallback& log);
    static std::vector<std::filesystem::path> _fix_split_names(const std::vector<std::filesystem::path>& files,
                                                               const LogCallback& log);

    // An extra certificate authority trusted for this engine's TLS connections, for
    // a provider with a certificate of its own CA (tests use it too).
    void set_extra_ca_file(std::optional<std::filesystem::path> ca_file) { _extra_ca = std::move(ca_file); }
    // How long a download waits for uploads to give connections back before it fails.
    void set_budget_wait(std::chrono::milliseconds wait) { _budget_wait = wait; }

    const std::optional<std::filesystem::path>& seven_zip() const { return _7z; }

    // Short name of the yEnc decoder shown in the download's size line.
    static std::string decoder_name();

private:
    std::optional<std::filesystem::path> _7z;
    std::atomic<bool> _paused{true};  // run permission: set while the download may go on
    std::atomic<bool> _cancelled{false};
    ConnectionBudget* _budget = nullptr;
    SevenZipMutex* _sevenz_mutex = nullptr;
    std::optional<Json> _disk_guard;
    std::optional<std::filesystem::path> _extra_ca;
    std::chrono::milliseconds _budget_wait{30000};  // the budget's default request wait
};

}  // namespace corvan
