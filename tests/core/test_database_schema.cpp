// The database file's layout, its upgrade from older layouts, the file's permissions and
// the transaction scope every operation runs in.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "test_database_support.h"

using namespace corvan;
using corvan::dbtest::StoreLog;
using corvan::dbtest::RawDb;
using corvan::dbtest::TempDir;

namespace {

// Turns each column into one line of name, type, NOT NULL flag, default and primary key flag, such
// as "status|TEXT|0|'pending'|0". The position r[0] is left out, but the lines come in column
// order, so comparing two lists checks the order as well.
std::vector<std::string> layout(RawDb& raw, const std::string& table) {
    std::vector<std::string> out;
    for (auto& r : raw.query("PRAGMA table_info(" + table + ")")) {
        out.push_back(r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "|" + r[5]);
    }
    return out;
}

// The layout a new file must have, by table. It is also what an upgraded uploads table is compared
// with, so a column added to the store belongs here at the position where an upgrade appends it.
// The id columns show 0 for NOT NULL because SQLite does not set that flag for a plain INTEGER
// PRIMARY KEY.
const std::map<std::string, std::vector<std::string>>& expected_layout() {
    static const std::map<std::string, std::vector<std::string>> tables{
        {"uploads",
         {"id|INTEGER|0|<null>|1", "original_name|TEXT|1|<null>|0", "original_size|INTEGER|1|<null>|0",
          "file_hash|TEXT|1|<null>|0", "header_name|TEXT|0|<null>|0", "password|TEXT|0|<null>|0",
          "nzb_path|TEXT|0|<null>|0", "provider|TEXT|0|<null>|0", "newsgroup|TEXT|0|<null>|0",
          "status|TEXT|0|'pending'|0", "retry_count|INTEGER|0|0|0", "created_at|REAL|1|<null>|0",
          "completed_at|REAL|0|<null>|0", "error_message|TEXT|0|<null>|0", "source_folder|TEXT|0|<null>|0",
          "source_size|INTEGER|0|<null>|0", "source_changed|REAL|0|<null>|0",
          "nzb_pending|TEXT|0|<null>|0"}},
        {"stats",
         {"id|INTEGER|0|<null>|1", "date|TEXT|1|<null>|0", "bytes_uploaded|INTEGER|0|0|0",
          "files_uploaded|INTEGER|0|0|0", "files_failed|INTEGER|0|0|0", "bytes_downloaded|INTEGER|0|0|0",
          "files_downloaded|INTEGER|0|0|0", "downloads_failed|INTEGER|0|0|0", "upload_seconds|REAL|0|0|0",
          "download_seconds|REAL|0|0|0", "timed_bytes_uploaded|INTEGER|0|0|0",
          "timed_bytes_downloaded|INTEGER|0|0|0"}},
        {"quarantine",
         {"id|INTEGER|0|<null>|1", "original_name|TEXT|1|<null>|0", "original_path|TEXT|1|<null>|0",
          "quarantine_path|TEXT|0|<null>|0", "reason|TEXT|0|<null>|0", "retry_count|INTEGER|0|0|0",
          "quarantined_at|REAL|1|<null>|0"}},
        {"downloads",
         {"id|INTEGER|0|<null>|1", "content_name|TEXT|1|<null>|0", "nzb_name|TEXT|0|<null>|0",
          "download_size|INTEGER|0|0|0", "status|TEXT|0|'pending'|0", "created_at|REAL|1|<null>|0",
          "completed_at|REAL|0|<null>|0", "error_message|TEXT|0|<null>|0"}},
        {"templates",
         {"id|INTEGER|0|<null>|1", "name|TEXT|1|<null>|0", "engine|TEXT|1|<null>|0", "content|TEXT|1|<null>|0",
          "format|TEXT|0|'bbcode'|0", "created_at|REAL|1|<null>|0", "updated_at|REAL|0|<null>|0"}},
        {"schema_version", {"version|INTEGER|0|<null>|1"}},
    };
    return tables;
}

// The order counts: the first five columns exist in the oldest layout tested, and the seven from
// index 5 on are those an upgrade adds. The upgrade test reaches them as STATS_COLUMNS[5 + i].
const std::vector<std::string> STATS_COLUMNS{
    "id", "date", "bytes_uploaded", "files_uploaded", "files_failed", "bytes_downloaded", "files_downloaded",
    "downloads_failed", "upload_seconds", "download_seconds", "timed_bytes_uploaded", "timed_bytes_downloaded"};

// Gives the permission bits without the file type. A file that cannot be examined gives 0, which
// differs from the expected 0600, so a missing file fails the check.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace

TEST(DatabaseSchema, NewFileInMissingFolderHasTheFullLayout) {
    TempDir tmp;
    const auto dir = tmp.path() / "a" / "b" / "data";
    // Set up before the store is opened, because the lines checked at the end are written while it
    // opens.
    StoreLog logs;
    {
        // The block closes the store before the raw connection looks at the file.
        Database db(dir);
        EXPECT_EQ(db.db_path(), dir / "corvan.db");
    }
    RawDb raw(dir / "corvan.db");
    // Tables named sqlite_ are SQLite's own, such as sqlite_sequence, which it creates for
    // AUTOINCREMENT.
    auto tables = raw.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    // The loop below looks only for expected tables, so an additional one would be noticed by this
    // count alone.
    ASSERT_EQ(tables.size(), expected_layout().size());
    for (const auto& [table, columns] : expected_layout()) {
        EXPECT_EQ(layout(raw, table), columns) << table;
    }
    EXPECT_EQ(raw.scalar("SELECT group_concat(version) FROM schema_version"), "1");
    // Indexes that SQLite makes by itself for a UNIQUE rule have no SQL text, so the condition
    // leaves just those created by a statement.
    EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
              "idx_uploads_original_name,idx_uploads_nzb_pending");
    // WAL mode is stored in the file itself, so a new connection reports it after the store is
    // closed.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
    // UNIQUE(date): one row per day.
    raw.exec("INSERT INTO stats (date) VALUES ('2026-01-01')");
    EXPECT_THROW(raw.exec("INSERT INTO stats (date) VALUES ('2026-01-01')"), std::runtime_error);

    const auto lines = logs.lines();
    // Only the first two lines are fixed; closing the store may add more.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Database connected: " + (dir / "corvan.db").string());
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[1].text, "Database schema initialized.");
}

TEST(DatabaseSchema, ExistingFolderKeepsItsContents) {
    TempDir tmp;
    std::ofstream(tmp.path() / "keep.txt") << "x";
    Database db(tmp.path());
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "keep.txt"));
}

// Files written by earlier versions lack some of the later statistics columns. Opening
// adds exactly the missing ones, in order, and keeps every row.
TEST(DatabaseSchema, OlderStatsLayoutsAreUpgradedAndKeepTheirRows) {
    // Runs through all eight states, from none of the seven later columns to all of them. With
    // present = 2 the file already has bytes_downloaded and files_downloaded, and opening must add
    // the other five.
    for (std::size_t present = 0; present <= 7; ++present) {
        SCOPED_TRACE("upgrade columns already present: " + std::to_string(present));
        TempDir tmp;
        const auto file = tmp.path() / "corvan.db";
        {
            RawDb raw(file);
            std::string create =
                "CREATE TABLE stats (id INTEGER PRIMARY KEY AUTOINCREMENT, date TEXT NOT NULL, "
                "bytes_uploaded INTEGER DEFAULT 0, files_uploaded INTEGER DEFAULT 0, files_failed INTEGER DEFAULT 0";
            for (std::size_t i = 0; i < present; ++i) {
                // The two columns with "seconds" in their name are REAL, the others INTEGER, as in
                // the expected layout.
                const bool real = STATS_COLUMNS[5 + i].find("seconds") != std::string::npos;
                create += ", " + STATS_COLUMNS[5 + i] + (real ? " REAL DEFAULT 0" : " INTEGER DEFAULT 0");
            }
            raw.exec(create + ", UNIQUE(date))");
            raw.exec("INSERT INTO stats (date, bytes_uploaded, files_uploaded, files_failed) "
                     "VALUES ('2020-05-01', 1000, 2, 1)");
            // This uploads table has no source columns and no nzb_pending, so both tables need an
            // upgrade during the same opening.
            raw.exec("CREATE TABLE uploads (id INTEGER PRIMARY KEY AUTOINCREMENT, original_name TEXT NOT NULL, "
                     "original_size INTEGER NOT NULL, file_hash TEXT NOT NULL, header_name TEXT, password TEXT, "
                     "nzb_path TEXT, provider TEXT, newsgroup TEXT, status TEXT DEFAULT 'pending', "
                     "retry_count INTEGER DEFAULT 0, created_at REAL NOT NULL, completed_at REAL, "
                     "error_message TEXT)");
            raw.exec("INSERT INTO uploads (original_name, original_size, file_hash, status, created_at) "
                     "VALUES ('old.bin', 5, 'h1', 'completed', 1.5)");
            raw.exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY)");
            // A version other than the current one, so that the check below can tell a row that
            // was kept from one that was added.
            raw.exec("INSERT INTO schema_version VALUES (0)");
        }
        StoreLog logs;
        // Opening the store is what performs the upgrade; no further call is needed.
        Database db(tmp.path());
        EXPECT_EQ(logs.count_starting("Database error"), 0);
        db.close();

        RawDb raw(file);
        // The order is the same for all eight starting points, because SQLite appends an added
        // column at the end of the table.
        EXPECT_EQ(raw.column_names("stats"), STATS_COLUMNS);
        // The old row keeps its 1000, 2 and 1, and shows the default in each column it gained: 0.0
        // where the type is REAL and 0 where it is INTEGER.
        EXPECT_EQ(raw.query("SELECT date, bytes_uploaded, files_uploaded, files_failed, bytes_downloaded, "
                            "files_downloaded, downloads_failed, upload_seconds, download_seconds, "
                            "timed_bytes_uploaded, timed_bytes_downloaded FROM stats"),
                  (std::vector<std::vector<std::string>>{
                      {"2020-05-01", "1000", "2", "1", "0", "0", "0", "0.0", "0.0", "0", "0"}}));
        EXPECT_EQ(raw.scalar("SELECT original_name || ':' || status FROM uploads"), "old.bin:completed");
        // The inner query sorts the versions, since group_concat alone promises no order. The
        // result shows that version 1 was added beside the old 0 instead of replacing it.
        EXPECT_EQ(raw.scalar("SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY 1)"),
                  "0,1");
    }
}

// An upload history of an earlier version gains the columns of a watch-folder source and
// the index by name; its rows stay, and a look-up by name reads the index, not every row.
TEST(DatabaseSchema, AnOlderUploadHistoryGainsTheSourceColumnsAndTheNameIndex) {
    TempDir tmp;
    const auto file = tmp.path() / "corvan.db";
    {
        RawDb raw(file);
        raw.exec("CREATE TABLE uploads (id INTEGER PRIMARY KEY AUTOINCREMENT, original_name TEXT NOT NULL, "
                 "original_size INTEGER NOT NULL, file_hash TEXT NOT NULL, header_name TEXT, password TEXT, "
                 "nzb_path TEXT, provider TEXT, newsgroup TEXT, status TEXT DEFAULT 'pending', "
                 "retry_count INTEGER DEFAULT 0, created_at REAL NOT NULL, completed_at REAL, error_message TEXT)");
        // The upload ended at 2.5, between the two times asked about below: for 2.0 the row counts
        // as a completed upload, for 3.0 it is too old. Having been written without a source
        // folder, it is still found when "/watch" is asked for.
        raw.exec("INSERT INTO uploads (original_name, original_size, file_hash, status, created_at, completed_at) "
                 "VALUES ('old.bin', 5, 'h1', 'completed', 1.5, 2.5)");
    }
    {
        StoreLog logs;
        Database db(tmp.path());
        EXPECT_EQ(logs.count_starting("Database error"), 0);
        // The old row is judged by name, size and the end of its upload.
        EXPECT_TRUE(db.has_completed_upload("old.bin", "/watch", 5, 2.0));
        EXPECT_FALSE(db.has_completed_upload("old.bin", "/watch", 5, 3.0));
    }
    RawDb raw(file);
    // Compares order as well as content, so an upgraded table must end up exactly like a new one.
    EXPECT_EQ(layout(raw, "uploads"), expected_layout().at("uploads"));
    EXPECT_EQ(raw.scalar("SELECT original_name || ':' || original_size || ':' || status FROM uploads"),
              "old.bin:5:completed");
    std::string plan;
    // The last column of each plan row holds the description. SQLite may write "USING INDEX" or
    // "USING COVERING INDEX" before the name, and the text searched for below fits both; a scan of
    // the whole table would not name the index as a search.
    for (const auto& row : raw.query("EXPLAIN QUERY PLAN SELECT id FROM uploads WHERE original_name = 'x'")) {
        plan += row.back() + ";";
    }
    EXPECT_NE(plan.find("INDEX idx_uploads_original_name"), std::string::npos) << plan;
}

TEST(DatabaseSchema, ReopeningAnUpToDateFileChangesNothing) {
    TempDir tmp;
    { Database db(tmp.path()); }
    // Created after the first opening, so it records the second one alone.
    StoreLog logs;
    { Database db(tmp.path()); }
    RawDb raw(tmp.path() / "corvan.db");
    EXPECT_EQ(raw.column_names("stats"), STATS_COLUMNS);
    // The second opening must find version 1 in place and not insert it again.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM schema_version"), "1");
    EXPECT_EQ(logs.count_starting("Database error"), 0);
}

// An upgrade step that fails for a reason other than "column exists" must not be taken
// for one: here `stats` is a view, to which no column can be added.
TEST(DatabaseSchema, UpgradeFailureIsReportedNotSwallowed) {
    TempDir tmp;
    {
        RawDb raw(tmp.path() / "corvan.db");
        // The base table lacks the later statistics columns, so the upgrade does try to add one to
        // the view.
        raw.exec("CREATE TABLE base (id INTEGER PRIMARY KEY, date TEXT, bytes_uploaded INTEGER)");
        raw.exec("CREATE VIEW stats AS SELECT id, date, bytes_uploaded FROM base");
    }
    StoreLog logs;
    // Written as try and catch because the message is checked too, which EXPECT_THROW does not
    // offer.
    try {
        Database db(tmp.path());
        FAIL() << "opening a file whose statistics cannot be upgraded must fail";
    } catch (const DatabaseError& e) {
        // SQLite's own message has to reach the caller, and it names the view as the obstacle.
        EXPECT_NE(std::string(e.what()).find("view"), std::string::npos) << e.what();
    }
    // One failure gives one line, even though the error passes through the opening code on its way
    // to the caller.
    EXPECT_EQ(logs.count_starting("Database error: "), 1);
}

TEST(DatabaseSchema, OpeningFailuresReachTheCaller) {
    TempDir tmp;
    // Not a database.
    const auto junk_dir = tmp.path() / "junk";
    std::filesystem::create_directories(junk_dir);
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the store opens it.
    std::ofstream(junk_dir / "corvan.db") << std::string(4096, 'x');
    // The braces matter: Database(junk_dir) with parentheses would be read as the declaration of a
    // new variable called junk_dir.
    EXPECT_THROW(Database{junk_dir}, DatabaseError);
    // The folder cannot be created: a file is in the way.
    std::ofstream(tmp.path() / "plainfile") << "x";
    // A folder that cannot be created is reported with the filesystem's own exception type, not as
    // a DatabaseError, so callers have to expect both.
    EXPECT_THROW(Database{tmp.path() / "plainfile" / "sub"}, std::filesystem::filesystem_error);
}

TEST(DatabaseSchema, FilesAreReadableByTheOwnerOnly) {
    TempDir tmp;
    // With this mask new files would normally become 0644, so a mode of 0600 must come from the
    // store. The mask belongs to the whole process and is put back at the end.
    const mode_t old_mask = ::umask(022);
    {
        Database db(tmp.path() / "new");
        db.record_stats(1);   // writes the log file
        EXPECT_EQ(mode_of(tmp.path() / "new" / "corvan.db"), 0600u);
        // Checked while the store is open, because SQLite normally removes the -wal and -shm files
        // when the last connection closes.
        EXPECT_EQ(mode_of(tmp.path() / "new" / "corvan.db-wal"), 0600u);
        EXPECT_EQ(mode_of(tmp.path() / "new" / "corvan.db-shm"), 0600u);
    }
    // A file left world-readable by an earlier version is closed to others when opened.
    const auto old_dir = tmp.path() / "old";
    std::filesystem::create_directories(old_dir);
    { RawDb raw(old_dir / "corvan.db"); raw.exec("CREATE TABLE t (x)"); }
    ::chmod((old_dir / "corvan.db").c_str(), 0644);
    {
        // Opening alone must tighten the mode; nothing is written through the store here.
        Database db(old_dir);
        EXPECT_EQ(mode_of(old_dir / "corvan.db"), 0600u);
    }
    ::umask(old_mask);
}

// ---------------------------------------------------------------- the transaction scope

TEST(DatabaseScope, DatabaseErrorUndoesTheScopeLogsOnceAndPassesOn) {
    TempDir tmp;
    Database db(tmp.path());
    StoreLog logs;
    // The first insert is valid and the second breaks a NOT NULL rule, so the scope fails with
    // work already done. The downloads table must be empty afterwards.
    EXPECT_THROW(db._cursor([](Database::Cursor& cur) {
        cur.execute("INSERT INTO downloads (content_name, created_at) VALUES (?, ?)", {std::string("a"), 1.0});
        cur.execute("INSERT INTO uploads (original_name, original_size, file_hash, created_at) "
                    "VALUES (?, 1, 'h', 1.0)",
                    {sqlite::Value{}});   // NOT NULL violated
    }),
                 DatabaseError);
    EXPECT_TRUE(db.get_recent_downloads().empty());
    const auto lines = logs.lines();
    // The recorder was created after the opening, so the only line it may hold is the one for this
    // failure.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with the text; more may follow it.
    EXPECT_EQ(lines[0].text.rfind("Database error: NOT NULL constraint failed: uploads.original_name", 0), 0u)
        << lines[0].text;
}

TEST(DatabaseScope, OtherFailuresRollBackSilentlyAndLeaveNoOpenTransaction) {
    TempDir tmp;
    Database db(tmp.path());
    StoreLog logs;
    // An exception that does not come from the database keeps its own type and is not logged, but
    // the insert before it must be undone all the same.
    EXPECT_THROW(db._cursor([](Database::Cursor& cur) {
        cur.execute("INSERT INTO downloads (content_name, created_at) VALUES ('a', 1.0)");
        throw std::logic_error("not a database failure");
    }),
                 std::logic_error);
    // A following scope must not commit the abandoned insert.
    db.record_download("b", "b.nzb", 1, "completed");
    auto rows = db.get_recent_downloads();
    // If the failed scope had left its transaction open, the commit of record_download would have
    // saved "a" too and there would be two rows.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(sqlite::as_text(rows[0].at("content_name")), "b");
    EXPECT_EQ(logs.count_starting("Database error"), 0);
}

TEST(DatabaseScope, ReturnsTheBodysValueAndNestedScopesJoinTheOuterOne) {
    TempDir tmp;
    Database db(tmp.path());
    // add_upload runs a scope of its own on the thread that is already inside one. It must neither
    // wait for the lock its own thread holds nor begin a second transaction, and its id is handed
    // out through the outer scope.
    const auto id = db._cursor([&](Database::Cursor&) {
        return db.add_upload("x", 1, "h");
    });
    EXPECT_GT(id, 0);
    // An outer scope that fails after an inner operation undoes the inner one as well.
    EXPECT_THROW(db._cursor([&](Database::Cursor& cur) {
        // This call returns normally, yet its row is not final: the outermost scope decides, and
        // the failure on the next statement removes it.
        db.record_download("inner", "n", 1, "completed");
        cur.execute("SELECT * FROM no_such_table");
    }),
                 DatabaseError);
    EXPECT_TRUE(db.get_recent_downloads().empty());
}

TEST(DatabaseScope, ClosedStoreRefusesEveryOperationWithoutErrorLine) {
    TempDir tmp;
    Database db(tmp.path());
    StoreLog logs;
    db.close();
    // Closing twice is allowed, and each call writes its own debug line, hence the count of two
    // below.
    db.close();
    int closed_lines = 0;
    for (const auto& l : logs.lines()) {
        if (l.text == "Database connection closed.") {
            EXPECT_EQ(l.level, spdlog::level::debug);
            ++closed_lines;
        }
    }
    EXPECT_EQ(closed_lines, 2);

    // The names serve only to tell which entry failed. The list is kept by hand, so a new
    // operation of the store has to be added here to be covered.
    const std::vector<std::pair<std::string, std::function<void()>>> ops{
        {"is_duplicate", [&] { db.is_duplicate("h", "n"); }},
        {"add_upload", [&] { db.add_upload("n", 1, "h"); }},
        {"update_upload_status", [&] { db.update_upload_status(1, "completed"); }},
        {"increment_retry", [&] { db.increment_retry(1); }},
        {"record_stats", [&] { db.record_stats(1); }},
        {"record_download_stats", [&] { db.record_download_stats(1); }},
        {"get_stats", [&] { db.get_stats(); }},
        {"get_total_stats", [&] { db.get_total_stats(); }},
        {"get_recent_uploads", [&] { db.get_recent_uploads(); }},
        {"get_recent_downloads", [&] { db.get_recent_downloads(); }},
        {"record_download", [&] { db.record_download("c", "n", 1, "completed"); }},
        {"add_quarantine", [&] { db.add_quarantine("a", "b", "c", "d", 3); }},
        {"get_quarantine", [&] { db.get_quarantine(); }},
        {"cleanup_old_records", [&] { db.cleanup_old_records(); }},
        {"wipe_all", [&] { db.wipe_all(); }},
    };
    for (const auto& [name, op] : ops) {
        try {
            op();
            ADD_FAILURE() << name << " succeeded on a closed store";
        } catch (const DatabaseError& e) {
            // The exact text is compared, so all operations must refuse with the same message.
            EXPECT_STREQ(e.what(), "Cannot operate on a closed database.") << name;
        }
    }
    // A refused call reaches its caller as an exception but is not logged as a database error.
    EXPECT_EQ(logs.count_starting("Database error"), 0);
}

TEST(DatabaseScope, DeletedRowsNeverGiveTheirIdsAgain) {
    TempDir tmp;
    Database db(tmp.path());
    const auto first = db.add_upload("a", 1, "h");
    const auto second = db.add_upload("b", 1, "h");
    // The statistics page's reset: all history in one scope.
    db._cursor([](Database::Cursor& cur) {
        cur.execute("DELETE FROM stats");
        cur.execute("DELETE FROM uploads");
        cur.execute("DELETE FROM downloads");
    });
    EXPECT_TRUE(db.get_recent_uploads().empty());
    // The two rows had the highest ids and the table is now empty. AUTOINCREMENT remembers the
    // highest id ever given in a separate table that these deletes do not touch, so numbering goes
    // on: after 1 and 2 comes 3, not 1.
    const auto third = db.add_upload("c", 1, "h");
    EXPECT_LT(first, second);
    EXPECT_GT(third, second);
}
