/*
 * Keeps file snapshots as JSON on disk, with no copy in memory between calls. stage writes a
 * unit's scan to a pending file, commit folds it into the source's committed file, and discard
 * deletes it. Commit and pruning share owned_by to decide which keys belong to a unit. The mutex
 * keeps each read, change and write of these files together.
 */
#include "app/backup/snapshot_store.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "app/sha256.h"
#include "core/system/file_safety.h"

namespace corvan::backup {

namespace fs = std::filesystem;

namespace {

// Whether `key` lies in the part of the source snapshot that `unit` owns.
bool owned_by(const BackupUnit& unit, const std::string& key) {
    // Keys are relative to the source with '/' between parts, so one without a slash is a file
    // directly in it. A sub-folder's prefix needs its final slash: "a/" leaves "ab/x" alone, which
    // "a" would claim.
    switch (unit.kind) {
        case UnitKind::WholeFolder: return true;
        case UnitKind::Subfolder: return key.starts_with(unit.snapshot_prefix);
        case UnitKind::LooseFiles: return key.find('/') == std::string::npos;
    }
    return false;
}

}  // namespace

SnapshotStore::SnapshotStore(fs::path folder) : _folder(std::move(folder)) {}

// "/data/x/", "/data/./x" and "/data/x" share one key; links are not resolved. Changing this
// derivation would orphan the snapshot files already stored.
std::string SnapshotStore::source_key(const fs::path& source) {
    std::string key = source.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    Sha256 h;
    h.update(key);
    return h.finish_hex().substr(0, 24);
}

fs::path SnapshotStore::_committed_path(const fs::path& source) const {
    return _folder / (source_key(source) + ".json");
}

fs::path SnapshotStore::_pending_path(const BackupUnit& unit) const {
    return _folder / (unit.id + ".pending.json");
}

// Takes no lock itself: callers hold _lock, and std::mutex must not be locked twice by one thread.
std::optional<FolderSnapshot> SnapshotStore::_read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const SnapshotJson doc = SnapshotJson::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return snapshot_from_json(doc);
}

std::optional<FolderSnapshot> SnapshotStore::load(const fs::path& source) const {
    std::lock_guard g(_lock);
    return _read(_committed_path(source));
}

SnapshotScan SnapshotStore::scan_unit(const BackupUnit& unit) {
    switch (unit.kind) {
        case UnitKind::WholeFolder: return scan_tree(unit.path);
        case UnitKind::Subfolder: return scan_tree(unit.path, unit.snapshot_prefix);
        case UnitKind::LooseFiles: {
            // Exactly the files the unit packs, as they are now.
            SnapshotScan all = scan_loose_files(unit.path);
            // Hands the unfinished scan back, so stage sees complete == false and keeps nothing.
            if (!all.complete) return all;
            SnapshotScan s;
            s.complete = true;
            for (const auto& f : unit.files) {
                auto it = all.files.find(f.filename().string());
                if (it != all.files.end()) s.files.insert(*it);
            }
            return s;
        }
    }
    return {};
}

// The scan runs before the lock is taken, so a long walk over the disk does not hold up other
// calls.
bool SnapshotStore::stage(const BackupUnit& unit) {
    SnapshotScan scan = scan_unit(unit);
    std::lock_guard g(_lock);
    if (!scan.complete) {
        std::error_code ec;
        // Removes what an earlier stage left, or a later commit would merge an outdated scan.
        fs::remove(_pending_path(unit), ec);
        return false;
    }
    fs::create_directories(_folder);
    fs::permissions(_folder, fs::perms::owner_all, fs::perm_options::replace);
    file_safety::write_atomic(_pending_path(unit), snapshot_to_json(scan.files).dump());
    return true;
}

bool SnapshotStore::commit(const BackupUnit& unit) {
    std::lock_guard g(_lock);
    const fs::path pending = _pending_path(unit);
    auto staged = _read(pending);
    if (!staged) return false;
    FolderSnapshot merged;
    if (auto current = _read(_committed_path(unit.source))) {
        // Keeps what other units own; this unit's old keys go, so deletions take effect. With
        // "docs/a", "docs/b" and "pics/c" committed and only "docs/a" staged for "docs/", the
        // result is "docs/a" and "pics/c".
        for (auto& [key, e] : *current) {
            if (!owned_by(unit, key)) merged.emplace(key, e);
        }
    }
    for (auto& [key, e] : *staged) merged.insert_or_assign(key, e);
    file_safety::write_atomic(_committed_path(unit.source), snapshot_to_json(merged).dump());
    std::error_code ec;
    // Removed after the write: if the write throws, the staged scan is still there for another
    // commit.
    fs::remove(pending, ec);
    return true;
}

void SnapshotStore::discard(const BackupUnit& unit) {
    std::lock_guard g(_lock);
    std::error_code ec;
    fs::remove(_pending_path(unit), ec);
}

void SnapshotStore::prune_to_units(const fs::path& source, const std::vector<BackupUnit>& units) {
    std::lock_guard g(_lock);
    auto current = _read(_committed_path(source));
    if (!current) return;
    const auto before = current->size();
    // With an empty `units` nothing is owned, so an empty snapshot is written and the file stays.
    std::erase_if(*current, [&](const auto& kv) {
        for (const auto& u : units)
            if (owned_by(u, kv.first)) return false;
        return true;
    });
    if (current->size() != before)
        file_safety::write_atomic(_committed_path(source), snapshot_to_json(*current).dump());
}

void SnapshotStore::remove(const fs::path& source) {
    std::lock_guard g(_lock);
    std::error_code ec;
    fs::remove(_committed_path(source), ec);
}

}  // namespace corvan::backup
