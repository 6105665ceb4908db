// Retention: one days-left rule for the history table and the log, around its
// boundaries.

#include <gtest/gtest.h>

#include "app/backup/backup_time.h"
#include "app/backup/retention.h"

using namespace corvan::backup;
using Kind = RetentionStatus::Kind;

namespace {

// A fixed moment keeps the results independent of the clock. Noon puts a bare date, read as
// midnight, half a day off, which tests the rounding to whole days.
const QDateTime NOW(QDate(2026, 6, 15), QTime(12, 0, 0));

// A backup `days` (fractions allowed) before NOW.
QDateTime aged(double days) { return NOW.addMSecs(-static_cast<qint64>(days * 86'400'000.0)); }

}  // namespace

TEST(Retention, StatusTable) {
    // What `days` counts depends on `kind`: days left for Safe and Warning, days past the end for
    // Expired, days ahead for Future.
    struct Case {
        const char* label;
        double age_days;
        int retention;
        Kind kind;
        int days;
    };
    // The time left is cut to whole days before it is judged: above 30 is Safe, 30 down to 1 is
    // Warning, less than one is Expired. At age 69.9 of 100, 30.1 days are left, cut to 30, so it
    // warns, while 69 leaves 31 and is Safe. Days past the end are cut too, so 100.5 gives 0.
    const std::vector<Case> cases = {
        {"young backup is safe", 10, 100, Kind::Safe, 90},
        {"69.9 days of 100: 30.1 left, 30 whole", 69.9, 100, Kind::Warning, 30},
        {"one day before the window", 69, 100, Kind::Safe, 31},
        {"exactly at the threshold", 70, 100, Kind::Warning, 30},
        {"70.3 days: 29 whole days left", 70.3, 100, Kind::Warning, 29},
        {"exactly one day left", 99, 100, Kind::Warning, 1},
        {"less than a day left is expired", 99.5, 100, Kind::Expired, 0},
        {"exactly at the end", 100, 100, Kind::Expired, 0},
        {"half a day past", 100.5, 100, Kind::Expired, 0},
        {"50 days past", 150, 100, Kind::Expired, 50},
        {"shortest retention, made now", 0, 30, Kind::Warning, 30},
        {"dated three days in the future", -3, 30, Kind::Future, 3},
        {"dated in the future, long retention", -3, 3000, Kind::Future, 3},
        {"less than a day ahead counts as made now", -0.5, 100, Kind::Safe, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto s = retention_status(aged(c.age_days), NOW, c.retention);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.days, c.days);
    }
    // Text that holds no date, empty text included, gives Unknown and not Expired, so an
    // unreadable entry raises no false alarm.
    EXPECT_EQ(retention_status(std::string("not a date"), NOW, 100).kind, Kind::Unknown);
    EXPECT_EQ(retention_status(std::string(), NOW, 100).kind, Kind::Unknown);
}

TEST(Retention, WarningsFollowTheSameRuleAsTheTable) {
    const std::vector<HistoryRecord> history = {
        {"id-safe", "Safe", format_backup_time(aged(10)), "/n/safe.nzb", false},
        {"id-warn", "Warn", format_backup_time(aged(70.3)), "/n/warn.nzb", false},
        {"id-muted", "Muted", format_backup_time(aged(99.5)), "/n/m.nzb", true},
        {"id-bad", "Bad", "garbage", "", false},
        {"id-exp", "Exp", format_backup_time(aged(120)), "", false},
        {"id-date", "Date", "2026-03-01", "/n/d.nzb", false},
    };
    const auto w = retention_warnings(history, NOW, 100, true);
    ASSERT_EQ(w.size(), 3u);  // history order, muted and unreadable entries left out
    EXPECT_EQ(w[0].unit_id, "id-warn");
    EXPECT_EQ(w[0].status.kind, Kind::Warning);
    // Compared with the rule applied to the same stored text, so the log and the table cannot
    // drift apart; 100 - 70.3 leaves 29 whole days.
    EXPECT_EQ(w[0].status.days, retention_status(history[1].date, NOW, 100).days);
    EXPECT_EQ(w[0].date, aged(70.3).toString("dd.MM.yyyy").toStdString());
    EXPECT_EQ(w[1].unit_id, "id-exp");
    EXPECT_EQ(w[1].status.kind, Kind::Expired);
    EXPECT_EQ(w[1].status.days, 20);
    // An entry without an NZB path shows "?" instead of an empty text.
    EXPECT_EQ(w[1].nzb, "?");
    EXPECT_EQ(w[2].name, "Date");  // a bare date is midnight: 106.5 days old
    EXPECT_EQ(w[2].date, "01.03.2026");
    EXPECT_EQ(w[2].status.kind, Kind::Expired);

    // A date in the future cannot be judged: it is reported, whatever the retention.
    const std::vector<HistoryRecord> ahead = {{"id-ahead", "Ahead", format_backup_time(aged(-40)), "/n/a.nzb", false}};
    const auto f = retention_warnings(ahead, NOW, 3000, true);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].status.kind, Kind::Future);
    EXPECT_EQ(f[0].status.days, 40);

    EXPECT_TRUE(retention_warnings(history, NOW, 100, false).empty());
    EXPECT_TRUE(retention_warnings(history, NOW, 9999, true).empty());
    // With 30 days of retention the ten-day-old entry has 20 left and warns as well, joining the
    // three from above. The muted and the unreadable entry stay out whatever the retention.
    EXPECT_EQ(retention_warnings(history, NOW, 30, true).size(), 4u);  // every readable unmuted entry
}
