#pragma once

// The admin lock: chosen pages of the main window closed behind a password of the user's
// own. The password's digest, the page list and the lock flag live in the settings
// document; "unlocked for this run" lives in memory only. Used from the GUI thread.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings/factory_reset.h"  // FACTORY_RESET_DONE

namespace corvan {

class ConfigManager;

class AdminLock {
public:
    // Pages that are never locked: dashboard, download, statistics, support.
    static constexpr std::array<int, 4> ALWAYS_OPEN{0, 2, 4, 11};
    // Pages locked when the settings hold no page list: the settings page.
    static const std::vector<int> DEFAULT_LOCKED;

    static constexpr const char* KEY_HASH = "admin_pw_hash";
    static constexpr const char* KEY_LOCKED = "admin_locked";
    static constexpr const char* KEY_TABS = "admin_locked_tabs";

    // Keeps the settings store (shared, not owned). Reads and writes nothing.
    explicit AdminLock(ConfigManager& config);

    bool has_password() const;
    // Stores a salted digest of `pw` (any text, the empty one included).
    void set_password(const std::string& pw);
    // False when no password is set; otherwise whether `pw` matches the stored digest.
    bool verify_password(const std::string& pw) const;
    // Clears the digest, the lock flag and the page list; unlocked for this run.
    void remove_password();

    bool is_locked() const;
    void lock();
    // A correct password unlocks for this run; a digest in the older unsalted form is
    // replaced by the salted form on that occasion. Runs the digest's rounds on the calling
    // thread: an interface waits for it as check_unlock() and finish_unlock() in two steps.
    bool unlock(const std::string& pw);

    // An unlock in two steps, so the PBKDF2 rounds of the check (a third of a second, seconds
    // on a slow machine) run on a worker and never on the interface thread.
    struct UnlockCheck {
        std::string checked;   // the stored digest `pw` was checked against
        bool matches = false;
        std::string upgraded;  // the salted digest that replaces a matching unsalted one
    };
    // Any thread (reads the settings store only): whether `pw` matches the stored digest.
    UnlockCheck check_unlock(const std::string& pw) const;
    // The thread of the lock: unlocks for this run when `check` matched and the stored
    // digest is still the one it was checked against; stores its upgraded digest.
    bool finish_unlock(const UnlockCheck& check);

    std::vector<int> get_locked_tabs() const;
    void set_locked_tabs(const std::vector<int>& tabs);
    bool is_tab_locked(int page_idx) const;

    // The forgotten-password reset of the data folder (see factory_reset.h). Every open
    // database of the program in that folder is closed first, so its files go whole.
    static void factory_reset(const std::filesystem::path& data_dir);

    // SHA-256 of the UTF-8 bytes of `pw` as 64 lower-case hex characters: the digest that
    // earlier settings documents hold, still accepted by verify_password.
    static std::string _hash(const std::string& pw);
    // The stored form of a new password: "pbkdf2_sha256$<iterations>$<salt>$<digest>"
    // (PBKDF2-HMAC-SHA256 with a random 16-byte salt, Base64url salt and digest).
    static std::string _make_digest(const std::string& pw);
    // Whether `pw` matches a stored digest of either form; constant-time comparison.
    static bool _check_digest(const std::string& pw, const std::string& stored);

    static constexpr int PBKDF2_ITERATIONS = 600000;

private:
    static std::vector<int> _filter(const std::vector<int>& tabs);
    std::string _stored_hash() const;

    ConfigManager& _config;
    bool _unlocked = false;
};

}  // namespace corvan
