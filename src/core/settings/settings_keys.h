#pragma once

// Every settings key of the program, each written once with its stored name and its
// default, and the typed reads and writes over ConfigManager.
//
// A read never fails: a missing key or a stored null gives the key's default, and a
// stored value of another kind is converted where that is unambiguous (the text "false",
// a number kept as text, a whole float for an integer) or else gives the default. A write
// stores the value in the kind the program itself writes.
//
// Threads: the keys are immutable; get/set are as thread-safe as ConfigManager (it locks).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/system/json.h"

namespace corvan::settings {

// A number that remembers whether it was stored as an integer or as a floating-point
// number, for settings that the pages store either way (20 stays 20, 20.0 stays 20.0).
struct SettingNumber {
    double value = 0.0;
    bool integer = true;
    bool operator==(const SettingNumber&) const = default;
};

using TextList = std::vector<std::string>;

// One settings key: its stored name and its default. `compute`, when set, makes the
// default at each read (defaults that depend on the user's folders).
template <class T>
struct Key {
    const char* name;
    T fallback{};
    T (*compute)() = nullptr;

    T default_value() const { return compute ? compute() : fallback; }
};

// ---- conversions: the stored value, or the fallback when it is null or unusable ----------
// bool: true/false; a number (0 is false); the texts "true"/"yes"/"on"/"1" and
//   "false"/"no"/"off"/"0"/"" in any letter case, blanks around them allowed.
bool decode(const Json& v, bool fallback);
// int: an integer in range; a finite float (cut toward zero); a text holding a number.
int decode(const Json& v, int fallback);
SettingNumber decode(const Json& v, SettingNumber fallback);
// text: a text; an integer as its decimal text.
std::string decode(const Json& v, const std::string& fallback);
// optional number/text: as above; the empty text gives none.
std::optional<int> decode(const Json& v, const std::optional<int>& fallback);
std::optional<std::string> decode(const Json& v, const std::optional<std::string>& fallback);
// list of texts: a list (entries that are not texts are dropped, the rest kept as they
// are), or an older comma-separated text (pieces trimmed, empty pieces dropped).
TextList decode(const Json& v, const TextList& fallback);
// any value: the stored value when it is of the fallback's kind (a list for a list, a
// map for a map), else the fallback. A null fallback takes any stored value.
Json decode(const Json& v, const Json& fallback);

Json encode(bool v);
Json encode(int v);
Json encode(SettingNumber v);
Json encode(const std::string& v);
Json encode(const std::optional<int>& v);
Json encode(const std::optional<std::string>& v);
Json encode(const TextList& v);
Json encode(const Json& v);

template <class T>
T get(const ConfigManager& cfg, const Key<T>& key) {
    return decode(cfg.get(key.name), key.default_value());
}
// No settings store: the default.
template <class T>
T get(const ConfigManager* cfg, const Key<T>& key) {
    return cfg ? get(*cfg, key) : key.default_value();
}
// The key's value in a whole settings document (a copy from ConfigManager::get_all()),
// for reading many keys from one consistent state.
template <class T>
T get_in(const Json& doc, const Key<T>& key) {
    const auto it = doc.find(key.name);
    return it == doc.end() ? key.default_value() : decode(*it, key.default_value());
}
// The same stored setting read with another default, for a reader that names its own
// default where the defaults table's differs (only a missing key or a stored null gives it).
template <class T>
Key<T> with_default(const Key<T>& key, T fallback) {
    return Key<T>{key.name, std::move(fallback)};
}
// An integer setting read as the number it is stored as: 90.5 stays 90.5, 90 stays 90.
inline Key<SettingNumber> as_number(const Key<int>& key) {
    return Key<SettingNumber>{key.name, SettingNumber{static_cast<double>(key.fallback), true}};
}
// Strict reads for settings whose reader must refuse a value of another kind instead of
// converting it: a missing key or a stored null gives the key's default; an integer for
// an int (kept within the int range), a list of texts for a list; anything else gives
// none, which the reader reports as the setting's fault.
std::optional<int> decode_exact(const Json& v, int fallback);
std::optional<TextList> decode_exact(const Json& v, const TextList& fallback);
template <class T>
std::optional<T> get_exact_in(const Json& doc, const Key<T>& key) {
    const auto it = doc.find(key.name);
    return it == doc.end() ? std::optional<T>(key.default_value()) : decode_exact(*it, key.default_value());
}
template <class T>
void set(ConfigManager& cfg, const Key<T>& key, const T& value) {
    cfg.set(key.name, encode(value));
}
// The key and its value for ConfigManager::update, which writes many keys at once.
template <class T>
void put(Json& updates, const Key<T>& key, const T& value) {
    updates[key.name] = encode(value);
}

std::string default_data_dir();      // ~/.corvan-uploader
std::string default_download_dir();  // ~/Downloads

// ---- the defaults table, in its order (every new settings document holds these) ----------
// General
inline const Key<std::string> VERSION{"version", "1.1.0"};
inline const Key<std::string> LANGUAGE{"language", "en"};
inline const Key<bool> FIRST_RUN{"first_run", true};
inline const Key<bool> AUTOSTART{"autostart", false};
inline const Key<bool> MINIMIZE_TO_TRAY{"minimize_to_tray", false};
inline const Key<bool> START_MINIMIZED{"start_minimized", false};
inline const Key<std::string> PROCESSING_MODE{"processing_mode", "sequential"};
inline const Key<int> CONCURRENCY{"concurrency", 1};
inline const Key<bool> EXPERT_MODE{"expert_mode", false};
// Archives. part_size_mode/_mb/_divider and solid_blocks travel with every document but
// nothing reads them: the part size lives in custom_part_size_mb / part_count_divider and
// solid packing in solid_archive.
inline const Key<std::string> PART_SIZE_MODE{"part_size_mode", "auto"};
inline const Key<int> PART_SIZE_MB{"part_size_mb", 100};
inline const Key<std::optional<int>> PART_SIZE_DIVIDER{"part_size_divider", std::nullopt};
inline const Key<std::string> COMPRESSION_METHOD{"compression_method", "LZMA2"};
inline const Key<std::string> DICTIONARY_SIZE{"dictionary_size", "64m"};
inline const Key<int> WORD_SIZE{"word_size", 64};
inline const Key<bool> SOLID_BLOCKS{"solid_blocks", true};
inline const Key<bool> ENCRYPT_HEADERS{"encrypt_headers", true};
// PAR2: unread; the live keys are par_redundancy, par_block_size, par_distribution.
inline const Key<int> PAR2_REDUNDANCY{"par2_redundancy", 10};
inline const Key<std::optional<std::string>> PAR2_BLOCK_SIZE{"par2_block_size", std::nullopt};
inline const Key<std::string> PAR2_DISTRIBUTION{"par2_distribution", "balanced"};
// Archive passwords: password_length/_charset/_manual are unread; the live keys are
// pw_auto_length, pw_auto_letters/_digits/_special and manual_password.
inline const Key<std::string> PASSWORD_MODE{"password_mode", "auto"};
inline const Key<int> PASSWORD_LENGTH{"password_length", 16};
inline const Key<std::string> PASSWORD_CHARSET{"password_charset", "alphanumeric_special"};
inline const Key<std::string> PASSWORD_MANUAL{"password_manual", ""};
// Posting: random_email/fixed_email and thread_pool_size are unread; the live keys are
// nyuu_random_email and nyuu_from_email.
inline const Key<Json> PROVIDERS{"providers", Json::array()};
inline const Key<TextList> NEWSGROUPS{"newsgroups", {"alt.binaries.boneless", "alt.binaries.test"}};
inline const Key<bool> RANDOM_EMAIL{"random_email", true};
inline const Key<std::string> FIXED_EMAIL{"fixed_email", ""};
inline const Key<int> ARTICLE_SIZE{"article_size", 768000};
inline const Key<int> THREAD_POOL_SIZE{"thread_pool_size", 1};
// Output folders ("" is the standard folder)
inline const Key<std::string> NZB_OUTPUT_DIR{"nzb_output_dir", ""};
inline const Key<std::string> MAPPING_OUTPUT_DIR{"mapping_output_dir", ""};
inline const Key<std::string> MAPPING_FORMAT{"mapping_format", "txt"};
// Watch folders
inline const Key<TextList> WATCH_FOLDERS{"watch_folders", {}};
// VPN
inline const Key<bool> VPN_ENABLED{"vpn_enabled", false};
inline const Key<std::string> VPN_CONFIG_PATH{"vpn_config_path", ""};
inline const Key<std::string> VPN_TYPE{"vpn_type", "openvpn"};
inline const Key<bool> VPN_KILL_SWITCH{"vpn_kill_switch", true};
inline const Key<std::string> VPN_AUTH_USER{"vpn_auth_user", ""};
inline const Key<std::string> VPN_AUTH_PASS{"vpn_auth_pass", ""};
inline const Key<Json> VPN_PROFILES{"vpn_profiles", Json::array()};
inline const Key<std::string> VPN_ACTIVE_PROFILE_ID{"vpn_active_profile_id", ""};
// Disk guard and memory
inline const Key<bool> DISK_GUARD_ENABLED{"disk_guard_enabled", true};
inline const Key<SettingNumber> DISK_GUARD_MIN_FREE_GB{"disk_guard_min_free_gb", {20, true}};
inline const Key<int> DISK_EMERGENCY_PERCENT{"disk_emergency_percent", 90};
inline const Key<bool> RAM_MODE_ENABLED{"ram_mode_enabled", true};
inline const Key<TextList> AUTO_INJECT_FILES{"auto_inject_files", {}};
// Clean-up
inline const Key<bool> CLEANUP_ARCHIVES{"cleanup_archives", true};
inline const Key<bool> CLEANUP_ORIGINALS{"cleanup_originals", false};
inline const Key<int> CLEANUP_LOGS_DAYS{"cleanup_logs_days", 7};
// Forum posting and notifications
inline const Key<Json> FORUM_PROFILES{"forum_profiles", Json::array()};
inline const Key<int> FORUM_ANTI_SPAM_SECONDS{"forum_anti_spam_seconds", 30};
inline const Key<Json> WEBHOOKS{"webhooks", Json::array()};
inline const Key<Json> POSTING_TEMPLATES{"posting_templates", Json::array()};
// Download clients (maps, members in this order)
inline const Key<Json> QBITTORRENT{
    "qbittorrent", Json{{"enabled", false}, {"host", ""}, {"port", 8080}, {"username", ""}, {"password", ""}}};
inline const Key<Json> SABNZBD{"sabnzbd", Json{{"enabled", false}, {"host", ""}, {"port", 8080}, {"api_key", ""}}};
inline const Key<Json> NZBGET{
    "nzbget", Json{{"enabled", false}, {"host", ""}, {"port", 6789}, {"username", ""}, {"password", ""}}};
inline const Key<Json> MYJDOWNLOADER{
    "myjdownloader", Json{{"enabled", false}, {"email", ""}, {"password", ""}, {"device", ""}}};
// Indexers, cloud backup, process priority and admin
inline const Key<Json> NEWZNAB_INDEXERS{"newznab_indexers", Json::array()};
inline const Key<Json> RSS_CATEGORY_MAPPING{"rss_category_mapping", Json::object()};
inline const Key<bool> CLOUD_BACKUP_MODE{"cloud_backup_mode", false};
inline const Key<bool> CLOUD_BACKUP_NEVER_DELETE{"cloud_backup_never_delete", true};
inline const Key<int> PROCESS_NICENESS{"process_niceness", 0};  // 10, 0, -5 or -10
inline const Key<std::string> ADMIN_MODE_PASSWORD{"admin_mode_password", ""};

// ---- upload settings outside the defaults table (absent until first written) -------------
inline const Key<std::string> UPLOAD_ORDER_MODE{"upload_order_mode", "fifo"};  // or "first_ready"
inline const Key<bool> FORCE_REUPLOAD{"force_reupload", false};
inline const Key<bool> RAM_ONLY_MODE{"ram_only_mode", false};
inline const Key<bool> IO_PROTECTION_ENABLED{"io_protection_enabled", true};
inline const Key<bool> AUTO_REMOVE_COMPLETED_UPLOADS{"auto_remove_completed_uploads", false};
inline const Key<std::string> TEMP_DIR{"temp_dir", ""};
inline const Key<std::string> DATA_DIR{"data_dir", "", &default_data_dir};
inline const Key<int> PW_AUTO_LENGTH{"pw_auto_length", 16};
inline const Key<bool> PW_AUTO_LETTERS{"pw_auto_letters", true};
inline const Key<bool> PW_AUTO_DIGITS{"pw_auto_digits", true};
inline const Key<bool> PW_AUTO_SPECIAL{"pw_auto_special", false};
inline const Key<std::string> MANUAL_PASSWORD{"manual_password", ""};
inline const Key<int> COMPRESSION_LEVEL{"compression_level", 0};
inline const Key<bool> SOLID_ARCHIVE{"solid_archive", true};
inline const Key<std::optional<int>> CUSTOM_PART_SIZE_MB{"custom_part_size_mb", std::nullopt};
inline const Key<std::optional<int>> PART_COUNT_DIVIDER{"part_count_divider", std::nullopt};
inline const Key<int> PAR_REDUNDANCY{"par_redundancy", 10};
inline const Key<std::optional<std::string>> PAR_BLOCK_SIZE{"par_block_size", std::nullopt};  // none: "Auto"
inline const Key<std::string> PAR_DISTRIBUTION{"par_distribution", "pow2"};
inline const Key<int> PAR_THREADS{"par_threads", 0};  // 0: automatic
inline const Key<TextList> NEWSGROUPS_LIST{"newsgroups_list", {}};
inline const Key<bool> HEADER_OBFUSCATION{"header_obfuscation", true};
inline const Key<int> NYUU_CHECK_CONNECTIONS{"nyuu_check_connections", 0};
inline const Key<bool> NYUU_RANDOM_EMAIL{"nyuu_random_email", true};
inline const Key<std::string> NYUU_FROM_EMAIL{"nyuu_from_email", ""};
inline const Key<std::string> NYUU_POSTER_NAME{"nyuu_poster_name", ""};
inline const Key<TextList> INCLUDE_FILES{"include_files", {}};
inline const Key<Json> EXPERT_SNAPSHOT{"expert_snapshot", Json::object()};

// ---- download settings (absent until the download page first writes them) ----------------
inline const Key<std::string> DOWNLOAD_DIR{"download_dir", "", &default_download_dir};
inline const Key<std::string> DL_TEMP_DIR{"dl_temp_dir", ""};
inline const Key<std::string> DL_NZB_DIR{"dl_nzb_dir", ""};
inline const Key<bool> DL_AUTO_EXTRACT{"dl_auto_extract", true};
inline const Key<bool> DL_PAR_REPAIR{"dl_par_repair", true};
inline const Key<bool> DL_CLEANUP_ARCHIVES{"dl_cleanup_archives", true};
inline const Key<bool> DL_DELETE_NZB{"dl_delete_nzb", false};
inline const Key<bool> DL_RENAME_NZB{"dl_rename_nzb", true};
inline const Key<bool> DL_NZB_PASSWORD{"dl_nzb_password", true};
inline const Key<bool> DL_CLIPBOARD_MONITOR{"dl_clipboard_monitor", true};
inline const Key<bool> DL_CRC_CHECK{"dl_crc_check", true};
inline const Key<bool> AUTO_REMOVE_COMPLETED_DOWNLOADS{"auto_remove_completed_downloads", false};
inline const Key<bool> DL_DELETE_JUNK{"dl_delete_junk", false};
inline const Key<TextList> DL_JUNK_EXTENSIONS{"dl_junk_extensions", {".txt", ".html", ".url", ".nfo", ".info"}};
inline const Key<int> DL_MAX_CONNECTIONS{"dl_max_connections", 0};  // 0 to 100
inline const Key<int> DL_SPEED_LIMIT{"dl_speed_limit", 0};          // 0 to 10000 MB/s; read when the next key is not set
// The download speed limit in KB/s (0: none); -1: not set yet, the older whole-MB/s key holds.
inline const Key<int> DL_SPEED_LIMIT_KBPS{"dl_speed_limit_kbps", -1};
inline const Key<int> DL_RETRY_COUNT{"dl_retry_count", 3};          // 0 to 20
inline const Key<bool> DL_DISK_GUARD_ENABLED{"dl_disk_guard_enabled", true};
inline const Key<int> DL_DISK_EMERGENCY_PERCENT{"dl_disk_emergency_percent", 80};  // 50 to 99
inline const Key<int> DL_MIN_FREE_GB{"dl_min_free_gb", 10};                        // 1 to 500
inline const Key<bool> DL_MIRROR_MODE{"dl_mirror_mode", false};

}  // namespace corvan::settings
