/*
 * Counts failures per source path in memory and, at the limit, moves the source into the
 * quarantine folder, where entries can be listed and restored. record_failure drives this: it
 * raises the count and then calls quarantine, which moves the source, logs, writes a database row
 * and clears the count. The lock guards just the count map, not the file moves, so name clashes
 * are settled by move_no_replace in both directions.
 */
#include "engine/safeguards/quarantine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "constants/constants.h"
#include "core/storage/database.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"

namespace corvan {

namespace fs = std::filesystem;

CORVAN_MODULE_LOGGER("src.engine.quarantine")

namespace {

// The source's own name; a trailing separator does not make it empty.
fs::path own_name(const fs::path& p) {
    // For "/data/in/" filename() is empty, and the parent path "/data/in" then yields "in". The
    // root "/" stays empty.
    fs::path name = p.filename();
    if (name.empty() && p.has_parent_path()) name = p.parent_path().filename();
    return name;
}

}  // namespace

QuarantineManager::QuarantineManager(fs::path quarantine_dir, Database* database)
    : _quarantine_dir(std::move(quarantine_dir)), _db(database) {
    fs::create_directories(_quarantine_dir);
}

bool QuarantineManager::record_failure(const fs::path& source_path, const std::string& error) {
    // The path text is the key as given, so "/a/b" and "/a/b/" are counted separately.
    const std::string key = source_path.string();
    int count = 0;
    {
        // Held for the increment alone: quarantine takes the same non-recursive mutex through
        // get_retry_count and reset_retries, so calling it from this block would deadlock.
        std::lock_guard lock(_lock);
        count = ++_retry_counts[key];
    }
    log()->warn("Failure #{}/{} for: {} \xE2\x80\x94 {}", count, QUARANTINE_MAX_RETRIES,
                  own_name(source_path).string(), error);
    if (count >= QUARANTINE_MAX_RETRIES) {
        quarantine(source_path, error);
        return true;
    }
    return false;
}

void QuarantineManager::quarantine(const fs::path& source_path, const std::string& reason) {
    struct stat st {};
    // stat follows links, so a link whose target is gone also ends here. This return skips
    // reset_retries and leaves the count in place.
    if (::stat(source_path.c_str(), &st) != 0) {
        log()->warn("Source no longer exists, cannot quarantine: {}", source_path.string());
        return;
    }
    const std::string name = own_name(source_path).string();
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    try {
        // "<seconds>_<name>", or "<seconds>-<n>_<name>" when that is taken: the prefix keeps
        // every candidate a single plain name inside the quarantine folder.
        fs::path destination;
        constexpr int MAX_CANDIDATES = 10000;
        // A false result from move_no_replace means the name is taken and the next one is tried:
        // "1700000000_a.zip", then "1700000000-2_a.zip". Other move errors arrive as exceptions
        // and end the loop.
        for (int n = 1;; ++n) {
            const std::string prefix = n == 1 ? std::to_string(seconds) : std::to_string(seconds) + "-" + std::to_string(n);
            destination = _quarantine_dir / (prefix + "_" + name);
            if (file_safety::move_no_replace(source_path, destination)) break;
            if (n >= MAX_CANDIDATES) {
                // Caught by the handler below, so running out of names is logged like any other
                // failed move.
                throw fs::filesystem_error("cannot move", source_path, destination,
                                           std::make_error_code(std::errc::file_exists));
            }
        }
        log()->warn("QUARANTINED: {} \xE2\x86\x92 {}\n  Reason: {}", name, destination.string(), reason);
        if (_db != nullptr) {
            // Must be read before reset_retries below, or the row would record 0.
            const int retry_count = get_retry_count(source_path);
            _db->add_quarantine(name, source_path.string(), destination.string(), reason, retry_count);
        }
    } catch (const std::system_error& e) {
        log()->error("Failed to quarantine {}: {}", name, e.what());
    }
    // Also reached after a failed move, so a source still in place starts again from 0 and needs a
    // full run of failures before the next attempt.
    reset_retries(source_path);
}

int QuarantineManager::get_retry_count(const fs::path& source_path) const {
    std::lock_guard lock(_lock);
    auto it = _retry_counts.find(source_path.string());
    return it == _retry_counts.end() ? 0 : it->second;
}

void QuarantineManager::reset_retries(const fs::path& source_path) {
    std::lock_guard lock(_lock);
    _retry_counts.erase(source_path.string());
}

std::vector<fs::path> QuarantineManager::list_quarantined() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(_quarantine_dir)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool QuarantineManager::restore(const std::string& quarantine_name, const fs::path& restore_to) {
    // Only one plain name inside the quarantine folder can be restored.
    const bool plain = !quarantine_name.empty() && quarantine_name != "." && quarantine_name != ".." &&
                       quarantine_name.find('/') == std::string::npos &&
                       quarantine_name.find('\0') == std::string::npos;
    // Only builds a path; the disk is not touched unless `plain` holds, because the test below
    // checks it first.
    const fs::path item = _quarantine_dir / quarantine_name;
    std::error_code missing;
    // symlink_status looks at the entry itself, so a quarantined link with a missing target can
    // still be restored. A failed status read counts as not found.
    if (!plain || !fs::exists(fs::symlink_status(item, missing))) {
        log()->error("Quarantine item not found: {}", quarantine_name);
        return false;
    }
    try {
        std::error_code ec;
        // A missing `restore_to` is not a directory and becomes the final path itself. Inside an
        // existing folder the entry keeps its prefix, as in "/out/1700000000_a.zip".
        const fs::path destination = fs::is_directory(restore_to, ec) ? restore_to / quarantine_name : restore_to;
        if (!file_safety::move_no_replace(item, destination)) {
            throw fs::filesystem_error("cannot move", item, destination, std::make_error_code(std::errc::file_exists));
        }
        log()->info("Restored from quarantine: {} \xE2\x86\x92 {}", quarantine_name, restore_to.string());
        return true;
    } catch (const std::system_error& e) {
        log()->error("Failed to restore {}: {}", quarantine_name, e.what());
        return false;
    }
}

}  // namespace corvan
