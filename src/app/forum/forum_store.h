#pragma once

// Forum profiles (`forum_profiles`) and posting templates (`posting_templates`) in the
// settings store. Every change is one read-modify-write of one record under the store's
// lock (ConfigManager::modify), so the page and the auto-post worker never lose each
// other's edits. Board passwords live only inside the encrypted settings document.
//
// Profiles name their template by `template_id` (a rename keeps them); `template_name`
// is still written and read for records of older versions.
//
// Threads: any (the store locks). Failures: a refused change returns the translation key
// of its reason ("" = done) and stores nothing.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/forum/post_template.h"
#include "core/system/json.h"

namespace corvan {
class ConfigManager;
}

namespace corvan::forum {

inline constexpr const char* DEFAULT_TEMPLATE =
    "[center][size=5][color=red][b]{title}[/b][/color][/size][/center]\n"
    "\n"
    "[center][size=3][color=#2471A3][b]\u00bbInhalt\u00ab[/b][/color][/size]\n"
    "[size=2][color=white]{description}[/color][/size][/center]\n"
    "\n"
    "[nfo]{nfo_content}[/nfo]\n"
    "\n"
    "[hide]\n"
    "[center][size=3][color=#2471A3][b]\u00bbHeader\u00ab[/b][/color][/size]\n"
    "[size=2][color=white]{header}[/color][/size][/center]\n"
    "\n"
    "[center][size=3][color=#2471A3][b]\u00bbPassword\u00ab[/b][/color][/size]\n"
    "[size=2][color=white]{password}[/color][/size][/center]\n"
    "\n"
    "[center][nzblnk]nzblnk:?t={title}&h={header}&p={password}[/nzblnk]\n"
    "[/center][/hide]";

// Mode keys, with the older German values read as them.
std::string normalize_mode(const Json& profile);
bool profile_enabled(const Json& profile);
// Text field of a record, `fallback` when absent or not text.
std::string text_field(const Json& record, const char* key, const std::string& fallback = {});
int int_field(const Json& record, const char* key, int fallback);
// 8 lower-case hex digits.
std::string new_record_id();

// ---- profiles ------------------------------------------------------------------------------
Json read_profiles(const ConfigManager* config);
// Translation key of what is wrong with the record ("" = fine): a name and an http(s)
// board address are required.
std::string validate_profile(const Json& profile);
std::string add_profile(ConfigManager& config, const Json& profile);
// Replaces the first record with that id (its `enabled` and `last_post` are kept).
std::string replace_profile(ConfigManager& config, const std::string& id, Json profile);
// Flips `enabled` of the first record with that id; returns the new value (none: no record).
std::optional<bool> toggle_profile(ConfigManager& config, const std::string& id);
// Removes every record with that id; true when one was removed.
bool delete_profile(ConfigManager& config, const std::string& id);
// Sets the last post of the first record with that id: `last_post` as shown (to the
// minute) and `last_post_at`, the exact time the gap is measured from.
void stamp_last_post(ConfigManager& config, const std::string& id, std::chrono::system_clock::time_point when);

// ---- templates -----------------------------------------------------------------------------
Json read_templates(const ConfigManager* config);
// The stored list, seeded with the default template when it is empty (and stored when a
// store exists).
Json load_or_seed_templates(ConfigManager* config);
Json seeded_template();
// Adds a template with `name` and the default text; returns its record through `out`.
std::string add_template(ConfigManager& config, const std::string& name, Json* out = nullptr);
std::string save_template(ConfigManager& config, const std::string& id, const std::string& name,
                          const std::string& format, const std::string& content);
std::string delete_template(ConfigManager& config, const std::string& id);

// The template a profile posts with: its `template_id`, else its `template_name`, else
// (or when that content is empty) the first template. (content, format).
std::pair<std::string, TemplateFormat> choose_template(const Json& templates, const Json& profile);

}  // namespace corvan::forum
