/*
 * Turns the rows of the daily statistics table into the totals and chart series of one period, and
 * reads the recent lists from the upload and download tables. collect() loads the period's rows
 * once and hands the same vector to sum_totals() and build_series(); the recent lists come from
 * queries of their own. Database access goes through callbacks given to _cursor(), which copy what
 * they read into plain structs before they return. Chart values stay in GiB until in_chart_unit()
 * rescales a series for display. Nothing is kept between calls.
 */
#include "app/stats/stats_model.h"

#include "utils/nzb_handler.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "i18n/shown_numbers.h"

namespace corvan::stats {

namespace {

using sqlite::as_double;
using sqlite::as_int;
using sqlite::as_text;
using sqlite::is_null;

// Gives YYYY-MM-DD, the form of the date column, so comparing the strings also compares the days,
// in SQL as well as in a map.
std::string iso(const QDate& d) { return d.toString(Qt::ISODate).toStdString(); }

// A column that is absent from the row counts as 0, so one reader serves queries that select
// different columns.
std::int64_t int_field(const Database::RowMap& row, const char* name) {
    const auto it = row.find(name);
    return it == row.end() ? 0 : as_int(it->second);
}
double real_field(const Database::RowMap& row, const char* name) {
    const auto it = row.find(name);
    return it == row.end() ? 0.0 : as_double(it->second);
}
// NULL is tested for before the conversion and gives the same empty string as an absent column.
std::string text_field(const Database::RowMap& row, const char* name) {
    const auto it = row.find(name);
    return it == row.end() || is_null(it->second) ? std::string() : as_text(it->second);
}

// Picks the values by column name, so the SELECT * of load_period() does not depend on the order
// of the table's columns.
DayRow to_day(const Database::RowMap& r) {
    DayRow d;
    d.date = text_field(r, "date");
    d.bytes_uploaded = int_field(r, "bytes_uploaded");
    d.files_uploaded = int_field(r, "files_uploaded");
    d.files_failed = int_field(r, "files_failed");
    d.bytes_downloaded = int_field(r, "bytes_downloaded");
    d.files_downloaded = int_field(r, "files_downloaded");
    d.downloads_failed = int_field(r, "downloads_failed");
    d.upload_seconds = real_field(r, "upload_seconds");
    d.download_seconds = real_field(r, "download_seconds");
    d.timed_bytes_uploaded = int_field(r, "timed_bytes_uploaded");
    d.timed_bytes_downloaded = int_field(r, "timed_bytes_downloaded");
    return d;
}

// Shared by both recent lists. The SQL must take the row limit as its one parameter and select
// status, created_at and completed_at besides the two columns named here; the order of the result
// is the order of the query.
std::vector<RecentItem> recent(Database& db, const char* sql, const char* name_col, const char* size_col, int limit) {
    return db._cursor([&](Database::Cursor& cur) {
        cur.execute(sql, {static_cast<std::int64_t>(limit)});
        std::vector<RecentItem> out;
        for (const auto& r : cur.fetchall_maps()) {
            RecentItem item;
            item.name = text_field(r, name_col);
            item.size = int_field(r, size_col);
            item.status = text_field(r, "status");
            const double done = real_field(r, "completed_at");
            // A completion time that reads as 0.0 falls back to the creation time; if that is 0.0
            // too, the time stays unknown.
            item.when = done != 0.0 ? done : real_field(r, "created_at");
            out.push_back(std::move(item));
        }
        return out;
    });
}

// Sums by key (month or year prefix of the date) in key order.
Charts grouped(const std::vector<DayRow>& rows, std::size_t key_length) {
    // The map keeps its keys sorted, and as they are date prefixes with the year in front, that
    // order is chronological. Bytes are summed as integers and divided once at the end, so no
    // rounding adds up over the rows.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> sums;
    for (const DayRow& r : rows) {
        auto& s = sums[r.date.substr(0, key_length)];
        s.first += r.bytes_uploaded;
        s.second += r.bytes_downloaded;
    }
    Charts c;
    for (const auto& [key, s] : sums) {
        const std::string label = key_length == 7 && key.size() >= 7 ? key.substr(5) : key;
        c.upload.emplace_back(label, static_cast<double>(s.first) / GIB);
        c.download.emplace_back(label, static_cast<double>(s.second) / GIB);
    }
    return c;
}

}  // namespace

// Divides only the bytes that have a recorded duration, since all bytes over the timed seconds
// would overstate the speed. 52428800 timed bytes in 10 s give 5.0 MiB/s.
double Totals::ul_avg_mib_s() const {
    return ul_secs > 0 ? static_cast<double>(ul_bytes_timed) / ul_secs / 1048576.0 : 0.0;
}
double Totals::dl_avg_mib_s() const {
    return dl_secs > 0 ? static_cast<double>(dl_bytes_timed) / dl_secs / 1048576.0 : 0.0;
}

// Both ends count, hence days - 1: a period of 7 days starts 6 days before today. Zero, a negative
// number and PERIOD_TOTAL or more give no start, which load_period() takes as no date limit.
std::optional<QDate> period_start(int days, const QDate& today) {
    if (days <= 0 || days >= PERIOD_TOTAL) return std::nullopt;
    return today.addDays(-(days - 1));
}

std::vector<DayRow> load_period(Database& db, int days, const QDate& today) {
    const std::optional<QDate> from = period_start(days, today);
    return db._cursor([&](Database::Cursor& cur) {
        if (from) {
            // Both bounds are text in the form of the column, so the string comparison is a date
            // comparison and includes the first and the last day.
            cur.execute("SELECT * FROM stats WHERE date >= ? AND date <= ? ORDER BY date DESC",
                        {iso(*from), iso(today)});
        } else {
            cur.execute("SELECT * FROM stats ORDER BY date DESC");
        }
        std::vector<DayRow> rows;
        for (const auto& r : cur.fetchall_maps()) rows.push_back(to_day(r));
        return rows;
    });
}

// Adds up whatever rows it is given, so the period is the one load_period() selected. Only the
// today counts look at the date, and they stay 0 when today has no row.
Totals sum_totals(const std::vector<DayRow>& rows, const QDate& today) {
    Totals t;
    const std::string today_key = iso(today);
    for (const DayRow& r : rows) {
        t.ul_bytes += r.bytes_uploaded;
        t.ul_files += r.files_uploaded;
        t.ul_failed += r.files_failed;
        t.dl_bytes += r.bytes_downloaded;
        t.dl_files += r.files_downloaded;
        t.dl_failed += r.downloads_failed;
        t.ul_secs += r.upload_seconds;
        t.dl_secs += r.download_seconds;
        t.ul_bytes_timed += r.timed_bytes_uploaded;
        t.dl_bytes_timed += r.timed_bytes_downloaded;
        if (r.date == today_key) {
            t.today_ul += r.files_uploaded;
            t.today_dl += r.files_downloaded;
        }
    }
    return t;
}

// Days up to 30 and months up to 365 are walked along the calendar and looked up in the rows, so a
// gap becomes a zero bar. Upload and download get the same labels in the same order. With 0 or
// fewer days the first loop does not run and both series are empty.
Charts build_series(const std::vector<DayRow>& rows, int days, const QDate& today) {
    if (days <= 30) {
        // The pointers refer to elements of rows, which outlives the map. If two rows had the same
        // date, the later one in the vector would be shown.
        std::map<std::string, const DayRow*> by_date;
        for (const DayRow& r : rows) by_date[r.date] = &r;
        Charts c;
        for (int i = days - 1; i >= 0; --i) {
            const QDate day = today.addDays(-i);
            const std::string label = day.toString("dd.MM").toStdString();
            const auto it = by_date.find(iso(day));
            const double ul = it == by_date.end() ? 0.0 : static_cast<double>(it->second->bytes_uploaded) / GIB;
            const double dl = it == by_date.end() ? 0.0 : static_cast<double>(it->second->bytes_downloaded) / GIB;
            c.upload.emplace_back(label, ul);
            c.download.emplace_back(label, dl);
        }
        return c;
    }
    if (days <= 365) {
        // One bar per calendar month of the period, empty months included, oldest first.
        const QDate first = period_start(days, today).value_or(today);
        std::map<std::string, std::pair<double, double>> by_month;
        for (const DayRow& r : rows) {
            // The first seven characters, YYYY-MM, match the key built from each calendar month in
            // the loop below.
            auto& m = by_month[r.date.substr(0, 7)];
            m.first += static_cast<double>(r.bytes_uploaded) / GIB;
            m.second += static_cast<double>(r.bytes_downloaded) / GIB;
        }
        Charts c;
        // Starting on the 1st keeps month steps exact and reaches the current month even early in
        // it. A period from the 16th of March to the 15th of the next March has 13 bars, two of
        // them March, which the year in the label tells apart.
        for (QDate month(first.year(), first.month(), 1); month <= today; month = month.addMonths(1)) {
            const std::string key = month.toString("yyyy-MM").toStdString();
            const std::string label = month.toString("MM/yy").toStdString();
            const auto it = by_month.find(key);
            c.upload.emplace_back(label, it == by_month.end() ? 0.0 : it->second.first);
            c.download.emplace_back(label, it == by_month.end() ? 0.0 : it->second.second);
        }
        return c;
    }
    // Four characters are the year. A year without rows between two others gets no bar here,
    // unlike the days and months above.
    Charts c = grouped(rows, 4);
    if (c.upload.empty()) {
        const std::string year = std::to_string(today.year());
        c.upload.emplace_back(year, 0.0);
        c.download.emplace_back(year, 0.0);
    }
    return c;
}

std::vector<RecentItem> recent_uploads(Database& db, int limit) {
    return recent(db,
                  "SELECT original_name, original_size, status, created_at, completed_at FROM uploads "
                  "ORDER BY created_at DESC, id DESC LIMIT ?",
                  "original_name", "original_size", limit);
}

std::vector<RecentItem> recent_downloads(Database& db, int limit) {
    std::vector<RecentItem> items = recent(db,
                                           "SELECT content_name, download_size, status, created_at, completed_at "
                                           "FROM downloads ORDER BY created_at DESC, id DESC LIMIT ?",
                                           "content_name", "download_size", limit);
    // Downloads recorded before content names lost the NZB's password tag show it masked.
    for (RecentItem& item : items) item.name = NZBHandler::hide_password(item.name);
    return items;
}

// The rows, the uploads and the downloads are read in three separate transactions, so a transfer
// recorded in between may be in a recent list and not yet in the totals.
Snapshot collect(Database& db, int days, const QDate& today) {
    Snapshot s;
    s.days = days;
    const std::vector<DayRow> rows = load_period(db, days, today);
    s.totals = sum_totals(rows, today);
    s.charts = build_series(rows, days, today);
    s.recent_uploads = recent_uploads(db);
    s.recent_downloads = recent_downloads(db);
    return s;
}

void reset_statistics(Database& db) {
    db._cursor([](Database::Cursor& cur) { cur.execute("DELETE FROM stats"); });
}

void delete_history(Database& db) {
    db._cursor([](Database::Cursor& cur) {
        cur.execute("DELETE FROM uploads");
        cur.execute("DELETE FROM downloads");
    });
}

// One unit is chosen for the whole series from its largest value, so the bars stay in proportion
// to each other.
ChartSeries in_chart_unit(const Series& gib) {
    double largest = 0.0;
    for (const auto& [label, v] : gib) largest = std::max(largest, v);
    ChartSeries out{gib, ByteUnit::GB};
    double factor = 1.0;
    if (!(largest > 0.0)) return out;  // nothing to show: the plain GB scale
    // The limits are in GiB, so 1/1024 stands for 1 MiB. A largest value of 0.25 is shown as 256
    // MB, one of 0.0005 as about 524 KB.
    if (largest < 1.0 / 1024.0) {
        out.unit = ByteUnit::KB;
        factor = 1024.0 * 1024.0;
    } else if (largest < 1.0) {
        out.unit = ByteUnit::MB;
        factor = 1024.0;
    }
    for (auto& [label, v] : out.values) v *= factor;
    return out;
}

// The unit is picked before rounding: one byte less than 1 MiB is still KB and rounds to 1024 KB.
// TB gets two decimals, GB one, the smaller units none.
std::string format_bytes(double b) {
    constexpr double TB = 1099511627776.0;
    if (b >= TB) return shown_numbers().amount(b / TB, 2, ByteUnit::TB);
    if (b >= GIB) return shown_numbers().amount(b / GIB, 1, ByteUnit::GB);
    if (b >= 1048576.0) return shown_numbers().amount(b / 1048576.0, 0, ByteUnit::MB);
    return shown_numbers().amount(b / 1024.0, 0, ByteUnit::KB);
}

std::string format_duration(double seconds) { return shown_numbers().duration(seconds); }

}  // namespace corvan::stats
