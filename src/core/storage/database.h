#pragma once

// The program's history store: one SQLite file (corvan.db) in the data folder holding the
// upload history with its duplicate check, the daily statistics, the download history and
// the quarantine records.
//
// Thread safety: one connection serves every thread. Each operation runs in one scope
// (`_cursor`) that holds the store's lock from its first statement to its commit or
// rollback, so scopes of different threads never interleave. A scope opened inside
// another scope on the same thread joins the outer one (only the outermost commits).

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/storage/sqlite.h"

namespace corvan {

inline constexpr const char* DB_FILENAME = "corvan.db";
inline constexpr int DB_VERSION = 1;

class Database {
public:
    using Value = sqlite::Value;
    using Row = sqlite::Row;
    using RowMap = sqlite::RowMap;
    using RowList = std::vector<RowMap>;
    using Cursor = sqlite::Cursor;
    // Source of "now" for time stamps and the statistics day; the system clock unless a
    // test passes its own.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Creates db_dir (with missing parents), opens <db_dir>/corvan.db and sets up the
    // schema. Throws std::filesystem::filesystem_error or DatabaseError on failure.
    explicit Database(const std::filesystem::path& db_dir, Clock clock = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& db_path() const noexcept { return _db_path; }

    // Closes the connection (an open transaction is not committed). Waits for a scope
    // running on another thread to finish. Every later operation throws DatabaseError.
    void close();
    // Closes every open store of this process whose file lies in `db_dir` (the factory
    // reset, so no caller has to remember its database). A failure is logged and the
    // next store is closed all the same.
    static void close_all_in(const std::filesystem::path& db_dir) noexcept;

    // The transaction scope: runs body(Cursor&) under the store's lock, commits when it
    // returns normally (returning its value), and on a DatabaseError rolls back, logs
    // "Database error: <message>" and rethrows. Any other exception rolls back silently and
    // passes on. On a closed store it throws DatabaseError without a log line.
    template <class Body>
    auto _cursor(Body&& body) -> std::invoke_result_t<Body&, Cursor&>;

    // --- upload history ---
    // One finished upload in one transaction: the history row (status "completed", NZB
    // path, completion time) and the day's statistics. A crash leaves both or neither.
    struct CompletedUpload {
        std::string original_name;
        std::int64_t original_size = 0;
        std::string file_hash;
        std::optional<std::string> header_name;
        std::optional<std::string> password;
        std::optional<std::string> provider;
        std::optional<std::string> newsgroup;
        std::optional<std::string> nzb_path;
        double upload_seconds = 0.0;     // for the statistics' speed figures
        std::int64_t uploaded_bytes = 0;  // bytes sent in that time
        // A watch-folder source: its folder (the path as watched), and its size and newest
        // change when it was packed.
        struct Source {
            std::string folder;
            std::int64_t size = 0;
            double changed = 0.0;
        };
        std::optional<Source> source;
        // The NZB document, kept with the row until its file is placed (set_placed_nzb):
        // recorded before the file gets its name, so a crash in between neither loses the
        // NZB nor leaves the upload unrecorded (pending_nzbs).
        std::optional<std::string> nzb_pending;
    };
    std::int64_t record_completed_upload(const CompletedUpload& upload);
    // The NZB of upload `upload_id` lies at `nzb_path`: the row names it and lets go of
    // its document.
    void set_placed_nzb(std::int64_t upload_id, const std::string& nzb_path);
    // Uploads recorded whose NZB file was not yet placed (a crash came between).
    struct PendingNzb {
        std::int64_t id = 0;
        std::string original_name;
        std::string password;
        std::string nzb_path;  // where it was to go
        std::string document;
    };
    std::vector<PendingNzb> pending_nzbs();

    bool is_duplicate(const std::string& file_hash, const std::string& original_name);
    // Whether any completed upload has this name (a cheap look before a fingerprint).
    bool has_completed_upload(const std::string& original_name);
    // Whether a completed upload is of the source named `original_name` in the watch
    // folder `source_folder` (the path as watched) with this size and newest change
    // (seconds since the epoch): a source unchanged since it was posted, judged without
    // reading its content. An upload recorded without its folder (by an earlier version)
    // counts when name and size match and it ended no earlier than `changed_at`.
    bool has_completed_upload(const std::string& original_name, const std::string& source_folder, std::int64_t size,
                              double changed_at);
    std::int64_t add_upload(const std::string& original_name, std::int64_t original_size,
                            const std::string& file_hash,
                            const std::optional<std::string>& header_name = std::nullopt,
                            const std::optional<std::string>& password = std::nullopt,
                            const std::optional<std::string>& provider = std::nullopt,
                            const std::optional<std::string>& newsgroup = std::nullopt);
    void update_upload_status(std::int64_t upload_id, const std::string& status,
                              const std::optional<std::string>& nzb_path = std::nullopt,
                              const std::optional<std::string>& error_message = std::nullopt);
    std::int64_t increment_retry(std::int64_t upload_id);

    // --- daily statistics (local calendar day, taken when the recording is made) ---
    void record_stats(std::int64_t bytes_uploaded, bool success = true, double seconds = 0.0,
                      std::int64_t timed_bytes = 0);
    void record_download_stats(std::int64_t bytes_downloaded, bool success = true, double seconds = 0.0);
    // Newest day first; `days` is a row count (negative: all rows).
    RowList get_stats(std::int64_t days = 30);
    // total_bytes, total_files, total_failed, total_bytes_dl, total_files_dl, total_dl_failed.
    RowMap get_total_stats();

    // --- history lists, quarantine records, maintenance ---
    RowList get_recent_uploads(std::int64_t limit = 20);
    RowList get_recent_downloads(std::int64_t limit = 20);
    void record_download(const std::string& content_name, const std::string& nzb_name,
                         std::int64_t download_size, const std::string& status,
                         const std::string& error = std::string());
    void add_quarantine(const std::string& original_name, const std::string& original_path,
                        const std::string& quarantine_path, const std::string& reason,
                        std::int64_t retry_count);
    RowList get_quarantine();
    void cleanup_old_records(std::int64_t days = 90);
    void wipe_all();

    // The statistics day key of a moment: local date as YYYY-MM-DD.
    static std::string day_key(std::chrono::system_clock::time_point when);

private:
    void _connect();
    void _initialize_schema();
    double _now() const;
    std::chrono::system_clock::time_point _now_point() const;

    // Scope plumbing (called with _mutex held).
    sqlite::Connection& _open_connection();
    void _scope_commit();
    void _scope_fail(const DatabaseError& error) noexcept;
    void _scope_abort() noexcept;

    std::filesystem::path _db_path;
    std::unique_ptr<sqlite::Connection> _conn;
    Clock _clock;
    std::recursive_mutex _mutex;
    int _depth = 0;   // nesting of scopes on the thread holding _mutex
};

template <class Body>
auto Database::_cursor(Body&& body) -> std::invoke_result_t<Body&, Cursor&> {
    using Result = std::invoke_result_t<Body&, Cursor&>;
    std::unique_lock lock(_mutex);
    Cursor cursor(_open_connection());   // throws (unlogged) when closed
    ++_depth;
    struct DepthGuard {
        int& depth;
        ~DepthGuard() { --depth; }
    } depth_guard{_depth};
    const bool outermost = _depth == 1;
    try {
        if constexpr (std::is_void_v<Result>) {
            body(cursor);
            cursor.close();
            if (outermost) _scope_commit();
        } else {
            Result result = body(cursor);
            cursor.close();
            if (outermost) _scope_commit();
            return result;
        }
    } catch (const DatabaseError& error) {
        cursor.close();
        if (outermost) _scope_fail(error);
        throw;
    } catch (...) {
        cursor.close();
        if (outermost) _scope_abort();
        throw;
    }
}

}  // namespace corvan
