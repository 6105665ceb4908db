#pragma once

// Snapshots of the settings an upload run and a download read: taken once at the start
// of a run, so one run never mixes values from before and after a change on a settings
// page, and every reader sees the same names, defaults and conversions (settings_keys.h).
//
// Threads: the snapshots are plain values; the read functions copy the whole document
// under the store's lock once and may run on any thread. They never throw.

#include <optional>
#include <string>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/settings/provider.h"
#include "core/settings/settings_keys.h"
#include "core/system/json.h"

namespace corvan {

struct UploadSettings {
    // Processing
    std::string processing_mode;    // "sequential" or "pipelined"
    std::string upload_order_mode;  // "fifo" or "first_ready"
    int concurrency = 1;
    bool force_reupload = false;
    bool io_protection_enabled = true;
    bool header_obfuscation = true;
    int process_niceness = 0;
    // Working folders ("" temp_dir: <data_dir>/temp)
    std::string data_dir;
    std::string temp_dir;
    bool ram_mode_enabled = true;
    bool ram_only_mode = false;
    // Disk guard
    bool disk_guard_enabled = true;
    settings::SettingNumber disk_guard_min_free_gb{20, true};
    int disk_emergency_percent = 90;
    // Archive
    std::string compression_method;
    int compression_level = 0;
    std::string dictionary_size;
    int word_size = 64;
    bool solid_archive = true;
    std::optional<int> custom_part_size_mb;
    std::optional<int> part_count_divider;
    // PAR2
    int par_redundancy = 10;
    std::optional<std::string> par_block_size;  // none: the tool's automatic size
    std::string par_distribution;
    int par_threads = 0;
    // Archive password
    std::string password_mode;  // "auto" or "manual" ("custom" reads as "auto")
    std::string manual_password;
    int pw_auto_length = 16;
    bool pw_auto_letters = true;
    bool pw_auto_digits = true;
    bool pw_auto_special = false;
    // Posting
    int article_size = 768000;
    // The setting's groups, trimmed, empty ones and the "__none__" marker dropped.
    std::vector<std::string> newsgroups;
    int nyuu_check_connections = 0;
    bool nyuu_random_email = true;
    std::string nyuu_from_email;
    std::string nyuu_poster_name;
    std::optional<ProviderRecord> provider;  // first_upload_provider of the stored list
    // Output folders ("": the standard folder)
    std::string nzb_output_dir;
    std::string mapping_output_dir;
    // Extras added to every upload: auto_inject_files then include_files, each path once.
    std::vector<std::string> inject_files;
    // Clean-up
    bool cleanup_archives = true;
    bool cleanup_originals = false;
    // The enabled webhook records (maps whose "enabled" is not false).
    Json webhooks = Json::array();
};

// No store: every default.
UploadSettings read_upload_settings(const ConfigManager* cfg);
inline UploadSettings read_upload_settings(const ConfigManager& cfg) { return read_upload_settings(&cfg); }

struct DownloadSettings {
    std::string download_dir;
    std::string dl_temp_dir;
    std::string dl_nzb_dir;
    bool dl_auto_extract = true;
    bool dl_par_repair = true;
    bool dl_cleanup_archives = true;
    bool dl_delete_nzb = false;
    bool dl_rename_nzb = true;
    bool dl_nzb_password = true;
    bool dl_clipboard_monitor = true;
    bool dl_crc_check = true;
    bool auto_remove_completed_downloads = false;
    bool dl_delete_junk = false;
    std::vector<std::string> dl_junk_extensions;
    int dl_max_connections = 0;
    int dl_speed_limit = 0;
    int dl_retry_count = 3;
    bool dl_disk_guard_enabled = true;
    int dl_disk_emergency_percent = 80;
    int dl_min_free_gb = 10;
    bool dl_mirror_mode = false;
    std::optional<ProviderRecord> provider;  // first_download_provider of the stored list
};

DownloadSettings read_download_settings(const ConfigManager* cfg);
inline DownloadSettings read_download_settings(const ConfigManager& cfg) { return read_download_settings(&cfg); }

}  // namespace corvan
