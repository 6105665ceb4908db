/*
 * Converts between the JSON list of provider records and typed ProviderRecord values, and picks
 * the record that each direction works with. Reading goes from the settings store through
 * parse_providers and from_json to field, which hands each value to the matching settings::decode
 * overload. Writing runs the other way through to_json and stores the whole list at once. The
 * functions keep no state of their own, and list order matters because the two pickers stop at the
 * first match.
 */
#include "core/settings/provider.h"

#include "core/settings/settings_keys.h"
#include "core/system/text.h"

namespace corvan {
namespace {

template <class T>
T field(const Json& record, const char* key, const T& fallback) {
    const auto it = record.find(key);
    // A stored null ends in the fallback too, because the decode overloads reject it; a missing
    // key and a null therefore read alike.
    return it == record.end() ? fallback : settings::decode(*it, fallback);
}

}  // namespace

std::string_view usage_key(ProviderUsage usage) {
    switch (usage) {
        case ProviderUsage::upload: return "upload";
        case ProviderUsage::download: return "download";
        case ProviderUsage::both: break;
    }
    // Reached by the break above, and also by a value outside the three enumerators, so every
    // input yields a word that parse_usage accepts.
    return "both";
}

ProviderUsage parse_usage(const Json& stored) {
    if (!stored.is_string()) return ProviderUsage::both;
    const std::string& word = stored.get_ref<const std::string&>();
    if (word == "upload" || word == "Upload") return ProviderUsage::upload;
    if (word == "download" || word == "Download") return ProviderUsage::download;
    return ProviderUsage::both;  // "both", "Both", "Beides" and any unknown word
}

ProviderRecord ProviderRecord::from_json(const Json& stored) {
    ProviderRecord r;
    if (!stored.is_object()) return r;
    // Each fallback is the member's own initial value, so the defaults live only in the struct.
    // With port, "119" kept as text gives 119, while "abc" leaves 563.
    r.name = field(stored, "name", r.name);
    r.host = field(stored, "host", r.host);
    r.port = field(stored, "port", r.port);
    r.ssl = field(stored, "ssl", r.ssl);
    r.connections = field(stored, "connections", r.connections);
    r.speed_limit_kbps = field(stored, "speed_limit_kbps", r.speed_limit_kbps);
    if (const auto it = stored.find("usage"); it != stored.end()) r.usage = parse_usage(*it);
    r.username = field(stored, "username", r.username);
    r.password = field(stored, "password", r.password);
    r.enabled = field(stored, "enabled", r.enabled);
    return r;
}

bool ProviderRecord::has_host() const { return !trim_view(host).empty(); }

Json ProviderRecord::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["host"] = host;
    j["port"] = port;
    j["ssl"] = ssl;
    // Reading and writing back makes an unset count explicit: none becomes 10 in the document, and
    // a reader with another default then sees 10 as well.
    j["connections"] = connection_count();
    j["speed_limit_kbps"] = speed_limit_kbps;
    j["usage"] = std::string(usage_key(usage));
    j["username"] = username;
    j["password"] = password;
    if (!enabled) j["enabled"] = false;
    return j;
}

std::vector<ProviderRecord> parse_providers(const Json& stored) {
    std::vector<ProviderRecord> out;
    if (!stored.is_array()) return out;
    out.reserve(stored.size());
    for (const auto& entry : stored) {
        // The kind is checked here because from_json would turn a stray entry into a record of
        // defaults and so lengthen the list.
        if (entry.is_object()) out.push_back(ProviderRecord::from_json(entry));
    }
    return out;
}

std::vector<ProviderRecord> read_providers(const ConfigManager& cfg) {
    return parse_providers(cfg.get(settings::PROVIDERS.name));
}

void write_providers(ConfigManager& cfg, const std::vector<ProviderRecord>& providers) {
    Json list = Json::array();
    for (const auto& p : providers) list.push_back(p.to_json());
    cfg.set(settings::PROVIDERS.name, list);
}

std::optional<ProviderRecord> first_upload_provider(const std::vector<ProviderRecord>& providers) {
    for (const auto& p : providers) {
        if (p.enabled && p.has_host() && p.allows_upload()) return p;
    }
    return std::nullopt;
}

std::optional<ProviderRecord> first_download_provider(const std::vector<ProviderRecord>& providers) {
    for (const auto& p : providers) {
        // Unlike the upload picker, this one does not look at "enabled". For a disabled A followed
        // by an enabled B, both with a host and usage both, uploads get B and downloads get A.
        if (p.has_host() && p.allows_download()) return p;
    }
    return std::nullopt;
}

}  // namespace corvan
