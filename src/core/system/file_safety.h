#pragma once

// Safe file operations for every file the program owns: whole-file replacement that a
// crash can never tear, creation and renames that never replace what another writer put
// there, moves across file systems that flush the copy before the source goes, and tree
// removal that never follows a link out of the tree.
//
// Threads: every function is safe to call from any thread; none keeps state but the
// folders move_no_replace has swept for abandoned partial copies (once per process).
// Failures: thrown as std::filesystem::filesystem_error (carrying errno and the paths),
// except where a function documents a `false` return for "the target already exists".
// Nothing is left half-done: temporary and partial files are removed on every error path.

#include <filesystem>
#include <string_view>

namespace corvan::file_safety {

namespace fs = std::filesystem;

inline constexpr fs::perms OWNER_ONLY_FILE = fs::perms::owner_read | fs::perms::owner_write;

// Replaces `target` whole by `data`: written into a temporary file beside it, flushed,
// renamed over the target, and the folder flushed. A reader sees the old or the new
// file, never a torn one. The file gets `mode` (owner-only by default).
void write_atomic(const fs::path& target, std::string_view data, fs::perms mode = OWNER_ONLY_FILE);

// Removes the temporary files that write_atomic left beside `target` when the process
// ended between creating one and renaming it ("." + name + ".tmp-" + 6 characters;
// regular files only, links are left). Meant for a file with one writer, called before
// that writer's first save. Returns how many were removed; errors are skipped.
int remove_write_leftovers(const fs::path& target);

// Like write_atomic, but never replaces: returns false (and leaves the existing file
// alone) when `target` exists already, also when another writer wins a race for it.
bool create_exclusive(const fs::path& target, std::string_view data, fs::perms mode = OWNER_ONLY_FILE);

// rename() that never replaces: false when `to` exists.
bool rename_no_replace(const fs::path& from, const fs::path& to);

// Creates a new, empty file beside `target` to stream into, named after the target with
// "." and six random characters and `suffix` added ("v.mkv" -> "v.mkv.k3Zq9a.part"; a long
// name is cut to leave room). O_CREAT | O_EXCL: never a file that existed before, nor one
// that another writer made meanwhile. The mode is `mode` less the process's umask.
// Returns the open descriptor (close-on-exec) and sets `created` to its path.
int create_unique_beside(const fs::path& target, std::string_view suffix, fs::path& created,
                         fs::perms mode = fs::perms(0644));

// Flushes a folder's entries to disk. Best effort: some file systems refuse it.
void fsync_dir(const fs::path& dir) noexcept;

// Removes a file, a link or a whole folder tree without ever following a link (a link is
// removed, never what it points to). A missing path is not an error.
void remove_tree_nofollow(const fs::path& p);

// The hidden name of an entry being filled in a folder that takes its final name by one
// rename once whole (".corvan-partial-" and eight hexadecimal digits, held by an
// OwnedFolder so that one a crash left is removed by the next delivery into that folder),
// and the test for such names: whoever takes up what appears in a folder passes them by
// (their ".owner" lock files too).
inline constexpr std::string_view PARTIAL_PREFIX = ".corvan-partial-";
bool is_partial_name(std::string_view name);

// Moves `from` (file, link or folder tree) to `to`. Within one file system a rename;
// across file systems a copy into a hidden partial name beside `to` (owned; the copies a dead
// owner left in that folder are removed first, once per process; files flushed, modes
// and times kept, links copied as links), renamed into place without replacing, the
// folder flushed, and only then the source removed. Returns false when `to` exists. On
// any error the source is untouched and the partial copy removed.
bool move_no_replace(const fs::path& from, const fs::path& to);

// True when `inner` is `outer` or lies below it, both made absolute and normal with the
// links in their existing parts resolved: where a path really leads, not how it is
// written. Compared component by component (/data/up never holds /data/upload).
bool resolves_within(const fs::path& inner, const fs::path& outer);

}  // namespace corvan::file_safety
