#include "engine/safeguards/io_protection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "constants/constants.h"
#include "core/system/file_safety.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.io_protection")


namespace fs = std::filesystem;

namespace {

std::string name_of(const fs::path& p) { return p.filename().string(); }

// The system's description of an error, with the path it concerned.
std::string os_error_text(int err, const fs::path& p) {
    return std::string(std::strerror(err)) + ": '" + p.string() + "'";
}

double seconds_of(const struct timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Errors under which a path simply "is not there" for existence and kind tests.
bool is_absent_error(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

// stat() with links followed; false when the path is absent, other errors thrown.
bool stat_follow(const fs::path& p, struct stat& st) {
    if (::stat(p.c_str(), &st) == 0) return true;
    const int err = errno;
    if (is_absent_error(err)) return false;
    throw std::system_error(err, std::generic_category(), p.string());
}

std::string fixed0(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

double newest_of(const struct stat& st) { return std::max(seconds_of(st.st_mtim), seconds_of(st.st_ctim)); }

// Judges one link against `root` (see source_state); true when it may be followed.
bool link_allowed(const fs::path& link, const fs::path& root) {
    if (!file_safety::resolves_within(link, root)) return false;
    std::error_code ec;
    // A link to a folder that holds the link itself would make a packer walk in circles.
    if (fs::is_directory(link, ec) && file_safety::resolves_within(link.parent_path(), link)) return false;
    return true;
}

void refuse(SourceState& state, const fs::path& link) {
    if (state.refused_links.size() < SourceState::MAX_REFUSED_LINKS) state.refused_links.push_back(link);
    ++state.refused_count;
}

}  // namespace

std::optional<SourceState> IOProtection::source_state(const fs::path& source, const fs::path& root,
                                                      const std::stop_token& stop) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return std::nullopt;
    SourceState state;
    state.newest = newest_of(st);
    const bool judged = !root.empty();
    struct stat target {};
    if (S_ISLNK(st.st_mode)) {
        if (judged && !link_allowed(source, root)) {
            // Nothing behind it is looked at: it may be a whole home folder.
            refuse(state, source);
            return state;
        }
        // What the link leads to (a file's length, or a folder walked below).
        if (::stat(source.c_str(), &target) != 0) return state;
        state.newest = std::max(state.newest, newest_of(target));
        if (!S_ISDIR(target.st_mode)) {
            if (S_ISREG(target.st_mode)) state.size = static_cast<std::int64_t>(target.st_size);
            return state;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        if (S_ISREG(st.st_mode)) state.size = static_cast<std::int64_t>(st.st_size);
        return state;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) return state;
        struct stat below {};
        if (::lstat(it->path().c_str(), &below) != 0) continue;
        state.newest = std::max(state.newest, newest_of(below));
        if (S_ISREG(below.st_mode)) {
            state.size += static_cast<std::int64_t>(below.st_size);
        } else if (S_ISLNK(below.st_mode)) {
            if (judged && !link_allowed(it->path(), root)) refuse(state, it->path());
            if (::stat(it->path().c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
                state.size += static_cast<std::int64_t>(target.st_size);
                state.newest = std::max(state.newest, newest_of(target));
            }
        }
    }
    // A folder that went away during the walk is gone.
    if (::lstat(source.c_str(), &st) != 0) return std::nullopt;
    return state;
}

bool IOProtection::check_file_ready(const fs::path& file_path) {
    struct stat st {};
    if (!stat_follow(file_path, st)) throw IOProtectionError("File does not exist: " + file_path.string());
    _check_size_stability(file_path);
    _check_file_lock(file_path);
    log()->info("I/O check passed: {}", name_of(file_path));
    return true;
}

bool IOProtection::check_directory_ready(const fs::path& dir_path) {
    struct stat st {};
    if (!stat_follow(dir_path, st) || !S_ISDIR(st.st_mode))
        throw IOProtectionError("Not a directory: " + dir_path.string());

    // Top-down walk: the files of a folder first, then each subfolder in listing order.
    // Links to folders are not entered. A folder that cannot be listed fails the check:
    // its content would otherwise go unexamined and count as ready.
    std::vector<fs::path> pending{dir_path};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();

        std::vector<fs::path> files;
        std::vector<fs::path> subfolders;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        const fs::directory_iterator end;
        while (!ec && it != end) {
            const fs::directory_entry& entry = *it;
            std::error_code kind_ec;
            if (entry.is_directory(kind_ec)) {
                std::error_code link_ec;
                if (!entry.is_symlink(link_ec)) subfolders.push_back(entry.path());
            } else {
                files.push_back(entry.path());
            }
            it.increment(ec);
        }
        if (ec) throw IOProtectionError("Cannot list directory: " + os_error_text(ec.value(), folder));

        for (const fs::path& file : files) {
            struct stat fst {};
            if (::stat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) check_file_ready(file);
        }
        for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(*sub);
    }
    return true;
}

void IOProtection::_check_size_stability(const fs::path& file_path) {
    const std::string name = name_of(file_path);
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0)
        throw IOProtectionError("Cannot stat file: " + os_error_text(errno, file_path));
    const long long initial_size = static_cast<long long>(st.st_size);
    const double newest = std::max(seconds_of(st.st_mtim), seconds_of(st.st_ctim));

    if (initial_size == 0) throw IOProtectionError("File is empty (0 bytes): " + name);

    const double age = now_seconds() - newest;
    if (age > IO_STABILITY_CHECK_SECONDS) {
        log()->debug("I/O fast-pass: {} last changed {}s ago \xE2\x80\x94 skipping stability wait", name,
                        fixed0(age));
        return;
    }

    log()->debug("Starting {}s stability check: {}", IO_STABILITY_CHECK_SECONDS, name);
    for (int second = 1; second <= IO_STABILITY_CHECK_SECONDS; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        struct stat now {};
        if (::stat(file_path.c_str(), &now) != 0)
            throw IOProtectionError("File disappeared during check: " + os_error_text(errno, file_path));
        const long long size = static_cast<long long>(now.st_size);
        if (size != initial_size) {
            throw IOProtectionError("File size unstable: " + name + " (was " + std::to_string(initial_size) +
                                    ", now " + std::to_string(size) + " at second " + std::to_string(second) + ")");
        }
    }
    log()->debug("Size stable at {} bytes after {}s: {}", initial_size, IO_STABILITY_CHECK_SECONDS, name);
}

void IOProtection::_check_file_lock(const fs::path& file_path) {
#ifdef _WIN32
    _check_file_lock_windows(file_path);
#else
    _check_file_lock_unix(file_path);
#endif
}

void IOProtection::_check_file_lock_unix(const fs::path& file_path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for regular files.
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw IOProtectionError("Cannot check file lock: " + os_error_text(errno, file_path));

    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!locked) locked = ::flock(fd, LOCK_UN) != 0;
    if (::close(fd) != 0) throw IOProtectionError("Cannot check file lock: " + os_error_text(errno, file_path));
    if (locked) throw IOProtectionError("File is locked by another process: " + name_of(file_path));
}

void IOProtection::_check_file_lock_windows(const fs::path& file_path) {
    // Windows reports sharing and lock violations of an exclusive open as permission errors.
    int err = 0;
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else if (::close(fd) != 0) {
        err = errno;
    }
    if (err == 0) return;
    if (is_permission_error(err)) throw IOProtectionError("File is locked by another process: " + name_of(file_path));

    // Another kind of failure: try reading the first byte instead.
    const int rfd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
        const int open_err = errno;
        if (is_permission_error(open_err))
            throw IOProtectionError("File is locked by another process: " + name_of(file_path));
        throw std::system_error(open_err, std::generic_category(), file_path.string());
    }
    char byte = 0;
    const ssize_t got = ::read(rfd, &byte, 1);
    const int read_err = got < 0 ? errno : 0;
    ::close(rfd);
    if (read_err != 0) {
        if (is_permission_error(read_err))
            throw IOProtectionError("File is locked by another process: " + name_of(file_path));
        throw std::system_error(read_err, std::generic_category(), file_path.string());
    }
}

}  // namespace corvan
