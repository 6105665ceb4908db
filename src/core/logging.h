#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace corvan::logging {

inline constexpr const char* LOG_DIR_NAME = "logs";
inline constexpr const char* LOG_FILENAME = "corvan.log";
inline constexpr std::size_t MAX_LOG_SIZE = 5242880;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr const char* LOG_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";

// The logger of one module, named after its dotted path ("src.core.config_manager").
// Every logger writes into the one shared root; loggers made before setup_logging()
// start writing to the file as soon as it has run.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Configures the root: rotating corvan.log in <app_dir>/logs plus standard error.
std::filesystem::path setup_logging(const std::filesystem::path& app_dir,
                                    spdlog::level::level_enum console_level = spdlog::level::info,
                                    spdlog::level::level_enum file_level = spdlog::level::debug);

void cleanup_old_logs(const std::filesystem::path& app_dir, int max_age_days = 7);

std::filesystem::path get_log_dir(const std::filesystem::path& app_dir);
std::filesystem::path get_log_file(const std::filesystem::path& app_dir);

// Masks a secret for log lines: first character, stars, last character; a short or
// empty value shows as "***".
std::string mask_secret(std::string_view secret);

}  // namespace corvan::logging
