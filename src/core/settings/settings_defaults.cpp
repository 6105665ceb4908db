/*
 * Builds the table of default settings by encoding the default of each listed key into one JSON
 * object, then shares that object by reference for the rest of the run. The add calls and their
 * argument order decide the order of insertion.
 */
#include "core/settings/settings_defaults.h"

#include "core/settings/settings_keys.h"

namespace corvan {
namespace {

template <class... T>
void add(Json& table, const settings::Key<T>&... keys) {
    ((table[keys.name] = settings::encode(keys.default_value())), ...);
}

Json build_defaults() {
    using namespace settings;
    Json d = Json::object();
    add(d, VERSION, LANGUAGE, FIRST_RUN, AUTOSTART, MINIMIZE_TO_TRAY, START_MINIMIZED, PROCESSING_MODE,
        CONCURRENCY, EXPERT_MODE);
    add(d, PART_SIZE_MODE, PART_SIZE_MB, PART_SIZE_DIVIDER, COMPRESSION_METHOD, DICTIONARY_SIZE, WORD_SIZE,
        SOLID_BLOCKS, ENCRYPT_HEADERS);
    add(d, PAR2_REDUNDANCY, PAR2_BLOCK_SIZE, PAR2_DISTRIBUTION);
    add(d, PASSWORD_MODE, PASSWORD_LENGTH, PASSWORD_CHARSET, PASSWORD_MANUAL);
    add(d, PROVIDERS, NEWSGROUPS, RANDOM_EMAIL, FIXED_EMAIL, ARTICLE_SIZE, THREAD_POOL_SIZE);
    add(d, NZB_OUTPUT_DIR, MAPPING_OUTPUT_DIR, MAPPING_FORMAT);
    add(d, WATCH_FOLDERS);
    add(d, VPN_ENABLED, VPN_CONFIG_PATH, VPN_TYPE, VPN_KILL_SWITCH, VPN_AUTH_USER, VPN_AUTH_PASS, VPN_PROFILES,
        VPN_ACTIVE_PROFILE_ID);
    add(d, DISK_GUARD_ENABLED, DISK_GUARD_MIN_FREE_GB, DISK_EMERGENCY_PERCENT, RAM_MODE_ENABLED, AUTO_INJECT_FILES);
    add(d, CLEANUP_ARCHIVES, CLEANUP_ORIGINALS, CLEANUP_LOGS_DAYS);
    add(d, FORUM_PROFILES, FORUM_ANTI_SPAM_SECONDS, WEBHOOKS, POSTING_TEMPLATES);
    add(d, QBITTORRENT, SABNZBD, NZBGET, MYJDOWNLOADER);
    add(d, NEWZNAB_INDEXERS, RSS_CATEGORY_MAPPING, CLOUD_BACKUP_MODE, CLOUD_BACKUP_NEVER_DELETE, PROCESS_NICENESS,
        ADMIN_MODE_PASSWORD);
    return d;
}

}  // namespace

const Json& settings_defaults() {
    // Initialised on the first call; C++ makes concurrent first callers wait until the table is
    // complete.
    static const Json defaults = build_defaults();
    return defaults;
}

}  // namespace corvan
