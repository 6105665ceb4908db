// Statistics figures: period selection by date, totals, chart series, formatters, the
// reset that keeps the history and the separate history deletion. Real SQLite files.

#include <gtest/gtest.h>

#include <set>

#include "app/stats/stats_model.h"
#include "support/scratch_dir.h"

using namespace corvan;
using namespace corvan::stats;

namespace {

constexpr std::int64_t GB = 1073741824;

struct StatsDb {
    corvan::testing::ScratchDir dir{"stats"};
    Database db{dir.path()};

    void day(const QDate& d, std::int64_t ul_bytes, std::int64_t ul_files = 1, std::int64_t dl_bytes = 0,
             std::int64_t dl_files = 0) {
        db._cursor([&](Database::Cursor& cur) {
            cur.execute(
                "INSERT INTO stats (date, bytes_uploaded, files_uploaded, bytes_downloaded, files_downloaded) "
                "VALUES (?, ?, ?, ?, ?)",
                {d.toString(Qt::ISODate).toStdString(), ul_bytes, ul_files, dl_bytes, dl_files});
        });
    }
};

}  // namespace

// A period of N days is today and the N - 1 days before it, around month and year ends;
// days without rows never pull older rows in, and a row after today is in no N-day period.
TEST(StatsPeriod, CoversExactlyNDaysAroundBoundaries) {
    struct Case {
        QDate today;
        int days;
        QDate first_in;
        QDate last_out;
    };
    const Case cases[] = {
        {{2024, 3, 1}, 1, {2024, 3, 1}, {2024, 2, 29}},
        {{2024, 3, 3}, 7, {2024, 2, 26}, {2024, 2, 25}},
        {{2025, 1, 2}, 7, {2024, 12, 27}, {2024, 12, 26}},
        {{2024, 3, 10}, 30, {2024, 2, 10}, {2024, 2, 9}},
        {{2025, 1, 15}, 30, {2024, 12, 17}, {2024, 12, 16}},
        {{2024, 3, 10}, 365, {2023, 3, 12}, {2023, 3, 11}},
        {{2025, 1, 1}, 365, {2024, 1, 3}, {2024, 1, 2}},  // 2024 has 366 days
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.today.toString(Qt::ISODate).toStdString() + " / " + std::to_string(c.days));
        StatsDb s;
        if (c.first_in != c.today) s.day(c.first_in, 10 * GB);
        s.day(c.last_out, 1 * GB);
        s.day(c.today, 1 * GB);
        s.day(c.today.addDays(2), 5 * GB);  // after today (clock set back)
        const auto rows = load_period(s.db, c.days, c.today);
        const Totals t = sum_totals(rows, c.today);
        const std::int64_t expected = c.days == 1 ? 1 * GB : 11 * GB;
        EXPECT_EQ(t.ul_bytes, expected);
        EXPECT_EQ(t.today_ul, 1);
        // The chart shows the same volume as the card.
        const Charts ch = build_series(rows, c.days, c.today);
        double sum = 0;
        for (const auto& [label, v] : ch.upload) sum += v;
        EXPECT_DOUBLE_EQ(sum * GIB, static_cast<double>(expected));
        if (c.days <= 30) {
            EXPECT_EQ(ch.upload.size(), static_cast<std::size_t>(c.days));
        }
    }
}

TEST(StatsPeriod, DaysWithoutRowsDoNotPullOlderRowsIn) {
    StatsDb s;
    const QDate today(2024, 3, 10);
    s.day({2024, 1, 15}, 7 * GB);
    s.day(today, 1 * GB);
    EXPECT_EQ(sum_totals(load_period(s.db, 7, today), today).ul_bytes, 1 * GB);
    // The total period takes every row, whatever its date.
    EXPECT_EQ(sum_totals(load_period(s.db, PERIOD_TOTAL, today), today).ul_bytes, 8 * GB);
}

TEST(StatsSeries, PerDayMonthAndYear) {
    const QDate today(2024, 3, 10);
    std::vector<DayRow> rows = {{"2024-03-10", 1 * GB}, {"2024-03-09", 2 * GB, 0, 0, GB / 2}};
    const Charts week = build_series(rows, 7, today);
    ASSERT_EQ(week.upload.size(), 7u);
    EXPECT_EQ(week.upload.front().first, "04.03");
    EXPECT_EQ(week.upload.back().first, "10.03");
    EXPECT_DOUBLE_EQ(week.upload[5].second, 2.0);
    EXPECT_DOUBLE_EQ(week.download[5].second, 0.5);

    // The year: one bar per month of the period (from March 2023 to March 2024), months
    // without traffic included, each labelled with month and year.
    const std::vector<DayRow> months = {{"2023-12-20", GB}, {"2024-02-01", GB / 2}, {"2024-02-05", GB}};
    const Charts m = build_series(months, 365, today);
    ASSERT_EQ(m.upload.size(), 13u);
    EXPECT_EQ(m.upload.front().first, "03/23");
    EXPECT_EQ(m.upload[9].first, "12/23");
    EXPECT_DOUBLE_EQ(m.upload[9].second, 1.0);
    EXPECT_EQ(m.upload[11].first, "02/24");
    EXPECT_DOUBLE_EQ(m.upload[11].second, 1.5);
    EXPECT_EQ(m.upload.back().first, "03/24");
    EXPECT_DOUBLE_EQ(m.upload.back().second, 0.0);
    std::set<std::string> labels;
    for (const auto& [label, v] : m.upload) labels.insert(label);
    EXPECT_EQ(labels.size(), m.upload.size()) << "every month once";
    const Charts quiet = build_series({}, 365, today);
    EXPECT_EQ(quiet.upload.size(), 13u);
    EXPECT_EQ(quiet.download.size(), 13u);

    const Charts y = build_series({{"2022-05-01", GB}, {"2024-01-01", 2 * GB}}, PERIOD_TOTAL, today);
    ASSERT_EQ(y.upload.size(), 2u);
    EXPECT_EQ(y.upload[0].first, "2022");
    EXPECT_EQ(y.upload[1].first, "2024");
    const Charts none = build_series({}, PERIOD_TOTAL, today);
    ASSERT_EQ(none.upload.size(), 1u);
    EXPECT_EQ(none.upload[0].first, "2024");
}

TEST(StatsTotals, SpeedFromTimedBytes) {
    Totals t;
    t.ul_bytes_timed = 104857600;
    t.ul_secs = 10.0;
    EXPECT_DOUBLE_EQ(t.ul_avg_mib_s(), 10.0);
    t.ul_secs = 0;
    EXPECT_DOUBLE_EQ(t.ul_avg_mib_s(), 0.0);
}

TEST(StatsFormat, Bytes) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 KB"},           {512, "0 KB"},         {1536, "2 KB"},          {2560, "2 KB"},
        {1048575, "1024 KB"},  {1048576, "1 MB"},     {1073741823, "1024 MB"}, {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"}, {1099511627775.0, "1024.0 GB"}, {1099511627776.0, "1.00 TB"},
    };
    for (const auto& [b, text] : cases) EXPECT_EQ(format_bytes(b), text) << b;
}

TEST(StatsFormat, Duration) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 s"},          {59.9, "59 s"},         {60, "1 min 0 s"},  {3599, "59 min 59 s"},
        {3600, "1 h 0 min"},  {86399, "23 h 59 min"}, {86400, "1 d 0 h"}, {90061, "1 d 1 h"},
    };
    for (const auto& [s, text] : cases) EXPECT_EQ(format_duration(s), text) << s;
}

// The reset empties the statistics only: the upload history keeps answering the
// duplicate check, and the download history stays. Deleting the history is separate.
TEST(StatsReset, KeepsHistoryUntilDeletedExplicitly) {
    StatsDb s;
    s.db.record_stats(5 * GB, true, 10.0, 5 * GB);
    const auto id = s.db.add_upload("Movie", 5 * GB, "hash-1", "hdr", "secret");
    s.db.update_upload_status(id, "completed");
    s.db.record_download("Show", "show.nzb", GB, "completed");
    ASSERT_TRUE(s.db.is_duplicate("hash-1", "Movie"));

    reset_statistics(s.db);
    EXPECT_TRUE(s.db.get_stats(-1).empty());
    EXPECT_TRUE(s.db.is_duplicate("hash-1", "Movie"));
    EXPECT_EQ(recent_uploads(s.db).size(), 1u);
    EXPECT_EQ(recent_downloads(s.db).size(), 1u);

    delete_history(s.db);
    EXPECT_FALSE(s.db.is_duplicate("hash-1", "Movie"));
    EXPECT_TRUE(recent_uploads(s.db).empty());
    EXPECT_TRUE(recent_downloads(s.db).empty());
}

TEST(StatsRecent, NewestTenWithCompletionTime) {
    StatsDb s;
    for (int i = 0; i < 12; ++i) s.db.record_download("item" + std::to_string(i), "n.nzb", i, "completed");
    const auto items = recent_downloads(s.db);
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items.front().name, "item11");
    EXPECT_GT(items.front().when, 0.0);
}
