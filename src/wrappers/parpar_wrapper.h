#pragma once

// Creates the PAR2 recovery files of an upload with the PAR2 creator `parpar`
// from the tool folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "wrappers/tool_errors.h"

namespace corvan {

// A PAR2 run that failed; the message carries the exit code and the last
// output lines.
class ParParError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Block size: none (the tool's default slice of 256K), a byte count, or a text
// such as "Auto", "512 KB", "1 MB", "2048".
using ParParBlockSize = std::variant<std::monostate, std::int64_t, std::string>;

// The optional parameters of ParPar::generate, meant to be given by name.
struct ParParOptions {
    int redundancy_percent = 10;
    ParParBlockSize block_size{};
    std::string distribution = "balanced";
    int threads = 0;
    std::function<void(double)> progress_callback{};  // called on the calling thread
    int niceness = 0;                               // accepted, no effect
    // Stops the run: the tool is terminated and generate raises ParParError.
    std::stop_token stop_token{};
};

class ParPar {
public:
    // Throws ToolNotFoundError "parpar binary not found: <path>" when
    // binary_path is not an existing regular file.
    explicit ParPar(const std::filesystem::path& binary_path);

    // Writes the recovery files of input_files into output_dir and returns their
    // sorted paths. Throws ParParError when the tool fails.
    std::vector<std::filesystem::path> generate(const std::vector<std::filesystem::path>& input_files,
                                                const std::filesystem::path& output_dir,
                                                const ParParOptions& options = {}) const;

    // The argument list for one run (program path first). mem_mb is the tool's
    // memory limit (see memory_limit_mb).
    std::vector<std::string> build_command(const std::vector<std::filesystem::path>& input_files,
                                           const std::filesystem::path& output_dir, const ParParOptions& options,
                                           int mem_mb) const;

    // Base name of the recovery files: the stem of the first input file, or
    // "recovery" without input.
    static std::string base_name(const std::vector<std::filesystem::path>& input_files);

    // A quarter of the available memory in MiB, kept within 256..2048; 512 when
    // the available memory is unknown.
    static int memory_limit_mb(std::optional<std::uint64_t> available_bytes);
    // Available physical memory of the machine, if it can be read.
    static std::optional<std::uint64_t> available_memory_bytes();

    // "--input-slices" and its value, or nothing (the tool's default applies).
    static std::vector<std::string> block_size_args(const ParParBlockSize& block_size);

    // The tool's slice distribution for a distribution word.
    static std::string slice_dist(const std::string& distribution);

    // Number printed before the first '%' of a progress line.
    static std::optional<double> parse_progress(std::string_view line);

    const std::string& binary() const { return _binary; }

private:
    std::string _binary;
};

}  // namespace corvan
