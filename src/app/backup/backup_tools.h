#pragma once

// Where the backup and restore workers find their tools: the folder of the verified tool
// copies when the tool check made them (so a tool swapped after the check is never run),
// else the program folder's own tool folder.
//
// Threads: pure; SecurityManager is read-only after start-up.

#include <filesystem>

namespace corvan {
class SecurityManager;
}

namespace corvan::backup {

// `security->bin_dir()` when there is a security manager, else <app_root>/resources/bin/linux.
std::filesystem::path backup_tool_dir(const SecurityManager* security, const std::filesystem::path& app_root);

}  // namespace corvan::backup
