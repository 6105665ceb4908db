#include "core/system/app_paths.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace corvan {
namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
    std::error_code ec;
#ifdef __linux__
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) return exe.parent_path();
#endif
    return {};
}

bool holds_program_files(const fs::path& dir) {
    std::error_code ec;
    return !dir.empty() && fs::is_directory(dir / "resources", ec) &&
           fs::is_directory(dir / "src" / "i18n" / "locales", ec);
}

}  // namespace

fs::path get_app_root() {
    const auto exe_dir = executable_dir();
    if (holds_program_files(exe_dir)) return exe_dir;

    // Development tree: the project folder that contains src/.
    fs::path root = CORVAN_SOURCE_DIR;
    std::error_code ec;
    auto resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
    return ec ? fs::absolute(root) : resolved;
}

fs::path home_dir() {
#ifdef _WIN32
    if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return fs::path(profile);
    return fs::current_path();
#else
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::current_path();
#endif
}

fs::path data_dir_for(const std::string& platform, const fs::path& home) {
    if (platform == "windows") return home / "AppData" / "Roaming" / WINDOWS_DATA_DIR_NAME;
    return home / DATA_DIR_NAME;
}

void ensure_private_dir(const fs::path& dir) {
#ifndef _WIN32
    // The folder is made owner-only from its first moment (never open to others between
    // a creation and a chmod), and an existing one is left as it is when it is private
    // already: any number of starts may run this at once, the second start of a running
    // program included, and none changes anything.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create", dir, std::error_code(errno, std::generic_category()));
    }
#else
    fs::create_directories(dir);
#endif
    if (!fs::is_directory(dir)) {
        throw fs::filesystem_error("not a directory", dir, std::make_error_code(std::errc::not_a_directory));
    }
#ifndef _WIN32
    std::error_code ec;
    if ((fs::status(dir, ec).permissions() & fs::perms::all) != fs::perms::owner_all) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
#endif
}

void make_private_file(const fs::path& file) noexcept {
#ifndef _WIN32
    std::error_code ec;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
#else
    (void)file;
#endif
}

fs::path get_data_dir() {
#ifdef _WIN32
    const auto dir = data_dir_for("windows", home_dir());
#else
    const auto dir = data_dir_for("linux", home_dir());
#endif
    ensure_private_dir(dir);
    return dir;
}

fs::path normalized_folder(const fs::path& dir) noexcept {
    try {
        std::error_code ec;
        fs::path p = fs::weakly_canonical(dir, ec);
        if (ec) p = fs::absolute(dir, ec);
        p = p.lexically_normal();
        if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
        return p;
    } catch (...) {
        return dir;
    }
}

}  // namespace corvan
