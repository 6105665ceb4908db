#pragma once

// Watches the records that reach the shared logging root for the lifetime of the
// object: attach, run the code under test, then look at what was logged.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "core/system/logging.h"

namespace corvan::testing {

struct CapturedRecord {
    spdlog::level::level_enum level;
    std::string logger;
    std::string message;
    std::size_t thread_id = 0;  // the logging thread (spdlog's id: the kernel's thread id)
};

class CaptureSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(_mutex);
        _records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size()), msg.thread_id});
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    std::vector<CapturedRecord> records() {
        std::lock_guard lock(_mutex);
        return _records;
    }

private:
    std::mutex _mutex;
    std::vector<CapturedRecord> _records;
};

class LogCapture {
public:
    LogCapture() : _sink(std::make_shared<CaptureSink>()) {
        _sink->set_level(spdlog::level::trace);
        logging::root_sink()->add_sink(_sink);
    }
    ~LogCapture() { logging::root_sink()->remove_sink(_sink); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const { return _sink->records(); }

    // Records of one logger, optionally only those whose message contains `needle`.
    std::vector<CapturedRecord> from(const std::string& logger, const std::string& needle = {}) const {
        std::vector<CapturedRecord> out;
        for (auto& r : records()) {
            if (r.logger == logger && r.message.find(needle) != std::string::npos) out.push_back(r);
        }
        return out;
    }

    // True when no record anywhere contains `needle`.
    bool never_contains(const std::string& needle) const {
        auto all = records();
        return std::none_of(all.begin(), all.end(),
                            [&](const CapturedRecord& r) { return r.message.find(needle) != std::string::npos; });
    }

private:
    std::shared_ptr<CaptureSink> _sink;
};

}  // namespace corvan::testing
