#pragma once

// What a download does with its files once the articles are on disk: PAR2 repair,
// consistent names for split-archive volumes, extraction of the archives, and the
// move of the results into the output folder. This is the policy; the tools'
// command lines live in wrappers/par2_repair and wrappers/seven_zip_extract.
//
// Safety rules kept here:
// - An archive is listed first and refused when an entry would land outside the
//   extraction folder (absolute, "..", or below a link); the listing is checked
//   line by line as it streams, whatever its length. Each archive is extracted
//   into a fresh folder of its own, links pointing outside are removed, and the
//   content is merged into the download folder without replacing anything.
// - An archive volume is deleted only after its own set was extracted, and only
//   when every set was; volumes that belong to no set with a first volume are
//   never deleted and make the extraction count as failed.
// - Nothing in the output folder is ever replaced: every entry takes a free name
//   and is moved without replacing (across file systems: copied with its modes
//   and times, synced, renamed into place, then the source removed).
//
// Threads: everything runs on the download's thread; a set cancel flag stops a
// running tool at once. Failures: tool problems are logged and reported in the
// outcomes; file-system errors of a move or merge are thrown.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvan {

class SevenZipMutex;

using DownloadLog = std::function<void(const std::string&)>;

// No output for this long stops a repair or extraction tool.
inline constexpr std::chrono::minutes TOOL_STALL_TIMEOUT{10};

// Names matched by the archive-volume and PAR2 patterns.
bool is_archive_volume_name(const std::string& name);
bool is_par2_name(const std::string& name);

// The first path below `output_dir` named `name`, or "stem (n)suffix" with the
// smallest free n (a file, folder or link of that name counts as taken).
std::filesystem::path safe_dest(const std::filesystem::path& output_dir, const std::string& name);

// Removes the folder with everything in it; errors are ignored.
void cleanup_temp_dir(const std::filesystem::path& temp_dir) noexcept;

// ---------------------------------------------------------------- PAR2 repair

struct Par2Outcome {
    bool ran = false;        // par2 was started
    bool succeeded = false;  // exit code 0 or "All files are correct"
    bool cancelled = false;
    std::set<std::string> targets;  // data files par2 named as its targets
};

// Repairs the files in `folder` with par2 (`par2` empty: looked up on the search
// path), logging the outcome in the download's lines.
Par2Outcome par2_repair(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& par_paths,
                        const DownloadLog& log, const std::filesystem::path& par2 = {},
                        const std::atomic<bool>* cancel = nullptr);

// ---------------------------------------------------------- split-volume names

// Gives split-archive volumes consistent names: a set's volumes are numbered with
// at least three digits (7-Zip, "x.7z.1" -> "x.7z.001") or two (RAR parts), and
// volumes whose random base no other volume shares join the one real set (or form
// one among themselves). Two real sets are never merged; nothing is replaced.
// Returns one path per input path, as named now.
std::vector<std::filesystem::path> fix_split_names(const std::vector<std::filesystem::path>& files,
                                                   const DownloadLog& log);

// ------------------------------------------------------------------ archive sets

// One archive: the volume 7-Zip is given and every volume of its set.
struct ArchiveSet {
    std::filesystem::path first;
    std::vector<std::filesystem::path> volumes;  // the first one included
};

struct ArchiveScan {
    std::vector<ArchiveSet> sets;              // in the order of their first volumes
    std::vector<std::filesystem::path> orphans;  // volumes of sets without a first volume
};

// Groups the archive volumes among `files` into sets: "base.7z.N" and
// "base.partN.rar" by base (the first volume is number 1), "base.rar" with
// "base.rNN", "base.zip" with "base.zNN", and a single "name.7z".
ArchiveScan find_archive_sets(const std::vector<std::filesystem::path>& files);

// Checks the lines of a technical 7-Zip listing ("7zz l -slt") as they stream:
// an entry whose path is absolute or climbs out with "..", a link pointing out,
// or an entry stored below a link makes the archive unsafe to extract. Memory
// grows with the archive's folders and links, never with the listing's text.
class ArchiveEntryCheck {
public:
    void line(std::string_view line);
    // Call after the last line: the reason the archive is unsafe, or nothing.
    std::optional<std::string> finish();

private:
    void _end_entry();

    bool _in_entries = false;
    bool _have_entry = false;
    std::string _path;
    bool _link = false;
    std::optional<std::string> _why;
    std::unordered_set<std::string> _dirs;  // every folder some entry lies in
    std::vector<std::string> _links;        // entries that are links
};

// ------------------------------------------------------------------ extraction

struct ExtractSetup {
    std::optional<std::filesystem::path> seven_zip;  // none: 7-Zip not available
    SevenZipMutex* mutex = nullptr;                   // the lock shared with the uploads
    const std::atomic<bool>* cancel = nullptr;
    bool delete_sources = true;  // false: volumes and PAR2 files stay after a full success
};

struct ExtractOutcome {
    bool ok = true;          // every archive found was extracted (or none was found)
    bool cancelled = false;  // the download was cancelled while a tool ran
    std::vector<std::filesystem::path> files;  // the input files as named after the name repair
};

// Extracts every archive among `files` into `out` and, when all succeeded (and
// `delete_sources` is set), deletes their volumes and the PAR2 files among `files`.
ExtractOutcome extract_archives(const ExtractSetup& setup, const std::vector<std::filesystem::path>& files,
                                const std::filesystem::path& out, const std::optional<std::string>& password,
                                const DownloadLog& log);

// ------------------------------------------------------------------ result move

// Moves every entry of `temp_dir` into `output_dir` under a free name, except the
// regular files named in `deletable`, which are deleted. Removes `temp_dir` and
// returns the destination names in the order moved.
std::vector<std::string> move_results(const std::filesystem::path& temp_dir, const std::filesystem::path& output_dir,
                                      const DownloadLog& log, const std::set<std::string>& deletable);

}  // namespace corvan
