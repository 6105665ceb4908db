#include "core/storage/sqlite.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvan::sqlite {
namespace {

std::string keyword_of(std::string_view sql) {
    std::size_t i = 0;
    // Skip white space and comments before the first keyword.
    while (i < sql.size()) {
        const unsigned char c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c)) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const auto nl = sql.find('\n', i);
            i = nl == std::string_view::npos ? sql.size() : nl + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
        ++i;
    }
    return word;
}

// True when the text after the first statement holds nothing but white space, comments
// and semicolons, so exactly one statement runs.
bool only_space_or_comments(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
        if (std::isspace(static_cast<unsigned char>(rest[i])) || rest[i] == ';') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            const auto nl = rest.find('\n', i);
            i = nl == std::string_view::npos ? rest.size() : nl + 1;
        } else if (rest.substr(i, 2) == "/*") {
            const auto end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

DatabaseError error_from(sqlite3* db, int rc) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    return DatabaseError(message ? message : "unknown SQLite error", rc & 0xff, extended);
}

DatabaseError closed_error() {
    return DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
}

#ifndef _WIN32
// A new database file is created readable by its owner only; an existing file and its
// side files lose group and other access. SQLite gives the -wal and -shm files it
// creates the mode of the database file.
void prepare_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path p = path;
        p += suffix;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
            st.st_uid == ::geteuid()) {
            ::chmod(p.c_str(), st.st_mode & 0700);
        }
    }
}
#endif

}  // namespace

// ---------------------------------------------------------------- values and rows

std::int64_t as_int(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (is_null(v)) return 0;
    throw std::bad_variant_access{};
}

double as_double(const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (is_null(v)) return 0.0;
    throw std::bad_variant_access{};
}

std::string as_text(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return buf;
    }
    return {};
}

const std::vector<std::string>& Row::names() const {
    static const std::vector<std::string> none;
    return _names ? *_names : none;
}

const Value& Row::operator[](std::string_view name) const {
    const auto& n = names();
    for (std::size_t i = 0; i < n.size() && i < _values.size(); ++i) {
        if (n[i] == name) return _values[i];
    }
    throw std::out_of_range("no column named " + std::string(name));
}

bool Row::contains(std::string_view name) const noexcept {
    const auto& n = names();
    return std::find(n.begin(), n.end(), name) != n.end();
}

RowMap Row::to_map() const {
    RowMap map;
    const auto& n = names();
    for (std::size_t i = 0; i < n.size() && i < _values.size(); ++i) map.emplace(n[i], _values[i]);
    return map;
}

// ---------------------------------------------------------------- statement

Statement::Statement(Connection& conn, std::string_view sql) : _db(conn.handle()) {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &_stmt, &tail);
    if (rc != SQLITE_OK) {
        _stmt = nullptr;
        throw error_from(_db, rc);
    }
    // The tail pointer points into `sql`, which need not be NUL-terminated.
    const std::string_view rest =
        tail ? std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)) : std::string_view();
    if (!only_space_or_comments(rest)) {
        finalize();
        throw DatabaseError("You can only execute one statement at a time.", SQLITE_MISUSE);
    }
    const std::string kw = keyword_of(sql);
    _is_dml = kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE";
    if (_stmt) {
        auto names = std::make_shared<std::vector<std::string>>();
        const int n = sqlite3_column_count(_stmt);
        names->reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(_stmt, i);
            names->emplace_back(name ? name : "");
        }
        _names = std::move(names);
    }
}

Statement::~Statement() { finalize(); }

Statement::Statement(Statement&& other) noexcept
    : _db(std::exchange(other._db, nullptr)),
      _stmt(std::exchange(other._stmt, nullptr)),
      _is_dml(other._is_dml),
      _names(std::move(other._names)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        finalize();
        _db = std::exchange(other._db, nullptr);
        _stmt = std::exchange(other._stmt, nullptr);
        _is_dml = other._is_dml;
        _names = std::move(other._names);
    }
    return *this;
}

void Statement::finalize() noexcept {
    if (_stmt) sqlite3_finalize(_stmt);
    _stmt = nullptr;
}

void Statement::bind(int index, const Value& value) {
    if (!_stmt) throw DatabaseError("Statement has no parameters to bind.", SQLITE_RANGE);
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(_stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(_stmt, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        rc = sqlite3_bind_text64(_stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        rc = sqlite3_bind_null(_stmt, index);
    }
    if (rc != SQLITE_OK) throw error_from(_db, rc);
}

void Statement::bind_all(const std::vector<Value>& params) {
    const int expected = _stmt ? sqlite3_bind_parameter_count(_stmt) : 0;
    if (static_cast<std::size_t>(expected) != params.size()) {
        throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                                std::to_string(expected) + ", and there are " +
                                std::to_string(params.size()) + " supplied.",
                            SQLITE_RANGE);
    }
    for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
}

bool Statement::step() {
    if (!_stmt) return false;
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw error_from(_db, rc);
}

void Statement::reset() {
    if (_stmt) {
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
    }
}

int Statement::column_count() const { return _stmt ? sqlite3_column_count(_stmt) : 0; }

Row Statement::row() const {
    std::vector<Value> values;
    const int n = column_count();
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(_stmt, i)) {
            case SQLITE_INTEGER:
                values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(_stmt, i)));
                break;
            case SQLITE_FLOAT:
                values.emplace_back(sqlite3_column_double(_stmt, i));
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(_stmt, i));
                const int bytes = sqlite3_column_bytes(_stmt, i);
                values.emplace_back(std::string(data ? data : "", data ? static_cast<std::size_t>(bytes) : 0));
                break;
            }
            default:
                values.emplace_back(std::monostate{});
        }
    }
    return Row(_names, std::move(values));
}

// ---------------------------------------------------------------- connection

Connection::Connection(const std::filesystem::path& path) : Connection(path, Options{}) {}

Connection::Connection(const std::filesystem::path& path, const Options& options) {
    int flags = SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
    flags |= options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
#ifndef _WIN32
    if (options.create && options.private_file_mode) prepare_private_file(path);
#endif
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.string().c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        DatabaseError error = error_from(db, rc);
        sqlite3_close_v2(db);
        throw error;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    _db = db;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : _db(std::exchange(other._db, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        _db = std::exchange(other._db, nullptr);
    }
    return *this;
}

void Connection::close() noexcept {
    if (_db) sqlite3_close_v2(_db);
    _db = nullptr;
}

sqlite3* Connection::handle() const {
    if (!_db) throw closed_error();
    return _db;
}

void Connection::throw_error(int rc) const { throw error_from(_db, rc); }

void Connection::exec(std::string_view sql) {
    sqlite3* db = handle();
    char* err = nullptr;
    const std::string text(sql);
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DatabaseError(message, rc & 0xff, sqlite3_extended_errcode(db));
    }
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

std::int64_t Connection::changes() const { return sqlite3_changes64(handle()); }

void Connection::begin() { exec("BEGIN"); }

void Connection::commit() {
    if (in_transaction()) exec("COMMIT");
}

void Connection::rollback() {
    if (in_transaction()) exec("ROLLBACK");
}

// ---------------------------------------------------------------- transaction guard

Transaction::Transaction(Connection& conn) : _conn(&conn) { _conn->begin(); }

Transaction::~Transaction() {
    if (!_done) {
        try {
            _conn->rollback();
        } catch (...) {
            // A failed rollback leaves nothing more to do here; SQLite rolls back on close.
        }
    }
}

void Transaction::commit() {
    _conn->commit();
    _done = true;
}

void Transaction::rollback() {
    _done = true;
    _conn->rollback();
}

// ---------------------------------------------------------------- cursor

Cursor& Cursor::execute(std::string_view sql, const std::vector<Value>& params) {
    close();
    Statement stmt(*_conn, sql);
    stmt.bind_all(params);
    if (stmt.is_dml() && !_conn->in_transaction()) _conn->begin();
    _stmt = std::move(stmt);
    _has_row = _stmt.step();
    if (_stmt.is_dml()) {
        _rowcount = _conn->changes();
        _lastrowid = _conn->last_insert_rowid();
    } else {
        _rowcount = -1;
    }
    return *this;
}

std::optional<Row> Cursor::fetchone() {
    if (!_has_row) return std::nullopt;
    Row row = _stmt.row();
    _has_row = _stmt.step();
    return row;
}

std::vector<Row> Cursor::fetchall() {
    std::vector<Row> rows;
    while (auto row = fetchone()) rows.push_back(std::move(*row));
    return rows;
}

std::vector<RowMap> Cursor::fetchall_maps() {
    std::vector<RowMap> rows;
    while (auto row = fetchone()) rows.push_back(row->to_map());
    return rows;
}

void Cursor::close() noexcept {
    _stmt.finalize();
    _has_row = false;
}

}  // namespace corvan::sqlite
