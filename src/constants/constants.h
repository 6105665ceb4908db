#pragma once

// Fixed values shared by the engine and the interface. Nothing here changes at run time
// and nothing is stored in the settings; every value may be read from any thread.
//
// The names live in corvan::constants, which is an inline namespace, so both
// corvan::constants::APP_NAME and corvan::APP_NAME name the same value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvan {
inline namespace constants {

// ---- Identity and contact ------------------------------------------------------------

inline constexpr const char* APP_NAME = "Corvan Uploader";
inline constexpr const char* APP_VERSION = "1.1.0";
inline constexpr const char* APP_WEBSITE = "https://corvan-uploader.org";
inline constexpr const char* SUPPORT_EMAIL = "support@corvan-uploader.org";

// ---- Folders and resource files (relative to the program root) -----------------------

inline constexpr const char* BIN_DIR_LINUX = "resources/bin/linux";
inline constexpr const char* BIN_DIR_WINDOWS = "resources/bin/windows";
inline constexpr const char* RESOURCES_DIR = "resources";
inline constexpr const char* LOGO_PATH = "resources/logo/corvan_logo.png";
inline constexpr const char* ICON_PATH = "resources/logo/corvan_icon.png";
inline constexpr const char* STYLE_PATH = "resources/styles/dark_theme.qss";
inline constexpr const char* QUARANTINE_DIR = "_Quarantine_";

// ---- Tool digests ----------------------------------------------------------------------

// Tool file name -> expected SHA-256 (64 lower-case hex characters), in check order.
using ToolDigests = std::vector<std::pair<std::string, std::string>>;

// Platform key ("linux", "windows") -> digests of the tools shipped in that platform's
// tool folder. The Linux table is generated at build time from the files actually placed
// in resources/bin/linux.
extern const std::map<std::string, ToolDigests> BINARY_HASHES;

// Platform key -> number of entries its digest table must hold.
extern const std::map<std::string, std::size_t> EXPECTED_BINARY_COUNT;

// The digest table of one platform; empty for a platform without one.
const ToolDigests& binary_hashes_for(std::string_view platform);

// The number of tools a platform must ship; 0 for a platform that is not listed.
std::size_t expected_binary_count(std::string_view platform);

// ---- Processing thresholds -------------------------------------------------------------

struct PartSizeRule {
    std::optional<std::uint64_t> limit_bytes;  // none = no upper limit
    int part_size_mb;
};

// Archive part size by total source size: the first rule whose limit is none or greater
// than the total size wins. Limits are 2, 10 and 50 GiB.
inline constexpr std::array<PartSizeRule, 4> PART_SIZE_RULES{{
    {2147483648ULL, 50},
    {10737418240ULL, 100},
    {53687091200ULL, 250},
    {std::nullopt, 500},
}};

// Part size in megabytes for a source of `total_bytes` when the part size is automatic.
constexpr int auto_part_size_mb(std::uint64_t total_bytes) {
    for (const auto& rule : PART_SIZE_RULES) {
        if (!rule.limit_bytes || total_bytes < *rule.limit_bytes) return rule.part_size_mb;
    }
    return 500;
}

inline constexpr int IO_STABILITY_CHECK_SECONDS = 5;
inline constexpr double RAM_THRESHOLD_MULTIPLIER = 1.2;
inline constexpr int QUARANTINE_MAX_RETRIES = 3;
inline constexpr int DISK_EMERGENCY_PERCENT = 90;
inline constexpr int DISK_GUARD_DEFAULT_FREE_GB = 20;
inline constexpr int AUTO_CLEANUP_DAYS = 7;

// ---- Interface defaults ----------------------------------------------------------------

inline constexpr std::array<const char*, 5> DEFAULT_NEWSGROUPS{
    "alt.binaries.boneless", "alt.binaries.test", "alt.binaries.misc",
    "alt.binaries.multimedia", "alt.binaries.backup"};

// Describes the NZB file names that carry the archive password. The doubled braces are
// literal characters of the name ("name {{ pw }}.nzb"); this text is never handed to a
// formatter that would fold them.
inline constexpr const char* NZB_PASSWORD_SYNTAX = "{filename} {{ {password} }}.nzb";

// Language code -> display name, in display order.
inline constexpr std::array<std::pair<const char*, const char*>, 7> SUPPORTED_LANGUAGES{{
    {"de", "Deutsch"},
    {"en", "English"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"nl", "Nederlands"},
    {"ru", "Русский"},
}};

inline constexpr const char* DEFAULT_LANGUAGE = "en";

// Display name of a supported language code; nullopt for an unknown code.
constexpr std::optional<std::string_view> supported_language_name(std::string_view code) {
    for (const auto& [c, name] : SUPPORTED_LANGUAGES) {
        if (code == c) return std::string_view(name);
    }
    return std::nullopt;
}

inline constexpr std::array<const char*, 5> FORUM_ENGINES{
    "WoltLab Suite", "XenForo", "vBulletin", "MyBB", "IP.Board"};

inline constexpr int MAX_POSTING_TEMPLATES = 10;

}  // namespace constants
}  // namespace corvan
