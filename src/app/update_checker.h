#pragma once

// Finds, downloads and installs newer releases of the program.
//
// Feed: one HTTPS GET of the update endpoint (a setting) answered by a JSON object:
//   version, changelog, download_url, published, size_bytes, mandatory,
//   sha256     SHA-256 of the update package, 64 hex characters,
//   signature  Base64 Ed25519 signature, by the project's release key, over
//              signed_message(version, sha256).
// A newer release is offered only when its signature verifies against the public key
// setting (PEM; its default is the project's key), so the package's digest and the
// version it claims to be are both the release key's word. The package is then taken
// only over https, its size checked against Content-Length and its digest against the
// signed one, before it is unpacked. Unsigned releases are never offered or installed.
//
// Cache: update_cache.json in the data folder keeps the time of the last answered check
// and the last offered newer release, so a start within six hours offers it again
// without network access.
//
// Installation: the package (ZIP or .tar.gz) is unpacked strictly (archive_unpack.h)
// into update_extract, and the program folder's `src`, `resources` and the program file
// are copied into update_backup. The new entries are then staged whole in
// <program>/.update-stage (the same file system), flushed to disk, and swapped in one by
// one by rename (an atomic exchange where the file system has it), while a journal,
// <program>/.update-journal.json written atomically, records the state. An error undoes
// the swaps made; an install cut off by a crash, a kill or a power cut is finished (or,
// when that cannot be, undone) by finish_interrupted_install() at the next start, so the
// program folder always holds one whole version. The install changes only the program
// folder: tools of running transfers run from their verified private copies in the data
// folder, and the new version is used from the restart on. restart_app() replaces the
// running process with a new start.
//
// Threads: construction, should_check and get_cached on the GUI thread; check_now,
// download_update and apply_update on worker threads, one operation at a time (the
// caller keeps them apart). Failures: every operation turns its errors into its result
// (none / false) and a log line, except restart_app, which throws when the new program
// cannot be started.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/system/json.h"

namespace corvan {

class ConfigManager;

struct UpdateInfo {
    std::string version;
    std::string changelog;
    std::string download_url;
    std::string published;
    std::int64_t size_bytes = 0;
    bool is_mandatory = false;
    std::string sha256;
    std::string signature;

    // "0 B" .. "1023 B", "1 KB" (no decimals), "1.0 MB", "1.0 GB".
    std::string size_str() const;
    bool operator==(const UpdateInfo&) const = default;
};

// What the checker needs of the settings and of its surroundings.
struct UpdateSettings {
    std::string url;         // the update endpoint; must be https
    std::string public_key;  // PEM of the Ed25519 release key
    // Trust anchors for the endpoint instead of the start-up trust store (tests).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::seconds check_timeout{10};
    std::chrono::seconds download_timeout{60};
    std::int64_t max_feed_bytes = 1024 * 1024;
    std::int64_t max_package_bytes = 1024LL * 1024 * 1024;
    std::int64_t max_unpacked_bytes = 4LL * 1024 * 1024 * 1024;
    // Name of the program file next to src/ and resources/ that an update replaces.
    std::string program_file = "corvan";
};

class UpdateChecker {
public:
    static constexpr const char* LOGGER_NAME = "src.core.update_checker";
    static constexpr const char* CACHE_FILE = "update_cache.json";
    static constexpr const char* DOWNLOAD_DIR = "updates";
    static constexpr const char* EXTRACT_DIR = "update_extract";
    static constexpr const char* BACKUP_DIR = "update_backup";
    // In the program folder, beside what an install changes.
    static constexpr const char* STAGE_DIR = ".update-stage";
    static constexpr const char* JOURNAL_FILE = ".update-journal.json";

    UpdateChecker(std::string current_version, std::filesystem::path data_dir, std::filesystem::path app_root,
                  UpdateSettings settings);

    // The endpoint and the release key from the settings (`update_url`,
    // `update_public_key`).
    static UpdateSettings settings_from(const ConfigManager& config);

    // The text that the release key signs for one release.
    static std::string signed_message(const std::string& version, const std::string& sha256);
    // Whether `signature_b64` is a valid Ed25519 signature of `message` by `public_key_pem`.
    static bool verify_signature(const std::string& public_key_pem, const std::string& message,
                                 const std::string& signature_b64);

    // Version tuple of at most three integers (leading "v"s dropped); {0,0,0} when it does
    // not parse. Components are kept as decimal digit texts, so any length compares.
    struct Version {
        std::vector<std::pair<bool, std::string>> parts;  // (negative, digits without leading zeros)
        std::strong_ordering operator<=>(const Version& other) const;
        bool operator==(const Version& other) const = default;
    };
    static Version _parse_version(const Json& v);
    bool _is_newer(const std::string& remote_version) const;

    // True when more than `interval_hours` have passed since the last answered check.
    bool should_check(int interval_hours = 6) const;
    // The remembered offer while it is newer than the running version.
    std::optional<UpdateInfo> get_cached() const;
    // Asks the endpoint; blocking. See the header comment for what is offered.
    std::optional<UpdateInfo> check_now(std::stop_token stop = {});
    // A record made of the feed object, or none for anything that is not an object.
    static std::optional<UpdateInfo> _parse_response(const Json& data);

    // Why a download gave no package: it could not be fetched (whatever arrived is gone), or
    // what arrived is not the signed package (tampered with, or cut off without the server
    // saying so), which is deleted, so a retry fetches it anew.
    enum class DownloadFailure { None, Fetch, NotSigned };
    // Downloads the package into <data>/updates; the path, or none on any failure (with its
    // kind in `failure` when given). A failed download leaves no file behind.
    std::optional<std::filesystem::path> download_update(const UpdateInfo& info,
                                                         const std::function<void(double)>& progress_cb = {},
                                                         std::stop_token stop = {},
                                                         DownloadFailure* failure = nullptr);
    // Verifies and installs a downloaded package; true when installed.
    bool apply_update(const std::filesystem::path& archive_path, const UpdateInfo& info);
    // At start, before anything of the program folder is used, by the process that holds
    // the data folder: finishes an install that was cut off once its new tree was whole on
    // disk, and drops one cut off earlier. What was done, for the log ("" when there was
    // nothing to do); never throws.
    static std::string finish_interrupted_install(const std::filesystem::path& app_root) noexcept;
    // Replaces the running process with a new start of `program` (the program file as it
    // was found at start-up) with `program` followed by `args` (the argument vector of
    // this start, its first element included). Returns only by throwing.
    [[noreturn]] static void restart_app(const std::filesystem::path& program, const std::vector<std::string>& args);

    // Test seam: runs before each replacement step ("src", "resources", program file);
    // an exception there is a failed replacement.
    std::function<void(const std::string& entry)> before_replace;
    // Test seam: runs at each step of the install: "stage <entry>", "staged",
    // "swap <entry>", "swapped" (a test ends the process there).
    std::function<void(const std::string& step)> on_step;

    const std::filesystem::path& cache_file() const { return _cache_file; }
    double last_check() const { return _last_check; }

private:
    void _load_cache();
    void _save_cache(const std::optional<UpdateInfo>& info) const;
    void _verify_package(const std::filesystem::path& archive, const UpdateInfo& info) const;
    bool _signed(const UpdateInfo& info) const;

    std::string _current;
    std::filesystem::path _data_dir;
    std::filesystem::path _app_root;
    UpdateSettings _settings;
    std::filesystem::path _cache_file;
    double _last_check = 0.0;
    std::optional<UpdateInfo> _cached_info;
};

}  // namespace corvan
