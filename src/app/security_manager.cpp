/*
 * Compares each tool of the platform with its recorded digest and then hands out paths for the
 * names that passed. Construction fixes the platform, the digest table and the shipped folder;
 * verify_all() runs verify_single() over the table, which either hashes a tool in place or copies
 * and hashes it in one pass. Two pieces of state link the methods: _verified gates the path
 * look-ups, and _private_root, empty until the first copy, decides whether bin_dir() and
 * tool_root() name the shipped or the private tree. Clean-up works on folder names, which carry
 * the process id of the run that made them.
 */
#include "app/security_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "app/sha256.h"
#include "constants/constants.h"
#include "core/system/logging.h"

namespace corvan {
namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER(SecurityManager::LOGGER_NAME)

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 0x7F can give.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Closes the descriptor on every way out, exceptions included. The written copy is thereby closed
// before its path can be handed out; Linux refuses to execute a file that is still open for
// writing (ETXTBSY).
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads errno on entry, so it has to follow the failed call directly, with no other system call in
// between.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// The base class is initialised first, so the message is built from the three texts before the
// members move them away.
BinaryIntegrityError::BinaryIntegrityError(std::string name, std::string exp, std::string act)
    : std::runtime_error("INTEGRITY VIOLATION: " + name + "\n  Expected: " + exp + "\n  Actual:   " + act),
      binary_name(std::move(name)),
      expected(std::move(exp)),
      actual(std::move(act)) {}

BinaryMissingError::BinaryMissingError(std::string name, fs::path path)
    : std::runtime_error("MISSING BINARY: " + name + "\n  Expected at: " + path.string()),
      binary_name(std::move(name)),
      expected_path(std::move(path)) {}

// Delegates with an empty table and a count of 0, because both look-ups need _platform, which is
// set only once the other constructor has run.
SecurityManager::SecurityManager(fs::path app_root, std::optional<fs::path> private_parent)
    : SecurityManager(std::move(app_root), _detect_platform(), {}, 0, std::move(private_parent)) {
    _hashes = binary_hashes_for(_platform);
    _expected_count = expected_binary_count(_platform);
}

SecurityManager::SecurityManager(fs::path app_root, std::string platform, Digests hashes, std::size_t expected_count,
                                 std::optional<fs::path> private_parent)
    : _platform(std::move(platform)),
      _hashes(std::move(hashes)),
      _expected_count(expected_count),
      _private_parent(std::move(private_parent)) {
    std::error_code ec;
    // Symbolic links and ".." are resolved as far as the path exists; if that fails, the plain
    // absolute path serves. _resolve_bin_dir() reads _app_root and _platform, so it comes last.
    _app_root = fs::weakly_canonical(fs::absolute(app_root), ec);
    if (ec) _app_root = fs::absolute(app_root);
    _bin_dir = _resolve_bin_dir();
}

// The kernel's "Linux" becomes "linux", the spelling the folder choices compare with. A failed
// uname() ends in "Unsupported platform: unknown".
std::string SecurityManager::_detect_platform() {
    utsname info{};
    std::string system = ::uname(&info) == 0 ? info.sysname : "unknown";
    system = lower(system);
    if (system == "linux" || system == "windows") return system;
    throw std::runtime_error("Unsupported platform: " + system);
}

// Any platform text other than "linux" selects the Windows folder. bin_dir() and
// _make_private_folder() make the same choice, and the three must agree, or copies would be
// written where bin_dir() does not look.
fs::path SecurityManager::_resolve_bin_dir() const {
    const fs::path dir = _app_root / (_platform == "linux" ? BIN_DIR_LINUX : BIN_DIR_WINDOWS);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        // The system's own text, without the "filesystem error:" prefix of the library.
        throw std::runtime_error("Binary directory not found: " + dir.string());
    }
    return dir;
}

SecurityManager::Verified SecurityManager::verify_all() {
    const std::size_t count = _hashes.size();
    log()->info("Starting binary integrity check for platform '{}' ({} files expected)", _platform, count);
    // A table that lost entries would otherwise pass with fewer tools checked.
    if (count != _expected_count) {
        throw std::runtime_error("Hash table mismatch: expected " + std::to_string(_expected_count) + " entries for " +
                                 _platform + ", got " + std::to_string(count));
    }
    for (const auto& [name, digest] : _hashes) verify_single(name, digest);
    log()->info("\u2713 All {} binaries passed integrity check.", count);
    return _verified;
}

bool SecurityManager::verify_single(const std::string& binary_name, std::optional<std::string> expected_hash) {
    if (!expected_hash) {
        const auto it = std::find_if(_hashes.begin(), _hashes.end(),
                                     [&](const auto& entry) { return entry.first == binary_name; });
        if (it == _hashes.end()) {
            throw std::invalid_argument("No known hash for binary '" + binary_name + "' on platform '" + _platform +
                                        "'");
        }
        expected_hash = it->second;
    }
    // A name is one plain file name inside the tool folder.
    if (binary_name.empty() || binary_name.find('/') != std::string::npos || binary_name == "." ||
        binary_name == "..") {
        throw std::invalid_argument("Invalid binary name: '" + binary_name + "'");
    }
    const fs::path path = _bin_dir / binary_name;
    std::error_code ec;
    // Missing files, folders and failed look-ups all give false here; a symbolic link is followed
    // to its target.
    if (!fs::is_regular_file(path, ec)) throw BinaryMissingError(binary_name, path);

    std::string actual;
    if (_private_parent) {
        // The folder must exist before bin_dir() is called on the next line: only a set
        // _private_root makes it name the private tree. Later tools reuse the same folder.
        if (_private_root.empty()) _make_private_folder();
        actual = _copy_and_hash(path, bin_dir() / binary_name);
    } else {
        actual = _compute_sha256(path);
    }
    if (!_secure_compare(*expected_hash, actual)) {
        // Rejected bytes must not stay in the folder tools are run from. A failed removal is
        // ignored, so that the integrity error is still the one reported.
        if (_private_parent) fs::remove(bin_dir() / binary_name, ec);
        log()->critical("INTEGRITY VIOLATION: {} (expected={}, actual={})", binary_name, *expected_hash, actual);
        throw BinaryIntegrityError(binary_name, *expected_hash, actual);
    }
    log()->debug("  \u2713 {}: {}...", binary_name, actual.substr(0, 16));
    // Checking a tool again keeps its single entry, so the count in summary() does not grow.
    const auto it = std::find_if(_verified.begin(), _verified.end(),
                                 [&](const auto& entry) { return entry.first == binary_name; });
    if (it == _verified.end()) _verified.emplace_back(binary_name, true);
    return true;
}

fs::path SecurityManager::get_binary_path(const std::string& binary_name) const {
    const bool known = std::any_of(_verified.begin(), _verified.end(),
                                   [&](const auto& entry) { return entry.first == binary_name; });
    if (!known) {
        throw std::runtime_error("Binary '" + binary_name + "' has not been verified. Call verify_all() first.");
    }
    return bin_dir() / binary_name;
}

std::vector<std::pair<std::string, fs::path>> SecurityManager::get_all_binary_paths() const {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& [name, ok] : _verified) out.emplace_back(name, bin_dir() / name);
    return out;
}

fs::path SecurityManager::bin_dir() const {
    if (_private_root.empty()) return _bin_dir;
    return _private_root / (_platform == "linux" ? BIN_DIR_LINUX : BIN_DIR_WINDOWS);
}

fs::path SecurityManager::tool_root() const { return _private_root.empty() ? _app_root : _private_root; }

std::string SecurityManager::summary() const {
    return "SecurityManager [" + _platform + "]: " + std::to_string(_verified.size()) + "/" +
           std::to_string(_hashes.size()) + " binaries verified. Bin dir: " + _bin_dir.string();
}

std::string SecurityManager::_compute_sha256(const fs::path& file_path) {
    return Sha256::of_file(file_path, _HASH_BUFFER_SIZE);
}

// Only the length test returns early. Letter case is evened out first, so "AB12" matches "ab12",
// and CRYPTO_memcmp takes the same time wherever the first difference lies.
bool SecurityManager::_secure_compare(const std::string& expected, const std::string& actual) {
    if (expected.size() != actual.size()) return false;
    const std::string a = lower(expected);
    const std::string b = lower(actual);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecurityManager::_make_private_folder() {
    fs::create_directories(*_private_parent);
    ::chmod(_private_parent->c_str(), 0700);
    std::string tmpl =
        (*_private_parent / (std::string(PRIVATE_PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp creates the folder with mode 0700 and replaces the X's inside tmpl, so process 4242
    // may get "tools-4242-aB3xYz". _private_root is set only after it succeeds.
    if (!::mkdtemp(tmpl.data())) throw_errno("cannot create private tool folder below " + _private_parent->string());
    _private_root = tmpl;
    // Every level below the owner-only root is owner-only as well.
    fs::path dir = _private_root;
    // Creates one level per path component, each with an explicit 0700; create_directories would
    // leave the mode to the umask.
    for (const auto& part : fs::path(_platform == "linux" ? BIN_DIR_LINUX : BIN_DIR_WINDOWS)) {
        dir /= part;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create " + dir.string());
    }
}

// The digest is taken from the same buffer that is written, so it describes the copy even if the
// source changes during or after the read.
std::string SecurityManager::_copy_and_hash(const fs::path& source, const fs::path& target) {
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw_errno("cannot open " + source.string());
    // A fresh file in a folder only this user can enter: nobody else can change it.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw_errno("cannot replace " + target.string());
    // O_EXCL makes the call fail if anything, even a symbolic link, has appeared at the target
    // since the unlink.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700)};
    if (out.fd < 0) throw_errno("cannot create " + target.string());
    Sha256 sha;
    std::vector<char> buf(_HASH_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read " + source.string());
        }
        if (n == 0) break;
        sha.update(buf.data(), static_cast<std::size_t>(n));
        // write() may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write " + target.string());
            }
            done += w;
        }
    }
    // The umask trims the mode given to open(); with 0177 the copy would be 0600 and could not be
    // executed.
    if (::fchmod(out.fd, 0700) != 0) throw_errno("cannot set mode of " + target.string());
    return sha.finish_hex();
}

// Clearing _private_root makes a second call do nothing, and from then on bin_dir() and
// tool_root() name the shipped tree, so this belongs after the last tool run.
void SecurityManager::remove_private_copies() noexcept {
    if (_private_root.empty()) return;
    std::error_code ec;
    fs::remove_all(_private_root, ec);
    _private_root.clear();
}

void SecurityManager::remove_stale_copies(const fs::path& private_parent) noexcept {
    std::error_code ec;
    // A parent that is missing or unreadable sets ec, and the loop does not start.
    for (fs::directory_iterator it(private_parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(PRIVATE_PREFIX, 0) != 0) continue;
        const auto dash = name.find('-', std::string_view(PRIVATE_PREFIX).size());
        if (dash == std::string::npos) continue;
        pid_t pid = 0;
        try {
            // stol stops at the first non-digit, so "4242-aB3xYz" gives 4242. Text without a
            // leading number throws, and the entry is left alone.
            pid = static_cast<pid_t>(std::stol(name.substr(std::string_view(PRIVATE_PREFIX).size())));
        } catch (...) {
            continue;
        }
        // Zero and negative values address process groups in kill(), so they must not reach it.
        // This run's own folder is kept too.
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 only tests for existence, and EPERM means the process exists under another
        // user. If an ended run's number has been reused, its folder stays until a later call.
        if (::kill(pid, 0) == 0 || errno == EPERM) continue;  // that run is still going
        // A separate error code, because ec is the loop condition: one folder that cannot be
        // removed must not end the sweep.
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

}  // namespace corvan
