#pragma once

// Working folders that a program run owns while it lives, and the removal of those that
// earlier runs left when they ended abruptly (kill -9, power loss). Each folder has a lock
// file beside it ("<folder>.owner"), made before the folder and held locked (flock) by
// the run for as long as the folder lives. The lock goes with the process whatever way
// it ends, so a folder whose lock nobody holds is a leftover; one whose lock is held
// belongs to another live instance (of this user or another) and is never touched.
//
// Threads: any thread; an OwnedFolder is used by one owner at a time.
// Failures: `make` throws std::filesystem::filesystem_error; `remove_abandoned` skips
// what it cannot open, lock or remove, and never throws.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

class OwnedFolder {
public:
    // Makes `parent` (owner-only when it is new) and in it a new folder named `prefix`
    // with eight random hexadecimal digits added, its lock file taken first.
    static std::unique_ptr<OwnedFolder> make(const std::filesystem::path& parent, std::string_view prefix);
    // Like make, but creates nothing at path(): the name is taken (its lock held, nothing
    // there yet) for an entry the caller makes there, a file, a link or a folder tree
    // (a copy being filled in a folder of the user's). `parent` must exist.
    static std::unique_ptr<OwnedFolder> claim(const std::filesystem::path& parent, std::string_view prefix);
    // Removes the folder with all it holds (links are not followed, unless kept), then its
    // lock file.
    ~OwnedFolder();
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    const std::filesystem::path& path() const { return _path; }
    // The folder stays when this object goes (as a plain folder: no sweep removes it).
    void keep() { _keep = true; }

private:
    OwnedFolder(std::filesystem::path path, int lock_fd) : _path(std::move(path)), _lock_fd(lock_fd) {}
    static std::unique_ptr<OwnedFolder> _take(const std::filesystem::path& parent, std::string_view prefix,
                                              bool make_folder);
    std::filesystem::path _path;
    int _lock_fd = -1;
    bool _keep = false;
};

// The RAM-backed folder (tmpfs) where the processor packs tasks in RAM mode: one per user,
// "/dev/shm/corvan-<uid>" (made 0700; used only while it is a real folder of this user that
// nobody else can enter, see ram_root_problem). Each program run packs in a folder of its
// own there (prefix RAM_RUN_PREFIX).
std::filesystem::path default_ram_root();
inline constexpr std::string_view RAM_RUN_PREFIX = "run-";

// Makes `root` (0700) when it is missing; empty when it is then a real folder (not a link)
// of this user with no rights for anyone else, else why not (a tr_message:
// engine.ram_reason_*). Never changes a folder that exists.
std::string ram_root_problem(const std::filesystem::path& root);

// The folders this process owns now in `parent` (live OwnedFolder objects).
std::vector<std::filesystem::path> owned_folders_in(const std::filesystem::path& parent);

// The lock file of an owned folder.
std::filesystem::path owner_file_of(const std::filesystem::path& folder);

// Removes every folder "`parent`/`prefix`…" of this user whose lock file no live process
// holds, with its lock file (a claimed file or link too). Folders without a lock file (made by another program, or
// by a version before the lock files) are left. Returns how many were removed.
int remove_abandoned(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace corvan
