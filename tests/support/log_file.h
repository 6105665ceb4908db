#pragma once

// The program's log file for the lifetime of the object: a RotatingLogSink with the
// program's line layout attached to the shared logging root, writing into `file`. Tests
// run code, then read the lines as the program's log file would hold them (and as the
// Support page shows them).
//
// Threads: any; lines() reads the file, which the sink flushes record by record.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/system/logging.h"

namespace corvan::testing {

class LogFile {
public:
    explicit LogFile(std::filesystem::path file)
        : _file(std::move(file)), _sink(std::make_shared<logging::RotatingLogSink>(_file)) {
        logging::root_sink()->add_sink(_sink);
    }
    ~LogFile() { logging::root_sink()->remove_sink(_sink); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::filesystem::path& path() const { return _file; }

    std::vector<std::string> lines() const {
        std::ifstream in(_file, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Lines holding a message key ("@@") that was written instead of its text.
    std::vector<std::string> lines_with_keys() const {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.find("@@") != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    std::filesystem::path _file;
    std::shared_ptr<logging::RotatingLogSink> _sink;
};

}  // namespace corvan::testing
