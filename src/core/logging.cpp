/*
 * Builds named spdlog loggers on one process-wide distributing sink, so a sink added to it also
 * reaches loggers handed out earlier; the rest derives log paths and masks secrets.
 */
#include "core/logging.h"

#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvan::logging {
namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink() {
    static auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
        s->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        return s;
    }();
    return sink;
}

}  // namespace

// The mutex joins lookup and registration: without it two threads could both miss the name, and
// registering it twice throws.
std::shared_ptr<spdlog::logger> get(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, root_sink());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

std::filesystem::path get_log_dir(const std::filesystem::path& app_dir) { return app_dir / LOG_DIR_NAME; }
std::filesystem::path get_log_file(const std::filesystem::path& app_dir) { return get_log_dir(app_dir) / LOG_FILENAME; }

std::string mask_secret(std::string_view secret) {
    // Also keeps size() - 2 from wrapping round for lengths 0 and 1. "abcde" becomes "a***e".
    if (secret.size() <= 2) return "***";
    return std::string(1, secret.front()) + std::string(secret.size() - 2, '*') + secret.back();
}

}  // namespace corvan::logging
