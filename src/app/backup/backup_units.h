#pragma once

// Which backup units a source makes, what each is called, and where its NZB index goes.
//
// A source in per-folder mode ("Ordner einzeln") with sub-folders makes one unit per
// sub-folder (links to folders count) in byte order of the names, and — when files lie
// directly in the source — one more unit of those loose files, so every file is in some
// unit. A per-folder source without sub-folders, and a source in any other mode, is one
// unit of the whole folder. An empty sub-folder is still a unit (its restore brings the
// folder back); a source without loose files makes no loose-files unit.
//
// Every unit carries its own source's options (compression, volume size), so two sources
// with different options are packed each with its own. Its id is unique and stable: the
// safe unit name (without leading dots, at most MAX_UNIT_NAME_BYTES), "-", and 12 hex
// digits of a SHA-256 over the source path, the unit's kind and its name, so same-named
// sub-folders of two sources never share a history entry, the same unit keeps its id from
// run to run, and no file named after a unit is hidden or longer than a file name may be.
//
// Threads: pure functions over the file system. Failures: form_units reports a source it
// cannot list in `problems` and forms no unit for it; reserve_nzb_path throws
// std::filesystem::filesystem_error when the NZB folder cannot be written.

#include <QDate>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::backup {

inline constexpr std::string_view MODE_PER_FOLDER = "Ordner einzeln";
inline constexpr std::string_view MODE_WHOLE = "Alle zusammen";

// The options of one source record that decide how it is packed.
struct SourceOptions {
    std::filesystem::path path;
    std::string mode{MODE_PER_FOLDER};
    std::string compression = "Normal";  // "Keine", "Normal", "Ultra"
    int volume_mb = 100;
};

// 7-Zip level of a stored compression choice: "Keine" 0, "Ultra" 9, anything else 5.
int compression_level(std::string_view compression);

// The longest readable part of a unit id, in bytes.
inline constexpr std::size_t MAX_UNIT_NAME_BYTES = 100;

enum class UnitKind { WholeFolder, Subfolder, LooseFiles };

struct BackupUnit {
    std::string id;                     // unique key of the unit's history entry
    std::string name;                   // shown to the user: the folder's own name
    UnitKind kind = UnitKind::WholeFolder;
    std::filesystem::path source;       // the source folder the unit belongs to
    std::filesystem::path path;         // what is packed: the folder (for loose files: the source)
    std::vector<std::filesystem::path> files;  // loose-files unit only: the files, sorted
    std::string snapshot_prefix;        // where the unit's files lie in the source's snapshot
    int compression_level = 5;
    int volume_mb = 100;
};

struct UnitForming {
    std::vector<BackupUnit> units;
    std::vector<std::string> problems;  // one text per source that could not be listed
};

// The units of every source, in the sources' order.
UnitForming form_units(const std::vector<SourceOptions>& sources);
// The units of one source; `problem` gets the reason when it cannot be listed.
std::vector<BackupUnit> form_source_units(const SourceOptions& source, std::string* problem = nullptr);

// The unit id described above.
std::string unit_id(const std::filesystem::path& source, UnitKind kind, std::string_view name);

// A folder's own name: the last component, trailing separators ignored.
std::string folder_name(const std::filesystem::path& folder);

// The NZB index file of one backup of `unit` made on `day`, in `nzb_dir`:
// "<unit id>_<yyyy-MM-dd>.nzb", or "<unit id>_<yyyy-MM-dd>_<n>.nzb" (n = 2, 3, ...) when
// that name is taken, so no earlier backup's NZB is ever replaced. The file is created
// empty (0600) to hold the name; the uploader writes the document over it, and a failed
// unit removes it. Creates `nzb_dir` when missing.
std::filesystem::path reserve_nzb_path(const std::filesystem::path& nzb_dir, const BackupUnit& unit, QDate day);
// Whether a file name has the form reserve_nzb_path gives: "<id>_<yyyy-MM-dd>[_<n>].nzb".
bool is_reserved_nzb_name(std::string_view name);

}  // namespace corvan::backup
