/*
 * Ties the download steps to one downloader object, which holds the setup and the two atomic flags
 * that steer a run. download() resets the flags and hands the object to run_download(); the
 * underscore methods pass the stored tools, limits and flags on to the free functions that do the
 * work. pause(), resume() and cancel() only change the flags, which the fetch reads through
 * pointers. The disk check is advisory: when usage cannot be read, the run goes on.
 */
#include "engine/download/usenet_downloader.h"

#include <fmt/format.h>

#include "core/system/logging.h"
#include "engine/codec/yenc.h"
#include "engine/download/download_run.h"
#include "engine/safeguards/disk_guard.h"
#include "i18n/translator.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.engine.usenet_downloader")

std::shared_ptr<spdlog::logger> download_logger() {
    // The first use names the decoder in use, once per process.
    static const bool announced = [] {
        log()->info("yEnc decoder: built-in ({} kernels)", yenc_kernel_name());
        return true;
    }();
    (void)announced;
    return log();
}

std::optional<DownloadDiskUsage> query_disk_usage(const fs::path& path) {
    try {
        const DiskUsage usage = DiskGuard::system_disk_usage(path.string());
        // Held as double, so the percentage computed from them is not cut to an integer.
        return DownloadDiskUsage{static_cast<double>(usage.used), static_cast<double>(usage.free)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The guard is on for any non-empty object unless "enabled" is the boolean false. So
// {"max_percent": 90} turns it on, and an "enabled" that is not a boolean is ignored.
bool guard_enabled(const std::optional<Json>& g) {
    if (!g || !g->is_object() || g->empty()) return false;
    return !(g->contains("enabled") && g->at("enabled").is_boolean() && !g->at("enabled").get<bool>());
}

}  // namespace

// Returns the message that explains why there is too little room, or nullopt when the run may go
// on. With the default limits, 850 GiB used and 150 free gives 85 % and trips the first test; 20
// used and 8 free is about 71 % and trips the second.
std::optional<std::string> disk_guard_message(const std::optional<Json>& config, const DownloadDiskUsage& usage) {
    if (!guard_enabled(config)) return std::nullopt;
    const Json& g = *config;
    const double total = usage.used + usage.free;
    // A total of 0 would divide by zero; it counts as 0 % used and is left to the free-space test.
    const double pct_used = total > 0 ? usage.used / total * 100.0 : 0.0;
    const double free_gb = usage.free / 1073741824.0;
    // The limits stay Json so that dump() shows them in the message as configured; a missing or
    // non-numeric value falls back to the default.
    const Json max_pct = g.contains("max_percent") && g.at("max_percent").is_number() ? g.at("max_percent") : Json(80);
    const Json min_free = g.contains("min_free_gb") && g.at("min_free_gb").is_number() ? g.at("min_free_gb") : Json(10);
    if (pct_used >= max_pct.get<double>()) {
        return tr_message("dl.run_disk_used", {{"pct", pct_used}, {"limit", max_pct.dump()}, {"free", free_gb}});
    }
    if (free_gb < min_free.get<double>()) {
        return tr_message("dl.run_disk_free", {{"free", free_gb}, {"min", min_free.dump()}, {"pct", pct_used}});
    }
    return std::nullopt;
}

UsenetDownloader::UsenetDownloader(DownloadEngineSetup setup) : _setup(std::move(setup)) {
    if (_setup.binary_7z) {
        std::error_code ec;
        // The error_code overload keeps a path that cannot be examined from throwing; such a path
        // is dropped like a missing one.
        if (_setup.binary_7z->empty() || !fs::is_regular_file(*_setup.binary_7z, ec)) _setup.binary_7z.reset();
    }
    if (!_setup.disk_query) _setup.disk_query = query_disk_usage;
    // The flag reads the other way round from its name: true means the run may proceed, false
    // holds it. It is handed to the fetch as `run_permission`.
    _paused.store(true);
    _cancelled.store(false);
    download_logger();
}

UsenetDownloader::UsenetDownloader(std::optional<fs::path> binary_7z, ConnectionBudget* budget,
                                   SevenZipMutex* sevenz_mutex, std::optional<Json> disk_guard_config)
    : UsenetDownloader(DownloadEngineSetup{.binary_7z = std::move(binary_7z),
                                           .budget = budget,
                                           .sevenz_mutex = sevenz_mutex,
                                           .disk_guard = std::move(disk_guard_config)}) {}

std::string UsenetDownloader::decoder_name() { return std::string("corvan-yenc/") + yenc_kernel_name(); }

bool UsenetDownloader::disk_guard_on() const { return guard_enabled(_setup.disk_guard); }

std::optional<std::string> UsenetDownloader::_check_disk_space(const fs::path& path) const {
    if (!disk_guard_on()) return std::nullopt;
    try {
        const auto usage = _setup.disk_query(path);
        if (!usage) return std::nullopt;  // the query failed: the run goes on unchecked
        return disk_guard_message(_setup.disk_guard, *usage);
    } catch (...) {
        // Catches everything, as `disk_query` may be supplied by the caller; a failing check must
        // not end the download.
        return std::nullopt;
    }
}

DownloadResult UsenetDownloader::download(const fs::path& nzb_path, const fs::path& output_dir, const Json& provider,
                                          DownloadOptions options) {
    // Clears what an earlier run left behind, so the object can be used again. A pause() or
    // cancel() made before this point has no effect on the run.
    _cancelled.store(false);
    _paused.store(true);
    DownloadRun run(nzb_path, output_dir, provider, std::move(options));
    return run_download(*this, run);
}

fs::path UsenetDownloader::_safe_dest(const fs::path& output_dir, const std::string& name) {
    return safe_dest(output_dir, name);
}

std::vector<std::string> UsenetDownloader::_move_results(const fs::path& temp_dir, const fs::path& output_dir,
                                                         const LogCallback& log, bool keep_archives,
                                                         const std::set<std::string>& run_files) {
    // Names move_results() may delete. It stays empty when archives are kept, and otherwise holds
    // only PAR2 names from this run's own files, so a PAR2 file from elsewhere is not listed.
    std::set<std::string> deletable;
    if (!keep_archives) {
        for (const auto& n : run_files) {
            if (is_par2_name(n)) deletable.insert(n);
        }
    }
    return move_results(temp_dir, output_dir, log, deletable);
}

void UsenetDownloader::_cleanup_temp_dir(const fs::path& temp_dir) noexcept { cleanup_temp_dir(temp_dir); }

FetchOutcome UsenetDownloader::_fetch_all(std::vector<FetchItem> all_segs, SegmentWriter& file_data,
                                          FetchSettings settings, std::int64_t total_seg, FetchState& state,
                                          const ProgressCallback& progress_cb, const LogCallback& log, bool crc_check,
                                          FetchControl control) {
    // The separate argument overrides whatever the settings carried, while the CA file below is
    // filled in only when the caller set none.
    settings.crc_check = crc_check;
    if (!settings.extra_ca_file) settings.extra_ca_file = _setup.extra_ca_file;
    // Replaces any flags the caller put into `control`. The fetch gets pointers to members, so
    // this object must live until it returns.
    control.cancelled = &_cancelled;
    control.run_permission = &_paused;
    return fetch_segments(std::move(all_segs), file_data, settings, total_seg, state, control, progress_cb, log);
}

void UsenetDownloader::pause() {
    // Cancel wins: once cancelled, a pause cannot hold the run back.
    if (_cancelled.load()) return;
    _paused.store(false);
    // Closes the gap after the first check: a cancel() landing there may already have set the flag
    // to true, and the store above would then leave the cancelled run held.
    if (_cancelled.load()) _paused.store(true);
}

void UsenetDownloader::resume() { _paused.store(true); }

bool UsenetDownloader::is_paused() const { return !_paused.load(); }

void UsenetDownloader::cancel() {
    // Must come before the store below. In the reverse order, a pause() between the two would see
    // no cancel and leave the run waiting.
    _cancelled.store(true);
    _paused.store(true);
}

Par2Outcome UsenetDownloader::_par2_repair(const fs::path& output_dir, const std::vector<fs::path>& par_paths,
                                           const LogCallback& log) const {
    // Only the cancel flag goes along, not the run permission.
    return par2_repair(output_dir, par_paths, log, _setup.binary_par2, &_cancelled);
}

bool UsenetDownloader::_extract(const std::vector<fs::path>& files, const fs::path& out,
                                const std::optional<std::string>& pw, const LogCallback& log) {
    // The result is reduced to its `ok` field.
    return extract_archives({_setup.binary_7z, _setup.sevenz_mutex, &_cancelled}, files, out, pw, log).ok;
}

std::vector<fs::path> UsenetDownloader::_fix_split_names(const std::vector<fs::path>& files, const LogCallback& log) {
    return fix_split_names(files, log);
}

}  // namespace corvan
