#pragma once

// Keeps the upload pipeline from packing an unfinished source: a file that is missing,
// empty, still being written or locked by another program, or a folder tree that cannot be
// read completely. Each check returns true or throws IOProtectionError naming the file and
// the reason; a check never retries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace corvan {

class IOProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A copy (copy_resolved) could not write its own side: the destination's disk refused
// (no space, no permission), not the source. `reason()` is the system's text of `err`.
class IOProtectionWriteError : public IOProtectionError {
public:
    IOProtectionWriteError(int err, const std::string& what) : IOProtectionError(what), _err(err) {}
    int error_number() const noexcept { return _err; }
    std::string reason() const;

private:
    int _err;
};

// The status of one entry of a source (the source itself, a file or folder below it, a
// link, or what a followed link leads to). A swap of an entry and back leaves a size and
// a modification time as they were, never its status-change time.
struct EntryStamp {
    std::string path;  // below the source ("" for the source itself; "<link> ->" for a link's target)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const EntryStamp&) const = default;
};

// What a source looks like from its status alone (its content is never read): compared
// before and after a step to tell whether the source changed meanwhile.
struct SourceState {
    std::int64_t size = 0;  // a file's length, or the total of the files below a folder
    double newest = 0.0;    // newest modification or status change (seconds since the epoch)
    // Every entry walked, sorted by path: the compare covers each of them, not a sum.
    std::vector<EntryStamp> entries;
    // Links met (and allowed) that lead to a place inside the folder judged against: what
    // they lead to is read through the program's own copy, never through the link.
    std::size_t followed_links = 0;
    // Links of the source (itself, or any below a folder) that lead out of the folder the
    // source was judged against, or back into a folder holding them (a loop); at most
    // MAX_REFUSED_LINKS of them are listed, `refused_count` counts them all.
    std::vector<std::filesystem::path> refused_links;
    std::size_t refused_count = 0;
    static constexpr std::size_t MAX_REFUSED_LINKS = 8;

    bool same_content_as(const SourceState& other) const {
        return size == other.size && newest == other.newest && entries == other.entries;
    }
};

class IOProtection {
public:
    IOProtection() = delete;

    // One walk of status reads over `source` (a link to a file counts with its target's
    // length). Without `root`, links to folders are not entered. With `root` given, every
    // link met (the source itself when it is one) is judged: it must lead to a place
    // inside `root`, and a link to a folder must not lead into a folder on the path being
    // walked (the folder holding it, or one the walk came through: a loop); an allowed
    // link to a folder is walked as a folder. A refused link is not followed at all.
    // nullopt when nothing is at `source` (also when it went away during the walk).
    // Gives up early when `stop` is requested.
    static std::optional<SourceState> source_state(const std::filesystem::path& source,
                                                   const std::filesystem::path& root = {},
                                                   const std::stop_token& stop = {});

    // Copies `source` (below `root`) to `dest_dir`/<its name>, every file read through a
    // descriptor opened along a path the program resolved itself, no component of it
    // followed as a link (O_NOFOLLOW at each step): a link swapped in meanwhile fails the
    // copy instead of being read. A link inside `root` is copied as what it leads to,
    // judged as source_state judges it; a refused one throws IOProtectionError naming it
    // (its path below `root`). Files get mode 0600, folders 0700, and the modification
    // times of their sources. Throws IOProtectionError when the copy is stopped.
    static void copy_resolved(const std::filesystem::path& source, const std::filesystem::path& root,
                              const std::filesystem::path& dest_dir, const std::stop_token& stop = {});

    // Full check of one file: exists, not empty, size steady (a file changed within the
    // last IO_STABILITY_CHECK_SECONDS is watched that long) and not flock-locked.
    static bool check_file_ready(const std::filesystem::path& file_path);

    // check_file_ready for every regular file below the folder (hidden ones included; links
    // to folders are not entered, broken links are passed over). A folder in the tree that
    // cannot be listed fails the check.
    static bool check_directory_ready(const std::filesystem::path& dir_path);

    static void _check_size_stability(const std::filesystem::path& file_path);
    static void _check_file_lock(const std::filesystem::path& file_path);
    static void _check_file_lock_unix(const std::filesystem::path& file_path);
    static void _check_file_lock_windows(const std::filesystem::path& file_path);
};

}  // namespace corvan
