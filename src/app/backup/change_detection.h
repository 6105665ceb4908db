#pragma once

// Change detection of the backup sources: a source's committed snapshot (SnapshotStore)
// against a fresh scan of its folder, with the changed files counted per group — in
// per-folder mode the first path component (the sub-folder, that is the unit), with the
// loose files under the caller's "main folder" label; in any other mode the whole folder.
//
// A source never backed up (no snapshot) is not watched. A source backed up when it held
// no files has an empty snapshot and is watched like any other: whatever appears in it
// is new. A missing folder or a scan that broke off leaves the source's state as it was.
//
// Threads: pure functions; check_source walks the folder on the calling thread, so the
// page runs it on a worker.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup/folder_snapshot.h"

namespace corvan::backup {

struct ChangeCounts {
    int added = 0;
    int modified = 0;
    int removed = 0;
    int total() const { return added + modified + removed; }
    bool operator==(const ChangeCounts&) const = default;
};

struct ChangeGroup {
    std::string name;  // for display: valid UTF-8 (a byte that is not UTF-8 shows as U+FFFD)
    ChangeCounts counts;
};

enum class ChangeState {
    NotWatched,   // never backed up: nothing to compare with
    Unavailable,  // the folder is missing or its scan broke off: keep the earlier state
    Unchanged,
    Changed,
};

struct SourceChanges {
    ChangeState state = ChangeState::NotWatched;
    ChangeCounts total;
    std::vector<ChangeGroup> groups;  // per-folder mode only: groups with changes, in byte order
    std::vector<std::string> changed_subs() const;
};

// Groups and counts a diff. `per_folder`: group by first path component, loose files
// under `main_folder_label`.
SourceChanges summarize_changes(const SnapshotDiff& diff, bool per_folder, std::string_view main_folder_label);

// The whole check of one source.
SourceChanges check_source(const std::filesystem::path& folder, bool per_folder,
                           const std::optional<FolderSnapshot>& committed, std::string_view main_folder_label,
                           std::stop_token stop = {});

// Whether a check's outcome should be logged: only when a source starts to have changes.
inline bool starts_changes(bool had_changes, const SourceChanges& now) {
    return !had_changes && now.state == ChangeState::Changed;
}

}  // namespace corvan::backup
