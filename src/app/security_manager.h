#pragma once

// The tool check: every external tool of the platform's tool folder (resources/bin/linux
// below the program folder) must exist and match the SHA-256 digest that the build
// recorded for it. Start-up builds one SecurityManager and calls verify_all() before the
// settings, the database or any window exist; a missing or altered tool ends start-up.
//
// Verified copies. A tool checked at start-up could be swapped before it is run. With a
// private folder given, each tool is copied while its digest is computed into a fresh
// owner-only (0700) folder, and only the copy, whose bytes are exactly the verified
// ones, is ever run: get_binary_path(), bin_dir() and tool_root() name the copies.
// remove_private_copies() removes that folder at shutdown; remove_stale_copies() clears
// the folders of runs that ended without doing so.
//
// Threads: construction and verification on the start-up thread; afterwards the object
// is only read (const members), from any thread. Failures: the typed errors below and
// std::runtime_error / std::filesystem::filesystem_error / std::invalid_argument /
// std::system_error, each carrying its message text; nothing is caught here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvan {

// A tool's digest differs from the recorded one.
class BinaryIntegrityError : public std::runtime_error {
public:
    BinaryIntegrityError(std::string binary_name, std::string expected, std::string actual);
    const std::string binary_name;
    const std::string expected;
    const std::string actual;
};

// A tool file is absent (or not a regular file).
class BinaryMissingError : public std::runtime_error {
public:
    BinaryMissingError(std::string binary_name, std::filesystem::path expected_path);
    const std::string binary_name;
    const std::filesystem::path expected_path;
};

class SecurityManager {
public:
    using Digests = std::vector<std::pair<std::string, std::string>>;  // name -> digest, check order
    using Verified = std::vector<std::pair<std::string, bool>>;        // in the order they passed

    static constexpr const char* LOGGER_NAME = "src.core.security_manager";
    static constexpr std::size_t _HASH_BUFFER_SIZE = 65536;
    // Name prefix of the per-run folders of verified copies ("tools-<pid>-XXXXXX").
    static constexpr const char* PRIVATE_PREFIX = "tools-";

    // The platform's tool folder below `app_root` and the build's digest table. With
    // `private_parent`, verified copies go into a new folder below it (created 0700).
    // Throws "Unsupported platform: <name>" or "Binary directory not found: <folder>"
    // (std::runtime_error, exactly that text).
    explicit SecurityManager(std::filesystem::path app_root,
                             std::optional<std::filesystem::path> private_parent = std::nullopt);
    // Same with an explicit platform and table (tests).
    SecurityManager(std::filesystem::path app_root, std::string platform, Digests hashes,
                    std::size_t expected_count, std::optional<std::filesystem::path> private_parent = std::nullopt);
    SecurityManager(const SecurityManager&) = delete;
    SecurityManager& operator=(const SecurityManager&) = delete;

    // Checks every tool in table order and stops at the first failure; returns a copy of
    // the verified map. Throws "Hash table mismatch: ..." when the table size differs
    // from the expected count (before any file is opened).
    Verified verify_all();
    // Checks one tool against `expected_hash` (or the table's digest). True or throws.
    bool verify_single(const std::string& binary_name, std::optional<std::string> expected_hash = std::nullopt);

    // Path of a verified tool (its verified copy when copies are made). Throws
    // "Binary '<name>' has not been verified. Call verify_all() first." otherwise.
    std::filesystem::path get_binary_path(const std::string& binary_name) const;
    std::vector<std::pair<std::string, std::filesystem::path>> get_all_binary_paths() const;

    const std::string& platform() const { return _platform; }
    // The folder the verified tools are run from: the private copy folder when copies
    // are made, otherwise the shipped tool folder.
    std::filesystem::path bin_dir() const;
    // The shipped tool folder below the program folder.
    const std::filesystem::path& source_bin_dir() const { return _bin_dir; }
    // A folder laid out like the program folder whose resources/bin/<platform> is
    // bin_dir(): what the engine's tool look-up takes as its root.
    std::filesystem::path tool_root() const;
    Verified verified_binaries() const { return _verified; }
    std::string summary() const;

    // Removes this run's folder of copies (nothing without one). Never throws.
    void remove_private_copies() noexcept;
    // Removes folders of copies below `private_parent` whose owning process has ended.
    static void remove_stale_copies(const std::filesystem::path& private_parent) noexcept;

    static std::string _detect_platform();
    static std::string _compute_sha256(const std::filesystem::path& file_path);
    // Case-insensitive comparison in constant time (for texts of equal length).
    static bool _secure_compare(const std::string& expected, const std::string& actual);

private:
    std::filesystem::path _resolve_bin_dir() const;
    // Copies `source` to `target` (0700) while hashing the bytes written; returns the
    // digest of the copy.
    static std::string _copy_and_hash(const std::filesystem::path& source, const std::filesystem::path& target);
    void _make_private_folder();

    std::filesystem::path _app_root;
    std::string _platform;
    std::filesystem::path _bin_dir;
    Digests _hashes;
    std::size_t _expected_count;
    Verified _verified;
    std::optional<std::filesystem::path> _private_parent;
    std::filesystem::path _private_root;  // empty until the first copy
};

}  // namespace corvan
