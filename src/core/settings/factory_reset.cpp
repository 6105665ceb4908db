#include "core/settings/factory_reset.h"

#include <mutex>
#include <set>
#include <system_error>

#include "core/storage/database.h"
#include "core/system/app_paths.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.core.admin_lock")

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


}  // namespace

bool write_unless_factory_reset(const fs::path& dir, const std::function<void()>& write) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.folders.empty() && r.folders.count(normalized_folder(dir)) != 0) return false;
    write();
    return true;
}

bool factory_reset_done_for(const fs::path& dir) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.folders.count(normalized_folder(dir)) != 0;
}

void run_factory_reset(const fs::path& data_dir) {
    log()->warn("FACTORY RESET initiated!");

    // From here on no store writes into this folder again in this run.
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.folders.insert(normalized_folder(data_dir));
    }

    Database::close_all_in(data_dir);

    auto remove_file = [](const fs::path& path) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
        if (fs::remove(path, ec)) {
            log()->info("Deleted: {}", path.string());
        } else if (ec) {
            log()->error("Failed to delete {}: {}", path.string(), ec.message());
        }
    };
    for (const char* name : FACTORY_RESET_FILES) remove_file(data_dir / name);
    std::error_code list_ec;
    for (fs::directory_iterator it(data_dir, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view prefix : FACTORY_RESET_PREFIXES) {
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) remove_file(it->path());
        }
    }

    const fs::path temp_dir = data_dir / FACTORY_RESET_TEMP_DIR;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(temp_dir, ec))) {
        fs::remove_all(temp_dir, ec);  // whatever cannot be removed stays
    }

    log()->warn("Factory reset complete. App will restart fresh.");
    FACTORY_RESET_DONE.store(true);
}

}  // namespace corvan
