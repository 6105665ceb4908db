#pragma once

// A small RAII layer over the SQLite 3 C API: one connection, prepared statements with
// bound parameters, a transaction guard, and rows whose values are reached by position
// or by column name. Values always travel as bound parameters, never inside SQL text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvan {

// Every failure reported by the SQLite layer (also "the database is closed").
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code, int extended_code = 0)
        : std::runtime_error(message), _code(code), _extended_code(extended_code ? extended_code : code) {}

    // SQLite's primary result code (SQLITE_ERROR, SQLITE_BUSY, ...).
    int code() const noexcept { return _code; }
    int extended_code() const noexcept { return _extended_code; }

private:
    int _code;
    int _extended_code;
};

namespace sqlite {

// One stored value: NULL, a 64-bit integer, a real number or UTF-8 text.
// (Binary blobs are not used by this program.)
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

inline const Value NULL_VALUE{};

// A text that may be absent: absent binds as NULL.
inline Value opt(const std::optional<std::string>& text) {
    return text ? Value{*text} : Value{};
}

inline bool is_null(const Value& v) noexcept { return std::holds_alternative<std::monostate>(v); }

// Lenient readers for callers that sum or show values: an integer read as a real and the
// other way round are converted; NULL reads as 0 / 0.0 / "". Text never converts to a
// number (std::bad_variant_access) so a wrong column is noticed.
std::int64_t as_int(const Value& v);
double as_double(const Value& v);
std::string as_text(const Value& v);

// Column name -> value, as the list operations return their rows.
using RowMap = std::map<std::string, Value, std::less<>>;

// One result row: values by position and by column name (the name or alias in the result).
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : _names(std::move(names)), _values(std::move(values)) {}

    std::size_t size() const noexcept { return _values.size(); }
    const Value& operator[](std::size_t index) const { return _values.at(index); }
    // Throws std::out_of_range for a name that is not in the result.
    const Value& operator[](std::string_view name) const;
    bool contains(std::string_view name) const noexcept;
    const std::vector<std::string>& names() const;
    const std::vector<Value>& values() const noexcept { return _values; }
    RowMap to_map() const;

private:
    std::shared_ptr<const std::vector<std::string>> _names;
    std::vector<Value> _values;
};

class Connection;

// A prepared statement; finalized when it goes out of scope.
class Statement {
public:
    Statement() = default;
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds the parameters to the ? placeholders in order (1-based inside SQLite).
    void bind_all(const std::vector<Value>& params);
    void bind(int index, const Value& value);
    // Runs one step: true when a row is ready, false when the statement is done.
    bool step();
    void reset();
    Row row() const;
    int column_count() const;
    bool valid() const noexcept { return _stmt != nullptr; }
    void finalize() noexcept;
    // True for INSERT/UPDATE/DELETE/REPLACE (statements that change data).
    bool is_dml() const noexcept { return _is_dml; }

private:
    sqlite3* _db = nullptr;
    sqlite3_stmt* _stmt = nullptr;
    bool _is_dml = false;
    std::shared_ptr<const std::vector<std::string>> _names;
};

// One open connection. Not copyable; closes itself when destroyed.
class Connection {
public:
    struct Options {
        int busy_timeout_ms = 10000;
        bool serialized = true;          // SQLITE_OPEN_FULLMUTEX
        bool create = true;              // create a missing file
        bool private_file_mode = true;   // a new file is created with mode 0600
    };

    Connection() = default;
    explicit Connection(const std::filesystem::path& path);
    Connection(const std::filesystem::path& path, const Options& options);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool is_open() const noexcept { return _db != nullptr; }
    // Closes the connection; an open transaction is rolled back by SQLite, not committed.
    void close() noexcept;

    // Runs statements that return nothing the caller reads (no parameters).
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(*this, sql); }

    bool in_transaction() const;
    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;

    void begin();      // BEGIN DEFERRED
    void commit();     // nothing when no transaction is open
    void rollback();   // nothing when no transaction is open

    sqlite3* handle() const;   // throws DatabaseError when closed
    [[noreturn]] void throw_error(int rc) const;

private:
    sqlite3* _db = nullptr;
};

// Begins a deferred transaction; rolls it back when destroyed without commit().
class Transaction {
public:
    explicit Transaction(Connection& conn);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();
    void rollback();

private:
    Connection* _conn;
    bool _done = false;
};

// Cursor over one connection with the execute/fetch interface of the database store.
// A data-changing statement begins a deferred transaction when none is open; the
// transaction stays open until the owner commits or rolls back.
class Cursor {
public:
    explicit Cursor(Connection& conn) : _conn(&conn) {}

    Cursor& execute(std::string_view sql, const std::vector<Value>& params = {});
    std::optional<Row> fetchone();
    std::vector<Row> fetchall();
    std::vector<RowMap> fetchall_maps();
    std::int64_t lastrowid() const noexcept { return _lastrowid; }
    std::int64_t rowcount() const noexcept { return _rowcount; }
    // Finalizes the current statement (before commit or rollback).
    void close() noexcept;

private:
    Connection* _conn;
    Statement _stmt;
    bool _has_row = false;
    std::int64_t _lastrowid = 0;
    std::int64_t _rowcount = -1;
};

}  // namespace sqlite
}  // namespace corvan
