#include "core/settings/settings_defaults.h"

namespace corvan {
namespace {

Json build_defaults() {
    Json d = Json::object();

    // General
    d["version"] = "1.1.0";
    d["language"] = "en";
    d["first_run"] = true;
    d["autostart"] = false;
    d["minimize_to_tray"] = false;
    d["start_minimized"] = false;
    d["processing_mode"] = "sequential";
    d["concurrency"] = 1;
    d["expert_mode"] = false;

    // Archives
    d["part_size_mode"] = "auto";
    d["part_size_mb"] = 100;
    d["part_size_divider"] = nullptr;
    d["compression_method"] = "LZMA2";
    d["dictionary_size"] = "64m";
    d["word_size"] = 64;
    d["solid_blocks"] = true;
    d["encrypt_headers"] = true;

    // PAR2
    d["par2_redundancy"] = 10;
    d["par2_block_size"] = nullptr;
    d["par2_distribution"] = "balanced";

    // Archive passwords
    d["password_mode"] = "auto";
    d["password_length"] = 16;
    d["password_charset"] = "alphanumeric_special";
    d["password_manual"] = "";

    // Posting
    d["providers"] = Json::array();
    d["newsgroups"] = Json::array({"alt.binaries.boneless", "alt.binaries.test"});
    d["random_email"] = true;
    d["fixed_email"] = "";
    d["article_size"] = 768000;
    d["thread_pool_size"] = 1;

    // Output folders
    d["nzb_output_dir"] = "";
    d["mapping_output_dir"] = "";
    d["mapping_format"] = "txt";

    // Watch folders
    d["watch_folders"] = Json::array();

    // VPN
    d["vpn_enabled"] = false;
    d["vpn_config_path"] = "";
    d["vpn_type"] = "openvpn";
    d["vpn_kill_switch"] = true;
    d["vpn_auth_user"] = "";
    d["vpn_auth_pass"] = "";
    d["vpn_profiles"] = Json::array();
    d["vpn_active_profile_id"] = "";

    // Disk guard and memory
    d["disk_guard_enabled"] = true;
    d["disk_guard_min_free_gb"] = 20;
    d["disk_emergency_percent"] = 90;
    d["ram_mode_enabled"] = true;
    d["auto_inject_files"] = Json::array();

    // Clean-up
    d["cleanup_archives"] = true;
    d["cleanup_originals"] = false;
    d["cleanup_logs_days"] = 7;

    // Forum posting and notifications
    d["forum_profiles"] = Json::array();
    d["forum_anti_spam_seconds"] = 30;
    d["webhooks"] = Json::array();
    d["posting_templates"] = Json::array();

    // Download clients
    {
        Json m = Json::object();
        m["enabled"] = false;
        m["host"] = "";
        m["port"] = 8080;
        m["username"] = "";
        m["password"] = "";
        d["qbittorrent"] = std::move(m);
    }
    {
        Json m = Json::object();
        m["enabled"] = false;
        m["host"] = "";
        m["port"] = 8080;
        m["api_key"] = "";
        d["sabnzbd"] = std::move(m);
    }
    {
        Json m = Json::object();
        m["enabled"] = false;
        m["host"] = "";
        m["port"] = 6789;
        m["username"] = "";
        m["password"] = "";
        d["nzbget"] = std::move(m);
    }
    {
        Json m = Json::object();
        m["enabled"] = false;
        m["email"] = "";
        m["password"] = "";
        m["device"] = "";
        d["myjdownloader"] = std::move(m);
    }

    // Indexers, cloud backup, process priority and admin
    d["newznab_indexers"] = Json::array();
    d["rss_category_mapping"] = Json::object();
    d["cloud_backup_mode"] = false;
    d["cloud_backup_never_delete"] = true;
    d["process_niceness"] = 0;
    d["admin_mode_password"] = "";

    return d;
}

}  // namespace

const Json& settings_defaults() {
    static const Json defaults = build_defaults();
    return defaults;
}

}  // namespace corvan
