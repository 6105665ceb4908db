#pragma once

// The two folders every run starts from: the program root (where the program's own
// files lie: resources/, src/i18n/locales) and the per-user data folder (settings,
// database, logs).

#include <filesystem>
#include <string>

namespace corvan {

// Name of the data folder below the home folder on every system but Windows.
inline constexpr const char* DATA_DIR_NAME = ".corvan-uploader";
// The folder below <home>/<DATA_DIR_NAME> where downloads are assembled while no temp
// folder is set (Settings → Download).
inline constexpr const char* DOWNLOAD_TEMP_DIR_NAME = "dl_temp";
// Name of the data folder below <home>/AppData/Roaming on Windows.
inline constexpr const char* WINDOWS_DATA_DIR_NAME = "CorvanUploader";

// The program root. An installed build is recognised by its executable's folder
// holding both "resources" and "src/i18n/locales"; that folder is used unchanged.
// Otherwise the program runs from its development tree and the root is the project
// folder (absolute, links resolved). Never creates anything.
std::filesystem::path get_app_root();

// The per-user data folder, created with every missing parent. The folder itself is
// kept private to the user (mode 0700), also when it existed before with a wider
// mode. Throws std::filesystem::filesystem_error when it cannot be created (for
// example a plain file of that name is in the way).
std::filesystem::path get_data_dir();

// The data folder for a platform ("windows" or anything else) and home folder,
// without touching the disk.
std::filesystem::path data_dir_for(const std::string& platform, const std::filesystem::path& home);

// The current user's home folder as the system reports it ($HOME, else the password
// database).
std::filesystem::path home_dir();

// One spelling per folder, for comparing folders: absolute, links resolved as far as the
// folder exists, "." and ".." and trailing separators removed. Never throws.
std::filesystem::path normalized_folder(const std::filesystem::path& dir) noexcept;

// Creates `dir` with its parents and restricts `dir` itself to its owner (0700).
void ensure_private_dir(const std::filesystem::path& dir);

// Restricts a file the program owns to its owner (0600). Errors are ignored: a file
// system without Unix modes keeps what it has.
void make_private_file(const std::filesystem::path& file) noexcept;

}  // namespace corvan
