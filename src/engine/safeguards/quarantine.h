#pragma once

// Takes a source out of the way after repeated failures: counts the failed upload tasks per
// source path and, when a source reaches QUARANTINE_MAX_RETRIES, moves it (file or whole
// folder) into the quarantine folder as "<seconds>_<name>" and records the move in the
// database.
//
// Moves never lose data: a move across file systems copies everything, flushes it to disk,
// puts it in place under its final name and only then removes the source; a copy that fails
// is removed again and the source stays untouched. An entry already in the quarantine folder
// is never replaced and never receives another source inside it: a second source with the
// same name in the same second gets "<seconds>-2_<name>", then "-3", and so on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvan {

class Database;

class QuarantineManager {
public:
    // Creates `quarantine_dir` with its parents. `database` (not owned, may be null) receives
    // one row per move. Folder-creation errors propagate.
    explicit QuarantineManager(std::filesystem::path quarantine_dir, Database* database = nullptr);
    QuarantineManager(const QuarantineManager&) = delete;
    QuarantineManager& operator=(const QuarantineManager&) = delete;

    // Counts one failure; true when the count reached the limit (a quarantine was then
    // attempted, whether or not the source could be moved). Database errors of the
    // quarantine row propagate.
    bool record_failure(const std::filesystem::path& source_path, const std::string& error = "");

    // Moves the source into the quarantine folder, logs, writes the row, forgets the count.
    void quarantine(const std::filesystem::path& source_path, const std::string& reason = "");

    int get_retry_count(const std::filesystem::path& source_path) const;
    void reset_retries(const std::filesystem::path& source_path);

    // Direct entries of the quarantine folder in ascending path order; listing errors pass.
    std::vector<std::filesystem::path> list_quarantined() const;

    // Moves the entry `quarantine_name` (one name inside the quarantine folder) to
    // `restore_to`, or into it when that is an existing folder. Never replaces an existing
    // entry. True on success.
    bool restore(const std::string& quarantine_name, const std::filesystem::path& restore_to);

    const std::filesystem::path& quarantine_dir() const noexcept { return _quarantine_dir; }

private:
    std::filesystem::path _quarantine_dir;
    Database* _db;
    mutable std::mutex _lock;
    std::map<std::string, int> _retry_counts;
};

}  // namespace corvan
