// Upload history and duplicate check, daily statistics, history lists, quarantine records
// and maintenance, each against a real SQLite file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "test_database_support.h"

using namespace corvan;
using corvan::sqlite::as_double;
using corvan::sqlite::as_int;
using corvan::sqlite::as_text;
using corvan::sqlite::is_null;
using corvan::dbtest::StoreLog;
using corvan::dbtest::ManualClock;
using corvan::dbtest::RawDb;
using corvan::dbtest::TempDir;

namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder,
// clock and empty database. The database takes its time from the manual clock, which is why tests
// can compare stored stamps with clock.now() exactly.
class DatabaseTest : public ::testing::Test {
protected:
    TempDir tmp;
    ManualClock clock;
    // Declared last so that it is destroyed first, while the folder and the clock it works with
    // still exist. It is optional because the Database is only built in SetUp.
    std::optional<Database> db;

    void SetUp() override { db.emplace(tmp.path(), clock.fn()); }

    // Opens the same file by a second route. Tests use it to see what has really reached the
    // tables, and to plant triggers that make a later Database call fail.
    RawDb raw() { return RawDb(tmp.path() / "corvan.db"); }

    // Comparing whole key sets makes a test fail on a surplus column as well as on a missing one.
    std::set<std::string> keys_of(const Database::RowMap& row) {
        std::set<std::string> keys;
        for (const auto& [k, v] : row) keys.insert(k);
        return keys;
    }
};

// Local time of a calendar moment, as the system clock sees it.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int min, int sec) {
    // std::tm counts years from 1900 and months from 0, so 2026-03-10 is stored as 126, 2 and 10.
    // mktime reads the fields in the zone currently set, so a test that needs a certain zone must
    // create its TimeZone before calling this.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A negative value lets mktime work out whether summer time applies on that date. With a fixed
    // 0 or 1, dates in the other half of the year could come out an hour off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Sets TZ for one test and restores it afterwards.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // The text is copied before setenv runs, because the pointer from getenv may no longer be
        // valid once the variable changes.
        if (const char* old = std::getenv("TZ")) _old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Runs also when a failed ASSERT leaves the test early, so the zone does not leak into the
    // next test. A variable that was not set before is removed again instead of being left empty,
    // and tzset makes the C library take up the restored value. The zone belongs to the whole
    // process, so no other thread may rely on local time meanwhile.
    ~TimeZone() {
        if (_old) ::setenv("TZ", _old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty optional means TZ was not set at all, which differs from TZ set to an empty text.
    std::optional<std::string> _old;
};

}  // namespace

// ---------------------------------------------------------------- upload history

TEST_F(DatabaseTest, DuplicateMeansExactlySameNameAndFingerprintOfACompletedUpload) {
    // The same question is asked in three states: no row, a pending row, a completed row. Only the
    // last may answer true, so an upload that is still running does not block another attempt.
    const std::string hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    EXPECT_FALSE(db->is_duplicate(hash, "Movie.2024.mkv"));   // empty history

    const auto id = db->add_upload("Movie.2024.mkv", 1000, hash, "hdr", "pw");
    EXPECT_FALSE(db->is_duplicate(hash, "Movie.2024.mkv"));   // still pending
    db->update_upload_status(id, "completed", "/nzb/x.nzb");

    struct Case {
        std::string hash;
        std::string name;
        bool duplicate;
    };
    // One completed row is stored, and each case after the first differs from it in the name alone
    // or the fingerprint alone. A shortened, upper-case, empty or "%" fingerprint has to miss just
    // as a changed name does, so both comparisons must be exact.
    const std::vector<Case> cases{
        {hash, "Movie.2024.mkv", true},
        {hash, "movie.2024.mkv", false},            // letter case matters
        {hash, "Movie.2024", false},                // prefix of the name
        {hash, "Movie.2024.mkv ", false},           // nothing is trimmed
        {hash, "Movie.2024.mkv.part2", false},      // longer name
        {hash, "Movie.2024.m_v", false},            // LIKE wildcard is not a wildcard
        {hash.substr(0, 32), "Movie.2024.mkv", false},
        {"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", "Movie.2024.mkv", false},
        {"", "Movie.2024.mkv", false},
        {"%", "Movie.2024.mkv", false},
        {hash, "%", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db->is_duplicate(c.hash, c.name), c.duplicate) << "'" << c.hash << "' / '" << c.name << "'";
    }
}

TEST_F(DatabaseTest, OnlyCompletedRowsCountAndAnEmptyFingerprintNeverDoes) {
    // The loop variable is a std::string because the list holds plain character pointers, which
    // could not be joined to "src-" with a plus sign. Each status gets its own name and
    // fingerprint, so no row can answer for another.
    for (const std::string status : {"pending", "uploading", "failed", "quarantined"}) {
        const auto id = db->add_upload("src-" + status, 1, "hash-" + status);
        // add_upload already leaves the row pending, so that status needs no update.
        if (status != "pending") db->update_upload_status(id, status);
        EXPECT_FALSE(db->is_duplicate("hash-" + status, "src-" + status)) << status;
    }
    // A completed row recorded without a fingerprint identifies nothing.
    const auto id = db->add_upload("nohash", 1, "");
    // With the row completed and the name equal, the empty fingerprint is the one reason left for
    // the answer to be false.
    db->update_upload_status(id, "completed");
    EXPECT_FALSE(db->is_duplicate("", "nohash"));
}

TEST_F(DatabaseTest, AddUploadWritesAPendingRowWithAscendingIds) {
    const auto a = db->add_upload("a.bin", 10, "ha");
    // Moves the clock between the two rows, so the check on created_at below shows that the second
    // row got the time of its own insertion and not that of the first.
    clock.advance(1);
    const auto b = db->add_upload("b.bin", 20, "hb", "Xy7Hdr", "s3cret", "prov", "alt.binaries.test");
    EXPECT_GT(b, a);
    auto r = raw();
    // "<null>" stands for SQL NULL in the raw results. Values left out of the first call must
    // therefore be stored as NULL and not as empty text.
    EXPECT_EQ(r.query("SELECT original_name, original_size, file_hash, header_name, password, provider, newsgroup, "
                      "status, retry_count, nzb_path, completed_at, error_message FROM uploads ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"a.bin", "10", "ha", "<null>", "<null>", "<null>", "<null>", "pending", "0", "<null>", "<null>",
                   "<null>"},
                  {"b.bin", "20", "hb", "Xy7Hdr", "s3cret", "prov", "alt.binaries.test", "pending", "0", "<null>",
                   "<null>", "<null>"}}));
    // Times have to be kept as floating-point seconds. The stamp is read back as a number and
    // compared with the clock.
    EXPECT_EQ(r.scalar("SELECT typeof(created_at) FROM uploads LIMIT 1"), "real");
    EXPECT_DOUBLE_EQ(std::stod(r.scalar("SELECT created_at FROM uploads WHERE id = " + std::to_string(b))),
                     clock.now());
}

// A finished upload is one transaction: a failure part-way (here the statistics) leaves
// no history row behind, least of all a "pending" one for an upload that completed.
TEST_F(DatabaseTest, CompletedUploadIsRecordedWholeOrNotAtAll) {
    // The two sizes differ on purpose, 1000 for the original and 1200 for the bytes sent, so the
    // statistics below show which goes where: bytes_uploaded receives 1000 and
    // timed_bytes_uploaded 1200.
    Database::CompletedUpload u;
    u.original_name = "movie.mkv";
    u.original_size = 1000;
    u.file_hash = "h1";
    u.header_name = "Hdr";
    u.password = "pw";
    u.nzb_path = "/nzb/movie.nzb";
    u.upload_seconds = 2.0;
    u.uploaded_bytes = 1200;
    const auto id = db->record_completed_upload(u);
    auto r = raw();
    EXPECT_EQ(r.query("SELECT id, status, nzb_path, completed_at IS NOT NULL FROM uploads"),
              (std::vector<std::vector<std::string>>{{std::to_string(id), "completed", "/nzb/movie.nzb", "1"}}));
    EXPECT_EQ(r.query("SELECT bytes_uploaded, files_uploaded, timed_bytes_uploaded FROM stats"),
              (std::vector<std::vector<std::string>>{{"1000", "1", "1200"}}));
    EXPECT_TRUE(db->is_duplicate("h1", "movie.mkv"));

    // The trigger fires on UPDATE, so it depends on the first upload having created the day's row
    // already. The clock has not moved, so the second upload must update that same row, and the
    // abort hits it in the statistics step.
    r.exec("CREATE TRIGGER no_stats BEFORE UPDATE ON stats BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    u.file_hash = "h2";
    EXPECT_THROW(db->record_completed_upload(u), DatabaseError);
    // The one row left is the first upload. The history row of the second was rolled back together
    // with its statistics.
    EXPECT_EQ(r.scalar("SELECT count(*) FROM uploads"), "1");
    EXPECT_EQ(r.scalar("SELECT count(*) FROM uploads WHERE status = 'pending'"), "0");
}

TEST_F(DatabaseTest, UpdateUploadStatusStampsOnlyFinalStatusesAndOverwritesTexts) {
    const auto id = db->add_upload("a", 1, "h");
    // Opens the file anew on each call, so it reads the current content and not an earlier result.
    auto completed_at = [&] {
        return raw().scalar("SELECT completed_at FROM uploads WHERE id = " + std::to_string(id));
    };
    db->update_upload_status(id, "uploading", "/p.nzb", "oops");
    EXPECT_EQ(completed_at(), "<null>");
    db->update_upload_status(id, "uploading");   // texts not given: overwritten with NULL
    EXPECT_EQ(raw().query("SELECT status, nzb_path, error_message FROM uploads"),
              (std::vector<std::vector<std::string>>{{"uploading", "<null>", "<null>"}}));

    // Goes from a non-final to a final status, which sets the stamp for the first time. The second
    // "failed" five seconds later replaces it, so the stamp tells when the latest final status was
    // written.
    db->update_upload_status(id, "failed", std::nullopt, "boom");
    const double first = std::stod(completed_at());
    EXPECT_DOUBLE_EQ(first, clock.now());
    clock.advance(5);
    db->update_upload_status(id, "failed", std::nullopt, "boom again");
    EXPECT_DOUBLE_EQ(std::stod(completed_at()), first + 5);
    // The clock now stands at first + 10. If going back to "uploading" wrote a new stamp, the
    // check below would see that value instead of first + 5.
    clock.advance(5);
    db->update_upload_status(id, "uploading");
    EXPECT_DOUBLE_EQ(std::stod(completed_at()), first + 5);   // a non-final status keeps the stamp

    db->update_upload_status(id + 100, "completed");   // no such row: nothing, no error
    EXPECT_EQ(raw().scalar("SELECT count(*) FROM uploads"), "1");
}

// The result is the count after the increase. Zero cannot come from an existing row here, so it
// serves as the answer for an id without a row.
TEST_F(DatabaseTest, IncrementRetryCountsUpAndReportsZeroForUnknownRows) {
    const auto id = db->add_upload("a", 1, "h");
    EXPECT_EQ(db->increment_retry(id), 1);
    EXPECT_EQ(db->increment_retry(id), 2);
    EXPECT_EQ(db->increment_retry(id + 1), 0);
    // group_concat joins the counts of all rows, so "2" also proves that the unknown id did not
    // create a second row.
    EXPECT_EQ(raw().scalar("SELECT group_concat(retry_count) FROM uploads"), "2");
}

TEST_F(DatabaseTest, ValuesTravelAsDataNeverAsSql) {
    // Pasted into a statement, this text would close the string literal and drop the table. It
    // goes through each text field of the calls below and has to come back unchanged.
    const std::string evil = "x'); DROP TABLE uploads; --";
    const auto id = db->add_upload(evil, 1, "h' OR '1'='1");
    db->update_upload_status(id, "completed", evil, evil);
    db->record_download(evil, evil, 1, evil, evil);
    db->add_quarantine(evil, evil, evil, evil, 1);
    EXPECT_TRUE(db->is_duplicate("h' OR '1'='1", evil));
    // This fingerprint matches no row. If it were pasted into the query, its OR part would be true
    // and the answer would wrongly be a duplicate.
    EXPECT_FALSE(db->is_duplicate("nothing' OR '1'='1", evil));
    EXPECT_EQ(as_text(db->get_recent_uploads().at(0).at("original_name")), evil);
    EXPECT_EQ(as_text(db->get_quarantine().at(0).at("reason")), evil);
}

// ---------------------------------------------------------------- daily statistics

TEST_F(DatabaseTest, UploadRecordingsAddUpInOneRowPerDay) {
    // The first four fields are passed to record_stats, the others are the totals of the day's row
    // afterwards. The totals are cumulative, so the steps depend on their order.
    struct Step {
        std::int64_t bytes;
        bool success;
        double seconds;
        std::int64_t timed;
        // Expected row after the step.
        std::int64_t bytes_uploaded, files_uploaded, files_failed;
        double upload_seconds;
        std::int64_t timed_bytes_uploaded;
    };
    // Traced through: 10.0 + 2.5 seconds give 12.5 and 900 + 400 timed bytes give 1300. The last
    // step lowers the bytes from 2200 to 2195 and the seconds to 11.5, yet still counts as a file.
    // Its 50 timed bytes are left out because the duration is not above zero.
    const std::vector<Step> steps{
        {1000, true, 10.0, 900, 1000, 1, 0, 10.0, 900},
        {500, true, 2.5, 400, 1500, 2, 0, 12.5, 1300},
        {700, true, 0.0, 650, 2200, 3, 0, 12.5, 1300},    // untimed: bytes count, timed bytes do not
        {999, false, 99.0, 999, 2200, 3, 1, 12.5, 1300},  // failure touches only files_failed
        {-5, true, -1.0, 50, 2195, 4, 1, 11.5, 1300},     // not validated, but never timed
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        db->record_stats(s.bytes, s.success, s.seconds, s.timed);
        const auto rows = db->get_stats();
        // The clock stands still, so all steps fall on one day. ASSERT also guards the access to
        // rows[0] that follows.
        ASSERT_EQ(rows.size(), 1u) << "step " << i;
        const auto& row = rows[0];
        EXPECT_EQ(as_int(row.at("bytes_uploaded")), s.bytes_uploaded) << "step " << i;
        EXPECT_EQ(as_int(row.at("files_uploaded")), s.files_uploaded) << "step " << i;
        EXPECT_EQ(as_int(row.at("files_failed")), s.files_failed) << "step " << i;
        EXPECT_DOUBLE_EQ(as_double(row.at("upload_seconds")), s.upload_seconds) << "step " << i;
        EXPECT_EQ(as_int(row.at("timed_bytes_uploaded")), s.timed_bytes_uploaded) << "step " << i;
        for (const char* untouched : {"bytes_downloaded", "files_downloaded", "downloads_failed",
                                      "timed_bytes_downloaded"}) {
            EXPECT_EQ(as_int(row.at(untouched)), 0) << untouched;
        }
        EXPECT_EQ(as_double(row.at("download_seconds")), 0.0);
    }
}

// Bytes and durations are passed along with both failures to show that they are dropped. Only the
// two failure counters may differ from zero.
TEST_F(DatabaseTest, FailureOnAFreshDayCreatesARowWithOnlyItsCounter) {
    db->record_stats(12345, false, 3.0, 999);
    db->record_download_stats(777, false, 4.0);
    const auto row = db->get_stats().at(0);
    for (const auto& [key, value] : row) {
        // These two columns identify the row and hold no counter.
        if (key == "id" || key == "date") continue;
        const bool expect_one = key == "files_failed" || key == "downloads_failed";
        EXPECT_EQ(as_double(value), expect_one ? 1.0 : 0.0) << key;
    }
}

// Downloads have no separate timed amount: when the duration is above zero, the downloaded bytes
// themselves count as timed. Of the two transfers of 1000 bytes, both enter bytes_downloaded,
// giving 2000, but only the one with 12.5 seconds enters timed_bytes_downloaded.
TEST_F(DatabaseTest, DownloadRecordingsShareTheDayRowAndTimeOnlyTimedTransfers) {
    db->record_stats(100, true, 1.0, 100);
    db->record_download_stats(1000, true, 0.0);
    db->record_download_stats(1000, true, 12.5);
    db->record_download_stats(0, false);
    const auto rows = db->get_stats();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(as_int(row.at("bytes_uploaded")), 100);
    EXPECT_EQ(as_int(row.at("files_uploaded")), 1);
    EXPECT_EQ(as_int(row.at("bytes_downloaded")), 2000);
    EXPECT_EQ(as_int(row.at("files_downloaded")), 2);
    EXPECT_EQ(as_int(row.at("downloads_failed")), 1);
    EXPECT_DOUBLE_EQ(as_double(row.at("download_seconds")), 12.5);
    EXPECT_EQ(as_int(row.at("timed_bytes_downloaded")), 1000);
    EXPECT_EQ(keys_of(row), (std::set<std::string>{"id", "date", "bytes_uploaded", "files_uploaded", "files_failed",
                                                   "bytes_downloaded", "files_downloaded", "downloads_failed",
                                                   "upload_seconds", "download_seconds", "timed_bytes_uploaded",
                                                   "timed_bytes_downloaded"}));
}

// SQLite stores NaN as NULL, and a sum with NULL is NULL, so one bad duration could erase the
// seconds gathered so far. Such a transfer is counted as untimed: its bytes raise the total from
// 10 to 20, while the seconds stay at 4.0 and the timed bytes at 10.
TEST_F(DatabaseTest, NonFiniteDurationDoesNotWipeTheDaysSeconds) {
    db->record_stats(10, true, 4.0, 10);
    db->record_stats(10, true, std::numeric_limits<double>::quiet_NaN(), 10);
    db->record_download_stats(10, true, std::numeric_limits<double>::infinity());
    const auto row = db->get_stats().at(0);
    EXPECT_DOUBLE_EQ(as_double(row.at("upload_seconds")), 4.0);
    EXPECT_EQ(as_int(row.at("bytes_uploaded")), 20);
    EXPECT_EQ(as_int(row.at("timed_bytes_uploaded")), 10);
    EXPECT_EQ(as_double(row.at("download_seconds")), 0.0);
    EXPECT_EQ(as_int(row.at("timed_bytes_downloaded")), 0);
}

// The day is the local calendar day at the moment of the recording.
TEST_F(DatabaseTest, RecordingJustAfterLocalMidnightGoesToTheNewDay) {
    // Must come before local_time, which reads the zone, and must live until the last recording,
    // because the day is worked out from the zone at that moment.
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto midnight = local_time(2026, 3, 10, 0, 0, 0);
    using namespace std::chrono_literals;
    // Half a second on either side also catches rounding: 23:59:59.5 rounded up to a full second
    // would already land on the new day.
    clock.set(midnight - 500ms);
    db->record_stats(100, true, 1.0, 100);
    db->record_download_stats(5, true, 1.0);
    clock.set(midnight + 500ms);
    db->record_stats(200, true, 2.0, 200);
    db->record_download_stats(0, false);

    const auto rows = db->get_stats();
    ASSERT_EQ(rows.size(), 2u);
    // The newest day comes first, so index 0 is the day after midnight. The failed download opened
    // no row of its own but joined the upload's row.
    EXPECT_EQ(as_text(rows[0].at("date")), "2026-03-10");
    EXPECT_EQ(as_int(rows[0].at("bytes_uploaded")), 200);
    EXPECT_EQ(as_int(rows[0].at("downloads_failed")), 1);
    EXPECT_EQ(as_int(rows[0].at("bytes_downloaded")), 0);
    EXPECT_EQ(as_text(rows[1].at("date")), "2026-03-09");
    EXPECT_EQ(as_int(rows[1].at("bytes_uploaded")), 100);
    EXPECT_EQ(as_int(rows[1].at("bytes_downloaded")), 5);
}

TEST(DatabaseDayKey, IsTheLocalCalendarDate) {
    struct Case {
        const char* tz;
        std::int64_t utc_seconds;
        const char* key;
    };
    // In these zone texts the sign is reversed: "CET-1" is one hour ahead of UTC and "EST5" five
    // hours behind. The first three cases use one and the same instant, which falls on different
    // dates depending on the zone. The two cases around 946684800 are neighbouring seconds across
    // a year's end.
    const std::vector<Case> cases{
        {"UTC0", 1773099000, "2026-03-09"},                        // 2026-03-09 23:30 UTC
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1773099000, "2026-03-10"},  // 00:30 in Berlin
        {"EST5EDT,M3.2.0,M11.1.0", 1773099000, "2026-03-09"},      // 19:30 in New York
        {"UTC0", 946684799, "1999-12-31"},
        {"UTC0", 946684800, "2000-01-01"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1774738800, "2026-03-29"},  // 00:00 local on the day clocks spring
    };
    for (const auto& c : cases) {
        // Created inside the loop, so each pass restores the previous zone before the next one
        // sets its own.
        TimeZone tz(c.tz);
        EXPECT_EQ(Database::day_key(std::chrono::system_clock::from_time_t(c.utc_seconds)), c.key)
            << c.tz << " " << c.utc_seconds;
    }
}

TEST_F(DatabaseTest, GetStatsReturnsNewestDaysUpToTheLimit) {
    EXPECT_TRUE(db->get_stats().empty());
    // The days are recorded out of order, so the newest-first result must come from the date and
    // not from the order of insertion.
    for (int day : {3, 1, 7}) {   // days without recordings have no row
        // Noon keeps the recording well away from the change of day.
        clock.set(local_time(2026, 5, day, 12, 0, 0));
        db->record_stats(day);
    }
    struct Case {
        std::int64_t days;
        std::vector<std::string> dates;
    };
    // The limit counts rows and not calendar days: 2 returns 7 May and 3 May although four days
    // lie between them. A limit of 0 returns nothing, and -1 lifts the limit, as a negative LIMIT
    // does in SQLite.
    const std::vector<Case> cases{
        {7, {"2026-05-07", "2026-05-03", "2026-05-01"}},
        {2, {"2026-05-07", "2026-05-03"}},
        {0, {}},
        {-1, {"2026-05-07", "2026-05-03", "2026-05-01"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> dates;
        for (const auto& row : db->get_stats(c.days)) dates.push_back(as_text(row.at("date")));
        EXPECT_EQ(dates, c.dates) << "days=" << c.days;
    }
}

TEST_F(DatabaseTest, TotalStatsAreZeroWhenEmptyAndSumEveryDay) {
    const std::vector<std::string> keys{"total_bytes", "total_files", "total_failed",
                                        "total_bytes_dl", "total_files_dl", "total_dl_failed"};
    auto totals = db->get_total_stats();
    ASSERT_EQ(totals.size(), keys.size());
    for (const auto& k : keys) {
        // An SQL sum over no rows is NULL, so the type is checked first. Callers must get a real
        // integer zero from an empty table.
        ASSERT_TRUE(std::holds_alternative<std::int64_t>(totals.at(k))) << k;
        EXPECT_EQ(as_int(totals.at(k)), 0) << k;
    }
    // Three days give 100 + 200 + 300 = 600 bytes up and 10 + 20 + 30 = 60 down, with one failed
    // upload each day. The single failed download comes after the loop and joins the last day.
    for (int day = 1; day <= 3; ++day) {
        clock.set(local_time(2026, 6, day, 9, 0, 0));
        db->record_stats(100 * day, true, 1.0, 1);
        db->record_stats(0, false);
        db->record_download_stats(10 * day, true, 1.0);
    }
    db->record_download_stats(0, false);
    totals = db->get_total_stats();
    // Same order as keys, since the loop below pairs them by index.
    const std::vector<std::int64_t> expected{600, 3, 3, 60, 3, 1};
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(as_int(totals.at(keys[i])), expected[i]) << keys[i];
}

// ---------------------------------------------------------------- history lists

TEST_F(DatabaseTest, RecentListsAreNewestFirstWithTheirLimitAndOnlyTheirColumns) {
    // Bundles what differs between the two lists, so one body can test both. An empty optional
    // makes get call the method without an argument, which is how the default limit is reached.
    struct List {
        const char* name;
        std::function<void(int)> add;
        std::function<Database::RowList(std::optional<std::int64_t>)> get;
        const char* name_key;
        std::set<std::string> keys;
    };
    const std::vector<List> lists{
        {"uploads", [&](int i) { db->add_upload("u" + std::to_string(i), i, "h", "hdr", "pw"); },
         [&](std::optional<std::int64_t> n) { return n ? db->get_recent_uploads(*n) : db->get_recent_uploads(); },
         "original_name", {"original_name", "original_size", "status", "created_at", "completed_at"}},
        {"downloads", [&](int i) { db->record_download("d" + std::to_string(i), "n.nzb", i, "completed"); },
         [&](std::optional<std::int64_t> n) {
             return n ? db->get_recent_downloads(*n) : db->get_recent_downloads();
         },
         "content_name",
         {"content_name", "nzb_name", "download_size", "status", "created_at", "completed_at", "error_message"}},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
        EXPECT_TRUE(list.get(std::nullopt).empty());
        // Insert out of time order so the order comes from created_at, not from the id.
        for (int i = 0; i < 25; ++i) {
            // 7 and 25 share no factor, so each value appears once: 0, 7, 14, 21, 3 and so on. The
            // value serves as both the time offset and the number in the name.
            const int t = (i * 7) % 25;   // a permutation of 0..24
            clock.set(1'780'000'000.0 + t);
            list.add(t);
        }
        const auto rows = list.get(std::nullopt);
        // 25 rows exist, so 20 is the default limit at work.
        ASSERT_EQ(rows.size(), 20u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // substr(1) cuts off the leading "u" or "d". Row 0 must be number 24, the latest time,
            // and row 19 number 5.
            EXPECT_EQ(as_text(rows[i].at(list.name_key)).substr(1), std::to_string(24 - i));
            EXPECT_EQ(keys_of(rows[i]), list.keys);
        }
        EXPECT_TRUE(list.get(0).empty());
        EXPECT_EQ(list.get(-1).size(), 25u);
        EXPECT_EQ(list.get(3).size(), 3u);
    }
}

TEST_F(DatabaseTest, PendingUploadListsWithNullCompletion) {
    const auto id = db->add_upload("done", 5, "h");
    db->update_upload_status(id, "completed");
    // Makes the pending row the newer one, which fixes the order of the two rows checked below.
    clock.advance(1);
    db->add_upload("waiting", 6, "h2");
    const auto rows = db->get_recent_uploads();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(as_text(rows[0].at("status")), "pending");
    EXPECT_TRUE(is_null(rows[0].at("completed_at")));
    EXPECT_EQ(as_int(rows[0].at("original_size")), 6);
    EXPECT_EQ(as_text(rows[1].at("status")), "completed");
    EXPECT_FALSE(is_null(rows[1].at("completed_at")));
}

TEST_F(DatabaseTest, RecordDownloadStoresOneFinishedRow) {
    // The doubled braces in the file name are ordinary text here and have to be stored as they
    // are.
    db->record_download("Content", "Content{{pw}}.nzb", 4096, "completed");
    clock.advance(1);
    db->record_download("Broken", "b.nzb", 0, "failed", "Verbindung verloren");
    const auto rows = db->get_recent_downloads();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(as_text(rows[0].at("error_message")), "Verbindung verloren");
    EXPECT_EQ(as_text(rows[1].at("content_name")), "Content");
    EXPECT_EQ(as_text(rows[1].at("nzb_name")), "Content{{pw}}.nzb");
    EXPECT_EQ(as_int(rows[1].at("download_size")), 4096);
    // A download recorded without an error text holds an empty string and not NULL, unlike the
    // uploads table, where an omitted text is NULL. The type is asserted first to tell the two
    // apart.
    ASSERT_TRUE(std::holds_alternative<std::string>(rows[1].at("error_message")));
    EXPECT_EQ(as_text(rows[1].at("error_message")), "");
    // The row is written when the download is already over, so both times come from the same
    // moment.
    EXPECT_EQ(as_double(rows[1].at("created_at")), as_double(rows[1].at("completed_at")));
}

// ---------------------------------------------------------------- quarantine and maintenance

TEST_F(DatabaseTest, QuarantineRecordsListEveryColumnNewestFirst) {
    // With 30 records, a limit of 20 like that of the history lists would show up in the size
    // check. The loop number is also the retry count, so the newest record must carry 29.
    for (int i = 0; i < 30; ++i) {
        db->add_quarantine("item" + std::to_string(i), "/src/item" + std::to_string(i),
                           "/src/_Quarantine_/item" + std::to_string(i), "3 failures", i);
        clock.advance(1);
    }
    const auto rows = db->get_quarantine();
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_EQ(keys_of(rows[0]), (std::set<std::string>{"id", "original_name", "original_path", "quarantine_path",
                                                       "reason", "retry_count", "quarantined_at"}));
    EXPECT_EQ(as_text(rows[0].at("original_name")), "item29");
    EXPECT_EQ(as_text(rows[0].at("quarantine_path")), "/src/_Quarantine_/item29");
    EXPECT_EQ(as_int(rows[0].at("retry_count")), 29);
    // The clock was advanced once more after the last record, hence the minus one.
    EXPECT_DOUBLE_EQ(as_double(rows[0].at("quarantined_at")), clock.now() - 1);
    EXPECT_EQ(as_text(rows[29].at("original_name")), "item0");
}

TEST_F(DatabaseTest, CleanupRemovesOnlyOldFinishedUploads) {
    const double now = clock.now();
    // Sets the clock back before writing, so that creation and completion both carry the old time.
    // The times are counted from the saved now, because clock.now() changes with each call.
    auto add_at = [&](const std::string& name, double days_ago, const char* status) {
        clock.set(now - days_ago * 86400.0);
        const auto id = db->add_upload(name, 1, "h-" + name);
        // status is a character pointer, and comparing it directly with a literal would compare
        // addresses, so it is wrapped in a string first.
        if (std::string(status) != "pending") db->update_upload_status(id, status);
    };
    add_at("old-completed", 91, "completed");
    add_at("old-failed", 91, "failed");
    add_at("ancient-pending", 200, "pending");
    add_at("old-quarantined", 120, "quarantined");
    add_at("recent-completed", 10, "completed");
    db->record_download("dl", "n", 1, "completed");
    db->add_quarantine("q", "p", "qp", "r", 3);
    db->record_stats(1);
    // The age limit is measured from the clock, so the present has to be restored before the
    // cleanup.
    clock.set(now);

    StoreLog logs;
    // At 90 days the two rows aged 91 days go and the one aged 10 days stays. The pending and
    // quarantined rows are older still, at 200 and 120 days, and stay because of their status.
    db->cleanup_old_records(90);
    std::set<std::string> left;
    // -1 lifts the default limit, so the set holds all rows that are left.
    for (const auto& r : db->get_recent_uploads(-1)) left.insert(as_text(r.at("original_name")));
    EXPECT_EQ(left, (std::set<std::string>{"ancient-pending", "old-quarantined", "recent-completed"}));
    EXPECT_EQ(db->get_recent_downloads().size(), 1u);
    EXPECT_EQ(db->get_quarantine().size(), 1u);
    EXPECT_EQ(db->get_stats().size(), 1u);
    EXPECT_TRUE(db->is_duplicate("h-recent-completed", "recent-completed"));
    EXPECT_FALSE(db->is_duplicate("h-old-completed", "old-completed"));

    // The second run finds nothing to delete and must log nothing, so the single line below
    // belongs to the first run.
    db->cleanup_old_records(90);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Cleaned up 2 old upload records.");
    EXPECT_EQ(lines[0].level, spdlog::level::info);

    // With 0 days the limit is the present itself, so the completed row aged 10 days goes too. The
    // pending and quarantined rows still remain.
    db->cleanup_old_records(0);
    left.clear();
    for (const auto& r : db->get_recent_uploads(-1)) left.insert(as_text(r.at("original_name")));
    EXPECT_EQ(left, (std::set<std::string>{"ancient-pending", "old-quarantined"}));
}

TEST_F(DatabaseTest, WipeAllEmptiesEveryRecordTableButKeepsVersionAndIdCounters) {
    const auto last_id = db->add_upload("a", 1, "h");
    db->record_stats(1);
    db->record_download("d", "n", 1, "completed");
    db->add_quarantine("q", "p", "qp", "r", 3);
    // None of the calls above fills this table, so a row is put in directly. Otherwise its zero
    // count after the wipe would prove nothing.
    raw().exec("INSERT INTO templates (name, engine, content, created_at) VALUES ('t', 'vb3', 'x', 1.0)");

    StoreLog logs;
    db->wipe_all();
    auto r = raw();
    for (const char* table : {"uploads", "stats", "quarantine", "templates", "downloads"}) {
        EXPECT_EQ(r.scalar(std::string("SELECT count(*) FROM ") + table), "0") << table;
    }
    // The schema version has to survive the wipe, since it describes the tables, which still
    // exist, and not the user's records.
    EXPECT_EQ(r.scalar("SELECT group_concat(version) FROM schema_version"), "1");
    // A row added after the wipe gets a higher id than the deleted one, so an old id held
    // somewhere cannot point to a new upload.
    EXPECT_GT(db->add_upload("b", 1, "h"), last_id);
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines()[0].text, "EMERGENCY WIPE: Deleting all database records.");
    EXPECT_EQ(logs.lines()[0].level, spdlog::level::warn);
}

// A maintenance operation that fails part-way leaves every table as it was.
TEST_F(DatabaseTest, FailedMaintenanceChangesNothing) {
    const double now = clock.now();
    // Both uploads are dated 100 days back, so a cleanup with a limit of 90 days has to pick them
    // both.
    clock.set(now - 100 * 86400.0);
    const auto id = db->add_upload("old", 1, "h");
    db->update_upload_status(id, "completed");
    clock.set(now);
    db->record_stats(1);
    db->record_download("d", "n", 1, "completed");
    db->add_quarantine("q", "p", "qp", "r", 3);
    auto r = raw();
    // wipe_all has to delete from this table too, and the abort there must bring back whatever it
    // had already removed from other tables.
    r.exec("CREATE TRIGGER keep_downloads BEFORE DELETE ON downloads BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // Guards one row only, so the cleanup may delete "old" before it is stopped at "guarded". The
    // final count of 2 shows that "old" was brought back as well.
    r.exec("CREATE TRIGGER keep_uploads BEFORE DELETE ON uploads WHEN old.original_name = 'guarded' "
           "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    clock.set(now - 100 * 86400.0);
    const auto guarded = db->add_upload("guarded", 1, "h");
    db->update_upload_status(guarded, "failed");
    clock.set(now);

    StoreLog logs;
    EXPECT_THROW(db->wipe_all(), DatabaseError);
    EXPECT_THROW(db->cleanup_old_records(90), DatabaseError);
    // Each failed call logs its database error once, with the trigger's message, in addition to
    // throwing.
    EXPECT_EQ(logs.count_starting("Database error: kept"), 2);
    for (const char* table : {"uploads", "stats", "quarantine", "downloads"}) {
        EXPECT_NE(r.scalar(std::string("SELECT count(*) FROM ") + table), "0") << table;
    }
    EXPECT_EQ(r.scalar("SELECT count(*) FROM uploads"), "2");
}

// "Posted before" for a watch folder: the same folder, name, size and newest change as
// recorded when the source was packed; a same-named source of another folder is new.
TEST_F(DatabaseTest, PostedBeforeMeansTheSameWatchFolderNameSizeAndChange) {
    Database::CompletedUpload u;
    u.original_name = "a.bin";
    u.original_size = 999;  // with extras; the source's own size is recorded apart
    u.file_hash = std::string(64, 'a');
    // The fraction .25 has an exact binary form, so the change time can be stored, read back and
    // compared without a rounding difference.
    u.source = Database::CompletedUpload::Source{"/watch/one", 100, 1700000000.25};
    db->record_completed_upload(u);
    struct Case {
        const char* name;
        const char* folder;
        std::int64_t size;
        double changed;
        bool posted;
    };
    // Each case after the first changes a single value, so a false answer can be traced to that
    // value. The size 999 equals original_size and must still miss, because the comparison uses
    // the 100 recorded in the source.
    const std::vector<Case> cases{
        {"a.bin", "/watch/one", 100, 1700000000.25, true},
        {"a.bin", "/watch/two", 100, 1700000000.25, false},  // another watch folder
        {"a.bin", "/watch/one", 101, 1700000000.25, false},  // grown
        {"a.bin", "/watch/one", 100, 1700000001.0, false},   // changed since
        {"a.bin", "/watch/one", 999, 1700000000.25, false},  // the archive's size is not the source's
        {"b.bin", "/watch/one", 100, 1700000000.25, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db->has_completed_upload(c.name, c.folder, c.size, c.changed), c.posted)
            << c.name << " " << c.folder << " " << c.size << " " << c.changed;
    }
}
