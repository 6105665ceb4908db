#pragma once

// Keeps the upload pipeline from packing an unfinished source: a file that is missing,
// empty, still being written or locked by another program, or a folder tree that cannot be
// read completely. Each check returns true or throws IOProtectionError naming the file and
// the reason; a check never retries.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvan {

class IOProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IOProtection {
public:
    IOProtection() = delete;

    // Full check of one file: exists, not empty, size steady (a file changed within the
    // last IO_STABILITY_CHECK_SECONDS is watched that long) and not flock-locked.
    static bool check_file_ready(const std::filesystem::path& file_path);

    // check_file_ready for every regular file below the folder (hidden ones included; links
    // to folders are not entered, broken links are passed over). A folder in the tree that
    // cannot be listed fails the check.
    static bool check_directory_ready(const std::filesystem::path& dir_path);

    static void _check_size_stability(const std::filesystem::path& file_path);
    static void _check_file_lock(const std::filesystem::path& file_path);
    static void _check_file_lock_unix(const std::filesystem::path& file_path);
    static void _check_file_lock_windows(const std::filesystem::path& file_path);
};

}  // namespace corvan
