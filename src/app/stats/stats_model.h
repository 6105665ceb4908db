#pragma once

// The figures of the statistics page, computed away from any widget: the daily rows of a
// period, their totals, the two volume series (per day, per month or per year) and the
// recent history lists, plus the two text makers of the page and the two destructive
// actions (statistics reset, history deletion).
//
// Periods. A period of N days (7, 30 or 365) covers exactly N calendar days: today and the
// N - 1 days before it. Rows are selected by date, never by a row count, so a day without
// activity cannot pull an older day into the period, and a row dated after today (a clock
// set back) belongs to no N-day period. The total period (PERIOD_TOTAL) takes every row.
// The cards and the chart are computed from the same rows, so they always agree.
//
// Threads: pure functions, except those taking a Database, which run one transaction
// each (the database locks itself); any thread. Failures: database errors reach the
// caller as DatabaseError; nothing else throws.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDate>

#include "core/storage/database.h"
#include "i18n/shown_numbers.h"

namespace corvan::stats {

inline constexpr int PERIOD_TOTAL = 9999;
// Days of the period selector's entries, in their order.
inline constexpr int PERIOD_DAYS[] = {7, 30, 365, PERIOD_TOTAL};
// Entries of each recent list.
inline constexpr int RECENT_LIMIT = 10;
inline constexpr double GIB = 1073741824.0;

// One row of the `stats` table.
struct DayRow {
    std::string date;  // YYYY-MM-DD, local calendar day
    std::int64_t bytes_uploaded = 0;
    std::int64_t files_uploaded = 0;
    std::int64_t files_failed = 0;
    std::int64_t bytes_downloaded = 0;
    std::int64_t files_downloaded = 0;
    std::int64_t downloads_failed = 0;
    double upload_seconds = 0.0;
    double download_seconds = 0.0;
    std::int64_t timed_bytes_uploaded = 0;
    std::int64_t timed_bytes_downloaded = 0;
};

struct Totals {
    std::int64_t ul_bytes = 0, ul_files = 0, ul_failed = 0, today_ul = 0;
    std::int64_t dl_bytes = 0, dl_files = 0, dl_failed = 0, today_dl = 0;
    double ul_secs = 0.0, dl_secs = 0.0;
    std::int64_t ul_bytes_timed = 0, dl_bytes_timed = 0;
    // MiB per second over the timed transfers; 0 without recorded seconds.
    double ul_avg_mib_s() const;
    double dl_avg_mib_s() const;
};

// (label, GiB) pairs, left to right.
using Series = std::vector<std::pair<std::string, double>>;
struct Charts {
    Series upload;
    Series download;
};

// One line of a recent list.
struct RecentItem {
    std::string name;
    std::int64_t size = 0;
    std::string status;
    double when = 0.0;  // completed_at when set, else created_at; 0 = unknown
};

// Everything one refresh of the page shows.
struct Snapshot {
    int days = 7;
    Totals totals;
    Charts charts;
    std::vector<RecentItem> recent_uploads;
    std::vector<RecentItem> recent_downloads;
};

// First day of an N-day period ending today; none for the total period.
std::optional<QDate> period_start(int days, const QDate& today);
// The rows of the period, newest first.
std::vector<DayRow> load_period(Database& db, int days, const QDate& today);
Totals sum_totals(const std::vector<DayRow>& rows, const QDate& today);
// Per day (N <= 30: exactly N bars, oldest first, labels "dd.MM"), per month (N <= 365:
// the months the rows touch, labels "MM"), per year (the years the rows touch, labels
// "yyyy"; today's year alone when there are no rows).
Charts build_series(const std::vector<DayRow>& rows, int days, const QDate& today);
// A series of GiB values in the unit its largest value reads best in: "GB" from 1 GiB on,
// "MB" from 1 MiB on, else "KB", so a few megabytes do not show as a sliver labelled 0.0.
struct ChartSeries {
    Series values;
    ByteUnit unit = ByteUnit::GB;
};
ChartSeries in_chart_unit(const Series& gib);
std::vector<RecentItem> recent_uploads(Database& db, int limit = RECENT_LIMIT);
std::vector<RecentItem> recent_downloads(Database& db, int limit = RECENT_LIMIT);
// The whole refresh in one call (three queries).
Snapshot collect(Database& db, int days, const QDate& today);

// Deletes the daily statistics only. The upload history (duplicate check, posted header
// names and passwords) and the download history stay.
void reset_statistics(Database& db);
// Deletes the upload and the download history in one transaction. Content posted before
// is no longer reported as a duplicate afterwards.
void delete_history(Database& db);

// 1024-based amount: "0 KB" ... "1024 KB", "1 MB", "1.5 GB", "1.00 TB".
std::string format_bytes(double bytes);
// NumberStyle::duration in the shown style: "45 s", "1 min 5 s", "2 h 15 min", "3 d 4 h".
std::string format_duration(double seconds);

}  // namespace corvan::stats
