/*
 * Keeps the settings as one JSON document in memory and writes it whole, encrypted, after each
 * change. Construction prepares the folder, then the key, then loads; a file that cannot be used
 * is moved aside and the defaults take its place. Reads and changes go through _lock, and methods
 * ending in _locked expect the caller to hold it. A failed write leaves the change in memory and
 * wakes a retry thread, which writes the current document again with growing pauses. Each save and
 * load also refreshes the list of secrets that log masking knows.
 */
#include "core/settings/config_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/settings/factory_reset.h"
#include "core/settings/fernet.h"
#include "core/settings/settings_defaults.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/owned_thread.h"
#include "core/system/secret_mask.h"
#include "core/system/text.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.core.config_manager")

namespace {

namespace fs = std::filesystem;

// Temporary files of an atomic write: ".<name>.tmp-XXXXXX" beside the file.
bool is_write_leftover(const std::string& name) {
    // The name must be longer than the prefix: ".config.json.tmp-Ab12Cd" matches, while
    // "config.json" and a bare ".config.json.tmp-" do not.
    for (const char* target : {ConfigManager::CONFIG_FILENAME, ConfigManager::KEY_FILENAME}) {
        const std::string prefix = "." + std::string(target) + ".tmp-";
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::string read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path, errno);
    // Closes the descriptor on every way out, including the exception thrown by fail() in the loop
    // below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string content;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any data was read; this is no error of the file, so the read
            // is repeated.
            if (errno == EINTR) continue;
            fail("cannot read", path, errno);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// The parser's message without the text it had read: a decrypted settings document may
// hold passwords, and they must not reach the log.
std::string parser_text(const std::exception& e) {
    std::string text = e.what();
    const auto cut = text.find("; last read");
    if (cut != std::string::npos) text.erase(cut);
    return text;
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

const Json& ConfigManager::DEFAULTS() { return settings_defaults(); }

// The order of the three calls matters: the key file needs the folder, and load() needs _fernet to
// decrypt and to save the defaults.
ConfigManager::ConfigManager(std::filesystem::path config_dir)
    : _config_dir(std::move(config_dir)),
      _config_file(_config_dir / CONFIG_FILENAME),
      _key_file(_config_dir / KEY_FILENAME),
      _data(Json::object()) {
    _ensure_dir();
    _init_encryption();
    load();
}

namespace {

// The secrets of every store are registered for masking by value (core/system/secret_mask.h)
// at every load and change, under the store's own name.
std::string secret_source(const ConfigManager* store) {
    // The object's address keeps the entries of several stores apart. The destructor drops the
    // entry, so a later store at the same address does not inherit it.
    return "settings@" + std::to_string(reinterpret_cast<std::uintptr_t>(store));
}

// The secrets a settings document holds: every feed's API key and what its address carries
// of the user's (user info, keys, user ids, passkeys), and every password.
std::vector<std::string> secrets_of(const Json& doc) {
    std::vector<std::string> out;
    // A missing key or a value of another type gives an empty string, so a hand-edited document
    // cannot make the collection throw.
    const auto text = [](const Json& j, const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const char* list : {"remote_nzn_feeds", "remote_rss_feeds"}) {
        const auto feeds = doc.find(list);
        if (feeds == doc.end() || !feeds->is_array()) continue;
        for (const Json& feed : *feeds) {
            if (!feed.is_object()) continue;
            const std::string key = trim(text(feed, "api_key"));
            if (!key.empty()) out.push_back(key);
            for (auto& s : secret_mask::address_secrets(trim(text(feed, "url")))) out.push_back(std::move(s));
        }
    }
    // The passwords the store holds (each the user's own, registered whatever its shape):
    // the archive's, the FTP browser's, the backup's, every Usenet provider's and every
    // webhook's mail password and token.
    for (const char* key : {"manual_password", "remote_ftp_pass", "backup_password"}) {
        // Taken exactly as stored, unlike the API keys above, since spaces around a password are
        // part of it.
        const std::string secret = text(doc, key);
        if (!secret.empty()) out.push_back(secret);
    }
    struct ListKey {
        const char* list;
        const char* key;
    };
    for (const ListKey& lk : {ListKey{"providers", "password"}, ListKey{"webhooks", "smtp_pass"},
                              ListKey{"webhooks", "token"}}) {
        const auto records = doc.find(lk.list);
        if (records == doc.end() || !records->is_array()) continue;
        for (const Json& record : *records) {
            if (!record.is_object()) continue;
            const std::string secret = text(record, lk.key);
            if (!secret.empty()) out.push_back(secret);
        }
    }
    return out;
}

}  // namespace

// The thread is moved out under the lock but joined without it: _retry_run() needs _lock to wake
// up and see the stop request, so joining while holding it would deadlock. _closing keeps a
// failing save from starting a new thread meanwhile, and clearing the report keeps the callback
// from running during destruction.
ConfigManager::~ConfigManager() {
    std::unique_ptr<OwnedThread> retry;
    {
        std::lock_guard lock(_lock);
        retry = std::move(_retry);
        _save_report = nullptr;
        _closing = true;
    }
    if (retry) {
        retry->request_stop();
        retry->join();
        // The last chance of a change the disk had no room for.
        std::lock_guard lock(_lock);
        if (_unsaved) _save_locked();
    }
    secret_mask::drop_source(secret_source(this));
}

void ConfigManager::_ensure_dir() {
    if (fs::is_directory(_config_dir)) return;
    fs::create_directories(_config_dir);  // throws filesystem_error
    std::error_code ec;
    // Applies to a folder created here; an existing one keeps its permissions. The error code is
    // ignored, so a file system that refuses the change does not stop the start.
    fs::permissions(_config_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

void ConfigManager::_init_encryption() {
    std::string key;
    if (fs::is_regular_file(_key_file)) {
        key = trim(read_file(_key_file));
    } else {
        // A config.json written with a lost key cannot be decrypted with the new one; load() then
        // sets it aside and begins with the defaults.
        key = Fernet::generate_key();
        // Creation is exclusive because overwriting a key made by another process would leave that
        // process's settings unreadable at the next start.
        if (file_safety::create_exclusive(_key_file, key)) {
            log()->info("New encryption key generated.");
        } else {
            // Another start of the program created the key in the meantime: use that one.
            key = trim(read_file(_key_file));
        }
    }
    _fernet = std::make_unique<Fernet>(key);  // throws std::invalid_argument for a bad key
}

void ConfigManager::load() {
    std::lock_guard lock(_lock);
    _load_locked();
    // Needed although _save_locked() registers too: a successful load does not save, so its
    // secrets would otherwise stay unknown to the masking.
    secret_mask::set_source(secret_source(this), secrets_of(_data));
}

// Goes through reading, decrypting, parsing and two checks of shape, and assigns _data only once a
// complete result exists. Bad content does not throw to the caller; it ends in the defaults.
void ConfigManager::_load_locked() {
    const auto& log = corvan::log();
    _remove_write_leftovers_locked();
    std::error_code ec;
    if (!fs::is_regular_file(_config_file, ec)) {
        log->info("No config file found, using defaults.");
        _data = DEFAULTS();
        _save_locked();
        return;
    }

    // Any failure below resets to the defaults; the unusable file is kept aside first.
    auto reset_to_defaults = [this] {
        _data = DEFAULTS();
        // Saving replaces config.json, so it happens only once the unusable file has been moved.
        // Otherwise this load leaves the disk alone and the defaults exist in memory only.
        if (_keep_aside_locked()) _save_locked();
    };

    std::string token;
    try {
        token = read_file(_config_file);
    } catch (const std::exception& e) {
        log->error("Config load error: {}. Resetting to defaults.", e.what());
        reset_to_defaults();
        return;
    }

    std::string plain;
    try {
        // A line end added by an editor does not make the token unusable.
        plain = _fernet->decrypt(trim(token));
    } catch (const InvalidToken&) {
        log->error("Config decryption failed (key mismatch). Resetting to defaults.");
        reset_to_defaults();
        return;
    }

    Json stored;
    try {
        stored = Json::parse(plain);
    } catch (const std::exception& e) {
        log->error("Config load error: {}. Resetting to defaults.", parser_text(e));
        reset_to_defaults();
        return;
    }
    if (!stored.is_object()) {
        log->error("Config load error: the settings document is not a JSON object. Resetting to defaults.");
        reset_to_defaults();
        return;
    }
    // Checked before the merge, because _deep_merge() calls itself once per nested level and an
    // extreme depth could exhaust the stack.
    if (nested_deeper_than(stored, MAX_NESTING)) {
        log->error("Config load error: the settings document is nested more than {} levels deep. "
                   "Resetting to defaults.", MAX_NESTING);
        reset_to_defaults();
        return;
    }

    // Stored values win over the defaults, and settings absent from the file get their default.
    // The merged document is not written back until the next save.
    Json doc = DEFAULTS();
    _deep_merge(doc, stored);
    _data = std::move(doc);
    log->info("Config loaded and decrypted.");
}

void ConfigManager::_remove_write_leftovers_locked() {
    std::error_code ec;
    for (fs::directory_iterator it(_config_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_write_leftover(it->path().filename().string())) continue;
        std::error_code rm;
        // is_regular_file() follows links, so a link to a regular file would pass it; is_symlink()
        // excludes that case. Errors are ignored, as a leftover does no harm to loading.
        if (it->is_regular_file(rm) && !it->is_symlink(rm) && fs::remove(it->path(), rm)) {
            log()->info("Removed the leftover of an interrupted settings write: {}", it->path().filename().string());
        }
    }
}

// True means the caller may write a new config.json: the old one was moved, or was already gone.
// The stamp has a resolution of one second, so a taken name is followed by "-1", "-2" and so on up
// to "-999".
bool ConfigManager::_keep_aside_locked() {
    const std::string base = std::string(CONFIG_FILENAME) + ".corrupt-" + local_stamp();
    try {
        for (int n = 0; n < 1000; ++n) {
            const fs::path aside = _config_dir / (n == 0 ? base : base + "-" + std::to_string(n));
            if (!file_safety::rename_no_replace(_config_file, aside)) continue;
            // Makes the rename durable before the caller writes a new file under the old name.
            file_safety::fsync_dir(_config_dir);
            log()->warn("Unusable settings file kept as {}.", aside.string());
            return true;
        }
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return true;  // nothing left to protect
        log()->error("Could not keep the unusable settings file aside: {}. It is left unchanged.",
                     e.code().message());
        return false;
    }
    log()->error("Could not keep the unusable settings file aside. It is left unchanged.");
    return false;
}

bool ConfigManager::save() {
    std::lock_guard lock(_lock);
    return _save_locked();
}

std::optional<std::string> ConfigManager::unsaved_reason() const {
    std::lock_guard lock(_lock);
    return _unsaved;
}

void ConfigManager::set_save_report(SaveReport report) {
    std::lock_guard lock(_lock);
    _save_report = std::move(report);
}

// The retry thread reads this value when it starts and after a success, so a series of growing
// pauses already under way is not changed.
void ConfigManager::set_retry_pause(std::chrono::milliseconds pause) {
    std::lock_guard lock(_lock);
    _retry_first = pause;
}

// Records the outcome of a save. The retry thread is created at the first failure and then kept
// for later ones; it can be started while _lock is held, because it simply waits for the lock.
void ConfigManager::_note_save_locked(std::optional<std::string> error) {
    const bool was_saved = !_unsaved;
    _unsaved = std::move(error);
    if (_unsaved && !_retry && !_closing) {
        _retry = std::make_unique<OwnedThread>("config-save-retry", [this](std::stop_token stop) { _retry_run(stop); });
    }
    if (_unsaved) _retry_wake.notify_all();
    // Reports changes of state, not each save: fail, fail, success gives two reports, one at the
    // first failure and one at the success. The callback runs with _lock held, so it must not wait
    // for another thread that uses this store.
    if (was_saved == !_unsaved || !_save_report) return;
    try {
        _save_report(!_unsaved, _unsaved.value_or(std::string()));
    } catch (const std::exception& e) {
        log()->error("Settings save report failed: {}", e.what());
    }
}

// Both waits release _lock, so the store stays usable during a pause. The second wait has a
// predicate that is constantly false: further failed saves notify the thread but do not shorten
// the pause, which ends by time or by a stop request.
void ConfigManager::_retry_run(std::stop_token stop) {
    std::unique_lock lock(_lock);
    std::chrono::milliseconds pause = _retry_first;
    while (!stop.stop_requested()) {
        _retry_wake.wait(lock, stop, [this] { return _unsaved.has_value(); });
        if (stop.stop_requested()) break;
        // The pause, then the whole document as it is by then.
        _retry_wake.wait_for(lock, stop, pause, [] { return false; });
        if (stop.stop_requested()) break;
        // Another save succeeded during the pause, so nothing is owed and the next failure starts
        // again with the short pause.
        if (!_unsaved) {
            pause = _retry_first;
            continue;
        }
        log()->info("Writing the settings again (the last save failed: {}).", *_unsaved);
        // Doubles after each failure up to RETRY_MOST: a first pause of 5 s would be followed by
        // 10 s and 20 s, as far as the limit allows.
        pause = _save_locked() ? _retry_first : std::min(pause * 2, RETRY_MOST);
    }
}

bool ConfigManager::_save_locked() {
    const auto& log = corvan::log();
    // Every change of the document ends here: its secrets are known before anything logs them.
    secret_mask::set_source(secret_source(this), secrets_of(_data));
    try {
        // Strict handling throws on invalid UTF-8 instead of altering the text; the catch below
        // turns that into a failed save.
        const std::string text = _data.dump(2, ' ', false, Json::error_handler_t::strict);
        const std::string token = _fernet->encrypt(text);
        // The write runs inside the call, which returns false without writing when the folder was
        // reset; otherwise a late save would bring the old settings back.
        if (!write_unless_factory_reset(_config_dir, [&] { _write_file_locked(token); })) {
            log->debug("Config not saved: the data folder was reset in this run.");
            _note_save_locked(std::nullopt);  // nothing is owed to a folder that was reset
            return true;
        }
        log->debug("Config saved (encrypted).");
        _note_save_locked(std::nullopt);
        return true;
    } catch (const std::exception& e) {
        log->error("Failed to save config: {}", e.what());
        // The exception ends here, so set() and update() return normally after a failed write. The
        // new value is already readable, and the retry thread takes over the writing.
        _note_save_locked(std::string(e.what()));
        return false;
    }
}

void ConfigManager::_write_file_locked(const std::string& token) { file_safety::write_atomic(_config_file, token); }

// "a.b" gives "a" and "b"; an empty key gives one empty segment. The result is never empty, which
// the callers' use of segments.back() relies on.
std::vector<std::string> ConfigManager::_split_key(const std::string& key) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const auto dot = key.find('.', start);
        if (dot == std::string::npos) {
            segments.push_back(key.substr(start));
            return segments;
        }
        segments.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

// The pointer leads into _data and is valid only while _lock is held and the document is
// unchanged. A null at any level counts as missing, and segments cannot index into arrays.
const Json* ConfigManager::_find_locked(const std::string& key) const {
    const Json* current = &_data;
    for (const auto& segment : _split_key(key)) {
        if (!current->is_object()) return nullptr;
        const auto it = current->find(segment);
        if (it == current->end() || it->is_null()) return nullptr;
        current = &*it;
    }
    return current;
}

Json ConfigManager::get(const std::string& key, const Json& default_value) const {
    std::lock_guard lock(_lock);
    const Json* value = _find_locked(key);
    return value ? *value : default_value;
}

void ConfigManager::set(const std::string& key, const Json& value) {
    const auto segments = _split_key(key);
    // The value will sit as many levels down as the key has segments, so key "a.b" leaves it
    // MAX_NESTING - 2. This holds the document to the depth that _load_locked() accepts at the
    // next start.
    if (nested_deeper_than(value, MAX_NESTING - static_cast<int>(segments.size()))) {
        throw std::invalid_argument("ConfigManager::set: the value is nested too deeply");
    }
    Json copy = value;  // taken before the lock: the caller's value may be large
    std::lock_guard lock(_lock);
    Json* current = &_data;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const auto it = current->find(segments[i]);
        // Missing steps are created, and a step that is not an object is replaced: setting "a.b"
        // while "a" holds 5 discards the 5.
        if (it == current->end() || !it->is_object()) (*current)[segments[i]] = Json::object();
        current = &(*current)[segments[i]];
    }
    (*current)[segments.back()] = std::move(copy);
    _save_locked();
}

// Reading, changing and writing happen under one lock, so no other thread's change is lost in
// between, as could happen with get() followed by set(). True means the change was applied in
// memory, even if the write failed.
bool ConfigManager::modify(const std::string& key, const std::function<bool(Json&)>& change) {
    const auto segments = _split_key(key);
    std::lock_guard lock(_lock);
    const Json* found = _find_locked(key);
    Json value = found ? *found : Json();
    // Works on a copy, with null standing for a missing value. If it returns false or throws, the
    // document stays as it was and nothing is saved.
    if (!change(value)) return false;
    if (nested_deeper_than(value, MAX_NESTING - static_cast<int>(segments.size()))) {
        throw std::invalid_argument("ConfigManager::modify: the value is nested too deeply");
    }
    Json* current = &_data;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const auto it = current->find(segments[i]);
        if (it == current->end() || !it->is_object()) (*current)[segments[i]] = Json::object();
        current = &(*current)[segments[i]];
    }
    (*current)[segments.back()] = std::move(value);
    _save_locked();
    return true;
}

// Several settings change with a single write. Keys are taken literally, not as dotted paths:
// "a.b" here would become one top-level name that get("a.b") does not find.
void ConfigManager::update(const Json& updates) {
    if (!updates.is_object()) throw std::invalid_argument("ConfigManager::update expects a map");
    if (nested_deeper_than(updates, MAX_NESTING)) {
        throw std::invalid_argument("ConfigManager::update: the map is nested too deeply");
    }
    std::lock_guard lock(_lock);
    _deep_merge(_data, updates);
    _save_locked();
}

std::string ConfigManager::encrypt_secret(std::string_view plain) const {
    std::lock_guard lock(_lock);
    return _fernet->encrypt(plain);
}

// Gives nullopt for a token that is damaged or was made with another key, so callers need not
// catch InvalidToken.
std::optional<std::string> ConfigManager::decrypt_secret(std::string_view token) const {
    std::lock_guard lock(_lock);
    try {
        return _fernet->decrypt(trim(token));
    } catch (const InvalidToken&) {
        return std::nullopt;
    }
}

Json ConfigManager::get_all() const {
    std::lock_guard lock(_lock);
    return _data;
}

// Resets the document and keeps the encryption key, so tokens from encrypt_secret() can still be
// decrypted afterwards.
void ConfigManager::factory_reset() {
    std::lock_guard lock(_lock);
    log()->warn("FACTORY RESET initiated.");
    _data = DEFAULTS();
    _save_locked();
}

// Changes base in place. {"a":{"x":1,"y":2}} overlaid with {"a":{"y":5}} gives
// {"a":{"x":1,"y":5}}. Only object meeting object is merged; arrays, plain values and nulls
// replace what was there.
void ConfigManager::_deep_merge(Json& base, const Json& override_value) {
    if (!base.is_object() || !override_value.is_object()) {
        throw std::invalid_argument("ConfigManager::_deep_merge expects two maps");
    }
    for (auto it = override_value.begin(); it != override_value.end(); ++it) {
        const auto existing = base.find(it.key());
        if (existing != base.end() && existing->is_object() && it->is_object()) {
            _deep_merge(*existing, *it);
        } else {
            base[it.key()] = *it;
        }
    }
}

std::string ConfigManager::get_string(const std::string& key, const std::string& default_value) const {
    std::lock_guard lock(_lock);
    const Json* v = _find_locked(key);
    return v && v->is_string() ? v->get<std::string>() : default_value;
}

long long ConfigManager::get_int(const std::string& key, long long default_value) const {
    std::lock_guard lock(_lock);
    const Json* v = _find_locked(key);
    if (!v) return default_value;
    // is_number_integer() is also true for unsigned values, which need the range check below. The
    // parser stores non-negative integers as unsigned, so this branch mostly sees negative ones.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<long long>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<unsigned long long>();
        return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? static_cast<long long>(u)
                   : default_value;
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Only values that fit: [-2^63, 2^63).
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            // The fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
            return static_cast<long long>(d);
        }
    }
    return default_value;
}

double ConfigManager::get_double(const std::string& key, double default_value) const {
    std::lock_guard lock(_lock);
    const Json* v = _find_locked(key);
    // Integers are accepted as well, so a stored 3 is returned as 3.0.
    return v && v->is_number() ? v->get<double>() : default_value;
}

bool ConfigManager::get_bool(const std::string& key, bool default_value) const {
    std::lock_guard lock(_lock);
    const Json* v = _find_locked(key);
    // Numbers are not read as truth values: a stored 1 or 0 gives the default.
    return v && v->is_boolean() ? v->get<bool>() : default_value;
}

}  // namespace corvan
