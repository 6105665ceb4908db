#include "automation/auto_inject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <system_error>

#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.automation.auto_inject")

namespace fs = std::filesystem;
namespace {

// Copies content, permission bits and access/modification times; throws
// fs::filesystem_error on any failure.
void copy_with_times(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    if (fs::exists(dest, ec) && fs::equivalent(source, dest, ec)) {
        throw fs::filesystem_error("source and destination are the same file", source, dest,
                                   std::make_error_code(std::errc::file_exists));
    }
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        throw fs::filesystem_error("stat", source, std::error_code(errno, std::generic_category()));
    }
    if (::chmod(dest.c_str(), st.st_mode & 07777) != 0) {
        throw fs::filesystem_error("chmod", dest, std::error_code(errno, std::generic_category()));
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dest.c_str(), times, 0) != 0) {
        throw fs::filesystem_error("utimensat", dest, std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

AutoInject::AutoInject(const std::optional<std::vector<std::string>>& inject_files) {
    if (inject_files) set_files(*inject_files);
}

void AutoInject::set_files(const std::vector<std::string>& file_paths) {
    _files.clear();
    for (const auto& text : file_paths) {
        std::error_code ec;
        fs::path p(text);
        if (!text.empty() && fs::is_regular_file(p, ec) && !ec) _files.push_back(p);
    }
}

std::vector<fs::path> AutoInject::inject(const fs::path& target_dir) const {
    std::vector<fs::path> result;
    for (const auto& source : _files) {
        const fs::path dest = target_dir / source.filename();
        try {
            copy_with_times(source, dest);
            result.push_back(dest);
            log()->debug("Injected: {}", source.filename().string());
        } catch (const fs::filesystem_error& e) {
            log()->warn("Inject failed for {}: {}", source.filename().string(), e.code().message());
        }
    }
    if (!result.empty()) {
        log()->info("Auto-injected {} file(s) into {}", result.size(), target_dir.filename().string());
    }
    return result;
}

}  // namespace corvan
