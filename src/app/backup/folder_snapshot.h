#pragma once

// Folder snapshots: every regular file below a folder with its size and modification
// time, keyed by its path relative to the source folder ("sub/file.txt", '/'-separated,
// names as the listing spells them, letter case counts). A link to a file counts as the
// file it points to; links to folders are not entered; broken links, sockets and other
// entries are left out; an empty folder leaves no trace.
//
// A scan that could not finish (a folder vanished or an entry failed in the middle of
// the walk) says so in `complete`: such a scan is never compared or stored, so a
// passing I/O error can never show as files deleted. A sub-folder the program may not
// list is passed over in every scan alike.
//
// Threads: pure functions over the file system; a scan may run on any thread and stops
// early (incomplete) when its stop token is set.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvan::backup {

struct SnapshotEntry {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;  // nanoseconds since 1970-01-01 UTC, as the file system reports
    bool operator==(const SnapshotEntry&) const = default;
};

// Relative path → entry, in byte order of the paths.
using FolderSnapshot = std::map<std::string, SnapshotEntry>;

struct SnapshotScan {
    FolderSnapshot files;
    bool complete = false;  // false: the folder is missing or the walk broke off
};

// Every file at any depth below `folder`, keyed by `prefix` + its relative path
// (`prefix` is "" or ends with '/').
SnapshotScan scan_tree(const std::filesystem::path& folder, std::string_view prefix = {},
                       std::stop_token stop = {});

// Only the files directly inside `folder` (the loose files of a source whose
// sub-folders are units of their own), keyed by their names.
SnapshotScan scan_loose_files(const std::filesystem::path& folder, std::stop_token stop = {});

struct SnapshotDiff {
    std::vector<std::string> added;     // in the fresh scan only
    std::vector<std::string> modified;  // in both, size or time differ
    std::vector<std::string> removed;   // in the stored snapshot only
    bool empty() const { return added.empty() && modified.empty() && removed.empty(); }
    std::size_t total() const { return added.size() + modified.size() + removed.size(); }
};

// What changed from `stored` to `fresh`; each list in byte order. A rename is one
// removed and one added file.
SnapshotDiff diff_snapshots(const FolderSnapshot& stored, const FolderSnapshot& fresh);

// The stored form: {"version": 2, "files": {"rel/path": [size, mtime_ns], ...}}. Times
// are integers, so they read back exactly. A key is the path with '%' and every byte that
// is not part of valid UTF-8 written as "%XX" (escape_invalid_utf8), so a name that is not
// UTF-8 is stored and compared exactly; version 1 documents (names as they are) still
// read. A plain (sorted) JSON object: the program's order-keeping JSON type looks every
// key up linearly, far too slow for 100,000 files.
inline constexpr int SNAPSHOT_FORMAT_VERSION = 2;
using SnapshotJson = nlohmann::json;
SnapshotJson snapshot_to_json(const FolderSnapshot& snapshot);
// nullopt for a document that is not a snapshot of this form (an entry that is not two
// integers, a negative size, a missing "files" map).
std::optional<FolderSnapshot> snapshot_from_json(const SnapshotJson& doc);

}  // namespace corvan::backup
