#pragma once

// The records the backup page keeps in the settings: one per source folder
// (`backup_sources`) and one per backed-up unit (`backup_history`), their stored forms,
// and the checks a new source folder and a restore target must pass.
//
// Stored forms: `backup_sources` is a list of maps with the fields below (an older form,
// a list of folder path texts, reads as records with the defaults). Folder snapshots are
// not part of the record: they live in the SnapshotStore, so a stored `snapshot` field is
// dropped. `backup_history` is a map from unit id to {name, date, nzb, muted, source, run,
// earlier}: the unit's newest backup, and in `earlier` ({nzb, date, run} each, oldest
// first) the backups it replaced, so a restore of an older run still finds the other
// units of that run. `run` is the start time of the run that made the backup (the stored
// backup time form); every unit of one run carries the same. Entries written before
// units had ids are keyed by the unit's name and read with that name as their id; entries
// without `run` read with an empty one. The map keeps its order.
//
// Threads: pure functions; the checks ask the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/system/json.h"

namespace corvan::backup {

struct SourceRecord {
    std::string path;  // the folder as chosen; identifies the record (exact text)
    std::string schedule = "Manuell";
    std::string last_backup;  // stored local time of the last backed-up unit; "" = never
    // Beside it, for the schedule's back-off across restarts: the start of a run of this
    // source that has not reported its end (""), and the scheduled runs that failed in a
    // row with the time of the last.
    std::string run_started;
    int failed_runs = 0;
    std::string last_failure;
    std::string mode = "Ordner einzeln";
    std::string type = "Vollbackup";
    std::string compression = "Normal";
    int volume_mb = 100;
    bool has_changes = false;
    std::vector<std::string> changed_subs;
    int change_count = 0;
    // Why the last run that had this source failed it (a worker text: "__KEY__<key>" or a
    // message); "" when it was backed up by its last run or never failed.
    std::string last_error;
};

std::vector<SourceRecord> sources_from_json(const Json& stored);
Json sources_to_json(const std::vector<SourceRecord>& sources);

// One backup of a unit.
struct UnitBackup {
    std::string nzb;   // its NZB index file
    std::string date;  // stored local time the unit was backed up
    std::string run;   // stored start time of its run; "" in entries written before runs had one

    // What orders the backups of a run against other runs: the run, or the unit's own time.
    const std::string& when() const { return run.empty() ? date : run; }
};

struct HistoryEntry {
    std::string id;      // the unit id: the key of the stored map
    std::string name;    // the unit's name as shown
    std::string date;    // stored local time of the backup
    std::string nzb;     // the unit's NZB index file
    std::string source;  // the source folder the unit belongs to ("" in older entries)
    bool muted = false;
    std::string run;     // stored start time of the run that made this backup ("" in older entries)
    std::vector<UnitBackup> earlier;  // the backups this one replaced, oldest first

    UnitBackup newest() const { return {nzb, date, run}; }
};

std::vector<HistoryEntry> history_from_json(const Json& stored);
Json history_to_json(const std::vector<HistoryEntry>& history);

// Records a new backup of a unit: a known unit keeps its former backup in `earlier` (not
// muted any more), a new one is appended.
void record_backup(std::vector<HistoryEntry>& history, HistoryEntry entry);

// What a restore of one NZB file covers, found in the history: the unit that NZB belongs
// to, the backups of the same run of its source's other units (`companions`, history
// order), and the source's units that have no backup of that run although they were
// backed up before it (`missing`: that run failed them or their record is gone). For a
// backup without a run (older entries) the companions are the other units' newest
// backups, as they were recorded then, and nothing counts as missing.
struct RestoreSet {
    const HistoryEntry* unit = nullptr;
    UnitBackup chosen;
    std::vector<std::pair<const HistoryEntry*, UnitBackup>> companions;
    std::vector<const HistoryEntry*> missing;
};
// nullopt when no backup of the history has this NZB file.
std::optional<RestoreSet> restore_set(const std::vector<HistoryEntry>& history, const std::string& nzb);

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
