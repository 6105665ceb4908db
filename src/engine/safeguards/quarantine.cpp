#include "engine/safeguards/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "constants/constants.h"
#include "core/storage/database.h"
#include "core/system/logging.h"

namespace corvan {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> q_log() {
    static const auto log = logging::get("src.engine.quarantine");
    return log;
}

[[noreturn]] void fail(const std::string& what, const fs::path& p1, int err) {
    throw fs::filesystem_error(what, p1, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail(const std::string& what, const fs::path& p1, const fs::path& p2, int err) {
    throw fs::filesystem_error(what, p1, p2, std::error_code(err, std::generic_category()));
}

// A descriptor closed on every path; close errors of written files are checked by the caller.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release_and_close() {
        const int rc = ::close(_fd);
        _fd = -1;
        return rc;
    }

private:
    int _fd;
};

void fsync_path(const fs::path& p, bool directory) {
    Fd fd(::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open for sync", p, errno);
    if (::fsync(fd.get()) != 0) fail("cannot sync", p, errno);
}

void copy_times_and_mode(const fs::path& dst, const struct stat& st) {
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) fail("cannot set permissions", dst, errno);
    const std::array<struct timespec, 2> times{st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times.data(), 0) != 0) fail("cannot set times", dst, errno);
}

void copy_file_synced(const fs::path& src, const fs::path& dst, const struct stat& st) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("cannot open source", src, errno);
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) fail("cannot create copy", dst, errno);

    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", src, errno);
        }
        if (got == 0) break;
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                fail("cannot write", dst, errno);
            }
            done += put;
        }
    }
    if (::fsync(out.get()) != 0) fail("cannot sync", dst, errno);
    if (out.release_and_close() != 0) fail("cannot close", dst, errno);
    copy_times_and_mode(dst, st);
}

// Copies a file, a link (as a link) or a folder tree to `dst`, which must not exist. Every
// file and folder is flushed to disk before this returns.
void copy_tree_synced(const fs::path& src, const fs::path& dst) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) fail("cannot stat", src, errno);

    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(src, ec);
        if (ec) fail("cannot read link", src, ec.value());
        if (::symlink(target.c_str(), dst.c_str()) != 0) fail("cannot create link", dst, errno);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        copy_file_synced(src, dst, st);
        return;
    }
    if (!S_ISDIR(st.st_mode)) fail("cannot copy special file", src, ENOTSUP);

    if (::mkdir(dst.c_str(), 0700) != 0) fail("cannot create folder", dst, errno);
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    const fs::directory_iterator end;
    while (!ec && it != end) {
        copy_tree_synced(it->path(), dst / it->path().filename());
        it.increment(ec);
    }
    if (ec) fail("cannot list folder", src, ec.value());
    copy_times_and_mode(dst, st);
    fsync_path(dst, true);
}

// rename() that never replaces: fails with EEXIST when `dst` exists.
int rename_no_replace(const fs::path& src, const fs::path& dst) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without RENAME_NOREPLACE: check, then rename.
        struct stat st {};
        if (::lstat(dst.c_str(), &st) == 0) return EEXIST;
        if (::rename(src.c_str(), dst.c_str()) == 0) return 0;
        err = errno;
    }
    return err;
}

fs::path partial_name_in(const fs::path& folder) {
    static std::atomic<unsigned long> counter{0};
    return folder / (".corvan-partial-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The source's own name; a trailing separator does not make it empty.
fs::path own_name(const fs::path& p) {
    fs::path name = p.filename();
    if (name.empty() && p.has_parent_path()) name = p.parent_path().filename();
    return name;
}

}  // namespace

namespace quarantine_fs {

void move_no_replace(const fs::path& source, const fs::path& destination) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) fail("cannot move", source, destination, errno);
    if (lexists(destination)) fail("cannot move", source, destination, EEXIST);

    const int err = rename_no_replace(source, destination);
    if (err == 0) return;
    if (err != EXDEV) fail("cannot move", source, destination, err);

    // Another file system: copy everything next to the destination, flush it, put it in
    // place, and only then remove the source. Until the copy is in place the source is
    // untouched and a partial copy is removed again.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const fs::path partial = partial_name_in(folder);
    try {
        copy_tree_synced(source, partial);
        const int put = rename_no_replace(partial, destination);
        if (put != 0) fail("cannot move", source, destination, put);
        fsync_path(folder, true);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
    // The complete copy stays even if removing the source fails part-way.
    fs::remove_all(source);
}

}  // namespace quarantine_fs

QuarantineManager::QuarantineManager(fs::path quarantine_dir, Database* database)
    : _quarantine_dir(std::move(quarantine_dir)), _db(database) {
    fs::create_directories(_quarantine_dir);
}

bool QuarantineManager::record_failure(const fs::path& source_path, const std::string& error) {
    const std::string key = source_path.string();
    int count = 0;
    {
        std::lock_guard lock(_lock);
        count = ++_retry_counts[key];
    }
    q_log()->warn("Failure #{}/{} for: {} \xE2\x80\x94 {}", count, QUARANTINE_MAX_RETRIES,
                  own_name(source_path).string(), error);
    if (count >= QUARANTINE_MAX_RETRIES) {
        quarantine(source_path, error);
        return true;
    }
    return false;
}

void QuarantineManager::quarantine(const fs::path& source_path, const std::string& reason) {
    struct stat st {};
    if (::stat(source_path.c_str(), &st) != 0) {
        q_log()->warn("Source no longer exists, cannot quarantine: {}", source_path.string());
        return;
    }
    const std::string name = own_name(source_path).string();
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    try {
        // "<seconds>_<name>", or "<seconds>-<n>_<name>" when that is taken: the prefix keeps
        // every candidate a single plain name inside the quarantine folder.
        fs::path destination;
        constexpr int MAX_CANDIDATES = 10000;
        for (int n = 1;; ++n) {
            const std::string prefix = n == 1 ? std::to_string(seconds) : std::to_string(seconds) + "-" + std::to_string(n);
            destination = _quarantine_dir / (prefix + "_" + name);
            try {
                quarantine_fs::move_no_replace(source_path, destination);
                break;
            } catch (const fs::filesystem_error& e) {
                if (e.code() != std::errc::file_exists || n >= MAX_CANDIDATES) throw;
            }
        }
        q_log()->warn("QUARANTINED: {} \xE2\x86\x92 {}\n  Reason: {}", name, destination.string(), reason);
        if (_db != nullptr) {
            const int retry_count = get_retry_count(source_path);
            _db->add_quarantine(name, source_path.string(), destination.string(), reason, retry_count);
        }
    } catch (const std::system_error& e) {
        q_log()->error("Failed to quarantine {}: {}", name, e.what());
    }
    reset_retries(source_path);
}

int QuarantineManager::get_retry_count(const fs::path& source_path) const {
    std::lock_guard lock(_lock);
    auto it = _retry_counts.find(source_path.string());
    return it == _retry_counts.end() ? 0 : it->second;
}

void QuarantineManager::reset_retries(const fs::path& source_path) {
    std::lock_guard lock(_lock);
    _retry_counts.erase(source_path.string());
}

std::vector<fs::path> QuarantineManager::list_quarantined() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(_quarantine_dir)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool QuarantineManager::restore(const std::string& quarantine_name, const fs::path& restore_to) {
    // Only one plain name inside the quarantine folder can be restored.
    const bool plain = !quarantine_name.empty() && quarantine_name != "." && quarantine_name != ".." &&
                       quarantine_name.find('/') == std::string::npos &&
                       quarantine_name.find('\0') == std::string::npos;
    const fs::path item = _quarantine_dir / quarantine_name;
    if (!plain || !lexists(item)) {
        q_log()->error("Quarantine item not found: {}", quarantine_name);
        return false;
    }
    try {
        std::error_code ec;
        const fs::path destination = fs::is_directory(restore_to, ec) ? restore_to / quarantine_name : restore_to;
        quarantine_fs::move_no_replace(item, destination);
        q_log()->info("Restored from quarantine: {} \xE2\x86\x92 {}", quarantine_name, restore_to.string());
        return true;
    } catch (const std::system_error& e) {
        q_log()->error("Failed to restore {}: {}", quarantine_name, e.what());
        return false;
    }
}

}  // namespace corvan
