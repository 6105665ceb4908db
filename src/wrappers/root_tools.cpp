/*
 * Decides whether a path may run with root rights. The checks answer in text: an empty string
 * means accepted, anything else is the reason for refusal. root_program_problem resolves all links
 * first and then looks at the final file and its folder, while root_chain_problem walks from "/"
 * one name at a time and checks each step; both judge ownership through owner_problem.
 * find_root_tool and root_program build on the first check, system_tool_problem on the second.
 * Nothing is cached, so an answer describes the file system at the moment of the call.
 */
#include "wrappers/root_tools.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace corvan {

namespace fs = std::filesystem;

namespace {

// Owned by root and not writable by group or others.
std::string owner_problem(const fs::path& p, const struct stat& st) {
    if (st.st_uid != 0) return p.string() + " is not owned by root";
    // One write bit is enough to refuse: mode 0775 fails on the group bit, 0755 passes. A sticky
    // folder such as 1777 fails too.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return p.string() + " is writable by other users";
    return {};
}

}  // namespace

std::string root_program_problem(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return "\"" + path.string() + "\" is not an absolute path";
    std::error_code ec;
    // The checks below must see the file that will really run, so links are resolved first. With
    // /bin linked to /usr/bin, "/bin/ip" is judged as /usr/bin/ip and its folder as /usr/bin.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return path.string() + " not found";
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path.string() + " is not a program file";
    if ((st.st_mode & S_IXUSR) == 0) return path.string() + " is not executable";
    if (auto why = owner_problem(real, st); !why.empty()) return why;
    // Whoever can write to the folder can replace the file in it, whatever the file's own mode
    // says.
    struct stat dir {};
    if (::stat(real.parent_path().c_str(), &dir) != 0) return real.parent_path().string() + " cannot be inspected";
    return owner_problem(real.parent_path(), dir);
}

std::string root_chain_problem(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return "\"" + path.string() + "\" is not an absolute path";
    // The walk resolves the path one name at a time, as the kernel will: a link's target
    // goes in front of the names still to walk. `here` is always a folder already checked.
    std::vector<std::string> left;
    for (const auto& part : path.relative_path()) left.push_back(part.string());
    // Reversed so that back() is the next name: "/usr/bin/ip" becomes {ip, bin, usr} and "usr" is
    // popped first.
    std::reverse(left.begin(), left.end());
    fs::path here = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return "/ cannot be inspected";
    if (auto why = owner_problem("/", st); !why.empty()) return why;
    int links = 0;
    while (!left.empty()) {
        const std::string name = left.back();
        left.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // Cutting the last name off is right only because `here` never contains a link. The
            // parent of "/" is "/" again.
            here = here.parent_path();
            continue;
        }
        const fs::path next = here / name;
        if (::lstat(next.c_str(), &st) != 0) return path.string() + " not found";
        // A link's own mode bits mean nothing; the folder it lies in was checked.
        if (S_ISLNK(st.st_mode) && st.st_uid != 0) return next.string() + " is not owned by root";
        if (!S_ISLNK(st.st_mode)) {
            if (auto why = owner_problem(next, st); !why.empty()) return why;
        }
        if (S_ISLNK(st.st_mode)) {
            // Ends link loops: 40 links are followed, the 41st is refused.
            if (++links > 40) return path.string() + ": too many links";
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || target.empty()) return next.string() + " cannot be read";
            std::vector<std::string> parts;
            for (const auto& part : target.relative_path()) parts.push_back(part.string());
            // Pushed last name first, so the target's first name is walked next. A relative target
            // continues from the folder the link lies in, an absolute one from "/".
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) left.push_back(*it);
            if (target.is_absolute()) here = "/";
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            here = next;
            continue;
        }
        // A file must be the last name. "/usr/bin/ip/" is refused as well, since the trailing
        // slash leaves an empty name to walk.
        if (!left.empty()) return next.string() + " is not a folder";
        if (!S_ISREG(st.st_mode)) return path.string() + " is not a program file";
        if ((st.st_mode & S_IXUSR) == 0) return path.string() + " is not executable";
        return {};
    }
    // Reached when the names run out on a folder, as with "/usr/bin".
    return path.string() + " is not a program file";
}

std::string system_tool_problem(const fs::path& path, const std::string& name) {
    const bool in_system_folder = std::any_of(ROOT_TOOL_DIRS.begin(), ROOT_TOOL_DIRS.end(), [&](const char* dir) {
        return path == fs::path(dir) / name;
    });
    if (name.empty() || !in_system_folder) {
        return "\"" + path.string() + "\" is not " + name + " in /usr/sbin, /usr/bin, /sbin or /bin";
    }
    return root_chain_problem(path);
}

fs::path find_root_tool(const std::string& name) {
    // A slash could lead out of the fixed folders: joining an absolute name drops the folder in
    // front of it.
    if (name.empty() || name.find('/') != std::string::npos) return {};
    for (const char* dir : ROOT_TOOL_DIRS) {
        const fs::path candidate = fs::path(dir) / name;
        // A candidate that fails the check is passed over silently and the next folder is tried.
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
    // A relative path with a slash, such as "bin/ip", ends here and is refused as not absolute.
    if (auto why = root_program_problem(name_or_path); !why.empty()) {
        throw std::runtime_error("refusing to run as root: " + why);
    }
    return name_or_path;
}

}  // namespace corvan
