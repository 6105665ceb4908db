#pragma once

// The saved VPN profiles and the flat VPN settings the guard reads.
//
// A profile is a JSON map in the settings list `vpn_profiles` (keys in this order: id,
// name, provider, protocol, country, config_path, auth_user, auth_pass). Selecting a
// profile stores its id as `vpn_active_profile_id` and copies its protocol, path, user
// name and password into `vpn_type`, `vpn_config_path`, `vpn_auth_user` and
// `vpn_auth_pass`. Deleting the active profile clears that copy (the keys go back to
// their defaults), so neither its password nor its path outlives the profile in the
// settings. The password lives only in the encrypted settings document.
//
// Every operation is one read and one save of the settings store (ConfigManager::update),
// so a failed save never leaves half an operation behind in the file.
//
// Threads: whatever thread owns the call; ConfigManager locks itself. Nothing throws
// except what ConfigManager throws.

#include <string>

#include "core/system/json.h"

namespace corvan {

class ConfigManager;

namespace vpn_profiles {

// A new profile id: the first 8 hexadecimal digits of a random (version 4) UUID.
std::string new_id();

// A complete record in the stored key order.
Json make_profile(const std::string& id, const std::string& name, const std::string& provider,
                  const std::string& protocol, const std::string& country, const std::string& config_path,
                  const std::string& auth_user, const std::string& auth_pass);

// The stored list (a copy); an empty list without a store or when the stored value is
// not a list. Entries that are not maps are dropped.
Json list(const ConfigManager* cfg);

// The text under `key` of a record; `fallback` when it is missing or not a text.
std::string field(const Json& record, const char* key, const std::string& fallback = {});

// The first record with this id, or null.
Json find(const Json& profiles, const std::string& id);

// The display name of the first record with this id; "?" when there is none.
std::string name_of(const Json& profiles, const std::string& id);

// Makes `id` the active profile and copies the first matching record into the flat keys;
// without a matching record only the active id changes.
void select(ConfigManager& cfg, const std::string& id);

// Appends `record` and makes it the active profile (one save).
void add(ConfigManager& cfg, const Json& record);

// Removes every record with this id. When `was_active`, the active id and the four flat
// keys are cleared too (one save).
void remove(ConfigManager& cfg, const std::string& id, bool was_active);

}  // namespace vpn_profiles
}  // namespace corvan
