#pragma once

// The committed snapshots of the backup sources, one file per source in a folder the
// program owns ("<source key>.json", written atomically, 0600), and the snapshots units
// took before packing, waiting for their outcome ("<unit id>.pending.json").
//
// A unit is scanned before it is packed (stage); only when the unit succeeded does
// commit merge that scan into its source's snapshot, replacing exactly the unit's part
// (a sub-folder's "name/…" keys, the loose files, or everything for a whole-folder
// unit). A failed unit is discarded and its files keep their old state, so its changes
// stay flagged. A source never backed up has no snapshot (load gives nullopt), which is
// not the same as the empty snapshot of a source that held no files when it was backed
// up.
//
// Threads: every operation locks the store; safe from any thread. Failures: file errors
// throw std::filesystem::filesystem_error; a damaged snapshot file reads as absent.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/backup/backup_units.h"
#include "app/backup/folder_snapshot.h"

namespace corvan::backup {

class SnapshotStore {
public:
    explicit SnapshotStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return _folder; }

    // The committed snapshot of a source; nullopt when it was never backed up.
    std::optional<FolderSnapshot> load(const std::filesystem::path& source) const;

    // Scans `unit` as it is now and keeps the scan until commit or discard; false (and
    // nothing kept) when the scan could not finish.
    bool stage(const BackupUnit& unit);
    // Merges the unit's staged scan into its source's snapshot; false when nothing was
    // staged for it.
    bool commit(const BackupUnit& unit);
    // Forgets the unit's staged scan.
    void discard(const BackupUnit& unit);
    // Drops from the source's snapshot the files that none of `units` (the units the
    // source makes now) owns: a sub-folder that was deleted, loose files that are all
    // gone. Called once a backup of the source formed its units, so such a deletion is
    // flagged until the next backup and then no longer. No effect without a snapshot.
    void prune_to_units(const std::filesystem::path& source, const std::vector<BackupUnit>& units);
    // Forgets a source's snapshot (the source was removed from the list).
    void remove(const std::filesystem::path& source);

    // The scan of `unit` as stage takes it: keys relative to the source folder.
    static SnapshotScan scan_unit(const BackupUnit& unit);
    // The file name key of a source.
    static std::string source_key(const std::filesystem::path& source);

private:
    std::filesystem::path _committed_path(const std::filesystem::path& source) const;
    std::filesystem::path _pending_path(const BackupUnit& unit) const;
    std::optional<FolderSnapshot> _read(const std::filesystem::path& file) const;

    std::filesystem::path _folder;
    mutable std::mutex _lock;
};

}  // namespace corvan::backup
