#include "core/settings/factory_reset.h"

#include <mutex>
#include <set>
#include <system_error>

#include "core/system/logging.h"

namespace corvan {

std::atomic<bool> FACTORY_RESET_DONE{false};

namespace {

namespace fs = std::filesystem;

// Data folders emptied by a reset in this run. Writers hold the lock around their write
// (a short file write); the reset takes it to add its folder.
struct ResetRegistry {
    std::mutex mutex;
    std::set<fs::path> folders;
};

ResetRegistry& registry() {
    static ResetRegistry r;
    return r;
}

fs::path normalized(const fs::path& dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(dir, ec);
    if (ec) p = fs::absolute(dir, ec);
    return p.lexically_normal();
}

}  // namespace

bool write_unless_factory_reset(const fs::path& dir, const std::function<void()>& write) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.folders.empty() && r.folders.count(normalized(dir)) != 0) return false;
    write();
    return true;
}

bool factory_reset_done_for(const fs::path& dir) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.folders.count(normalized(dir)) != 0;
}

void run_factory_reset(const fs::path& data_dir, const std::function<void()>& close_database) {
    auto log = logging::get("src.core.admin_lock");
    log->warn("FACTORY RESET initiated!");

    // From here on no store writes into this folder again in this run.
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.folders.insert(normalized(data_dir));
    }

    if (close_database) {
        try {
            close_database();
        } catch (const std::exception& e) {
            log->error("Failed to close database before reset: {}", e.what());
        } catch (...) {
            log->error("Failed to close database before reset: unknown error");
        }
    }

    for (const char* name : FACTORY_RESET_FILES) {
        const fs::path path = data_dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        if (fs::remove(path, ec)) {
            log->info("Deleted: {}", path.string());
        } else if (ec) {
            log->error("Failed to delete {}: {}", path.string(), ec.message());
        }
    }

    const fs::path temp_dir = data_dir / FACTORY_RESET_TEMP_DIR;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(temp_dir, ec))) {
        fs::remove_all(temp_dir, ec);  // whatever cannot be removed stays
    }

    log->warn("Factory reset complete. App will restart fresh.");
    FACTORY_RESET_DONE.store(true);
}

}  // namespace corvan
