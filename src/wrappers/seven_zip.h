#pragma once

// Packs one file or folder into a password-protected, split 7z archive with the
// 7-Zip console program `7zz`.
//
// The password reaches 7-Zip on its standard input ("-p" without a value), never
// on the command line; paths reach it after "--" with wildcards switched off
// ("-spd"), so a name is always a literal name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "wrappers/tool_errors.h"

namespace corvan {

// A 7-Zip run that failed; the message carries the exit code and the last
// output lines.
class SevenZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The optional parameters of SevenZip::compress, meant to be given by name:
//   zip.compress(src, out, pw, {.archive_name = "abc", .compression_level = 5});
struct SevenZipOptions {
    std::optional<std::string> archive_name{};  // none: the stem of the source
    std::optional<int> part_size_mb{};          // none: automatic volume size
    std::optional<int> part_count{};            // used only when greater than 1
    std::string method = "LZMA2";
    int compression_level = 0;
    std::string dictionary_size = "32m";
    int word_size = 32;
    bool solid_blocks = true;
    bool encrypt_headers = true;
    std::function<void(double)> progress_callback{};  // called on the calling thread
    int niceness = 0;                               // accepted, no effect
    // Stops the run: 7-Zip is terminated and compress raises SevenZipError.
    std::stop_token stop_token{};
    // 7-Zip runs in this folder; a relative `source` is then stored with its path as given
    // ("a/b" keeps "a/b/…" in the archive). Empty: the program's current folder.
    std::filesystem::path working_dir{};
    // Links are stored as links ("-snl"), never followed: 7-Zip then reads nothing a link
    // swapped in after the program's own checks leads to.
    bool store_links_as_links = false;
    // Paths left out of the archive ("-x!<path>"), as they would be stored.
    std::vector<std::filesystem::path> exclude{};
};

class SevenZip {
public:
    // Throws ToolNotFoundError "7zz binary not found: <path>" when binary_path
    // is not an existing regular file.
    explicit SevenZip(const std::filesystem::path& binary_path);

    // Packs `source` into output_dir/<archive name>.7z[.001 ...] and returns the
    // sorted part paths (the single archive when it was not split; empty when
    // nothing was written). Throws SevenZipError when 7-Zip fails.
    std::vector<std::filesystem::path> compress(const std::filesystem::path& source,
                                                const std::filesystem::path& output_dir,
                                                const std::string& password,
                                                const SevenZipOptions& options = {}) const;

    // Volume size in MB for a source of the given size (PART_SIZE_RULES).
    static int _auto_part_size(std::uint64_t file_size_bytes);
    // Size of a file, or the sum of all regular files below a folder; 0 otherwise.
    static std::uint64_t _get_size(const std::filesystem::path& path);

    // Volume size in MB compress uses for these options (measures the source
    // only when a part count or the automatic size needs it).
    static int volume_size_mb(const std::filesystem::path& source, const SevenZipOptions& options);

    // The argument list for one run (program path first). The password is not in
    // it: it is written to 7-Zip's standard input.
    std::vector<std::string> build_command(const std::filesystem::path& archive_path,
                                           const std::filesystem::path& source, int volume_mb,
                                           const SevenZipOptions& options) const;

    // Dictionary size text as 7-Zip reads it: "64 KB" -> "64k", "32 MB" -> "32m",
    // "1536mb" -> "1536m", "1G" -> "1g".
    static std::string normalise_dictionary_size(const std::string& text);

    // Percentage printed before the first '%' of a progress line, if it is a
    // whole number.
    static std::optional<double> parse_progress(std::string_view line);

    const std::string& binary() const { return _binary; }

private:
    std::string _binary;
};

}  // namespace corvan
