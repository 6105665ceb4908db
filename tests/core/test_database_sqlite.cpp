// The RAII layer over the SQLite C API: binding and reading every value kind, rows by
// name and position, one statement per call, implicit and guarded transactions.

#include <gtest/gtest.h>

#include <limits>

#include "test_database_support.h"

using namespace corvan;
using namespace corvan::sqlite;
using corvan::dbtest::RawDb;
using corvan::dbtest::TempDir;

namespace {

// The order of the members matters: the folder is made first, then the path, then the connection.
// They are destroyed in reverse, so the connection is closed before its folder goes away.
struct DatabaseSqlite : ::testing::Test {
    TempDir tmp;
    std::filesystem::path file = tmp.path() / "t.db";
    Connection conn{file};

    // Column v has no type on purpose of the round trip: SQLite then stores each bound value as it
    // is, without converting it to a column type.
    void SetUp() override { conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v)"); }
};

}  // namespace

TEST_F(DatabaseSqlite, EveryValueKindRoundTripsThroughBoundParameters) {
    // Includes pairs that are easily confused, such as NULL and the empty string, and a text with
    // a zero byte inside, which would come back as one character if its length were not passed
    // along.
    const std::vector<Value> values{
        Value{},
        Value{std::int64_t{0}},
        Value{std::numeric_limits<std::int64_t>::max()},
        Value{std::numeric_limits<std::int64_t>::min()},
        Value{12.5},
        Value{-0.001},
        Value{std::string()},
        Value{std::string("Grüße – 日本 ✅")},
        Value{std::string("a\0b", 3)},
        Value{std::string("'; DROP TABLE t; --")},
    };
    Cursor cur(conn);
    for (const auto& v : values) cur.execute("INSERT INTO t (v) VALUES (?)", {v});
    conn.commit();
    cur.execute("SELECT v FROM t ORDER BY id");
    const auto rows = cur.fetchall();
    ASSERT_EQ(rows.size(), values.size());
    // Comparing two values checks the kind as well as the content, so an integer 0 that came back
    // as 0.0 would fail.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(rows[i][0], values[i]) << "value " << i;
}

TEST_F(DatabaseSqlite, RowsAnswerByNameAliasAndPosition) {
    Cursor cur(conn);
    cur.execute("INSERT INTO t (v) VALUES (?)", {std::string("x")});
    EXPECT_EQ(cur.rowcount(), 1);
    EXPECT_EQ(cur.lastrowid(), 1);
    cur.execute("SELECT id, v AS value, 2.5 AS r FROM t");
    const auto row = cur.fetchone();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size(), 3u);
    EXPECT_EQ((*row)["value"], Value{std::string("x")});
    EXPECT_EQ((*row)[1], Value{std::string("x")});
    EXPECT_EQ(as_double((*row)["r"]), 2.5);
    EXPECT_TRUE(row->contains("id"));
    // A renamed column is known by its alias alone; asking for the name it has in the table
    // throws.
    EXPECT_FALSE(row->contains("v"));
    EXPECT_THROW((*row)["v"], std::out_of_range);
    EXPECT_EQ(row->to_map().size(), 3u);
    EXPECT_FALSE(cur.fetchone());
    // After a SELECT there is no number of changed rows, which is reported as -1.
    EXPECT_EQ(cur.rowcount(), -1);
}

TEST_F(DatabaseSqlite, LenientReadersConvertNumbersButNotText) {
    // The fraction is cut off, not rounded, so 7.9 gives 7. NULL reads as 0 or as empty text,
    // while text is not parsed as a number and throws.
    EXPECT_EQ(as_int(Value{7.9}), 7);
    EXPECT_EQ(as_int(Value{}), 0);
    EXPECT_EQ(as_double(Value{std::int64_t{3}}), 3.0);
    EXPECT_EQ(as_text(Value{std::int64_t{42}}), "42");
    EXPECT_EQ(as_text(Value{}), "");
    EXPECT_THROW(as_int(Value{std::string("5")}), std::bad_variant_access);
}

TEST_F(DatabaseSqlite, OneStatementPerCallAndExactlyTheRightNumberOfParameters) {
    Cursor cur(conn);
    struct Case {
        const char* sql;
        std::vector<Value> params;
    };
    // SQLite itself would treat a parameter without a value as NULL and would leave the second
    // statement unrun, so the layer has to check both cases.
    const std::vector<Case> bad{
        {"INSERT INTO t (v) VALUES (1); DROP TABLE t", {}},
        {"INSERT INTO t (v) VALUES (?)", {}},
        {"INSERT INTO t (v) VALUES (?)", {Value{std::int64_t{1}}, Value{std::int64_t{2}}}},
        {"SELEC v FROM t", {}},
    };
    for (const auto& c : bad) EXPECT_THROW(cur.execute(c.sql, c.params), DatabaseError) << c.sql;
    // Trailing semicolons and comments are no second statement.
    EXPECT_NO_THROW(cur.execute("SELECT count(*) FROM t; -- count\n"));
    // Ends a transaction that one of the refused calls may have opened, before other connections
    // look at the file.
    conn.rollback();
    EXPECT_EQ(RawDb(file).scalar("SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
    EXPECT_EQ(RawDb(file).scalar("SELECT count(*) FROM t"), "0");
}

TEST_F(DatabaseSqlite, DataChangesOpenATransactionReadsDoNot) {
    Cursor cur(conn);
    cur.execute("SELECT * FROM t");
    EXPECT_FALSE(conn.in_transaction());
    // Leading blanks, a comment and lower case must not hide that the statement changes data.
    cur.execute("  /* note */ insert INTO t (v) VALUES (1)");
    EXPECT_TRUE(conn.in_transaction());
    // RawDb opens a second connection, which sees nothing but committed rows.
    EXPECT_EQ(RawDb(file).scalar("SELECT count(*) FROM t"), "0");   // not yet visible to others
    conn.commit();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(RawDb(file).scalar("SELECT count(*) FROM t"), "1");
    conn.commit();   // nothing open: nothing happens
    conn.rollback();
}

TEST_F(DatabaseSqlite, TransactionGuardRollsBackUnlessCommitted) {
    {
        // The guard goes out of scope without a commit, so its destructor has to undo the insert.
        Transaction tx(conn);
        Cursor(conn).execute("INSERT INTO t (v) VALUES (1)");
    }
    EXPECT_EQ(RawDb(file).scalar("SELECT count(*) FROM t"), "0");
    {
        Transaction tx(conn);
        Cursor(conn).execute("INSERT INTO t (v) VALUES (2)");
        tx.commit();
    }
    // The result is "2" alone: the row of the first block is gone and the committed one has
    // stayed.
    EXPECT_EQ(RawDb(file).scalar("SELECT group_concat(v) FROM t"), "2");
}

TEST_F(DatabaseSqlite, ClosedConnectionRefusesWork) {
    conn.close();
    EXPECT_FALSE(conn.is_open());
    EXPECT_THROW(conn.exec("SELECT 1"), DatabaseError);
    EXPECT_THROW(Cursor(conn).execute("SELECT 1"), DatabaseError);
    // Closing again after the refused calls must not throw.
    conn.close();
}
