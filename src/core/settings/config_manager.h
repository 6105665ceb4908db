#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/json.h"

namespace corvan {

class Fernet;
class OwnedThread;

// The encrypted settings store: one JSON document with dotted-path access, overlaid on
// the defaults table, saved as a Fernet token in config.json with its key in .config_key.
//
// Shared by every thread: one lock guards every public operation, set() and update() hold
// it until their save has written the file, and get() hands out copies. Files are written
// through a temporary file, fsync and rename, readable by the owner only. A settings file
// that cannot be used is renamed aside ("config.json.corrupt-<time>"), never overwritten;
// one nested more than MAX_NESTING levels deep counts as unusable, and set()/update()
// refuse such values (std::invalid_argument). Temporary files that an interrupted write
// left behind are removed when the store loads.
//
// A save that fails (a full disk, say) keeps the document in memory and is tried again by
// the store's own thread ("config-save-retry"): after RETRY_FIRST, the pause doubled up to
// RETRY_MOST, until the file holds the document; the destructor joins it and tries once
// more. unsaved_reason() says whether the file holds the last change, and the save report
// is told when that changes.
class ConfigManager {
public:
    static constexpr const char* CONFIG_FILENAME = "config.json";
    static constexpr const char* KEY_FILENAME = ".config_key";
    // Deeper documents are refused: real settings nest a few levels, and copying, merging
    // and writing a document recurse once per level.
    static constexpr int MAX_NESTING = 64;

    // Creates the folder, reads or creates the key, then loads. Throws when the folder
    // cannot be created or the key file cannot be read, written or holds no valid key.
    explicit ConfigManager(std::filesystem::path config_dir);
    ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Fills the document from the settings file over the defaults; falls back to the
    // defaults (and writes them) when the file is absent or unusable.
    void load();
    // Writes the whole document; never throws (a failure is logged, kept in memory and
    // tried again in the background). True when the file holds the document.
    bool save();

    static constexpr std::chrono::milliseconds RETRY_FIRST{5000};
    static constexpr std::chrono::milliseconds RETRY_MOST{300000};
    // Why the file does not hold the document's last change (empty when it does).
    std::optional<std::string> unsaved_reason() const;
    // Told, on the thread that wrote, when the file stops holding the document (`saved`
    // false, with why) and when a later write caught up (`saved` true). Runs under the
    // store's lock: it must not call back into the store.
    using SaveReport = std::function<void(bool saved, const std::string& error)>;
    void set_save_report(SaveReport report);
    // Test seam: the first pause before a failed save is tried again.
    void set_retry_pause(std::chrono::milliseconds pause);

    // The value at the dotted path `key`, or `default_value` when a key on the way is
    // absent, holds null, or a value on the way is not a map.
    Json get(const std::string& key, const Json& default_value = nullptr) const;
    // Stores a copy of `value` at the dotted path, creating maps on the way, and saves.
    // Throws std::invalid_argument when the document would nest deeper than MAX_NESTING.
    void set(const std::string& key, const Json& value);
    // Deep-merges the map `updates` into the document and saves once. Throws
    // std::invalid_argument when `updates` is not a map.
    void update(const Json& updates);
    // Read-modify-write of the value at the dotted path under the store's lock, so no other
    // writer slips in between: `change` gets the current value (null when absent) and
    // returns true to store it and save, false to leave everything as it was. `change`
    // must not call back into the store. Returns what `change` returned.
    bool modify(const std::string& key, const std::function<bool(Json&)>& change);
    Json get_all() const;
    // Replaces the document by the defaults and saves (the key stays).
    void factory_reset();

    // Typed conveniences over get(): the default is returned when the stored value is
    // missing, null or of another kind. Integers and floating-point numbers convert into
    // each other (a float is truncated toward zero); booleans are not numbers.
    std::string get_string(const std::string& key, const std::string& default_value = {}) const;
    long long get_int(const std::string& key, long long default_value = 0) const;
    double get_double(const std::string& key, double default_value = 0.0) const;
    bool get_bool(const std::string& key, bool default_value = false) const;

    // Merges `override_value` into `base` in place: maps merge key by key at every depth,
    // anything else replaces whole; new keys go to the end; nothing is removed.
    static void _deep_merge(Json& base, const Json& override_value);
    // The defaults table (read-only; every use takes a copy).
    static const Json& DEFAULTS();

    const std::filesystem::path& config_dir() const { return _config_dir; }

    // A secret of another file (a queue password, say) as a Fernet token under the
    // settings key, and back. decrypt_secret gives nothing for a token that is not one of
    // this key (damaged, or written under another key).
    std::string encrypt_secret(std::string_view plain) const;
    std::optional<std::string> decrypt_secret(std::string_view token) const;

    // Splits a dotted path: every "." separates, empty segments are keys like any other.
    static std::vector<std::string> _split_key(const std::string& key);

private:
    void _ensure_dir();
    void _init_encryption();
    void _load_locked();
    bool _save_locked();
    void _note_save_locked(std::optional<std::string> error);
    void _retry_run(std::stop_token stop);
    void _write_file_locked(const std::string& token);
    bool _keep_aside_locked();
    void _remove_write_leftovers_locked();
    const Json* _find_locked(const std::string& key) const;

    std::filesystem::path _config_dir;
    std::filesystem::path _config_file;
    std::filesystem::path _key_file;
    std::unique_ptr<Fernet> _fernet;
    Json _data;
    mutable std::mutex _lock;
    std::optional<std::string> _unsaved;  // why the file lags behind the document
    SaveReport _save_report;
    std::chrono::milliseconds _retry_first = RETRY_FIRST;
    std::condition_variable_any _retry_wake;
    std::unique_ptr<OwnedThread> _retry;  // made at the first failed save
    bool _closing = false;                // the destructor runs: no new retry thread
};

}  // namespace corvan
