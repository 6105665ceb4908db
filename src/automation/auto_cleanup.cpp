#include "automation/auto_cleanup.h"

#include <chrono>
#include <system_error>

#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.automation.auto_cleanup")

namespace fs = std::filesystem;
namespace {

// Removes `path` without ever following a symbolic link: a link (to a file or a folder)
// is removed itself, a real folder is emptied depth first. Stops at the first error.
void remove_tree_no_follow(const fs::path& path) {
    const auto st = fs::symlink_status(path);
    if (st.type() == fs::file_type::directory) {
        std::vector<fs::path> children;
        for (const auto& entry : fs::directory_iterator(path)) children.push_back(entry.path());
        for (const auto& child : children) remove_tree_no_follow(child);
    }
    if (st.type() != fs::file_type::not_found) fs::remove(path);
}

}  // namespace

void AutoCleanup::cleanup_archives(const std::vector<fs::path>& archive_files) const {
    for (const auto& path : archive_files) {
        const std::string name = path.filename().string();
        try {
            if (fs::symlink_status(path).type() == fs::file_type::regular) {
                fs::remove(path);
                log()->debug("Cleaned: {}", name);
            }
        } catch (const fs::filesystem_error& e) {
            log()->warn("Cleanup failed: {}: {}", name, e.code().message());
        }
    }
}

void AutoCleanup::cleanup_originals(const fs::path& original_path) const {
    if (!delete_originals) return;
    try {
        const auto st = fs::symlink_status(original_path);
        if (st.type() == fs::file_type::directory || st.type() == fs::file_type::regular ||
            st.type() == fs::file_type::symlink) {
            remove_tree_no_follow(original_path);
        }
        log()->info("Original deleted: {}", original_path.filename().string());
    } catch (const fs::filesystem_error& e) {
        log()->warn("Original cleanup failed: {}", e.code().message());
    }
}

void AutoCleanup::cleanup_old_logs(const fs::path& log_dir) const {
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24) * log_ttl_days;
    int count = 0;
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code e2;
        if (!entry.is_regular_file(e2) || e2) continue;
        const auto mtime = entry.last_write_time(e2);
        if (e2) continue;
        if (mtime < cutoff) {
            if (fs::remove(entry.path(), e2) && !e2) ++count;
        }
    }
    if (count > 0) log()->info("Cleaned {} old log/temp file(s).", count);
}

}  // namespace corvan
