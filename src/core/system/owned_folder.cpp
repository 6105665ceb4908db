/*
 * Pairs each working folder with a sibling lock file whose flock marks a living owner, and sweeps
 * away folders whose lock can be taken. _take locks the file first, then makes the folder or
 * checks that the name is free, and registers the path in a process-wide set under live_lock. The
 * destructor deletes the folder before its lock file. remove_abandoned applies the same lock test
 * to what it finds on disk. Separately, ram_root_problem decides whether a RAM root is private to
 * the user.
 */
#include "core/system/owned_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/system/file_safety.h"
#include "i18n/translator.h"

namespace fs = std::filesystem;

namespace corvan {

namespace {

constexpr std::string_view OWNER_SUFFIX = ".owner";

// The folders of the live OwnedFolder objects of this process.
std::mutex live_lock;
std::set<fs::path>& live_folders() {
    static std::set<fs::path> folders;
    return folders;
}

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::string random_hex8() {
    std::random_device rd;
    std::uniform_int_distribution<std::uint32_t> dist;
    return fmt::format("{:08x}", dist(rd));
}

// True while `fd` is the file that `path` names: a lock taken on a file another process
// removed (and perhaps made anew) in the meantime locks nothing.
bool still_named(int fd, const fs::path& path) {
    // lstat looks at the name itself, so a link put in its place has another inode and the test
    // fails. Device and inode are compared together because inode numbers repeat across
    // filesystems.
    struct stat open_st {}, named_st {};
    return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named_st) == 0 &&
           open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

}  // namespace

fs::path owner_file_of(const fs::path& folder) {
    fs::path p = folder;
    p += OWNER_SUFFIX;
    return p;
}

std::unique_ptr<OwnedFolder> OwnedFolder::make(const fs::path& parent, std::string_view prefix) {
    // create_directories returns true only when it made the folder, so the permissions of a parent
    // that already existed stay as they are.
    if (fs::create_directories(parent)) fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
    return _take(parent, prefix, true);
}

std::unique_ptr<OwnedFolder> OwnedFolder::claim(const fs::path& parent, std::string_view prefix) {
    return _take(parent, prefix, false);
}

std::unique_ptr<OwnedFolder> OwnedFolder::_take(const fs::path& parent, std::string_view prefix, bool make_folder) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const fs::path folder = parent / (std::string(prefix) + random_hex8());
        const fs::path lock = owner_file_of(folder);
        // O_EXCL makes creation the claim on the name: of two processes picking the same one, the
        // loser gets EEXIST and draws again.
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            fail("cannot create lock file", lock, errno);
        }
        // A sweep that opened the new lock file first takes it for a leftover's and removes
        // it: then it is not this run's, and another name is tried.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(fd, lock)) {
            ::close(fd);
            continue;
        }
        struct stat st {};
        // make relies on mkdir failing for a taken name; claim creates nothing, so it looks with
        // lstat, which also finds a dangling link.
        const int err = make_folder                           ? (::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno)
                        : ::lstat(folder.c_str(), &st) == 0   ? EEXIST
                                                              : 0;
        if (err != 0) {
            ::unlink(lock.c_str());
            ::close(fd);
            if (err == EEXIST) continue;
            fail("cannot create folder", folder, err);
        }
        // Declared before the guard: if the insert throws, the guard is released first and the
        // destructor can then take live_lock to clean up.
        std::unique_ptr<OwnedFolder> owned(new OwnedFolder(folder, fd));
        std::lock_guard l(live_lock);
        live_folders().insert(folder);
        return owned;
    }
    fail("cannot find a free folder name", parent / std::string(prefix), EEXIST);
}

// The lock file is unlinked while its flock is still held, so a sweep that opened it earlier and
// gets the lock after the close finds still_named false and leaves the name alone.
OwnedFolder::~OwnedFolder() {
    {
        std::lock_guard l(live_lock);
        live_folders().erase(_path);
    }
    try {
        if (!_keep) file_safety::remove_tree_nofollow(_path);
    } catch (...) {
        // What stays is removed by the next run's sweep: the lock goes with this run.
    }
    ::unlink(owner_file_of(_path).c_str());
    ::close(_lock_fd);
}

std::vector<fs::path> owned_folders_in(const fs::path& parent) {
    std::vector<fs::path> out;
    std::lock_guard l(live_lock);
    for (const auto& f : live_folders())
        if (f.parent_path() == parent) out.push_back(f);
    return out;
}

int remove_abandoned(const fs::path& parent, std::string_view prefix) {
    int removed = 0;
    std::vector<std::string> names;  // listed first: the folder changes while leftovers go
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // With prefix "run-" (4) and the 6-character suffix, a name must exceed 10 characters, so
        // "run-.owner" is passed over and "run-0a1b2c3d.owner" is listed.
        if (name.starts_with(prefix) && name.ends_with(OWNER_SUFFIX) && name.size() > prefix.size() + OWNER_SUFFIX.size())
            names.push_back(std::move(name));
    }
    for (const std::string& name : names) {
        const fs::path lock = parent / name;
        struct stat st {};
        // Checked before the open, since opening a FIFO for reading would block until a writer
        // came.
        if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Held: a live run owns the folder.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, lock)) {
            const fs::path folder = parent / name.substr(0, name.size() - OWNER_SUFFIX.size());
            struct stat fst {};
            // A lock file without a folder remains when a run ended between making the two; it is
            // unlinked but not counted in the result.
            bool gone = ::lstat(folder.c_str(), &fst) != 0 && errno == ENOENT;
            const bool entry = S_ISDIR(fst.st_mode) || S_ISREG(fst.st_mode) || S_ISLNK(fst.st_mode);
            if (!gone && entry && fst.st_uid == ::geteuid()) {
                try {
                    file_safety::remove_tree_nofollow(folder);
                    gone = true;
                    ++removed;
                } catch (...) {
                    // Tried again by a later sweep: the lock file stays.
                }
            }
            if (gone) ::unlink(lock.c_str());
        }
        ::close(fd);
    }
    return removed;
}

fs::path default_ram_root() { return fs::path("/dev/shm") / ("corvan-" + std::to_string(::getuid())); }

std::string ram_root_problem(const fs::path& root) {
    const std::string where = root.string();
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        if (err == ENOENT) return tr_message("engine.ram_reason_missing", {{"path", root.parent_path().string()}});
        return tr_message("engine.ram_reason_cannot_make", {{"path", where}, {"err", std::generic_category().message(err)}});
    }
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        return tr_message("engine.ram_reason_cannot_make",
                          {{"path", where}, {"err", std::generic_category().message(errno)}});
    }
    // Mode 0750 & 077 leaves 050, so group rights alone are enough to refuse; because st came from
    // lstat, a link to a directory is refused too.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return tr_message("engine.ram_reason_not_private", {{"path", where}});
    return {};
}

}  // namespace corvan
