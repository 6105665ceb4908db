#include "core/system/file_safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/system/owned_folder.h"

namespace corvan::file_safety {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& p1, const fs::path& p2, int err) {
    throw fs::filesystem_error(what, p1, p2, std::error_code(err, std::generic_category()));
}

// A descriptor closed on every path; the close of a written file is checked by the caller.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int close_checked() {
        const int rc = ::close(_fd);
        _fd = -1;
        return rc;
    }

private:
    int _fd;
};

void write_all(int fd, const char* p, std::size_t left, const fs::path& path) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

fs::path folder_of(const fs::path& p) {
    return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

// A temporary file beside `target` holding `data`, flushed and closed, with `mode`.
fs::path write_temp_beside(const fs::path& target, std::string_view data, fs::perms mode) {
    std::string templ = (folder_of(target) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    Fd fd(::mkostemp(templ.data(), O_CLOEXEC));  // created 0600
    if (fd.get() < 0) fail("cannot create temporary file", templ, errno);
    const fs::path tmp = templ;
    try {
        if (::fchmod(fd.get(), static_cast<mode_t>(mode) & 07777) != 0) fail("cannot set permissions", tmp, errno);
        write_all(fd.get(), data.data(), data.size(), tmp);
        if (::fsync(fd.get()) != 0) fail("cannot sync", tmp, errno);
        if (fd.close_checked() != 0) fail("cannot close", tmp, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    return tmp;
}

// 0 on success, else the errno of the failed rename (EEXIST when `to` exists).
int rename_no_replace_errno(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without RENAME_NOREPLACE: a hard link never replaces either.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        err = errno;
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return err;
        // Neither is offered (a folder, or a file system without links): check, then rename.
        if (lexists(to)) return EEXIST;
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        err = errno;
    }
    return err;
}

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
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
        write_all(out.get(), buffer.data(), static_cast<std::size_t>(got), dst);
    }
    if (::fsync(out.get()) != 0) fail("cannot sync", dst, errno);
    if (out.close_checked() != 0) fail("cannot close", dst, errno);
    copy_times_and_mode(dst, st);
}

// Copies a file, a link (as a link) or a folder tree to `dst`, which must not exist.
// Every file and folder is flushed before this returns.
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

// Removes the partial copies a dead owner left in `folder`, once per folder and process:
// such leftovers are of earlier runs, and a merge of many files into one folder lists it once.
void sweep_partials_once(const fs::path& folder) {
    static std::mutex lock;
    static std::set<fs::path> swept;
    {
        std::lock_guard guard(lock);
        if (!swept.insert(folder.lexically_normal()).second) return;
    }
    remove_abandoned(folder, PARTIAL_PREFIX);
}

}  // namespace

bool is_partial_name(std::string_view name) { return name.starts_with(PARTIAL_PREFIX); }

int remove_write_leftovers(const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code rm_ec;
        if (fs::remove(it->path(), rm_ec)) ++removed;
    }
    return removed;
}

void write_atomic(const fs::path& target, std::string_view data, fs::perms mode) {
    const fs::path tmp = write_temp_beside(target, data, mode);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot replace", target, err);
    }
    fsync_dir(folder_of(target));
}

bool create_exclusive(const fs::path& target, std::string_view data, fs::perms mode) {
    const fs::path tmp = write_temp_beside(target, data, mode);
    int err = 0;
    try {
        err = rename_no_replace_errno(tmp, target);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        if (err == EEXIST) return false;
        fail("cannot create", target, err);
    }
    fsync_dir(folder_of(target));
    return true;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    const int err = rename_no_replace_errno(from, to);
    if (err == 0) return true;
    if (err == EEXIST) return false;
    fail("cannot rename", from, to, err);
}

int create_unique_beside(const fs::path& target, std::string_view suffix, fs::path& created, fs::perms mode) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr std::size_t NAME_MAX_BYTES = 255;
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string base = target.filename().string();
    const std::size_t room = NAME_MAX_BYTES - 7 - std::min<std::size_t>(suffix.size(), 64);
    if (base.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        base.resize(cut);
    }
    const fs::path folder = folder_of(target);
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string name = base + ".";
        for (int i = 0; i < 6; ++i) name.push_back(LETTERS[random() % (sizeof LETTERS - 1)]);
        name.append(suffix);
        const fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              static_cast<mode_t>(mode) & 0777);
        if (fd >= 0) {
            created = path;
            return fd;
        }
        err = errno;
        if (err == EEXIST) continue;
        fail("cannot create", path, err);
    }
    fail("no free temporary name", target, err);
}

void fsync_dir(const fs::path& dir) noexcept {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) ::fsync(d.get());
}

void remove_tree_nofollow(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("cannot stat", p, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::directory_iterator it(p, ec);
        const fs::directory_iterator end;
        while (!ec && it != end) {
            remove_tree_nofollow(it->path());
            it.increment(ec);
        }
        if (ec) fail("cannot list folder", p, ec.value());
        if (::rmdir(p.c_str()) != 0 && errno != ENOENT) fail("cannot remove folder", p, errno);
        return;
    }
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) fail("cannot remove", p, errno);
}

bool move_no_replace(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) fail("cannot move", from, to, errno);
    if (lexists(to)) return false;

    const int err = rename_no_replace_errno(from, to);
    if (err == 0) return true;
    if (err == EEXIST) return false;
    if (err != EXDEV) fail("cannot move", from, to, err);

    // Another file system: copy beside the destination, flush it, put it in place, and
    // only then remove the source. Until the copy is in place the source is untouched.
    // The copy has an owner for as long as it is filled: one a crash left is removed by the
    // next delivery into this folder (remove_abandoned), one that another run fills stays.
    const fs::path folder = folder_of(to);
    sweep_partials_once(folder);
    const auto owner = OwnedFolder::claim(folder, PARTIAL_PREFIX);
    const fs::path& partial = owner->path();
    copy_tree_synced(from, partial);
    const int put = rename_no_replace_errno(partial, to);
    if (put == EEXIST) return false;  // the owner removes the copy
    if (put != 0) fail("cannot move", from, to, put);
    owner->keep();  // in place under its name: nothing is left at the partial name
    fsync_path(folder, true);
    // The complete copy stays even if removing the source fails part-way.
    remove_tree_nofollow(from);
    return true;
}

bool resolves_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner), ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(fs::absolute(outer), ec);
    if (ec || a.empty() || b.empty()) return false;
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace corvan::file_safety
