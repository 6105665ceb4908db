#include "wrappers/root_tools.h"

#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace corvan {

namespace fs = std::filesystem;

namespace {

// Owned by root and not writable by group or others.
std::string owner_problem(const fs::path& p, const struct stat& st) {
    if (st.st_uid != 0) return p.string() + " is not owned by root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return p.string() + " is writable by other users";
    return {};
}

}  // namespace

std::string root_program_problem(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return "\"" + path.string() + "\" is not an absolute path";
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return path.string() + " not found";
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path.string() + " is not a program file";
    if ((st.st_mode & S_IXUSR) == 0) return path.string() + " is not executable";
    if (auto why = owner_problem(real, st); !why.empty()) return why;
    struct stat dir {};
    if (::stat(real.parent_path().c_str(), &dir) != 0) return real.parent_path().string() + " cannot be inspected";
    return owner_problem(real.parent_path(), dir);
}

fs::path find_root_tool(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    for (const char* dir : ROOT_TOOL_DIRS) {
        const fs::path candidate = fs::path(dir) / name;
        if (root_program_problem(candidate).empty()) return candidate;
    }
    return {};
}

fs::path root_program(const std::string& name_or_path) {
    if (name_or_path.find('/') == std::string::npos) {
        fs::path found = find_root_tool(name_or_path);
        if (found.empty()) {
            throw std::runtime_error(name_or_path + " not found as a root-owned program in /usr/sbin, /usr/bin, "
                                                    "/sbin or /bin");
        }
        return found;
    }
    if (auto why = root_program_problem(name_or_path); !why.empty()) {
        throw std::runtime_error("refusing to run as root: " + why);
    }
    return name_or_path;
}

}  // namespace corvan
