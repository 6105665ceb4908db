#pragma once

// The snapshot of the settings an upload run reads: the processor's one way to its
// settings, taken once at the start of a run so one run never mixes values from before
// and after a change on a settings page. Every value comes through its typed key
// (settings_keys.h); where the processor names its own default or a stricter reading
// than the key's, the reader below says so at the field.
//
// Threads: the snapshot is a plain value; read_upload_settings copies the whole document
// under the store's lock once and may run on any thread. It never throws.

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
    bool ram_mode_enabled = false;  // without a stored value: off (the table holds on)
    bool ram_only_mode = false;
    // Disk guard
    bool disk_guard_enabled = true;
    settings::SettingNumber disk_guard_min_free_gb{20, true};
    settings::SettingNumber disk_emergency_percent{90, true};  // 90.5 stays 90.5
    // Archive
    std::string compression_method;
    int compression_level = 0;
    std::string dictionary_size;  // without a stored value: "32m"
    int word_size = 32;           // without a stored value: 32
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
    std::optional<int> pw_auto_length = 16;  // none: the stored value is no whole number
    bool pw_auto_letters = true;
    bool pw_auto_digits = true;
    bool pw_auto_special = false;
    // Posting
    int article_size = 768000;
    // The setting's groups (a list or comma-separated text), trimmed, empty ones and the
    // "__none__" marker dropped; without a stored value "alt.binaries.boneless".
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
    // Both must be lists of path texts: anything else leaves the list empty and names the
    // fault in inject_problem, which fails the run that would add them.
    std::vector<std::string> inject_files;
    std::string inject_problem;
    // Clean-up
    bool cleanup_archives = true;
    bool cleanup_originals = false;
    // The enabled webhook records (maps whose "enabled" is not false).
    Json webhooks = Json::array();
};

// No store: every default.
UploadSettings read_upload_settings(const ConfigManager* cfg);
inline UploadSettings read_upload_settings(const ConfigManager& cfg) { return read_upload_settings(&cfg); }

}  // namespace corvan
