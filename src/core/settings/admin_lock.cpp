/*
 * Closes chosen pages behind a password by combining three stored values (digest, lock flag, page
 * list) with one flag in memory. A page counts as locked when a digest exists, this run has not
 * been unlocked, the stored flag is set and the page is in the filtered list. New passwords are
 * stored as salted PBKDF2 text; plain SHA-256 digests are still accepted and are replaced on a
 * successful unlock. The slow check and the change of state are separate steps, so the second one
 * compares the stored digest again before it unlocks.
 */
#include "core/settings/admin_lock.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/settings/config_manager.h"
#include "core/settings/fernet.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.core.admin_lock")
namespace {

constexpr const char* PBKDF2_PREFIX = "pbkdf2_sha256";
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t DIGEST_BYTES = 32;

std::string pbkdf2(const std::string& pw, const std::string& salt, int iterations) {
    std::string out(DIGEST_BYTES, '\0');
    if (PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

// The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers.
bool equal_constant_time(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The salted form contains '$' and other characters outside this set, so a stored value can match
// one of the two forms but not both.
bool is_legacy_digest(const std::string& s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty fields are kept: "a$$b" gives "a", "" and "b". The caller's test for exactly four parts
// relies on this.
std::vector<std::string> split_dollar(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find('$', start);
        parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) return parts;
        start = pos + 1;
    }
}

// A page number out of the stored list; hand-edited lists may hold other kinds.
std::optional<int> as_page(const Json& v) {
    if (v.is_number_integer()) {
        const auto n = v.get<long long>();
        if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
        return std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is tested before the cast because converting a double that does not fit an int
        // is undefined. 7.0 gives page 7, while 7.5 is dropped.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 2147483647.0) return static_cast<int>(d);
    }
    return std::nullopt;
}

}  // namespace

const std::vector<int> AdminLock::DEFAULT_LOCKED{7};

AdminLock::AdminLock(ConfigManager& config) : _config(config) {}

std::string AdminLock::_hash(const std::string& pw) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(pw.data(), pw.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, then low half: the byte 0xAF becomes "af". Lower case matters, since
        // is_legacy_digest() refuses capitals.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0f];
    }
    return out;
}

std::string AdminLock::_make_digest(const std::string& pw) {
    std::string salt(SALT_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    const std::string digest = pbkdf2(pw, salt, PBKDF2_ITERATIONS);
    return std::string(PBKDF2_PREFIX) + "$" + std::to_string(PBKDF2_ITERATIONS) + "$" + urlsafe_b64encode(salt) +
           "$" + urlsafe_b64encode(digest);
}

// Malformed stored text counts as a mismatch and gives false; an exception comes only from a
// failing hash function.
bool AdminLock::_check_digest(const std::string& pw, const std::string& stored) {
    if (is_legacy_digest(stored)) return equal_constant_time(_hash(pw), stored);

    const auto parts = split_dollar(stored);
    if (parts.size() != 4 || parts[0] != PBKDF2_PREFIX) return false;
    int iterations = 0;
    const auto& it = parts[1];
    const auto res = std::from_chars(it.data(), it.data() + it.size(), iterations);
    // The whole field must be a number, so "600000x" is refused. The upper bound keeps an edited
    // settings document from making one check run almost without end.
    if (res.ec != std::errc() || res.ptr != it.data() + it.size() || iterations < 1 || iterations > 10000000) {
        return false;
    }
    const auto salt = urlsafe_b64decode(parts[2]);
    const auto expected = urlsafe_b64decode(parts[3]);
    if (!salt || !expected || expected->size() != DIGEST_BYTES) return false;
    // The count comes from the stored text, not from PBKDF2_ITERATIONS, so existing digests still
    // verify after that constant changes.
    return equal_constant_time(pbkdf2(pw, *salt, iterations), *expected);
}

std::string AdminLock::_stored_hash() const { return _config.get_string(KEY_HASH, ""); }

bool AdminLock::has_password() const { return !_stored_hash().empty(); }

// Writes the digest alone; the lock flag and the page list keep their values, so closing the pages
// is left to lock().
void AdminLock::set_password(const std::string& pw) {
    _config.update(Json{{KEY_HASH, _make_digest(pw)}});
    log()->info("Admin password set/changed.");
}

bool AdminLock::verify_password(const std::string& pw) const {
    const std::string stored = _stored_hash();
    if (stored.empty()) return false;
    return _check_digest(pw, stored);
}

void AdminLock::remove_password() {
    // One write for all three keys: the file never holds a half-removed lock.
    Json changes = Json::object();
    changes[KEY_HASH] = "";
    changes[KEY_LOCKED] = false;
    changes[KEY_TABS] = Json::array();
    _config.update(changes);
    // Stays set for the rest of the run: a password chosen later closes no page until lock()
    // clears it.
    _unlocked = true;
    log()->info("Admin password removed. All tabs unlocked.");
}

// _unlocked starts as false in each new object while KEY_LOCKED is stored, so a lock opened in one
// run is closed again in the next.
bool AdminLock::is_locked() const {
    if (!has_password()) return false;
    if (_unlocked) return false;
    return _config.get_bool(KEY_LOCKED, false);
}

void AdminLock::lock() {
    if (!has_password()) return;
    _config.update(Json{{KEY_LOCKED, true}});
    _unlocked = false;
    log()->info("Admin lock activated.");
}

bool AdminLock::unlock(const std::string& pw) { return finish_unlock(check_unlock(pw)); }

AdminLock::UnlockCheck AdminLock::check_unlock(const std::string& pw) const {
    UnlockCheck check;
    check.checked = _stored_hash();
    check.matches = !check.checked.empty() && _check_digest(pw, check.checked);
    // Done here because making the new digest costs another full set of PBKDF2 rounds, which
    // finish_unlock() must not run on the interface thread.
    if (check.matches && is_legacy_digest(check.checked)) check.upgraded = _make_digest(pw);
    return check;
}

// Comparing the digest text is enough to notice a change: even the same password set again gets a
// new random salt and so a different text. KEY_LOCKED is left as stored, because the unlock holds
// for this run only.
bool AdminLock::finish_unlock(const UnlockCheck& check) {
    // A password set or removed while the check ran is not the one checked.
    if (check.matches && check.checked == _stored_hash()) {
        _unlocked = true;
        if (!check.upgraded.empty()) {
            _config.update(Json{{KEY_HASH, check.upgraded}});
            log()->info("Admin password digest upgraded to the salted form.");
        }
        log()->info("Admin lock unlocked.");
        return true;
    }
    log()->warn("Admin unlock failed: wrong password.");
    return false;
}

// Order and duplicates are kept. It is applied on both reading and writing, so an always-open page
// in a hand-edited list has no effect.
std::vector<int> AdminLock::_filter(const std::vector<int>& tabs) {
    std::vector<int> kept;
    kept.reserve(tabs.size());
    for (int t : tabs) {
        if (std::find(ALWAYS_OPEN.begin(), ALWAYS_OPEN.end(), t) == ALWAYS_OPEN.end()) kept.push_back(t);
    }
    return kept;
}

std::vector<int> AdminLock::get_locked_tabs() const {
    const Json stored = _config.get(KEY_TABS, nullptr);
    // Only a missing, null or non-array value brings in the default. An empty stored list stays
    // empty and locks no page.
    if (!stored.is_array()) return _filter(DEFAULT_LOCKED);
    std::vector<int> tabs;
    for (const auto& v : stored) {
        if (auto page = as_page(v)) tabs.push_back(*page);
    }
    return _filter(tabs);
}

void AdminLock::set_locked_tabs(const std::vector<int>& tabs) {
    const std::vector<int> kept = _filter(tabs);
    // update() replaces arrays whole, so pages missing from the new list do not linger from the
    // old one.
    _config.update(Json{{KEY_TABS, kept}});
    std::string text = "[";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(kept[i]);
    }
    text += "]";
    log()->info("Admin locked tabs updated: {}", text);
}

bool AdminLock::is_tab_locked(int page_idx) const {
    if (!is_locked()) return false;
    if (std::find(ALWAYS_OPEN.begin(), ALWAYS_OPEN.end(), page_idx) != ALWAYS_OPEN.end()) return false;
    const auto tabs = get_locked_tabs();
    return std::find(tabs.begin(), tabs.end(), page_idx) != tabs.end();
}

void AdminLock::factory_reset(const std::filesystem::path& data_dir) { run_factory_reset(data_dir); }

}  // namespace corvan
