/*
 * Keeps the upload and download history, the quarantine records and the per-day counters in one
 * SQLite file. Opening a store creates its folder, connects, brings the tables up to date and only
 * then enters the store in a process-wide list, which close_all_in walks to close the stores of
 * one folder. From then on each read or write is a body handed to `_cursor`, which takes the lock,
 * runs the statements and ends in _scope_commit, _scope_fail or _scope_abort. Methods may call
 * each other inside a body: record_completed_upload builds one transaction out of add_upload,
 * update_upload_status and record_stats this way.
 */
#include "core/storage/database.h"

#include <array>
#include <cmath>
#include <ctime>
#include <set>
#include <string_view>

#include <sqlite3.h>

#include "core/system/app_paths.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.core.database")

namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so a column added only here never
// reaches existing files; it needs a step in UPLOADS_UPGRADES. AUTOINCREMENT keeps the id of a
// deleted row from being given out again, so an id a caller still holds cannot come to name
// another upload.
constexpr const char* CREATE_UPLOADS = R"(CREATE TABLE IF NOT EXISTS uploads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    original_name TEXT NOT NULL,
    original_size INTEGER NOT NULL,
    file_hash TEXT NOT NULL,
    header_name TEXT,
    password TEXT,
    nzb_path TEXT,
    provider TEXT,
    newsgroup TEXT,
    status TEXT DEFAULT 'pending',
    retry_count INTEGER DEFAULT 0,
    created_at REAL NOT NULL,
    completed_at REAL,
    error_message TEXT
))";

// UNIQUE(date) carries the ON CONFLICT(date) clauses of record_stats and record_download_stats:
// SQLite rejects such a statement when no unique constraint matches it. It also holds the table to
// one row per day.
constexpr const char* CREATE_STATS = R"(CREATE TABLE IF NOT EXISTS stats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT NOT NULL,
    bytes_uploaded INTEGER DEFAULT 0,
    files_uploaded INTEGER DEFAULT 0,
    files_failed INTEGER DEFAULT 0,
    bytes_downloaded INTEGER DEFAULT 0,
    files_downloaded INTEGER DEFAULT 0,
    downloads_failed INTEGER DEFAULT 0,
    UNIQUE(date)
))";

// Columns that files written by earlier versions may lack, in the order they are added.
struct ColumnUpgrade {
    // Has to be the very column name that `alter` adds. If they differ, the column never counts as
    // present and the ALTER runs again at the next start, where it fails on a duplicate column.
    std::string_view name;
    std::string_view alter;
};
// Each step carries a constant default, so rows written before the column existed read as 0 in it.
// The array's size has to match the list, since a larger one would end in steps with no name and
// no statement.
constexpr std::array<ColumnUpgrade, 7> STATS_UPGRADES{{
    {"bytes_downloaded", "ALTER TABLE stats ADD COLUMN bytes_downloaded INTEGER DEFAULT 0"},
    {"files_downloaded", "ALTER TABLE stats ADD COLUMN files_downloaded INTEGER DEFAULT 0"},
    {"downloads_failed", "ALTER TABLE stats ADD COLUMN downloads_failed INTEGER DEFAULT 0"},
    {"upload_seconds", "ALTER TABLE stats ADD COLUMN upload_seconds REAL DEFAULT 0"},
    {"download_seconds", "ALTER TABLE stats ADD COLUMN download_seconds REAL DEFAULT 0"},
    {"timed_bytes_uploaded", "ALTER TABLE stats ADD COLUMN timed_bytes_uploaded INTEGER DEFAULT 0"},
    {"timed_bytes_downloaded", "ALTER TABLE stats ADD COLUMN timed_bytes_downloaded INTEGER DEFAULT 0"},
}};

// Columns of uploads added since the first version: where a watch-folder source was found
// and what it looked like when it was packed (see has_completed_upload).
// nzb_pending: the NZB document of an upload recorded before its NZB file was placed
// (see record_completed_upload); NULL once the file is in place.
constexpr std::array<ColumnUpgrade, 4> UPLOADS_UPGRADES{{
    {"source_folder", "ALTER TABLE uploads ADD COLUMN source_folder TEXT"},
    {"source_size", "ALTER TABLE uploads ADD COLUMN source_size INTEGER"},
    {"source_changed", "ALTER TABLE uploads ADD COLUMN source_changed REAL"},
    {"nzb_pending", "ALTER TABLE uploads ADD COLUMN nzb_pending TEXT"},
}};

// Every look-up of the history goes by name: without the index each one reads every row.
constexpr const char* CREATE_UPLOADS_NAME_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_uploads_original_name ON uploads (original_name)";

// No upgrade step covers this table, so a new column here would need one to reach existing files.
// Nothing ties a row to uploads: cleanup_old_records leaves these records alone.
constexpr const char* CREATE_QUARANTINE = R"(CREATE TABLE IF NOT EXISTS quarantine (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    original_name TEXT NOT NULL,
    original_path TEXT NOT NULL,
    quarantine_path TEXT,
    reason TEXT,
    retry_count INTEGER DEFAULT 0,
    quarantined_at REAL NOT NULL
))";

constexpr const char* CREATE_DOWNLOADS = R"(CREATE TABLE IF NOT EXISTS downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_name TEXT NOT NULL,
    nzb_name TEXT,
    download_size INTEGER DEFAULT 0,
    status TEXT DEFAULT 'pending',
    created_at REAL NOT NULL,
    completed_at REAL,
    error_message TEXT
))";

// Within this class the table is only created and, by wipe_all, emptied.
constexpr const char* CREATE_TEMPLATES = R"(CREATE TABLE IF NOT EXISTS templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    engine TEXT NOT NULL,
    content TEXT NOT NULL,
    format TEXT DEFAULT 'bbcode',
    created_at REAL NOT NULL,
    updated_at REAL
))";

// The version is itself the key, so storing the same number at each start adds nothing, while a
// different number would become a second row beside the first.
constexpr const char* CREATE_SCHEMA_VERSION =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)";

// Decides whether update_upload_status stamps completed_at. The match is exact, so "Completed"
// would count as not final.
bool is_final_status(std::string_view status) {
    return status == "completed" || status == "failed" || status == "quarantined";
}

// A non-finite duration would be stored as NULL and wipe the day's running sum.
double finite_or_zero(double seconds) { return std::isfinite(seconds) ? seconds : 0.0; }

}  // namespace

namespace {

// Every open store of the process, so a factory reset can close those in its folder.
struct OpenStores {
    // Lock order: close_all_in holds this mutex while it takes a store's own. Code inside a
    // `_cursor` scope must therefore not create or destroy a Database, which would take the two
    // the other way round and could deadlock.
    std::mutex mutex;
    // Not owned: the constructor enters a store and its destructor takes it out, so each pointer
    // found under the mutex is to a store that still exists.
    std::set<Database*> stores;
};

// Built on first use, from inside a Database constructor. A Database with static lifetime thus
// finishes construction after the list and is destroyed before it, so its destructor still finds
// the list.
OpenStores& open_stores() {
    static OpenStores s;
    return s;
}

}  // namespace

Database::Database(const std::filesystem::path& db_dir, Clock clock)
    : _db_path(db_dir / DB_FILENAME), _clock(std::move(clock)) {
    // SQLite creates a missing file but not a missing folder, so this has to come before _connect.
    // A folder that already exists is no error.
    std::filesystem::create_directories(db_dir);
    _connect();
    _initialize_schema();
    // Comes last on purpose: a constructor that throws never runs its destructor, so a store
    // entered before a failed _connect or _initialize_schema would leave a dangling pointer in the
    // list.
    auto& open = open_stores();
    std::lock_guard lock(open.mutex);
    open.stores.insert(this);
}

Database::~Database() {
    {
        // First out of the list: a reset closing the stores never meets a dying one.
        auto& open = open_stores();
        std::lock_guard lock(open.mutex);
        open.stores.erase(this);
    }
    std::lock_guard lock(_mutex);
    // close() only closes the connection and keeps the object; here it is freed.
    _conn.reset();
}

void Database::close_all_in(const std::filesystem::path& db_dir) noexcept {
    try {
        // Both sides go through normalized_folder so that they are compared in the same form. Only
        // a store directly in this folder matches, not one in a subfolder.
        const auto folder = normalized_folder(db_dir);
        auto& open = open_stores();
        // Held for the whole walk, so no store can leave the list and be destroyed while its
        // pointer is in use. db->close() in turn waits for a scope running on another thread.
        std::lock_guard lock(open.mutex);
        for (Database* db : open.stores) {
            if (normalized_folder(db->_db_path.parent_path()) != folder) continue;
            try {
                db->close();
            } catch (const std::exception& e) {
                log()->error("Failed to close database {}: {}", db->_db_path.string(), e.what());
            }
        }
    } catch (...) {
        // Nothing more to do: the reset deletes what it can.
    }
}

void Database::_connect() {
    auto conn = std::make_unique<sqlite::Connection>(_db_path);
    // In write-ahead logging, readers on other connections do not block a writer. SQLite then
    // keeps -wal and -shm files beside the database, which belong to it while it is open.
    conn->exec("PRAGMA journal_mode=WAL");
    // SQLite holds this per connection, not in the file, so it has to be set at each open. It has
    // no effect inside a transaction, hence its place before any scope.
    conn->exec("PRAGMA foreign_keys=ON");
    {
        std::lock_guard lock(_mutex);
        _conn = std::move(conn);
    }
    log()->info("Database connected: {}", _db_path.string());
}

// The order matters: tables first, then missing columns, then the indexes that name them. A
// failure passes out through the constructor, so no store exists with half a schema.
void Database::_initialize_schema() {
    _cursor([](Cursor& cur) {
        cur.execute(CREATE_UPLOADS);
        cur.execute(CREATE_STATS);

        // Add exactly the columns an existing table lacks; any failure is a real one.
        const auto upgrade = [&cur](const char* table, const auto& steps) {
            std::set<std::string, std::less<>> present;
            cur.execute(std::string("PRAGMA table_info(") + table + ")");
            // The rows are all read out before the loop below reuses the same cursor for its ALTER
            // statements.
            for (const auto& row : cur.fetchall()) present.insert(sqlite::as_text(row["name"]));
            for (const auto& step : steps) {
                // A stats table that ends at files_failed lacks all seven columns and gets them in
                // list order; one just made by CREATE_STATS already has the three download
                // counters and gets only the four timing columns.
                if (!present.contains(step.name)) cur.execute(step.alter);
            }
        };
        upgrade("stats", STATS_UPGRADES);
        upgrade("uploads", UPLOADS_UPGRADES);
        cur.execute(CREATE_UPLOADS_NAME_INDEX);
        // The few rows whose NZB is still to be placed, found at every start without a scan.
        cur.execute("CREATE INDEX IF NOT EXISTS idx_uploads_nzb_pending ON uploads (id) WHERE nzb_pending IS NOT NULL");

        cur.execute(CREATE_QUARANTINE);
        cur.execute(CREATE_DOWNLOADS);
        cur.execute(CREATE_TEMPLATES);
        cur.execute(CREATE_SCHEMA_VERSION);
        // OR IGNORE turns the key conflict of every later start into a no-op instead of an error.
        cur.execute("INSERT OR IGNORE INTO schema_version (version) VALUES (?)",
                    {std::int64_t{DB_VERSION}});
        log()->info("Database schema initialized.");
    });
}

void Database::close() {
    std::lock_guard lock(_mutex);
    if (_conn) {
        _conn->close();
        log()->debug("Database connection closed.");
    }
}

// Throws before `_cursor` has raised _depth or entered its try block, which is why work on a
// closed store is refused without a rollback or a log line.
sqlite::Connection& Database::_open_connection() {
    if (!_conn || !_conn->is_open()) {
        throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
    }
    return *_conn;
}

// Runs inside the try block of `_cursor`, so a commit that fails with a DatabaseError is rolled
// back and logged like a failed statement.
void Database::_scope_commit() { _conn->commit(); }

void Database::_scope_fail(const DatabaseError& error) noexcept {
    // The rollback goes first, so trouble in logging cannot leave the transaction open. Nothing
    // may escape from here, or the caller would lose the original error.
    _scope_abort();
    try {
        log()->error("Database error: {}", error.what());
    } catch (...) {
    }
}

void Database::_scope_abort() noexcept {
    try {
        if (_conn && _conn->is_open()) _conn->rollback();
    } catch (...) {
        // Nothing more can be done; SQLite rolls an open transaction back on close.
    }
}

// An empty Clock, the constructor's default, falls back to the system clock. Time stamps and
// statistics days both come through here, so a clock passed in governs both.
std::chrono::system_clock::time_point Database::_now_point() const {
    return _clock ? _clock() : std::chrono::system_clock::now();
}

// Seconds since the epoch with their fraction, the form of the REAL time columns: 1500 ms after
// the epoch gives 1.5.
double Database::_now() const {
    return std::chrono::duration<double>(_now_point().time_since_epoch()).count();
}

std::string Database::day_key(std::chrono::system_clock::time_point when) {
    // floor rounds down for moments before the epoch too: -0.5 s becomes -1, where plain
    // truncation would give 0 and could land on the next day.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(when));
    std::tm local{};
    // The day follows the process's time zone: 23:30 UTC on the 1st is already the 2nd at UTC+1.
    // localtime_r fills the caller's own struct, so threads do not share a result buffer.
    localtime_r(&t, &local);
    char buf[16];
    // A four-digit year takes ten characters and fits; if the text did not fit, strftime would
    // return 0 and the key would be empty.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return std::string(buf, n);
}

// ---------------------------------------------------------------- upload history

bool Database::is_duplicate(const std::string& file_hash, const std::string& original_name) {
    // Name and fingerprint must both match, so the same content under another name is no
    // duplicate, nor is an upload that is pending or failed. The empty check sits inside the
    // scope, so a closed store throws even then.
    return _cursor([&](Cursor& cur) {
        // A missing fingerprint identifies nothing.
        if (file_hash.empty()) return false;
        cur.execute(
            "SELECT id FROM uploads WHERE file_hash = ? AND original_name = ? AND status = 'completed' LIMIT 1",
            {file_hash, original_name});
        return cur.fetchone().has_value();
    });
}

bool Database::has_completed_upload(const std::string& original_name) {
    return _cursor([&](Cursor& cur) {
        cur.execute("SELECT id FROM uploads WHERE original_name = ? AND status = 'completed' LIMIT 1", {original_name});
        return cur.fetchone().has_value();
    });
}

bool Database::has_completed_upload(const std::string& original_name, const std::string& source_folder,
                                    std::int64_t size, double changed_at) {
    // Say a row holds folder A, size 100 and change 50.0. The same three values match it; folder B
    // does not, even at size 100, because the second branch needs a NULL folder. A row without a
    // folder that completed at 60 matches a change at 50 but not one at 70. The change time is
    // compared for exact equality, so callers must derive it the same way each time.
    return _cursor([&](Cursor& cur) {
        // A row that records its source matches only that folder's source as it was
        // packed; an older row (no folder recorded) by name and size, ended no earlier
        // than the source's last change.
        cur.execute(
            "SELECT id FROM uploads WHERE original_name = ? AND status = 'completed' AND ("
            "(source_folder = ? AND source_size = ? AND source_changed = ?) OR "
            "(source_folder IS NULL AND original_size = ? AND completed_at >= ?)) LIMIT 1",
            {original_name, source_folder, size, changed_at, size, changed_at});
        return cur.fetchone().has_value();
    });
}

std::int64_t Database::add_upload(const std::string& original_name, std::int64_t original_size,
                                  const std::string& file_hash,
                                  const std::optional<std::string>& header_name,
                                  const std::optional<std::string>& password,
                                  const std::optional<std::string>& provider,
                                  const std::optional<std::string>& newsgroup) {
    return _cursor([&](Cursor& cur) {
        cur.execute(
            "INSERT INTO uploads (original_name, original_size, file_hash, header_name, password, "
            "provider, newsgroup, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?)",
            {original_name, original_size, file_hash, sqlite::opt(header_name), sqlite::opt(password),
             sqlite::opt(provider), sqlite::opt(newsgroup), _now()});
        // Read while the scope still holds the lock, so an insert by another thread cannot come
        // between and supply the wrong id.
        return cur.lastrowid();
    });
}

void Database::update_upload_status(std::int64_t upload_id, const std::string& status,
                                    const std::optional<std::string>& nzb_path,
                                    const std::optional<std::string>& error_message) {
    _cursor([&](Cursor& cur) {
        // Both branches write nzb_path and error_message, so an argument left out replaces what
        // the row held rather than keeping it. An id that matches no row changes nothing and
        // raises no error.
        if (is_final_status(status)) {
            cur.execute(
                "UPDATE uploads SET status = ?, nzb_path = ?, error_message = ?, completed_at = ? WHERE id = ?",
                {status, sqlite::opt(nzb_path), sqlite::opt(error_message), _now(), upload_id});
        } else {
            // Leaves completed_at as it is.
            cur.execute("UPDATE uploads SET status = ?, nzb_path = ?, error_message = ? WHERE id = ?",
                        {status, sqlite::opt(nzb_path), sqlite::opt(error_message), upload_id});
        }
    });
}

std::int64_t Database::record_completed_upload(const CompletedUpload& u) {
    // The nested calls join this one transaction.
    return _cursor([&](Cursor& cur) {
        // The row starts as "pending" and turns "completed" below; both happen before the commit,
        // so no other connection sees the state between. An error in a nested call passes through
        // its inner scope to this one, which rolls everything back.
        const auto id =
            add_upload(u.original_name, u.original_size, u.file_hash, u.header_name, u.password, u.provider, u.newsgroup);
        // Without a source the three columns stay NULL, and has_completed_upload then judges the
        // row by name, size and completion time.
        if (u.source) {
            cur.execute("UPDATE uploads SET source_folder = ?, source_size = ?, source_changed = ? WHERE id = ?",
                        {u.source->folder, u.source->size, u.source->changed, id});
        }
        update_upload_status(id, "completed", u.nzb_path);
        if (u.nzb_pending) cur.execute("UPDATE uploads SET nzb_pending = ? WHERE id = ?", {*u.nzb_pending, id});
        // Two byte counts go in: original_size for the day's total, uploaded_bytes only for the
        // speed figures.
        record_stats(u.original_size, true, u.upload_seconds, u.uploaded_bytes);
        return id;
    });
}

void Database::set_placed_nzb(std::int64_t upload_id, const std::string& nzb_path) {
    _cursor([&](Cursor& cur) {
        // One statement sets the path and drops the document, so the row leaves pending_nzbs
        // exactly when it names the placed file.
        cur.execute("UPDATE uploads SET nzb_path = ?, nzb_pending = NULL WHERE id = ?", {nzb_path, upload_id});
    });
}

std::vector<Database::PendingNzb> Database::pending_nzbs() {
    return _cursor([&](Cursor& cur) {
        // The WHERE condition repeats that of the partial index, which lets SQLite use it. The
        // rows are read by position below, so the column order here and the indices there must
        // change together.
        cur.execute("SELECT id, original_name, password, nzb_path, nzb_pending FROM uploads "
                    "WHERE nzb_pending IS NOT NULL ORDER BY id",
                    {});
        std::vector<PendingNzb> out;
        for (const auto& row : cur.fetchall()) {
            out.push_back(PendingNzb{sqlite::as_int(row[0]), sqlite::as_text(row[1]), sqlite::as_text(row[2]),
                                     sqlite::as_text(row[3]), sqlite::as_text(row[4])});
        }
        return out;
    });
}

std::int64_t Database::increment_retry(std::int64_t upload_id) {
    // Update and read share one scope, so the result is the count this call produced: a new row
    // gives 1 the first time. An unknown id gives 0.
    return _cursor([&](Cursor& cur) -> std::int64_t {
        cur.execute("UPDATE uploads SET retry_count = retry_count + 1 WHERE id = ?", {upload_id});
        cur.execute("SELECT retry_count FROM uploads WHERE id = ?", {upload_id});
        const auto row = cur.fetchone();
        return row ? sqlite::as_int((*row)[0]) : 0;
    });
}

// ---------------------------------------------------------------- daily statistics

void Database::record_stats(std::int64_t bytes_uploaded, bool success, double seconds, std::int64_t timed_bytes) {
    seconds = finite_or_zero(seconds);
    // Bytes without a duration must not raise the speed: 500 bytes in 0 seconds add 500 to
    // bytes_uploaded but nothing to timed_bytes_uploaded. A duration of NaN has become 0 by now
    // and counts the same way.
    const std::int64_t timed = seconds > 0 ? timed_bytes : 0;
    _cursor([&](Cursor& cur) {
        // The day is taken once the store is ours, so a recording that waited past
        // midnight counts for the new day.
        const std::string day = day_key(_now_point());
        if (success) {
            // The day's first upload inserts the row, later ones add to it: 1000 bytes in 2 s,
            // then 500 in 1 s, give 1500 bytes, 2 files and 3 s. COALESCE is needed because NULL
            // plus a number is NULL. The first four values fill the new row and the last three
            // repeat them for the update, so both groups must keep the order of their
            // placeholders.
            cur.execute(
                "INSERT INTO stats (date, bytes_uploaded, files_uploaded, upload_seconds, timed_bytes_uploaded) "
                "VALUES (?, ?, 1, ?, ?) ON CONFLICT(date) DO UPDATE SET "
                "bytes_uploaded = COALESCE(bytes_uploaded, 0) + ?, "
                "files_uploaded = COALESCE(files_uploaded, 0) + 1, "
                "upload_seconds = COALESCE(upload_seconds, 0) + ?, "
                "timed_bytes_uploaded = COALESCE(timed_bytes_uploaded, 0) + ?",
                {day, bytes_uploaded, seconds, timed, bytes_uploaded, seconds, timed});
        } else {
            // A failure only counts the file; the bytes and seconds passed in are not recorded.
            cur.execute(
                "INSERT INTO stats (date, files_failed) VALUES (?, 1) ON CONFLICT(date) DO UPDATE SET "
                "files_failed = COALESCE(files_failed, 0) + 1",
                {day});
        }
    });
}

void Database::record_download_stats(std::int64_t bytes_downloaded, bool success, double seconds) {
    seconds = finite_or_zero(seconds);
    // There is no separate figure for bytes sent in the time, so with a duration the whole
    // download counts as timed.
    const std::int64_t timed = seconds > 0 ? bytes_downloaded : 0;
    _cursor([&](Cursor& cur) {
        const std::string day = day_key(_now_point());
        if (success) {
            cur.execute(
                "INSERT INTO stats (date, bytes_downloaded, files_downloaded, download_seconds, "
                "timed_bytes_downloaded) VALUES (?, ?, 1, ?, ?) ON CONFLICT(date) DO UPDATE SET "
                "bytes_downloaded = COALESCE(bytes_downloaded, 0) + ?, "
                "files_downloaded = COALESCE(files_downloaded, 0) + 1, "
                "download_seconds = COALESCE(download_seconds, 0) + ?, "
                "timed_bytes_downloaded = COALESCE(timed_bytes_downloaded, 0) + ?",
                {day, bytes_downloaded, seconds, timed, bytes_downloaded, seconds, timed});
        } else {
            cur.execute(
                "INSERT INTO stats (date, downloads_failed) VALUES (?, 1) ON CONFLICT(date) DO UPDATE SET "
                "downloads_failed = COALESCE(downloads_failed, 0) + 1",
                {day});
        }
    });
}

Database::RowList Database::get_stats(std::int64_t days) {
    return _cursor([&](Cursor& cur) {
        // Keys of the form YYYY-MM-DD sort as text in date order. Days without any recording have
        // no row, so 30 rows can reach back further than 30 days.
        cur.execute("SELECT * FROM stats ORDER BY date DESC LIMIT ?", {days});
        return cur.fetchall_maps();
    });
}

Database::RowMap Database::get_total_stats() {
    return _cursor([](Cursor& cur) {
        // SUM over an empty table is NULL, which COALESCE turns into 0. The aliases are the keys
        // callers find in the map.
        cur.execute(
            "SELECT COALESCE(SUM(bytes_uploaded), 0) AS total_bytes, "
            "COALESCE(SUM(files_uploaded), 0) AS total_files, "
            "COALESCE(SUM(files_failed), 0) AS total_failed, "
            "COALESCE(SUM(bytes_downloaded), 0) AS total_bytes_dl, "
            "COALESCE(SUM(files_downloaded), 0) AS total_files_dl, "
            "COALESCE(SUM(downloads_failed), 0) AS total_dl_failed FROM stats");
        // An aggregate without GROUP BY yields one row even for an empty table, so the empty map
        // is only a fallback.
        const auto row = cur.fetchone();
        return row ? row->to_map() : RowMap{};
    });
}

// ---------------------------------------------------------------- history, quarantine, maintenance

Database::RowList Database::get_recent_uploads(std::int64_t limit) {
    return _cursor([&](Cursor& cur) {
        // The id settles the order of rows with equal times, newest first. Only the listed columns
        // reach the caller, so the maps carry no password. A negative limit returns all rows.
        cur.execute(
            "SELECT original_name, original_size, status, created_at, completed_at FROM uploads "
            "ORDER BY created_at DESC, id DESC LIMIT ?",
            {limit});
        return cur.fetchall_maps();
    });
}

Database::RowList Database::get_recent_downloads(std::int64_t limit) {
    return _cursor([&](Cursor& cur) {
        cur.execute(
            "SELECT content_name, nzb_name, download_size, status, created_at, completed_at, error_message "
            "FROM downloads ORDER BY created_at DESC, id DESC LIMIT ?",
            {limit});
        return cur.fetchall_maps();
    });
}

void Database::record_download(const std::string& content_name, const std::string& nzb_name,
                               std::int64_t download_size, const std::string& status, const std::string& error) {
    _cursor([&](Cursor& cur) {
        // Read once, so created_at and completed_at of a download are the same moment: the row is
        // written in one go, with its status given by the caller.
        const double now = _now();
        cur.execute(
            "INSERT INTO downloads (content_name, nzb_name, download_size, status, created_at, completed_at, "
            "error_message) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {content_name, nzb_name, download_size, status, now, now, error});
    });
}

void Database::add_quarantine(const std::string& original_name, const std::string& original_path,
                              const std::string& quarantine_path, const std::string& reason,
                              std::int64_t retry_count) {
    // Writes only the quarantine record; the status of a matching upload is changed separately,
    // through update_upload_status.
    _cursor([&](Cursor& cur) {
        cur.execute(
            "INSERT INTO quarantine (original_name, original_path, quarantine_path, reason, retry_count, "
            "quarantined_at) VALUES (?, ?, ?, ?, ?, ?)",
            {original_name, original_path, quarantine_path, reason, retry_count, _now()});
    });
}

Database::RowList Database::get_quarantine() {
    return _cursor([](Cursor& cur) {
        cur.execute("SELECT * FROM quarantine ORDER BY quarantined_at DESC, id DESC");
        return cur.fetchall_maps();
    });
}

void Database::cleanup_old_records(std::int64_t days) {
    _cursor([&](Cursor& cur) {
        // Days are fixed spans of 86400 seconds, not calendar days: 90 days are 7776000 seconds
        // before now.
        const double cutoff = _now() - static_cast<double>(days) * 86400.0;
        // Age runs from created_at, not completion. Pending and quarantined rows stay whatever
        // their age. A deleted upload no longer counts for is_duplicate or has_completed_upload,
        // while the statistics keep its figures.
        cur.execute("DELETE FROM uploads WHERE created_at < ? AND status IN ('completed', 'failed')", {cutoff});
        const std::int64_t removed = cur.rowcount();
        if (removed > 0) log()->info("Cleaned up {} old upload records.", removed);
    });
}

void Database::wipe_all() {
    log()->warn("EMERGENCY WIPE: Deleting all database records.");
    // One scope covers all five tables, so either all are emptied or none is. The tables and
    // schema_version remain, so the store stays usable, and new ids continue after the old ones.
    _cursor([](Cursor& cur) {
        cur.execute("DELETE FROM uploads");
        cur.execute("DELETE FROM stats");
        cur.execute("DELETE FROM quarantine");
        cur.execute("DELETE FROM templates");
        cur.execute("DELETE FROM downloads");
    });
}

}  // namespace corvan
