#pragma once

// The steps of a download after its articles are on disk: PAR2 repair with the
// system's par2 program, consistent names for obfuscated split-archive volumes,
// extraction with the 7-Zip console program, and the move of the results into
// the output folder.
//
// Both tools run as child processes with an argument vector. Neither has a fixed
// wall-clock limit (a large repair may take hours); a tool that prints nothing
// for TOOL_STALL_TIMEOUT is taken as hung and stopped, and a cancel of the
// download stops it at once. The archive password reaches 7-Zip on its standard
// input, never on its command line. Archives are listed before they are
// extracted and refused when an entry would land outside the extraction folder;
// each archive is extracted into a fresh folder of its own and its content is
// then merged into the download folder without overwriting anything.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvan {

class SevenZipMutex;

using DownloadLog = std::function<void(const std::string&)>;

// No output for this long stops a repair or extraction tool.
inline constexpr std::chrono::minutes TOOL_STALL_TIMEOUT{10};

// Names matched by the archive and PAR2 clean-up patterns.
bool is_archive_volume_name(const std::string& name);
bool is_par2_name(const std::string& name);

// The first path at or below `output_dir` named `name`, or "stem (n)suffix" with
// the smallest free n (a file, folder or link of that name counts as taken).
std::filesystem::path safe_dest(const std::filesystem::path& output_dir, const std::string& name);

// Removes the folder with everything in it; errors are ignored.
void cleanup_temp_dir(const std::filesystem::path& temp_dir) noexcept;

struct Par2Outcome {
    bool ran = false;        // par2 was started
    int exit_code = -1;
    bool succeeded = false;  // exit code 0 or "All files are correct"
    bool cancelled = false;
    // Data files par2 reported as part of its recovery set.
    std::set<std::string> targets;
};

// Repairs the files in `output_dir` with `par2 repair <main file>`.
Par2Outcome par2_repair(const std::filesystem::path& output_dir, const std::vector<std::filesystem::path>& par_paths,
                        const DownloadLog& log, const std::atomic<bool>* cancel = nullptr);

// Gives obfuscated split-archive volumes one base name per set (see the .cpp for
// how sets are told apart). Returns one path per input path, as named now.
std::vector<std::filesystem::path> fix_split_names(const std::vector<std::filesystem::path>& files,
                                                   const DownloadLog& log);

struct ExtractOutcome {
    bool ok = true;          // every archive found was extracted (or none was found)
    bool cancelled = false;  // the download was cancelled while a tool ran
    std::vector<std::filesystem::path> files;  // the input files as named after the name repair
};

// Extracts every archive among `files` into `out`; see the header comment.
ExtractOutcome extract_archives(const std::optional<std::filesystem::path>& seven_zip, SevenZipMutex* mutex,
                                const std::vector<std::filesystem::path>& files, const std::filesystem::path& out,
                                const std::optional<std::string>& password, const DownloadLog& log,
                                const std::atomic<bool>* cancel = nullptr);

// Moves every entry of `temp_dir` into `output_dir` under a free name. Unless
// `keep_archives` is set, the files named in `run_files` (what this download
// fetched) that are archive volumes or PAR2 files are deleted instead. Removes
// `temp_dir` and returns the destination names in the order moved.
std::vector<std::string> move_results(const std::filesystem::path& temp_dir, const std::filesystem::path& output_dir,
                                      const DownloadLog& log, bool keep_archives,
                                      const std::set<std::string>& run_files);

}  // namespace corvan
