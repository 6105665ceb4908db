#pragma once

// The command lines of the 7-Zip console program `7zz` for unpacking a download:
//   7zz l -slt <archive>                 technical listing, one "Key = value" per line
//   7zz x -y -bsp1 -o<folder> <archive>  extraction into <folder>
// The archive password goes to 7-Zip on its standard input (7-Zip asks for it there
// when no -p is given), never on the command line; without a password standard
// input is empty, so 7-Zip can never wait for one.
//
// Both run as child processes with an argument vector, without a wall-clock limit;
// a tool that prints nothing for `stall_timeout` is stopped as hung and a set cancel
// flag stops it at once. Output is read line by line while the tool runs: the
// listing goes line by line to the caller (it is never held whole, however many
// entries the archive has), and of the extraction's output only a bounded head is
// kept besides the password-problem flag.
//
// Threads: runs on the caller's thread; `on_line` is called on the process
// runner's pump thread, one line at a time. Failures: nothing is thrown for a
// tool that cannot start, fails or is stopped (the result says which), except
// an error thrown by `on_line`, which stops the tool and is rethrown.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

struct SevenZipRunOptions {
    std::filesystem::path binary;          // the 7zz program
    std::optional<std::string> password;   // none or empty: no password is given
    std::chrono::milliseconds stall_timeout{std::chrono::minutes(10)};
    const std::atomic<bool>* cancel = nullptr;
};

struct SevenZipRunResult {
    bool started = false;
    std::string start_error;
    int status_code = -1;  // exit code, or minus the signal that ended it
    bool cancelled = false;
    bool stalled = false;
    // The output named a password problem (wrong or missing password).
    bool password_problem = false;
    // The first characters of each stream (the whole listing goes to the caller).
    std::string stdout_head;
    std::string stderr_head;

    bool ok() const { return started && !cancelled && !stalled && status_code == 0; }
};

// Characters of each stream kept in SevenZipRunResult's heads.
inline constexpr std::size_t SEVEN_ZIP_OUTPUT_HEAD = 4096;

// True when 7-Zip's output text shows a password problem.
bool seven_zip_password_problem(std::string_view text);

// Lists `archive` technically; every line of standard output goes to `on_line`
// (without its line end).
SevenZipRunResult seven_zip_list(const std::filesystem::path& archive, const SevenZipRunOptions& options,
                                 const std::function<void(std::string_view line)>& on_line);

// The argument vector of an extraction (program first).
std::vector<std::string> seven_zip_extract_command(const std::filesystem::path& binary,
                                                   const std::filesystem::path& archive,
                                                   const std::filesystem::path& out_dir);

// Extracts `archive` into `out_dir` (existing files inside it are overwritten).
SevenZipRunResult seven_zip_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir,
                                    const SevenZipRunOptions& options);

// The command line as the log shows it: arguments joined by blanks, any "-p..."
// argument written as "-p***".
std::string masked_command_line(const std::vector<std::string>& argv);

}  // namespace corvan
