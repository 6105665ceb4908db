#pragma once

// The command line of the system's `par2` program for repairing a download:
// `par2 repair <main PAR2 file>` run in the folder that holds the data files.
//
// Paths are made absolute before the run, so a relative download folder is never
// resolved twice (once by us, once by par2 inside its working folder). The tool
// runs as a child process with an argument vector; it has no wall-clock limit
// (a large repair may take hours), a tool that prints nothing for `stall_timeout`
// is stopped as hung, and a set cancel flag stops it at once. Output is read line
// by line while it runs and never held whole.
//
// Threads: runs on the caller's thread (the child's output is pumped by the
// process runner's own thread); the cancel flag may be set from any thread.
// Failures: nothing is thrown for a tool that is missing, cannot start, fails or
// is stopped; the result says which.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace corvan {

struct Par2RepairOptions {
    // The par2 program; empty: looked up on the search path at each call.
    std::filesystem::path binary;
    std::chrono::milliseconds stall_timeout{std::chrono::minutes(10)};
    const std::atomic<bool>* cancel = nullptr;
};

struct Par2RepairResult {
    bool found = false;    // a par2 program was there to run
    bool started = false;
    std::string start_error;
    int status_code = -1;  // exit code, or minus the signal that ended it
    bool cancelled = false;
    bool stalled = false;
    bool all_correct = false;  // par2 said "All files are correct"
    // Data files par2 named as targets of its recovery set.
    std::set<std::string> targets;
    // The first characters of standard output followed by those of standard error.
    std::string output_head;

    // Exit code 0, or par2 found nothing to repair.
    bool succeeded() const { return started && !cancelled && !stalled && (status_code == 0 || all_correct); }
};

// Characters of each stream kept in Par2RepairResult::output_head.
inline constexpr std::size_t PAR2_OUTPUT_HEAD = 500;

// The PAR2 file par2 is given: the first one whose name holds no ".vol" (any
// letter case), else the first one. `par_paths` must not be empty.
std::filesystem::path choose_main_par2(const std::vector<std::filesystem::path>& par_paths);

// Runs `par2 repair <main_file>` with `folder` as working folder.
Par2RepairResult run_par2_repair(const std::filesystem::path& folder, const std::filesystem::path& main_file,
                                 const Par2RepairOptions& options);

}  // namespace corvan
