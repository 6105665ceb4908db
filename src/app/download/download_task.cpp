/*
 * Builds a task record from its arguments and the current settings, and derives queue figures and
 * the speed limit from plain values. The figures rely on the final-status test, so a status added
 * there also leaves the remaining bytes.
 */
#include "app/download/download_task.h"

#include <algorithm>

#include <utility>

#include "core/settings/settings_keys.h"

namespace corvan {

// The match is exact, letter case included; an empty status, "Downloading" and "Queued" are not
// final.
bool is_final_status(std::string_view status) {
    return status == dl_status::COMPLETED || status == dl_status::FAILED || status == dl_status::CANCELLED ||
           status == dl_status::EXTRACT_WARN || status == dl_status::UNDELIVERED;
}

DownloadTask make_download_task(std::int64_t id, std::filesystem::path nzb, std::string name, std::int64_t size,
                                Json provider, std::filesystem::path output_dir, std::string password,
                                const ConfigManager* cfg) {
    DownloadTask t;
    t.id = id;
    t.nzb = std::move(nzb);
    t.name = std::move(name);
    t.size = size;
    // Anything but a JSON object becomes an empty one, so readers can look up keys without a type
    // check.
    t.provider = provider.is_object() ? std::move(provider) : Json::object();
    t.output_dir = output_dir.empty() ? std::filesystem::path(settings::get(cfg, settings::DOWNLOAD_DIR))
                                      : std::move(output_dir);
    t.temp_dir = settings::get(cfg, settings::DL_TEMP_DIR);
    t.password = std::move(password);
    t.auto_extract = settings::get(cfg, settings::DL_AUTO_EXTRACT);
    t.par_repair = settings::get(cfg, settings::DL_PAR_REPAIR);
    t.cleanup_archives = settings::get(cfg, settings::DL_CLEANUP_ARCHIVES);
    t.delete_nzb = settings::get(cfg, settings::DL_DELETE_NZB);
    t.crc_check = settings::get(cfg, settings::DL_CRC_CHECK);
    t.max_connections = settings::get(cfg, settings::DL_MAX_CONNECTIONS);
    t.retry_count = settings::get(cfg, settings::DL_RETRY_COUNT);
    t.rename_nzb = settings::get(cfg, settings::DL_RENAME_NZB);
    t.nzb_password = settings::get(cfg, settings::DL_NZB_PASSWORD);
    t.delete_junk = settings::get(cfg, settings::DL_DELETE_JUNK);
    return t;
}

std::int64_t download_speed_limit_kib(const ConfigManager& cfg) {
    const int kib = settings::get(cfg, settings::DL_SPEED_LIMIT_KBPS);
    // Zero is a valid answer here (no limit); only a negative value falls through to the older
    // key.
    if (kib >= 0) return kib;
    // Widened before the multiplication so a large setting cannot overflow int; 5 gives 5120, a
    // negative value gives 0.
    return static_cast<std::int64_t>(std::max(0, settings::get(cfg, settings::DL_SPEED_LIMIT))) * 1024;
}

DownloadStats compute_download_stats(const std::vector<DownloadTask>& queue, double speed_bps) {
    DownloadStats s;
    s.speed_bps = speed_bps;
    for (const auto& t : queue) {
        if (t.status == dl_status::COMPLETED) ++s.completed;
        if (is_final_status(t.status)) continue;
        // "Queued" and a status not yet set both count as pending.
        ++(t.status == dl_status::DOWNLOADING ? s.running : s.pending);
        // The running task adds its rest too: size 1000 at 25 percent adds 750.
        s.remaining_bytes += static_cast<double>(t.size) * (1.0 - t.progress / 100.0);
    }
    return s;
}

}  // namespace corvan
