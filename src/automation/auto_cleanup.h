#pragma once

// Removes what an upload leaves behind: the posted archive volumes and PAR2 files and,
// when the user chose so, the uploaded source itself. Symbolic links are never followed
// out of the source: a link is removed, its target stays.

#include <filesystem>
#include <vector>

#include "constants/constants.h"

namespace corvan {

class AutoCleanup {
public:
    explicit AutoCleanup(bool delete_originals = false, int log_ttl_days = AUTO_CLEANUP_DAYS)
        : delete_originals(delete_originals), log_ttl_days(log_ttl_days) {}

    // Deletes each listed regular file; folders and missing entries are passed over.
    // Never throws for a failed deletion (a warning is logged and the walk goes on).
    void cleanup_archives(const std::vector<std::filesystem::path>& archive_files) const;
    // With delete_originals set, deletes the file or the folder with everything in it.
    // Never throws for a failed deletion.
    void cleanup_originals(const std::filesystem::path& original_path) const;
    // Deletes regular files directly in log_dir older than log_ttl_days days.
    void cleanup_old_logs(const std::filesystem::path& log_dir) const;

    bool delete_originals;
    int log_ttl_days;
};

}  // namespace corvan
