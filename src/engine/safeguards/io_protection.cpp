#include "engine/safeguards/io_protection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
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

}  // namespace

std::string IOProtectionWriteError::reason() const { return std::strerror(_err); }

namespace {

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

std::int64_t nanoseconds_of(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

EntryStamp stamp_of(std::string path, const struct stat& st) {
    return EntryStamp{std::move(path),
                      static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint32_t>(st.st_mode),
                      S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size),
                      nanoseconds_of(st.st_mtim),
                      nanoseconds_of(st.st_ctim)};
}

// True when `inner` is `outer` or lies below it (both canonical).
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto ai = inner.begin();
    for (auto bi = outer.begin(); bi != outer.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == inner.end() || *ai != *bi) return false;
    }
    return true;
}

// Links followed one after another (through folders reached by links) before a walk
// gives up on a chain: far more than any real folder holds.
constexpr int MAX_LINK_DEPTH = 40;

// Where an allowed link leads (canonical), or nullopt when it is refused: it leads out
// of `root`, or into a folder on the path being walked (`on_path`, canonical, and the
// folder holding the link), which would make a packer walk in circles.
std::optional<fs::path> allowed_target(const fs::path& link, const fs::path& root,
                                       const std::vector<fs::path>& on_path) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(link, ec);
    if (ec || target.empty() || !is_within(target, root)) return std::nullopt;
    if (fs::is_directory(target, ec)) {
        const fs::path holder = fs::weakly_canonical(link.parent_path(), ec);
        if (ec || is_within(holder, target)) return std::nullopt;
        for (const fs::path& folder : on_path) {
            if (is_within(folder, target)) return std::nullopt;
        }
    }
    return target;
}

void refuse(SourceState& state, const fs::path& link) {
    if (state.refused_links.size() < SourceState::MAX_REFUSED_LINKS) state.refused_links.push_back(link);
    ++state.refused_count;
}

// The walk of source_state: `at` is where the entry is read, `shown` its path below the
// source (links followed keep the names they are reached by).
struct StateWalk {
    SourceState& state;
    fs::path root;     // canonical; empty: links are not judged, folders behind links not entered
    fs::path logical;  // the source as given, for the paths of refused links
    const std::stop_token& stop;
    std::vector<fs::path> on_path;
    bool gone = false;

    void entry(const fs::path& at, const std::string& shown, int depth) {
        if (stop.stop_requested()) return;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (shown.empty()) gone = true;
            return;
        }
        state.entries.push_back(stamp_of(shown, st));
        state.newest = std::max(state.newest, newest_of(st));
        if (S_ISREG(st.st_mode)) {
            state.size += static_cast<std::int64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            folder(at, shown, depth);
        } else if (S_ISLNK(st.st_mode)) {
            link(at, shown, depth);
        }
    }

    void link(const fs::path& at, const std::string& shown, int depth) {
        const fs::path shown_path = shown.empty() ? logical : logical / shown;
        std::optional<fs::path> target;
        if (!root.empty()) {
            target = depth < MAX_LINK_DEPTH ? allowed_target(at, root, on_path) : std::nullopt;
            // Nothing behind a refused link is looked at: it may be a whole home folder.
            if (!target) return refuse(state, shown_path);
            ++state.followed_links;
        }
        struct stat to {};
        if (::stat(at.c_str(), &to) != 0) return;
        state.entries.push_back(stamp_of(shown + " ->", to));
        state.newest = std::max(state.newest, newest_of(to));
        if (S_ISREG(to.st_mode)) {
            state.size += static_cast<std::int64_t>(to.st_size);
        } else if (S_ISDIR(to.st_mode) && (target || shown.empty())) {
            // Without a root only the source itself is entered when it is a link.
            folder(target ? *target : at, shown, depth + 1);
        }
    }

    void folder(const fs::path& at, const std::string& shown, int depth) {
        std::error_code ec;
        on_path.push_back(root.empty() ? at : fs::weakly_canonical(at, ec));
        std::vector<std::string> names;
        for (fs::directory_iterator it(at, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
             it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        for (const std::string& name : names) {
            if (stop.stop_requested()) break;
            entry(at / name, shown.empty() ? name : shown + "/" + name, depth);
        }
        on_path.pop_back();
    }
};

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `rel` (a path below the folder of `root_fd` holding no "." or "..") one component
// at a time, none of them followed as a link.
Fd open_below(int root_fd, const fs::path& rel, int flags) {
    Fd at(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") throw IOProtectionError("Path leaves its folder: " + rel.string());
        parts.push_back(name);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int f = last ? flags : (O_RDONLY | O_DIRECTORY);
        Fd next(::openat(at.fd, parts[i].c_str(), f | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) throw IOProtectionError("Cannot open: " + os_error_text(errno, rel));
        at = std::move(next);
    }
    if (parts.empty()) at = Fd(::openat(root_fd, ".", flags | O_CLOEXEC));
    if (at.fd < 0) throw IOProtectionError("Cannot open: " + os_error_text(errno, rel));
    return at;
}

[[noreturn]] void write_failed(int err, const fs::path& to) {
    throw IOProtectionWriteError(err, "Cannot write: " + os_error_text(err, to));
}

void copy_file_content(int from, const fs::path& to, const struct stat& st) {
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd < 0) write_failed(errno, to);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw IOProtectionError("Cannot read: " + os_error_text(errno, to.filename()));
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) write_failed(errno, to);
            done += put;
        }
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
}

// The walk of copy_resolved: `rel` is the entry's real path below the root (no link on
// it), `to` where its copy goes, `shown` its path below the root as reached.
struct CopyWalk {
    fs::path root;  // canonical
    int root_fd;
    const std::stop_token& stop;
    std::vector<fs::path> on_path;

    void entry(const fs::path& rel, const fs::path& to, const fs::path& shown, int depth) {
        if (stop.stop_requested()) throw IOProtectionError("Copy stopped: " + shown.string());
        const Fd holder = open_below(root_fd, rel.parent_path(), O_RDONLY | O_DIRECTORY);
        const std::string name = rel.filename().string();
        struct stat st {};
        if (::fstatat(holder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw IOProtectionError("Cannot read: " + os_error_text(errno, shown));
        if (S_ISLNK(st.st_mode)) {
            const auto target = depth < MAX_LINK_DEPTH ? allowed_target(root / rel, root, on_path) : std::nullopt;
            if (!target) throw IOProtectionError("Link refused: " + shown.string());
            return entry(target->lexically_relative(root), to, shown, depth + 1);
        }
        if (S_ISDIR(st.st_mode)) {
            const Fd dir = open_below(root_fd, rel, O_RDONLY | O_DIRECTORY);
            if (::mkdir(to.c_str(), 0700) != 0) write_failed(errno, to);
            std::vector<std::string> names;
            {
                DIR* listing = ::fdopendir(::fcntl(dir.fd, F_DUPFD_CLOEXEC, 0));
                if (!listing) throw IOProtectionError("Cannot list directory: " + os_error_text(errno, shown));
                while (const dirent* d = ::readdir(listing)) {
                    const std::string n = d->d_name;
                    if (n != "." && n != "..") names.push_back(n);
                }
                ::closedir(listing);
            }
            std::sort(names.begin(), names.end());
            on_path.push_back(root / rel);
            for (const std::string& n : names) entry(rel / n, to / n, shown / n, depth);
            on_path.pop_back();
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return;
        }
        if (!S_ISREG(st.st_mode)) return;  // sockets, pipes, devices: nothing to pack
        const Fd file(::openat(holder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (file.fd < 0) throw IOProtectionError("Cannot read: " + os_error_text(errno, shown));
        struct stat opened {};
        if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
            opened.st_dev != st.st_dev)
            throw IOProtectionError("Changed while it was read: " + shown.string());
        copy_file_content(file.fd, to, opened);
    }
};

}  // namespace

std::optional<SourceState> IOProtection::source_state(const fs::path& source, const fs::path& root,
                                                      const std::stop_token& stop) {
    SourceState state;
    StateWalk walk{state, {}, source, stop, {}};
    if (!root.empty()) {
        std::error_code ec;
        walk.root = fs::weakly_canonical(fs::absolute(root), ec);
        if (ec || walk.root.empty()) return std::nullopt;
    }
    walk.entry(source, "", 0);
    if (walk.gone) return std::nullopt;
    std::sort(state.entries.begin(), state.entries.end(),
              [](const EntryStamp& a, const EntryStamp& b) { return a.path < b.path; });
    // A folder that went away during the walk is gone.
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return std::nullopt;
    return state;
}

void IOProtection::copy_resolved(const fs::path& source, const fs::path& root, const fs::path& dest_dir,
                                 const std::stop_token& stop) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(fs::absolute(root), ec);
    if (ec) throw IOProtectionError("Cannot open: " + os_error_text(ec.value(), root));
    // The source's own name is kept; only the folders above it may be reached through links.
    const fs::path holder = fs::weakly_canonical(fs::absolute(source).parent_path(), ec);
    if (ec || !is_within(holder, real_root)) throw IOProtectionError("Not below its folder: " + source.string());
    const fs::path rel = (holder / source.filename()).lexically_relative(real_root);
    const Fd root_fd(::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0) throw IOProtectionError("Cannot open: " + os_error_text(errno, real_root));
    fs::create_directories(dest_dir);
    CopyWalk walk{real_root, root_fd.fd, stop, {}};
    walk.entry(rel, dest_dir / source.filename(), rel, 0);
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
