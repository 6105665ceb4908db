#pragma once

// One logger per module (named after its dotted path, "src.core.config_manager"),
// all writing into one shared root. setup_logging() gives the root its two outputs:
// the size-rotated UTF-8 file <data>/logs/corvan.log (corvan.log.1 newest to
// corvan.log.5 oldest) and standard error. Line layout:
//
//   2026-01-31 12:00:00 [INFO    ] src.core.single_instance       │ message
//
// Level names are DEBUG, INFO, WARNING, ERROR and CRITICAL (spdlog's warn is
// WARNING, critical is CRITICAL; trace shows as DEBUG).
//
// Every record is one line of valid UTF-8: control characters in the message (line
// breaks included), the C1 controls, U+2028/U+2029 and the bidirectional controls are
// written escaped ("\\n", "\\u2029", "\\u202e"), and so is every byte that is not part of
// well-formed UTF-8 ("\\xff"; see escape_controls in core/system/text.h), so outside text
// can neither forge records nor make the file unreadable to a strict reader.

#include <cstddef>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace corvan::logging {

inline constexpr const char* LOG_DIR_NAME = "logs";
inline constexpr const char* LOG_FILENAME = "corvan.log";
inline constexpr std::size_t MAX_LOG_SIZE = 5242880;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr const char* LOG_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
// Width of the logger-name field; longer names are written whole.
inline constexpr std::size_t NAME_FIELD_WIDTH = 30;
// Name of the logger this module writes its own records through.
inline constexpr const char* ROOT_LOGGER_NAME = "root";

// The logger of one module. Every logger writes into the one shared root; loggers
// made before setup_logging() write to the file as soon as it has run.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Defines `log()` in an unnamed namespace of a .cpp file: the module's logger, made once.
//   CORVAN_MODULE_LOGGER("src.engine.processor")
#define CORVAN_MODULE_LOGGER(module_name)                                              \
    namespace {                                                                        \
    [[maybe_unused]] const std::shared_ptr<spdlog::logger>& log() {                    \
        static const std::shared_ptr<spdlog::logger> module_logger =                   \
            ::corvan::logging::get(module_name);                                       \
        return module_logger;                                                          \
    }                                                                                  \
    }

// The shared root every logger writes into. setup_logging() replaces its outputs;
// tests attach an extra output here to watch records.
std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink();

// Configures the root: rotating corvan.log in <app_dir>/logs plus standard error, and
// returns the log folder. The folder is created (owner-only) and the file opened for
// appending (owner-only); failures throw to the caller.
std::filesystem::path setup_logging(const std::filesystem::path& app_dir,
                                    spdlog::level::level_enum console_level = spdlog::level::info,
                                    spdlog::level::level_enum file_level = spdlog::level::debug);

// Deletes files directly in <app_dir>/logs whose name contains ".log" and whose
// modification time is older than max_age_days. Never throws for a single file.
void cleanup_old_logs(const std::filesystem::path& app_dir, int max_age_days = 7);

std::filesystem::path get_log_dir(const std::filesystem::path& app_dir);
std::filesystem::path get_log_file(const std::filesystem::path& app_dir);

// The level name used in the log line ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL").
std::string_view level_name(spdlog::level::level_enum level);

// Formats one record into the line layout above, with the line end.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// The file output: appends to `file`, flushes each record and rotates before a record
// that would make the file reach `max_size` bytes (file -> file.1 -> ... -> file.N).
// `max_size` is a parameter so tests can rotate with small files; the program uses
// MAX_LOG_SIZE.
class RotatingLogSink final : public spdlog::sinks::sink {
public:
    RotatingLogSink(std::filesystem::path file, std::size_t max_size = MAX_LOG_SIZE,
                    int backup_count = BACKUP_COUNT);
    ~RotatingLogSink() override;
    RotatingLogSink(const RotatingLogSink&) = delete;
    RotatingLogSink& operator=(const RotatingLogSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    // The line layout is fixed; a pattern is ignored, a formatter replaces LineFormatter.
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    void open_();
    void rotate_();

    std::mutex _mutex;
    std::unique_ptr<spdlog::formatter> _formatter;
    std::filesystem::path _file;
    std::size_t _max_size;
    int _backup_count;
    std::FILE* _fp = nullptr;
    std::size_t _size = 0;
};

// Masks a secret for log lines: first character, one star per inner character, last
// character (counted in code points); a value of two characters or fewer, or an empty
// one, shows as "***".
std::string mask_secret(std::string_view secret);

// Returns `text` with the password of every nzblnk: link in it masked: the value of
// each "p" field becomes "***". A link runs from its scheme to the end of the text, as
// the link parser reads it (blanks and quotes belong to the link), so a value is hidden
// up to the next '&' or the end of the text. Use it wherever a link may reach a log line.
// Linear in the text, whatever it holds.
std::string mask_nzblnk(std::string_view text);
// The values mask_nzblnk hides, as written.
std::vector<std::string> nzblnk_passwords(std::string_view text);
// A text the user handed over (a start's arguments): the passwords of its nzblnk: links are
// registered by value for the rest of the run (secret_mask::take_secrets, as written and as
// the link parser decodes them), and the text comes back with them masked (mask_nzblnk).
std::string take_nzblnk(std::string_view text);

}  // namespace corvan::logging
