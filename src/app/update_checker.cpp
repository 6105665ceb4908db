/*
 * Asks the release feed for a newer version, downloads its package and swaps it into the program
 * folder. check_now() accepts a release only if it is newer and its signature over version and
 * digest verifies; download_update() and apply_update() hold the package against that digest.
 * apply_update() unpacks, backs up, stages and swaps, and writes a journal from which
 * finish_interrupted_install() completes or undoes an install that was cut off. The last answer is
 * cached in the data folder, which lets should_check() and get_cached() work without the network.
 */
#include "app/update_checker.h"

#include "i18n/shown_numbers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/archive_unpack.h"
#include "app/net/http_client.h"
#include "app/settings_keys_app.h"
#include "app/sha256.h"
#include "core/settings/config_manager.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"
#include "core/system/text.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER(UpdateChecker::LOGGER_NAME)

namespace {

// Wall-clock time rather than a steady clock, because the value is saved in the cache and compared
// again after a restart.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string os_name() {
    utsname info{};
    return ::uname(&info) == 0 ? std::string(info.sysname) : std::string("Unknown");
}

// Checks the lead bytes and the number and form of the continuation bytes; which code point they
// encode is not looked at.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // 110xxxxx, 1110xxxx and 11110xxx announce 2, 3 and 4 bytes; a stray continuation byte
        // gives 0 and is refused. 0xC3 >> 5 is 6, so 0xC3 0xA9 passes as one character of two
        // bytes.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // A sequence cut off by the end of the text is refused here, which also keeps the loop
        // below within the view.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        }
        i += n;
    }
    return true;
}

// A missing key and a value of another type both give an empty string, so callers need to test
// only for empty.
std::string text_field(const Json& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// This and the two deleters below let unique_ptr own the OpenSSL objects, so the early returns of
// verify_signature() free them.
struct EvpKeyDeleter {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// White space is dropped first, so text wrapped over several lines is accepted. What remains must
// be whole groups of four characters; empty or malformed text gives no value.
std::optional<std::string> base64_decode(const std::string& text) {
    std::string clean;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
    }
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    // EVP_DecodeBlock() yields three bytes for each group and counts padding as data, so the '='
    // signs are subtracted afterwards. A 64-byte signature is 88 characters with two '=': 88 / 4 *
    // 3 = 66, less 2 is 64.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    if (clean.back() == '=') ++pad;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Symbolic links are copied as links, so what they point to is not pulled into the copy.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
}

// Copies a file into place by a new file beside it and a rename, so a running program
// file is replaced, never written into.
void replace_file(const fs::path& from, const fs::path& to) {
    const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".update-new");
    // The temporary file lies in the target's own folder because a rename works only within one
    // file system. A leftover of the same name is cleared first.
    file_safety::remove_tree_nofollow(temp);
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing);
    std::error_code ec;
    // Time and mode are carried over if possible: an error goes into ec and does not stop the
    // replacement.
    fs::last_write_time(temp, fs::last_write_time(from), ec);
    fs::permissions(temp, fs::status(from).permissions(), ec);
    fs::rename(temp, to);
}

// One entry of the program folder: a folder is removed and copied; a file replaced.
void put_in_place(const fs::path& from, const fs::path& to) {
    if (fs::is_directory(fs::symlink_status(from))) {
        file_safety::remove_tree_nofollow(to);
        copy_tree(from, to);
    } else {
        replace_file(from, to);
    }
}

// Flushes every file and folder of a tree to disk, so a staged tree is whole on disk
// before the journal says it may be swapped in.
void sync_tree(const fs::path& root) {
    auto sync_one = [](const fs::path& p, bool dir) {
        const int fd = ::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
        const int rc = ::fsync(fd);
        // Kept before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        // A file that cannot be flushed is an error. For a folder it is let pass, as some file
        // systems do not support fsync on folders.
        if (rc != 0 && !dir) throw std::system_error(error, std::generic_category(), "cannot flush " + p.string());
    };
    const auto status = fs::symlink_status(root);
    if (fs::is_symlink(status)) return;
    if (!fs::is_directory(status)) {
        sync_one(root, false);
        return;
    }
    // Links are neither regular files nor folders to symlink_status() and are skipped, and the
    // iterator does not descend into them. The root is not among its own entries, so it is flushed
    // separately at the end.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto st = entry.symlink_status();
        if (fs::is_regular_file(st)) sync_one(entry.path(), false);
        if (fs::is_directory(st)) sync_one(entry.path(), true);
    }
    sync_one(root, true);
}

// Device and inode name a file independently of its path, and a rename keeps both. That is how
// recovery can tell whether an entry in the program folder is the staged one or the old one.
struct FileId {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
};

// lstat() looks at the entry itself, not at a link's target. A path that cannot be read gives no
// value, which compares unequal to any recorded id, so callers see it as not being that entry.
std::optional<FileId> file_id(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The record of an install on its way, in the program folder beside what it changes:
//   {"state": "staging"}                       the new tree is being copied; nothing of
//                                              the program folder has changed yet
//   {"state": "swapping", "version": "1.2.0",  the staged tree is whole on disk; each
//    "entries": [{"name", "dev", "ino"}]}      entry is swapped in, the staged entry
//                                              known by its device and inode
// Written atomically at each change of state; removed once the install is done or undone.
struct Journal {
    // "staging" or "swapping"; only with the second does recovery touch the program's own entries.
    std::string state;
    std::string version;
    // Filled during staging, as an id is known only once its copy exists, and first written to
    // disk with the change to "swapping".
    std::vector<std::pair<std::string, FileId>> entries;

    // An empty version is left out, while entries is written even when empty, because from_json()
    // requires it.
    Json to_json() const {
        Json out = Json::object();
        out["state"] = state;
        if (!version.empty()) out["version"] = version;
        Json list = Json::array();
        for (const auto& [name, id] : entries) list.push_back(Json{{"name", name}, {"dev", id.dev}, {"ino", id.ino}});
        out["entries"] = list;
        return out;
    }
    // Throws on a missing state or list, a wrong type or an unacceptable name.
    // finish_interrupted_install() then reports the install as unsettled and leaves the journal
    // where it is.
    static Journal from_json(const Json& data) {
        Journal j;
        j.state = data.at("state").get<std::string>();
        if (data.contains("version")) j.version = data.at("version").get<std::string>();
        for (const auto& e : data.at("entries")) {
            const std::string name = e.at("name").get<std::string>();
            // Only plain names of the program folder's own entries.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
                throw std::runtime_error("the journal names an entry outside the program folder");
            }
            j.entries.emplace_back(name, FileId{e.at("dev").get<std::uint64_t>(), e.at("ino").get<std::uint64_t>()});
        }
        return j;
    }
};

void write_journal(const fs::path& app_root, const Journal& journal) {
    file_safety::write_atomic(app_root / UpdateChecker::JOURNAL_FILE, journal.to_json().dump(2));
}

// Swaps the staged entry `staged` with the program folder's `current` in one atomic step
// (the old entry then sits at `staged`); a missing `current` is simply replaced. File
// systems without the exchange get two renames, the old entry kept at `aside`.
void swap_in(const fs::path& staged, const fs::path& current, const fs::path& aside) {
    // symlink_status() makes a link whose target is gone count as present, so it is exchanged like
    // any other entry.
    if (!fs::exists(fs::symlink_status(current))) {
        fs::rename(staged, current);
        return;
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) return;
    // These two codes mean that the file system or the kernel does not offer the exchange. Any
    // other error is thrown before something has been moved.
    if (errno != EINVAL && errno != ENOSYS) {
        throw std::system_error(errno, std::generic_category(), "cannot swap in " + current.string());
    }
    // Between the two renames the name is missing from the program folder. Running bring_in()
    // again settles that: it finds the staged entry and takes the path for a missing current one.
    fs::rename(current, aside);
    fs::rename(staged, current);
}

// Brings the staged entry `name` (known by `id`) in; nothing when it is in already.
void bring_in(const fs::path& app_root, const std::string& name, const FileId& id) {
    const fs::path stage = app_root / UpdateChecker::STAGE_DIR;
    // This test makes a repeat harmless: a second exchange of an entry that is already in would
    // bring the old one back.
    if (file_id(app_root / name) == id) return;
    // The staged entry has to be the very one recorded in the journal; a different file under the
    // same name stops the install.
    if (file_id(stage / name) != id) throw std::runtime_error("the staged " + name + " is missing");
    swap_in(stage / name, app_root / name, stage / (name + ".old"));
    // Makes the swap durable before the next entry is touched.
    file_safety::fsync_dir(app_root);
}

// Brings every entry of a swapping journal in: idempotent, so it finishes an install cut
// off at any point.
void roll_forward(const fs::path& app_root, const Journal& journal) {
    for (const auto& [name, id] : journal.entries) bring_in(app_root, name, id);
}

// Puts back the old entry of every entry already swapped in.
void roll_back(const fs::path& app_root, const Journal& journal) {
    const fs::path stage = app_root / UpdateChecker::STAGE_DIR;
    for (const auto& [name, id] : journal.entries) {
        // Only an entry that carries the recorded id was swapped in; the others are passed over.
        if (file_id(app_root / name) != id) continue;
        const fs::path current = app_root / name;
        // The stage shows how the entry came in. Something under its own name is the old entry
        // after an exchange, a ".old" one comes from the two renames, and neither means the
        // program had no such entry before.
        if (fs::exists(fs::symlink_status(stage / name))) {
            // After an exchange the old entry sits where the staged one was.
            swap_in(stage / name, current, stage / (name + ".new"));
        } else if (fs::exists(fs::symlink_status(stage / (name + ".old")))) {
            fs::rename(current, stage / name);
            fs::rename(stage / (name + ".old"), current);
        } else {
            fs::rename(current, stage / name);  // the entry is new with the update
        }
    }
    file_safety::fsync_dir(app_root);
}

// An exclusive flock on the program folder itself, held while an install changes it or a
// start settles one: program folders are shared (one install, several data folders), and
// two processes swapping the same entries would swap them back. No file is left behind;
// the kernel drops the lock however the holder ends.
class FolderLock {
public:
    // Takes the lock without waiting: held() is false when another process holds it.
    explicit FolderLock(const fs::path& folder) {
        // O_CLOEXEC closes the descriptor when another program is executed, so the lock is not
        // passed on to it.
        _fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Throwing from the constructor means the destructor does not run, so that one can rely on
        // a valid descriptor.
        if (_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
        int rc;
        do {
            rc = ::flock(_fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        _held = rc == 0;
    }
    ~FolderLock() { ::close(_fd); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return _held; }

private:
    int _fd = -1;
    bool _held = false;
};

// The journal goes last: if this is cut off after the stage is gone, the next start still finds
// the journal and cleans up again. For an install already swapped in, roll_forward() then sees its
// entries in place and changes nothing.
void remove_journal_and_stage(const fs::path& app_root) {
    file_safety::remove_tree_nofollow(app_root / UpdateChecker::STAGE_DIR);
    std::error_code ec;
    fs::remove(app_root / UpdateChecker::JOURNAL_FILE, ec);
    file_safety::fsync_dir(app_root);
}

}  // namespace

// ---------------------------------------------------------------------------- record

std::string UpdateInfo::size_str() const {
    // The unit changes at exact powers of 1024, and one decimal is used from 1 MiB on: 5767168
    // bytes come out as 5.5 in MB.
    const double v = static_cast<double>(size_bytes);
    if (size_bytes >= 1073741824LL) return shown_numbers().amount(v / 1073741824.0, 1, ByteUnit::GB);
    if (size_bytes >= 1048576LL) return shown_numbers().amount(v / 1048576.0, 1, ByteUnit::MB);
    if (size_bytes >= 1024) return shown_numbers().amount(v / 1024.0, 0, ByteUnit::KB);
    return shown_numbers().amount(static_cast<double>(size_bytes), 0, ByteUnit::B);
}

// ---------------------------------------------------------------------------- construction

UpdateChecker::UpdateChecker(std::string current_version, fs::path data_dir, fs::path app_root,
                             UpdateSettings settings)
    : _current(std::move(current_version)),
      _data_dir(std::move(data_dir)),
      _app_root(std::move(app_root)),
      _settings(std::move(settings)),
      _cache_file(_data_dir / CACHE_FILE) {
    // Read on construction, so should_check() and get_cached() know the outcome of an earlier
    // run's check.
    _load_cache();
}

// A URL or key stored as empty falls back to the default of its setting. The timeouts and size
// limits are not read from the configuration and keep what UpdateSettings starts with.
UpdateSettings UpdateChecker::settings_from(const ConfigManager& config) {
    UpdateSettings s;
    s.url = settings::get(config, settings::UPDATE_URL);
    if (s.url.empty()) s.url = settings::UPDATE_URL.default_value();
    s.public_key = settings::get(config, settings::UPDATE_PUBLIC_KEY);
    if (s.public_key.empty()) s.public_key = settings::UPDATE_PUBLIC_KEY.default_value();
    return s;
}

// A missing file simply means there is no cache, and a damaged one is a debug line; neither is an
// error for the caller.
void UpdateChecker::_load_cache() {
    std::error_code ec;
    if (!fs::is_regular_file(_cache_file, ec)) return;
    try {
        std::ifstream in(_cache_file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        if (!valid_utf8(body)) throw std::runtime_error("not valid UTF-8");
        const Json data = Json::parse(body);
        if (!data.is_object()) throw std::runtime_error("not a JSON object");
        const auto last = data.find("last_check");
        // A time that is missing or not a number reads as 0.0, the epoch, so a check is due.
        _last_check = last != data.end() && last->is_number() ? last->get<double>() : 0.0;
        if (!text_field(data, "version").empty()) {
            _cached_info = _parse_response(data);
            if (_cached_info) {
                // The cache stores this flag as "is_mandatory" while the feed calls it
                // "mandatory", so _parse_response() does not pick it up and it is read here.
                const auto m = data.find("is_mandatory");
                _cached_info->is_mandatory = m != data.end() && m->is_boolean() && m->get<bool>();
            }
        }
    } catch (const std::exception& e) {
        log()->debug("Update cache load error: {}", e.what());
    }
}

// The time is written in either case. Without a release the file holds nothing else, which removes
// one remembered from before. A failure is only logged, so it cannot turn a successful check into
// a failed one.
void UpdateChecker::_save_cache(const std::optional<UpdateInfo>& info) const {
    try {
        Json data = Json::object();
        data["last_check"] = now_seconds();
        if (info) {
            data["version"] = info->version;
            data["changelog"] = info->changelog;
            data["download_url"] = info->download_url;
            data["published"] = info->published;
            data["size_bytes"] = info->size_bytes;
            data["is_mandatory"] = info->is_mandatory;
            data["sha256"] = info->sha256;
            data["signature"] = info->signature;
        }
        std::error_code ec;
        if (!fs::is_directory(_data_dir, ec)) throw std::runtime_error("data folder missing: " + _data_dir.string());
        // The last argument makes dump() escape non-ASCII characters, so the file is plain ASCII
        // whatever the changelog contains.
        file_safety::write_atomic(_cache_file, data.dump(2, ' ', true));
    } catch (const std::exception& e) {
        log()->debug("Update cache save error: {}", e.what());
    }
}

// ---------------------------------------------------------------------------- versions

std::strong_ordering UpdateChecker::Version::operator<=>(const Version& other) const {
    // Parts are compared as a sign and a string of digits, so a number too long for an integer
    // type still sorts correctly.
    const std::size_t n = std::min(parts.size(), other.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [neg_a, a] = parts[i];
        const auto& [neg_b, b] = other.parts[i];
        if (a == b && neg_a == neg_b) continue;
        if (neg_a != neg_b) return neg_a ? std::strong_ordering::less : std::strong_ordering::greater;
        // _parse_version() has removed leading zeros, so more digits mean a larger number and
        // equal lengths compare as text: "10" beats "9" by length, "12" beats "11" by its second
        // character.
        auto magnitude = a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
        // Of two negative numbers the one with the larger magnitude is the smaller, so the result
        // is turned round.
        return neg_a ? 0 <=> magnitude : magnitude;
    }
    // If all shared parts are equal, the version with more parts is the greater: 1.2.0 ranks above
    // 1.2.
    return parts.size() <=> other.parts.size();
}

// Reads up to three parts separated by dots and ignores what follows the third. One part that is
// not a whole number makes the entire version 0.0.0, so an unreadable release is not taken for a
// newer one. "v1.2.3" gives 1, 2, 3, while "1.2-beta" gives 0, 0, 0.
UpdateChecker::Version UpdateChecker::_parse_version(const Json& v) {
    const Version zero{{{false, "0"}, {false, "0"}, {false, "0"}}};
    if (!v.is_string()) return zero;
    std::string text = v.get<std::string>();
    std::size_t start = 0;
    while (start < text.size() && text[start] == 'v') ++start;
    text = text.substr(start);
    Version out;
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.', pos);
        std::string part = trim(text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        bool negative = false;
        if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
            negative = part[0] == '-';
            part.erase(0, 1);
        }
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return zero;
        }
        // Removes leading zeros but keeps the last digit: "007" becomes "7". For "000" the search
        // finds nothing, so the limit size - 1 = 2 applies and "0" remains.
        part.erase(0, std::min(part.find_first_not_of('0'), part.size() - 1));
        // A negative zero is stored as plain zero, so the two compare equal.
        out.parts.emplace_back(negative && part != "0", part);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return out;
}

bool UpdateChecker::_is_newer(const std::string& remote_version) const {
    return _parse_version(Json(remote_version)) > _parse_version(Json(_current));
}

// ---------------------------------------------------------------------------- schedule

bool UpdateChecker::should_check(int interval_hours) const {
    // More than the interval must have passed: with 6 hours, a check made exactly 21600 s ago is
    // not yet repeated.
    return now_seconds() - _last_check > interval_hours * 3600.0;
}

std::optional<UpdateInfo> UpdateChecker::get_cached() const {
    // Compared with the running version on each call, so a remembered release is no longer offered
    // once it has been installed.
    if (_cached_info && _is_newer(_cached_info->version)) return _cached_info;
    return std::nullopt;
}

// ---------------------------------------------------------------------------- signature

std::string UpdateChecker::signed_message(const std::string& version, const std::string& sha256) {
    // These are the exact bytes a release signature covers, so any change to them, even to a
    // newline, makes existing signatures fail. With the version included, a signed digest cannot
    // be presented under another version number.
    return "corvan-update\n" + version + "\n" + to_lower(sha256) + "\n";
}

bool UpdateChecker::verify_signature(const std::string& public_key_pem, const std::string& message,
                                     const std::string& signature_b64) {
    const auto signature = base64_decode(signature_b64);
    // An Ed25519 signature is exactly 64 bytes long.
    if (!signature || signature->size() != 64) return false;
    // The BIO reads straight from the string without copying it, so the string must stay unchanged
    // until the key has been parsed.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, EvpKeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // A well-formed key of another algorithm is refused like an unreadable one.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 hashes the message itself; for the same reason the
    // message is passed whole in the single call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only 1 means valid: 0 is a wrong signature and a negative value an error, and both must end
    // as false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool UpdateChecker::_signed(const UpdateInfo& info) const {
    // A SHA-256 digest has 64 hex characters, so a missing or cut digest is refused before the
    // signature is looked at.
    if (info.sha256.size() != 64) return false;
    return verify_signature(_settings.public_key, signed_message(info.version, info.sha256), info.signature);
}

// ---------------------------------------------------------------------------- feed check

std::optional<UpdateInfo> UpdateChecker::_parse_response(const Json& data) {
    if (!data.is_object()) {
        log()->debug("Update parse error: the reply is not a JSON object");
        return std::nullopt;
    }
    // A field that is missing or of the wrong type becomes empty, 0 or false instead of spoiling
    // the whole reply. The result may therefore be incomplete, and check_now() decides by version
    // and signature whether it is used.
    UpdateInfo info;
    info.version = text_field(data, "version");
    info.changelog = text_field(data, "changelog");
    info.download_url = text_field(data, "download_url");
    info.published = text_field(data, "published");
    const auto size = data.find("size_bytes");
    info.size_bytes = size != data.end() && size->is_number_integer() ? size->get<std::int64_t>() : 0;
    const auto mandatory = data.find("mandatory");
    info.is_mandatory = mandatory != data.end() && mandatory->is_boolean() && mandatory->get<bool>();
    // Lower case, because the digest of the package is later compared with it byte by byte.
    info.sha256 = to_lower(text_field(data, "sha256"));
    info.signature = text_field(data, "signature");
    return info;
}

// There are three outcomes. A newer release with a valid signature is cached and returned; a
// readable reply without one returns nothing; a failed request or unreadable reply falls back to
// get_cached(). In the last case the saved check time is not renewed, so the cache file does not
// count the attempt as a check.
std::optional<UpdateInfo> UpdateChecker::check_now(std::stop_token stop) {
    net::HttpRequest request;
    request.url = _settings.url;
    request.headers = {{"User-Agent", "CorvanUploader/" + _current + " (" + os_name() + ")"},
                       {"Accept", "application/json"}};
    request.connect_timeout = _settings.check_timeout;
    request.read_timeout = _settings.check_timeout;
    request.https_only = true;
    request.max_body_bytes = _settings.max_feed_bytes;
    request.stop = stop;
    request.ca_file = _settings.ca_file;
    try {
        const auto response = net::HttpClient::fetch(request);
        if (response.body.rfind("\xEF\xBB\xBF", 0) == 0) throw std::runtime_error("byte-order mark before the JSON");
        if (!valid_utf8(response.body)) throw std::runtime_error("reply is not valid UTF-8");
        const Json data = Json::parse(response.body);
        const auto info = _parse_response(data);
        if (info && _is_newer(info->version)) {
            if (_signed(*info)) {
                _cached_info = info;
                _save_cache(info);
                log()->info("Update available: {} (current: {})", info->version, _current);
                return info;
            }
            log()->warn("Update {} ignored: its signature does not verify with the release key.", info->version);
        }
        // Reached when there is nothing newer and also when the signature was refused. The time is
        // saved in both cases, the release in neither.
        _save_cache(std::nullopt);
        log()->info("No update available. Current: {}", _current);
        return std::nullopt;
    } catch (const std::exception& e) {
        log()->debug("Update check failed ({}): {}", _settings.url, e.what());
    }
    log()->warn("All update endpoints failed.");
    return get_cached();
}

// ---------------------------------------------------------------------------- download

namespace {

// The digest of what arrived is not the signed one.
struct PackageMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// Hashes the package while writing it, and returns its path only after the file is flushed and the
// digest matches. In failure, NotSigned stands for a digest that differs and Fetch for any other
// problem.
std::optional<fs::path> UpdateChecker::download_update(const UpdateInfo& info,
                                                       const std::function<void(double)>& progress_cb,
                                                       std::stop_token stop, DownloadFailure* failure) {
    if (failure) *failure = DownloadFailure::None;
    if (info.download_url.empty()) {
        log()->error("No download URL in update info.");
        if (failure) *failure = DownloadFailure::Fetch;
        return std::nullopt;
    }
    fs::path written;  // the file this download made, removed when it fails
    try {
        const fs::path dir = _data_dir / DOWNLOAD_DIR;
        fs::create_directory(dir);
        // Set on each download, since create_directory() leaves the mode of an existing folder as
        // it is.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        std::string name = net::file_name_from_url(info.download_url);
        if (name.empty()) {
            std::string version;
            // Keeps letters, digits and dots only, so the version from the feed cannot bring a
            // path separator into the file name: "1.2/3" becomes "1.2_3".
            for (char c : info.version) version += (std::isalnum(static_cast<unsigned char>(c)) || c == '.') ? c : '_';
            name = "corvan-" + version + ".zip";
        }
        const fs::path target = dir / name;
        log()->info("Downloading update: {}", info.download_url);

        net::HttpRequest request;
        request.url = info.download_url;
        request.https_only = true;
        request.connect_timeout = _settings.download_timeout;
        request.read_timeout = _settings.download_timeout;
        request.max_body_bytes = _settings.max_package_bytes;
        request.stop = stop;
        request.ca_file = _settings.ca_file;

        // Closes the descriptor on every way out of the block, an exception from one of the
        // callbacks included.
        struct File {
            int fd = -1;
            ~File() {
                if (fd >= 0) ::close(fd);
            }
        } file;
        std::int64_t announced = 0;
        std::int64_t received = 0;
        Sha256 digest;
        const auto response = net::HttpClient::fetch(
            request,
            [&](const net::HttpResponse& r) {
                // Without an announced length this stays 0 and no progress is reported, as there
                // is no total to divide by.
                announced = r.content_length.value_or(0);
                // The file is opened in this callback and not before the request, so a request
                // that fails earlier leaves none behind. O_NOFOLLOW refuses a link that already
                // has the target's name.
                file.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (file.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + target.string());
                // Set only after the open has succeeded, so the cleanup never deletes a file this
                // call did not open.
                written = target;
            },
            [&](const char* data, std::size_t n) {
                // write() may take fewer bytes than it was given, so the loop goes on from where
                // it stopped. EINTR means that nothing was written and the same bytes are tried
                // again.
                for (std::size_t done = 0; done < n;) {
                    const ssize_t w = ::write(file.fd, data + done, n - done);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
                    }
                    done += static_cast<std::size_t>(w);
                }
                digest.update(data, n);
                received += static_cast<std::int64_t>(n);
                if (progress_cb && announced > 0) progress_cb(static_cast<double>(received) / announced * 100.0);
            });
        // A write error may show up only on flushing, so this must succeed before the package
        // counts as downloaded.
        if (::fsync(file.fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot flush " + target.string());
        const std::string actual = digest.finish_hex();
        // The lengths are compared first because CRYPTO_memcmp() reads the given number of bytes
        // from both strings.
        if (info.sha256.size() != actual.size() || CRYPTO_memcmp(actual.data(), info.sha256.data(), actual.size()) != 0) {
            throw PackageMismatch("package digest " + actual + " differs from the signed " + info.sha256);
        }
        log()->info("Update downloaded: {} ({} bytes)", target.string(), response.received);
        return target;
    } catch (const std::exception& e) {
        const bool mismatch = dynamic_cast<const PackageMismatch*>(&e) != nullptr;
        if (failure) *failure = mismatch ? DownloadFailure::NotSigned : DownloadFailure::Fetch;
        log()->error("Update download failed: {}", e.what());
        if (!written.empty()) {
            std::error_code ec;
            fs::remove(written, ec);
            if (ec) {
                log()->warn("The failed update download {} could not be deleted: {}", written.string(), ec.message());
            } else {
                log()->info("The failed update download was deleted: {}", written.string());
            }
        }
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------- installation

void UpdateChecker::_verify_package(const fs::path& archive, const UpdateInfo& info) const {
    // The signature is checked again here because the release may come from the cache file and not
    // from a fresh check.
    if (!_signed(info)) throw std::runtime_error("the release is not signed by the release key");
    // Hashed from the file itself, whose content may have changed since the download.
    const std::string actual = Sha256::of_file(archive);
    if (info.sha256.size() != actual.size() || CRYPTO_memcmp(actual.data(), info.sha256.data(), actual.size()) != 0) {
        throw std::runtime_error("package digest " + actual + " differs from the signed " + info.sha256);
    }
}

namespace {

// Undoes an install that failed in this process: the old entries back, the stage and the
// journal gone. When that fails too, the journal stays and the next start finishes it.
void undo_install(const fs::path& app_root, const Journal& journal) {
    try {
        // While staging, no entry of the program folder has been replaced, so removing the stage
        // is enough. The state changes just before the journal is rewritten; an error in between
        // also comes here, and roll_back() then finds no entry with a recorded id and moves
        // nothing.
        if (journal.state == "swapping") roll_back(app_root, journal);
        remove_journal_and_stage(app_root);
        if (journal.state == "swapping") log()->info("Rollback completed.");
    } catch (const std::exception& e) {
        log()->critical("Rollback failed: {}", e.what());
    }
}

}  // namespace

// The install never leaves a half-replaced program folder: the whole new tree is staged
// beside the old one (same file system), flushed, and only then swapped in entry by
// entry by rename, with the journal (see Journal) recording each state. An error undoes
// the swaps already made; a crash or a power cut is finished by the next start
// (finish_interrupted_install), so either the old version or the new one starts.
bool UpdateChecker::apply_update(const fs::path& archive_path, const UpdateInfo& info) {
    const fs::path extract_dir = _data_dir / EXTRACT_DIR;
    const fs::path backup_dir = _data_dir / BACKUP_DIR;
    const fs::path stage = _app_root / STAGE_DIR;
    // Only these entries are taken from a package and replaced; anything else in the program
    // folder stays as it is.
    const std::vector<std::string> entries = {"src", "resources", _settings.program_file};
    // The hook runs inside the try block, so an exception it throws is handled like any other
    // install error.
    auto step = [this](const std::string& name) {
        if (on_step) on_step(name);
    };
    Journal journal;
    // Tells the handler whether the journal and the stage belong to this call. Until then an error
    // must leave them alone, as they may belong to an earlier install or to another process.
    bool staging = false;
    // Declared outside the try block so the lock is still held while the handler runs
    // undo_install().
    std::optional<FolderLock> folder_lock;
    try {
        // Comes before unpacking, so the content of a package that does not verify is never
        // extracted.
        _verify_package(archive_path, info);
        file_safety::remove_tree_nofollow(extract_dir);
        fs::create_directories(extract_dir);
        const ArchiveKind kind = archive_kind(archive_path);
        if (kind == ArchiveKind::None) {
            log()->error("Unknown archive format: {}", archive_path.string());
            return false;
        }
        unpack_archive(archive_path, kind, extract_dir, {_settings.max_unpacked_bytes});

        fs::path root = extract_dir;
        std::vector<fs::path> top;
        for (const auto& entry : fs::directory_iterator(extract_dir)) top.push_back(entry.path());
        // A package may wrap everything in a single top folder, which then becomes the root; with
        // several entries at the top, the extraction folder itself is the root.
        if (top.size() == 1 && fs::is_directory(fs::symlink_status(top.front()))) root = top.front();

        // Taken only now because the steps before it work in the data folder alone; it is held
        // until the function returns.
        folder_lock.emplace(_app_root);
        if (!folder_lock->held()) throw std::runtime_error("another process is installing into the program folder");
        // A journal left by an install that could not be settled is settled by the next
        // start; its stage holds the entries it may still need.
        if (fs::exists(fs::symlink_status(_app_root / JOURNAL_FILE))) {
            throw std::runtime_error("an earlier install is not settled yet; it is settled at the next start");
        }
        std::vector<std::string> taken;
        for (const auto& name : entries) {
            const auto status = fs::symlink_status(root / name);
            // An entry the package does not contain keeps its installed version.
            if (!fs::exists(status)) continue;
            // The program file must be a file, the two folders folders.
            if ((name == _settings.program_file) != fs::is_regular_file(status) ||
                (name != _settings.program_file && !fs::is_directory(status))) {
                throw std::runtime_error("package entry " + name + " has the wrong kind");
            }
            taken.push_back(name);
        }

        // This backup is a separate copy in the data folder. roll_back() does not read it but
        // takes the old entries from the stage.
        file_safety::remove_tree_nofollow(backup_dir);
        fs::create_directories(backup_dir);
        for (const auto& name : entries) {
            if (fs::exists(fs::symlink_status(_app_root / name))) {
                put_in_place(_app_root / name, backup_dir / name);
            }
        }

        // Stage: nothing of the program folder changes, a crash here leaves the old version.
        staging = true;
        journal.state = "staging";
        // Written before the stage is created, so a stage left by a crash has a record that leads
        // to its removal at the next start.
        write_journal(_app_root, journal);
        file_safety::remove_tree_nofollow(stage);
        fs::create_directory(stage);
        for (const auto& name : taken) {
            step("stage " + name);
            if (fs::is_directory(fs::symlink_status(root / name))) {
                copy_tree(root / name, stage / name);
            } else {
                fs::copy_file(root / name, stage / name);
                std::error_code ec;
                fs::last_write_time(stage / name, fs::last_write_time(root / name), ec);
                fs::permissions(stage / name, fs::status(root / name).permissions(), ec);
            }
            sync_tree(stage / name);
            // Taken from the finished copy; the later rename into the program folder does not
            // change it.
            const auto id = file_id(stage / name);
            if (!id) throw std::runtime_error("the staged " + name + " is gone");
            journal.entries.emplace_back(name, *id);
        }
        // sync_tree() flushed each entry, but not the folder that lists them.
        file_safety::fsync_dir(stage);

        // Swap: from here on the install is finished, whatever happens to this process.
        journal.state = "swapping";
        journal.version = info.version;
        step("staged");
        // This write is the turning point: after a crash before it the stage is thrown away, after
        // a crash behind it the next start completes the swap.
        write_journal(_app_root, journal);
        for (const auto& [name, id] : journal.entries) {
            step("swap " + name);
            if (before_replace) before_replace(name);
            bring_in(_app_root, name, id);
        }
        step("swapped");
        remove_journal_and_stage(_app_root);
        // The old entries went with the stage, so an error from here on has nothing left to undo.
        staging = false;

        file_safety::remove_tree_nofollow(extract_dir);
        std::error_code ec;
        fs::remove(archive_path, ec);
        log()->info("Update applied successfully!");
        return true;
    } catch (const std::exception& e) {
        log()->error("Update apply failed: {}", e.what());
        if (staging) undo_install(_app_root, journal);
        return false;
    }
}

// Settles what an earlier install left in the program folder and returns a sentence describing the
// outcome. The text is empty when there is no journal or another process holds the lock. A journal
// that has not reached "swapping" only leads to a cleanup; otherwise the swap is completed or,
// failing that, undone.
std::string UpdateChecker::finish_interrupted_install(const fs::path& app_root) noexcept {
    try {
        std::error_code ec;
        const fs::path file = app_root / JOURNAL_FILE;
        // Tested before locking, so an ordinary start never takes the lock.
        if (!fs::exists(fs::symlink_status(file, ec))) return {};
        // Another process (a copy of the program on another data folder) is installing
        // right now: the install is its own to finish.
        const FolderLock folder_lock(app_root);
        if (!folder_lock.held()) return {};
        // Read only with the lock held, when no other install can be rewriting it.
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const Journal journal = Journal::from_json(Json::parse(text.str()));
        if (journal.state != "swapping") {
            remove_journal_and_stage(app_root);
            return "An update install was cut off before it changed the program; the installed version stays.";
        }
        try {
            roll_forward(app_root, journal);
        } catch (const std::exception& e) {
            // The attempt may have brought in some entries before it failed; putting those back
            // avoids a mix of two versions. If this throws as well, the outer handler reports it
            // and the journal stays for the next start.
            roll_back(app_root, journal);
            remove_journal_and_stage(app_root);
            return std::string("An update install was cut off and could not be finished (") + e.what() +
                   "); the previous version was put back.";
        }
        remove_journal_and_stage(app_root);
        return "An update install was cut off; it was finished: version " + journal.version + " is installed.";
    } catch (const std::exception& e) {
        return std::string("An update install was cut off and could not be settled: ") + e.what();
    } catch (...) {
        return "An update install was cut off and could not be settled.";
    }
}

// Replaces the running process, so on success it does not return and no destructors run; whatever
// has to be saved or closed must be done before the call.
void UpdateChecker::restart_app(const fs::path& program, const std::vector<std::string>& args) {
    log()->info("Restarting application...");
    // Log lines still in a buffer would be lost when the process image is replaced.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    const std::string exe = program.string();
    std::vector<char*> argv;
    // The pointers refer to exe and args, which both live until the call. execv() asks for
    // non-const pointers but does not change the strings.
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    // Reached only when execv() has failed, as it does not return otherwise.
    throw std::system_error(errno, std::generic_category(), "cannot start " + exe);
}

}  // namespace corvan
