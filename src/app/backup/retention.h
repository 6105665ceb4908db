#pragma once

// Retention of posted backups: how many whole days a backup has left before it reaches
// the retention period, and the warnings for backups within its last 30 days or past
// it. The history table and the log read the same function, so they never disagree.
//
// days left = the remaining time (retention days − age) in whole days, rounded down;
// more than 30 → safe, 1 to 30 → warning, 0 or less → expired (then `days` counts the
// whole days since the period ran out). A backup dated more than a day in the future
// (the clock was wrong when it was made, or is now) has no age that can be trusted: it is
// reported as such (`Future`, `days` = whole days ahead), never silently counted safe.
// Less than a day ahead counts as made now.
//
// Threads: pure functions.

#include <QDateTime>

#include <optional>
#include <string>
#include <vector>

namespace corvan::backup {

inline constexpr int RETENTION_WARN_DAYS = 30;

struct RetentionStatus {
    enum class Kind { Unknown, Safe, Warning, Expired, Future } kind = Kind::Unknown;
    // Warning: days left (1..30); Expired: whole days past the period; Safe: days left;
    // Future: whole days the date lies ahead.
    int days = 0;
};

// Status of a backup made at `backup_time` (stored text) with `retention_days`, at `now`.
RetentionStatus retention_status(const std::string& backup_time, const QDateTime& now, int retention_days);
RetentionStatus retention_status(const QDateTime& backup_time, const QDateTime& now, int retention_days);

struct HistoryRecord {
    std::string unit_id;  // history key
    std::string name;     // unit name shown to the user
    std::string date;     // stored backup time
    std::string nzb;      // NZB index file ("" when unknown)
    bool muted = false;
};

struct RetentionWarning {
    std::string unit_id;
    std::string name;
    RetentionStatus status;  // Warning, Expired or Future
    std::string date;        // backup date as "dd.MM.yyyy"
    std::string nzb;         // "?" when unknown
};

// Warnings for every unmuted entry with a readable date that is in its warning window,
// expired or dated in the future, in the history's order; none when `enabled` is false.
std::vector<RetentionWarning> retention_warnings(const std::vector<HistoryRecord>& history, const QDateTime& now,
                                                 int retention_days, bool enabled);

}  // namespace corvan::backup
