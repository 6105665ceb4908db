#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"

namespace corvan {

class Fernet;

// The encrypted settings store: one JSON document with dotted-path access, overlaid on
// the defaults table, saved as a Fernet token in config.json. Shared by every thread;
// each public operation is atomic and get() hands out copies.
class ConfigManager {
public:
    static constexpr const char* CONFIG_FILENAME = "config.json";
    static constexpr const char* KEY_FILENAME = ".config_key";

    explicit ConfigManager(std::filesystem::path config_dir);
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    void load();
    void save();

    Json get(const std::string& key, const Json& default_value = nullptr) const;
    void set(const std::string& key, const Json& value);
    void update(const Json& updates);
    Json get_all() const;
    void factory_reset();

    // Typed conveniences over get(): the default is returned when the stored value is
    // missing, null or of another type.
    std::string get_string(const std::string& key, const std::string& default_value = {}) const;
    long long get_int(const std::string& key, long long default_value = 0) const;
    double get_double(const std::string& key, double default_value = 0.0) const;
    bool get_bool(const std::string& key, bool default_value = false) const;

    static void _deep_merge(Json& base, const Json& override_value);
    static const Json& DEFAULTS();

    const std::filesystem::path& config_dir() const { return _config_dir; }

private:
    void _ensure_dir();
    void _init_encryption();
    void _save_locked();

    std::filesystem::path _config_dir;
    std::filesystem::path _config_file;
    std::filesystem::path _key_file;
    std::unique_ptr<Fernet> _fernet;
    Json _data;
    mutable std::recursive_mutex _lock;
};

}  // namespace corvan
