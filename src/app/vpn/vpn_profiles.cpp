/*
 * Turns operations on saved VPN profiles into single updates of the settings store. Reads go
 * through list(), which hands out a filtered copy, so a change to that copy reaches the store only
 * through cfg.update(). select(), add() and remove() each gather their changed keys in one JSON
 * map and save it once, which keeps the active id and the flat copy of the profile's fields in
 * step.
 */
#include "app/vpn/vpn_profiles.h"

#include <QUuid>

#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"

namespace corvan::vpn_profiles {

namespace {

// The type check comes before get, so a stored number such as 5 reads as empty text instead of
// raising a type error.
std::string text_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes all four keys even when the record lacks some: a profile without auth_pass stores an
// empty password, so the one of the profile selected before does not stay behind.
void put_flat_copy(Json& updates, const Json& record) {
    settings::put(updates, settings::VPN_TYPE, text_of(record, "protocol"));
    settings::put(updates, settings::VPN_CONFIG_PATH, text_of(record, "config_path"));
    settings::put(updates, settings::VPN_AUTH_USER, text_of(record, "auth_user"));
    settings::put(updates, settings::VPN_AUTH_PASS, text_of(record, "auth_pass"));
}

}  // namespace

std::string field(const Json& record, const char* key, const std::string& fallback) {
    if (!record.is_object()) return fallback;
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string new_id() {
    // Without braces the text starts with eight hexadecimal digits and then a dash, so the cut at
    // 8 leaves digits only.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower().toStdString();
}

Json make_profile(const std::string& id, const std::string& name, const std::string& provider,
                  const std::string& protocol, const std::string& country, const std::string& config_path,
                  const std::string& auth_user, const std::string& auth_pass) {
    Json record = Json::object();
    record["id"] = id;
    record["name"] = name;
    record["provider"] = provider;
    record["protocol"] = protocol;
    record["country"] = country;
    record["config_path"] = config_path;
    record["auth_user"] = auth_user;
    record["auth_pass"] = auth_pass;
    return record;
}

Json list(const ConfigManager* cfg) {
    Json out = Json::array();
    if (!cfg) return out;
    const Json stored = settings::get(*cfg, settings::VPN_PROFILES);
    if (!stored.is_array()) return out;
    for (const auto& record : stored) {
        if (record.is_object()) out.push_back(record);
    }
    return out;
}

Json find(const Json& profiles, const std::string& id) {
    for (const auto& record : profiles) {
        // With duplicate ids the earliest entry wins.
        if (record.is_object() && text_of(record, "id") == id) return record;
    }
    return nullptr;
}

std::string name_of(const Json& profiles, const std::string& id) {
    const Json record = find(profiles, id);
    // "?" means no such record, while "Unnamed" means the record exists but holds no text as its
    // name; an empty stored name comes back empty.
    if (record.is_null()) return "?";
    const auto it = record.find("name");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("Unnamed");
}

void select(ConfigManager& cfg, const std::string& id) {
    Json updates = Json::object();
    settings::put(updates, settings::VPN_ACTIVE_PROFILE_ID, id);
    const Json record = find(list(&cfg), id);
    if (!record.is_null()) put_flat_copy(updates, record);
    cfg.update(updates);
}

void add(ConfigManager& cfg, const Json& record) {
    // Entries that list() filters out are also gone from the stored list after this save.
    Json profiles = list(&cfg);
    profiles.push_back(record);
    Json updates = Json::object();
    settings::put(updates, settings::VPN_PROFILES, profiles);
    settings::put(updates, settings::VPN_ACTIVE_PROFILE_ID, text_of(record, "id"));
    put_flat_copy(updates, record);
    cfg.update(updates);
}

void remove(ConfigManager& cfg, const std::string& id, bool was_active) {
    Json kept = Json::array();
    for (const auto& record : list(&cfg)) {
        // A record without a text id compares as empty, so it is kept for an id like "1a2b3c4d"
        // but removed when `id` is empty.
        if (text_of(record, "id") != id) kept.push_back(record);
    }
    Json updates = Json::object();
    settings::put(updates, settings::VPN_PROFILES, kept);
    // The caller decides this; the stored active id is not compared here.
    if (was_active) {
        settings::put(updates, settings::VPN_ACTIVE_PROFILE_ID, std::string());
        settings::put(updates, settings::VPN_TYPE, settings::VPN_TYPE.default_value());
        settings::put(updates, settings::VPN_CONFIG_PATH, std::string());
        settings::put(updates, settings::VPN_AUTH_USER, std::string());
        settings::put(updates, settings::VPN_AUTH_PASS, std::string());
    }
    cfg.update(updates);
}

}  // namespace corvan::vpn_profiles
