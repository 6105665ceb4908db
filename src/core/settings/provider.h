#pragma once

// The Usenet provider record: one entry of the settings list "providers", parsed once
// into typed fields and written back in the order the provider page stores it.
//
// Reading never fails: a missing field or one of an unusable kind takes the record's
// default, numbers kept as text are read as numbers, older usage words ("Beides",
// "Upload", "Download", "Both") are understood, and a value that is not a map reads as a
// record of defaults (the list readers leave such entries out). Every reader decides TLS, usage and "enabled" by the same rules
// (settings::decode for booleans).
//
// Threads: plain values; read_providers/write_providers are as thread-safe as
// ConfigManager.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/config_manager.h"
#include "core/system/json.h"

namespace corvan {

// Which direction uses a provider. Stored as "both", "upload" or "download".
enum class ProviderUsage { both, upload, download };

// "both", "upload" or "download".
std::string_view usage_key(ProviderUsage usage);
// The usage a stored word stands for: the three keys and the older words "Beides",
// "Both", "Upload", "Download" (exact letter case). Any other word reads as both, as the
// provider page shows and next saves it.
ProviderUsage parse_usage(const Json& stored);

struct ProviderRecord {
    std::string name;
    std::string host;
    int port = 563;
    bool ssl = true;  // TLS
    // Simultaneous connections; none when the record does not say (each reader then
    // takes its own default: the page 10, the download engine 8).
    std::optional<int> connections;
    int speed_limit_kbps = 0;  // 0: unlimited
    ProviderUsage usage = ProviderUsage::both;
    std::string username;
    std::string password;
    // Only the upload side skips a disabled record; the provider page never writes false.
    bool enabled = true;

    int connection_count(int fallback = 10) const { return connections.value_or(fallback); }
    // A record without a server (empty or blanks only) is never chosen for work.
    bool has_host() const;
    bool allows_upload() const { return usage == ProviderUsage::both || usage == ProviderUsage::upload; }
    bool allows_download() const { return usage == ProviderUsage::both || usage == ProviderUsage::download; }

    static ProviderRecord from_json(const Json& stored);
    // name, host, port, ssl, connections, speed_limit_kbps, usage, username, password, in
    // this order; "enabled" only when false; "connections" as 10 when none.
    Json to_json() const;
};

// The stored list, each entry parsed; entries that are not maps are left out, and a
// stored value that is not a list reads as empty.
std::vector<ProviderRecord> read_providers(const ConfigManager& cfg);
std::vector<ProviderRecord> parse_providers(const Json& stored);
// Replaces the stored list (one save).
void write_providers(ConfigManager& cfg, const std::vector<ProviderRecord>& providers);

// The provider uploads use: the first enabled record with a server whose usage allows
// uploads.
std::optional<ProviderRecord> first_upload_provider(const std::vector<ProviderRecord>& providers);
// The provider downloads use: the first record with a server whose usage allows downloads.
std::optional<ProviderRecord> first_download_provider(const std::vector<ProviderRecord>& providers);

}  // namespace corvan
