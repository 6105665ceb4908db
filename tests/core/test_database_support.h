#pragma once

// Small fixtures shared by the database tests: a settable clock, the store's log lines
// and raw access to a SQLite file through the C API
// (to build old-layout files and to look at what the store wrote).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/storage/database.h"
#include "core/system/logging.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan::dbtest {

using TempDir = corvan::testing::ScratchDir;

// A clock the test moves by hand; copies of fn() all see the same time.
class ManualClock {
public:
    explicit ManualClock(double epoch_seconds = 1'780'000'000.0) { set(epoch_seconds); }
    void set(double epoch_seconds) { _us->store(static_cast<std::int64_t>(epoch_seconds * 1e6)); }
    void set(std::chrono::system_clock::time_point tp) {
        _us->store(std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count());
    }
    void advance(double seconds) { _us->fetch_add(static_cast<std::int64_t>(seconds * 1e6)); }
    double now() const { return static_cast<double>(_us->load()) / 1e6; }
    Database::Clock fn() const {
        auto us = _us;
        return [us] { return std::chrono::system_clock::time_point(std::chrono::microseconds(us->load())); };
    }

private:
    std::shared_ptr<std::atomic<std::int64_t>> _us = std::make_shared<std::atomic<std::int64_t>>(0);
};

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// What the store's own logger writes while the object lives.
class StoreLog {
public:
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (auto& r : _capture.from("src.core.database")) out.push_back({r.level, r.message});
        return out;
    }
    int count_starting(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines()) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    corvan::testing::LogCapture _capture;
};

// Direct access to a SQLite file, independent of the store under test.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.string().c_str(), &_db) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        sqlite3_busy_timeout(_db, 10000);
    }
    ~RawDb() { sqlite3_close(_db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string message = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(message + " in: " + sql);
        }
    }

    // Every value as text; NULL as "<null>".
    std::vector<std::vector<std::string>> query(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        char* err = nullptr;
        auto cb = [](void* out, int n, char** values, char**) -> int {
            auto* r = static_cast<std::vector<std::vector<std::string>>*>(out);
            std::vector<std::string> row;
            for (int i = 0; i < n; ++i) row.emplace_back(values[i] ? values[i] : "<null>");
            r->push_back(std::move(row));
            return 0;
        };
        if (sqlite3_exec(_db, sql.c_str(), cb, &rows, &err) != SQLITE_OK) {
            std::string message = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(message + " in: " + sql);
        }
        return rows;
    }

    std::string scalar(const std::string& sql) {
        auto rows = query(sql);
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }

    std::vector<std::string> column_names(const std::string& table) {
        std::vector<std::string> names;
        for (auto& row : query("PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
        return names;
    }

private:
    sqlite3* _db = nullptr;
};

}  // namespace corvan::dbtest
