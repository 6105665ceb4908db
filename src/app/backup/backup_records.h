#pragma once

// The records the backup page keeps in the settings: one per source folder
// (`backup_sources`) and one per backed-up unit (`backup_history`), their stored forms,
// and the checks a new source folder and a restore target must pass.
//
// Stored forms: `backup_sources` is a list of maps with the fields below (an older form,
// a list of folder path texts, reads as records with the defaults). Folder snapshots are
// not part of the record: they live in the SnapshotStore, so a stored `snapshot` field is
// dropped. `backup_history` is a map from unit id to {name, date, nzb, muted, source};
// entries written before units had ids are keyed by the unit's name and read with that
// name as their id. The map keeps its order.
//
// Threads: pure functions; the checks ask the file system.

#include <filesystem>
#include <string>
#include <vector>

#include "core/system/json.h"

namespace corvan::backup {

struct SourceRecord {
    std::string path;  // the folder as chosen; identifies the record (exact text)
    std::string schedule = "Manuell";
    std::string last_backup;  // stored local time of the last backed-up unit; "" = never
    std::string mode = "Ordner einzeln";
    std::string type = "Vollbackup";
    std::string compression = "Normal";
    int volume_mb = 100;
    bool has_changes = false;
    std::vector<std::string> changed_subs;
    int change_count = 0;
};

std::vector<SourceRecord> sources_from_json(const Json& stored);
Json sources_to_json(const std::vector<SourceRecord>& sources);

struct HistoryEntry {
    std::string id;      // the unit id: the key of the stored map
    std::string name;    // the unit's name as shown
    std::string date;    // stored local time of the backup
    std::string nzb;     // the unit's NZB index file
    std::string source;  // the source folder the unit belongs to ("" in older entries)
    bool muted = false;
};

std::vector<HistoryEntry> history_from_json(const Json& stored);
Json history_to_json(const std::vector<HistoryEntry>& history);

// Whether `path` is `root` or lies below it, by whole path components, after both are
// made absolute and their links resolved as far as they exist.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

enum class SourceRefusal {
    None,
    Empty,
    AlreadyListed,     // the exact text is listed
    Missing,           // not an existing folder
    InsideWorkFolder,  // inside one of the folders the backup writes (temp, NZB index)
};

// The check of a folder the user wants to add as a backup source.
SourceRefusal check_new_source(const std::string& path, const std::vector<SourceRecord>& listed,
                               const std::vector<std::filesystem::path>& work_folders);

enum class TargetRefusal {
    None,
    NotAFolder,   // exists and is not a folder
    NotWritable,  // the folder, or the nearest existing folder above a new one, cannot be written
};

// The check of a restore destination; a folder that does not exist yet is fine when it
// can be created.
TargetRefusal check_restore_target(const std::filesystem::path& target);

}  // namespace corvan::backup
