#include "app/forum/forum_store.h"

#include <random>

#include "app/forum/forum_post.h"
#include "constants/constants.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/text.h"

namespace corvan::forum {

namespace {

Json as_list(const Json& v) { return v.is_array() ? v : Json::array(); }

bool starts_with_http(const std::string& url) {
    const std::string l = to_lower(url);
    return (l.rfind("http://", 0) == 0 && l.size() > 7) || (l.rfind("https://", 0) == 0 && l.size() > 8);
}

Json* find_id(Json& list, const std::string& id) {
    for (auto& record : list) {
        if (record.is_object() && text_field(record, "id") == id) return &record;
    }
    return nullptr;
}

}  // namespace

std::string text_field(const Json& record, const char* key, const std::string& fallback) {
    if (!record.is_object()) return fallback;
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return fallback;
}

int int_field(const Json& record, const char* key, int fallback) {
    if (!record.is_object()) return fallback;
    const auto it = record.find(key);
    if (it == record.end()) return fallback;
    return settings::decode(*it, fallback);
}

std::string normalize_mode(const Json& profile) {
    const std::string mode = text_field(profile, "mode");
    if (mode == "Automatisch") return "auto";
    if (mode == "Manuell") return "manual";
    if (mode == "Deaktiviert") return "disabled";
    return mode;
}

bool profile_enabled(const Json& profile) {
    if (!profile.is_object()) return false;
    const auto it = profile.find("enabled");
    return it == profile.end() || settings::decode(*it, true);
}

std::string new_record_id() {
    static thread_local std::mt19937 rng(std::random_device{}());
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 8; ++i) id += hex[rng() % 16];
    return id;
}

Json read_profiles(const ConfigManager* config) {
    return config ? as_list(config->get(settings::FORUM_PROFILES.name, Json::array())) : Json::array();
}

std::string validate_profile(const Json& profile) {
    if (trim(text_field(profile, "name")).empty()) return "poster.dlg_enter_name";
    const std::string url = trim(text_field(profile, "forum_url"));
    if (url.empty()) return "poster.dlg_enter_url";
    if (!starts_with_http(url)) return "poster.dlg_bad_url";
    return {};
}

std::string add_profile(ConfigManager& config, const Json& profile) {
    if (auto error = validate_profile(profile); !error.empty()) return error;
    config.modify(settings::FORUM_PROFILES.name, [&](Json& list) {
        list = as_list(list);
        list.push_back(profile);
        return true;
    });
    return {};
}

std::string replace_profile(ConfigManager& config, const std::string& id, Json profile) {
    if (auto error = validate_profile(profile); !error.empty()) return error;
    config.modify(settings::FORUM_PROFILES.name, [&](Json& list) {
        list = as_list(list);
        Json* record = find_id(list, id);
        if (!record) return false;
        // The auto-post worker may have stamped the record since the dialog opened.
        profile["id"] = id;
        if (record->contains("enabled")) profile["enabled"] = (*record)["enabled"];
        profile["last_post"] = text_field(*record, "last_post");
        if (const auto at = record->find("last_post_at"); at != record->end()) {
            profile["last_post_at"] = *at;
        } else {
            profile.erase("last_post_at");
        }
        *record = std::move(profile);
        return true;
    });
    return {};
}

std::optional<bool> toggle_profile(ConfigManager& config, const std::string& id) {
    std::optional<bool> now;
    config.modify(settings::FORUM_PROFILES.name, [&](Json& list) {
        list = as_list(list);
        Json* record = find_id(list, id);
        if (!record) return false;
        now = !profile_enabled(*record);
        (*record)["enabled"] = *now;
        return true;
    });
    return now;
}

bool delete_profile(ConfigManager& config, const std::string& id) {
    bool removed = false;
    config.modify(settings::FORUM_PROFILES.name, [&](Json& list) {
        list = as_list(list);
        Json kept = Json::array();
        for (auto& record : list) {
            if (record.is_object() && text_field(record, "id") == id) {
                removed = true;
            } else {
                kept.push_back(std::move(record));
            }
        }
        list = std::move(kept);
        return removed;
    });
    return removed;
}

void stamp_last_post(ConfigManager& config, const std::string& id, std::chrono::system_clock::time_point when) {
    config.modify(settings::FORUM_PROFILES.name, [&](Json& list) {
        list = as_list(list);
        Json* record = find_id(list, id);
        if (!record) return false;
        (*record)["last_post"] = format_last_post(when);
        (*record)["last_post_at"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
        return true;
    });
}

Json read_templates(const ConfigManager* config) {
    return config ? as_list(config->get(settings::POSTING_TEMPLATES.name, Json::array())) : Json::array();
}

Json seeded_template() {
    return Json{{"id", "default"}, {"name", "vBulletin 3"}, {"format", "BBCode"}, {"content", DEFAULT_TEMPLATE}};
}

Json load_or_seed_templates(ConfigManager* config) {
    if (!config) return Json::array({seeded_template()});
    Json result;
    config->modify(settings::POSTING_TEMPLATES.name, [&](Json& list) {
        list = as_list(list);
        const bool seed = list.empty();
        if (seed) list.push_back(seeded_template());
        result = list;
        return seed;
    });
    return result;
}

std::string add_template(ConfigManager& config, const std::string& name, Json* out) {
    std::string error;
    config.modify(settings::POSTING_TEMPLATES.name, [&](Json& list) {
        list = as_list(list);
        if (list.size() >= static_cast<std::size_t>(constants::MAX_POSTING_TEMPLATES)) {
            error = "tpl.limit_msg";
            return false;
        }
        Json record{{"id", new_record_id()}, {"name", name}, {"format", "BBCode"}, {"content", DEFAULT_TEMPLATE}};
        if (out) *out = record;
        list.push_back(std::move(record));
        return true;
    });
    return error;
}

std::string save_template(ConfigManager& config, const std::string& id, const std::string& name,
                          const std::string& format, const std::string& content) {
    if (id.empty()) return "tpl.no_selected";
    if (trim(name).empty()) return "tpl.enter_name";
    if (trim(content).empty()) return "tpl.empty_content";
    std::string error = "tpl.no_selected";
    config.modify(settings::POSTING_TEMPLATES.name, [&](Json& list) {
        list = as_list(list);
        Json* record = find_id(list, id);
        if (!record) return false;
        (*record)["name"] = trim(name);
        (*record)["format"] = format == "HTML" ? "HTML" : "BBCode";
        (*record)["content"] = content;
        error.clear();
        return true;
    });
    return error;
}

std::string delete_template(ConfigManager& config, const std::string& id) {
    std::string error;
    config.modify(settings::POSTING_TEMPLATES.name, [&](Json& list) {
        list = as_list(list);
        if (list.size() <= 1) {
            error = "tpl.min_one";
            return false;
        }
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->is_object() && text_field(*it, "id") == id) {
                list.erase(it);
                return true;
            }
        }
        error = "tpl.no_selected";
        return false;
    });
    return error;
}

std::pair<std::string, TemplateFormat> choose_template(const Json& templates, const Json& profile) {
    const Json list = as_list(templates);
    const Json* chosen = nullptr;
    const std::string tid = text_field(profile, "template_id");
    if (!tid.empty()) {
        for (const auto& t : list) {
            if (t.is_object() && text_field(t, "id") == tid) {
                chosen = &t;
                break;
            }
        }
    }
    if (!chosen && tid.empty()) {
        const std::string name = text_field(profile, "template_name");
        for (const auto& t : list) {
            if (t.is_object() && t.contains("name") && text_field(t, "name") == name) {
                chosen = &t;
                break;
            }
        }
    }
    if ((!chosen || text_field(*chosen, "content").empty()) && !list.empty()) chosen = &list[0];
    if (!chosen) return {"", TemplateFormat::BBCode};
    return {text_field(*chosen, "content"), format_from_name(text_field(*chosen, "format", "BBCode"))};
}

}  // namespace corvan::forum
