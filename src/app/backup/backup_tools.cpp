/*
 * A non-null SecurityManager alone decides the tool folder; app_root counts only when the pointer
 * is null.
 */
#include "app/backup/backup_tools.h"

#include "app/security_manager.h"
#include "constants/constants.h"

namespace corvan::backup {

std::filesystem::path backup_tool_dir(const SecurityManager* security, const std::filesystem::path& app_root) {
    if (security) return security->bin_dir();
    return app_root / BIN_DIR_LINUX;
}

}  // namespace corvan::backup
