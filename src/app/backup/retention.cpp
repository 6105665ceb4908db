/*
 * Turns a backup's age into a retention state and filters a history down to the entries worth a
 * warning. The text overload parses the date and hands over to the QDateTime overload, which holds
 * the rules. retention_warnings parses each unmuted date itself, because it also prints it, and
 * then uses the same rules.
 */
#include "app/backup/retention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/backup/backup_time.h"

namespace corvan::backup {

namespace {
constexpr long long MS_PER_DAY = 86'400'000LL;

// Whole days of `ms`, rounded toward minus infinity.
long long floor_days(long long ms) { return ms >= 0 ? ms / MS_PER_DAY : -((-ms + MS_PER_DAY - 1) / MS_PER_DAY); }
}  // namespace

RetentionStatus retention_status(const QDateTime& backup_time, const QDateTime& now, int retention_days) {
    RetentionStatus s;
    if (!backup_time.isValid()) return s;
    long long age_ms = backup_time.msecsTo(now);
    // Exactly one day ahead already counts as Future: 24 h gives days = 1, 47 h still gives 1.
    if (age_ms <= -MS_PER_DAY) {
        s.kind = RetentionStatus::Kind::Future;
        s.days = static_cast<int>(std::min<long long>(-age_ms / MS_PER_DAY, std::numeric_limits<int>::max()));
        return s;
    }
    if (age_ms < 0) age_ms = 0;
    const long long remaining_ms = static_cast<long long>(retention_days) * MS_PER_DAY - age_ms;
    // With 100 days' retention, an age of 69.5 days leaves 30.5, floored to 30, a Warning; an age
    // of 69 days leaves 31 and is Safe.
    const long long days_left = floor_days(remaining_ms);
    if (days_left > RETENTION_WARN_DAYS) {
        s.kind = RetentionStatus::Kind::Safe;
        s.days = static_cast<int>(days_left);
    } else if (days_left >= 1) {
        s.kind = RetentionStatus::Kind::Warning;
        s.days = static_cast<int>(days_left);
    } else {
        s.kind = RetentionStatus::Kind::Expired;
        // With 12 h remaining, days_left is 0, so the state is Expired with 0 days; 36 h past the
        // period gives 1.
        s.days = remaining_ms >= 0 ? 0 : static_cast<int>((-remaining_ms) / MS_PER_DAY);
    }
    return s;
}

RetentionStatus retention_status(const std::string& backup_time, const QDateTime& now, int retention_days) {
    const auto t = parse_backup_time(backup_time);
    if (!t) return {};
    return retention_status(*t, now, retention_days);
}

std::vector<RetentionWarning> retention_warnings(const std::vector<HistoryRecord>& history, const QDateTime& now,
                                                 int retention_days, bool enabled) {
    std::vector<RetentionWarning> out;
    if (!enabled) return out;
    for (const auto& h : history) {
        if (h.muted) continue;
        const auto t = parse_backup_time(h.date);
        if (!t) continue;
        const RetentionStatus s = retention_status(*t, now, retention_days);
        if (s.kind != RetentionStatus::Kind::Warning && s.kind != RetentionStatus::Kind::Expired &&
            s.kind != RetentionStatus::Kind::Future) {
            continue;
        }
        // The values follow RetentionWarning's member order; four of them are strings, so a
        // swapped pair would still compile.
        out.push_back({h.unit_id, h.name, s, t->toString(QStringLiteral("dd.MM.yyyy")).toStdString(),
                       h.nzb.empty() ? std::string("?") : h.nzb});
    }
    return out;
}

}  // namespace corvan::backup
