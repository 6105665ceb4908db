// The backup schedule with an injected clock: due and not due around each interval,
// the back-off after a failed run, and which password a scheduled run may use.

#include <gtest/gtest.h>

#include "app/backup/backup_scheduler.h"
#include "app/backup/backup_time.h"

using namespace corvan::backup;
using namespace std::chrono;

namespace {

// A fixed noon, so that the expected times in the tables do not depend on when the tests run.
const QDateTime NOW(QDate(2026, 6, 15), QTime(12, 0, 0));

// Hours and minutes convert to seconds on the way in. A negative span gives a time after NOW:
// before(-hours(5)) is 17:00 on the same day.
std::string before(seconds s) { return format_backup_time(NOW.addSecs(-s.count())); }

// The fields are the typed password, its repetition, the saved one, whether backups exist and
// whether a change was confirmed. Typed twice with nothing saved is usable, so tests that pass
// this see the effect of the schedule alone.
PasswordInputs good_password() { return {"secret", "secret", "", false, false}; }

struct FakeClock {
    QDateTime now = NOW;
    Clock clock() {
        // The lambda reads now through this at each call, so assigning fc.now moves the time for a
        // scheduler already built. The FakeClock must therefore outlive the scheduler, and the
        // tests declare it first.
        return [this] { return now; };
    }
};

}  // namespace

TEST(BackupScheduler, DueTable) {
    struct Case {
        const char* label;
        std::string schedule;
        std::string last_backup;
        bool due;
    };
    // An interval is due from its exact end on. With NOW at 12:00, a backup at 12:00:00.500001 the
    // day before is half a second too young, and one at 11:59:59.999999 is just old enough. A bare
    // date counts as midnight, here 36 hours ago. An empty or unreadable last backup makes a known
    // interval due, but leaves a manual or unknown schedule idle.
    const std::vector<Case> cases = {
        {"daily, exactly 24 h ago", "Alle 24h", before(hours(24)), true},
        {"daily, 23 h 59 min ago", "Alle 24h", before(hours(24) - minutes(1)), false},
        {"daily, one second short", "Alle 24h", before(hours(24) - seconds(1)), false},
        {"weekly, 6 days 23 h ago", "Wöchentlich", before(hours(24 * 7 - 1)), false},
        {"weekly, 7 days ago", "Wöchentlich", before(hours(24 * 7)), true},
        {"monthly is 30 days, not 29", "Monatlich", before(hours(24 * 29)), false},
        {"monthly, 30 days ago", "Monatlich", before(hours(24 * 30)), true},
        {"never backed up", "Alle 24h", "", true},
        {"last backup not a date", "Alle 24h", "yesterday", true},
        {"manual is never due", "Manuell", "", false},
        {"unknown schedule is never due", "Stündlich", "", false},
        {"stored with microseconds", "Alle 24h", "2026-06-14T12:00:00.500001", false},
        {"stored with microseconds, due", "Alle 24h", "2026-06-14T11:59:59.999999", true},
        {"stored as a bare date", "Alle 24h", "2026-06-14", true},
        {"backup in the future", "Alle 24h", before(-hours(5)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeClock fc;
        // A fresh scheduler for each case holds no failures, so the schedule alone decides.
        BackupScheduler s(fc.clock());
        EXPECT_EQ(s.is_due({"/data/src", c.schedule, c.last_backup}, NOW), c.due);
        // is_due() gets the time as an argument and check() takes it from the clock; both must
        // come to the same answer.
        const auto d = s.check({{"/data/src", c.schedule, c.last_backup}}, false, good_password());
        EXPECT_EQ(d.kind, c.due ? ScheduleDecision::Kind::Start : ScheduleDecision::Kind::Nothing);
    }
}

TEST(BackupScheduler, FirstDueSourceInListOrderAndNothingWhileARunGoes) {
    FakeClock fc;
    BackupScheduler s(fc.clock());
    const std::vector<ScheduledSource> sources = {
        {"/a", "Manuell", ""}, {"/b", "Alle 24h", before(hours(1))}, {"/c", "Alle 24h", ""}, {"/d", "Monatlich", ""}};
    auto d = s.check(sources, false, good_password());
    EXPECT_EQ(d.kind, ScheduleDecision::Kind::Start);
    // source is an index into the list. /a is manual and /b is an hour old, so /c at index 2 is
    // the first due one; /d is due as well but has to wait.
    EXPECT_EQ(d.source, 2u);
    EXPECT_EQ(d.password.password, "secret");
    EXPECT_EQ(s.check(sources, true, good_password()).kind, ScheduleDecision::Kind::Nothing);
}

TEST(BackupScheduler, FailedRunBacksOffInsteadOfRepackingEveryMinute) {
    FakeClock fc;
    BackupScheduler s(fc.clock());
    // With no last backup the source stays due by its schedule throughout, so a Nothing below can
    // only come from the back-off.
    const std::vector<ScheduledSource> sources = {{"/src", "Alle 24h", ""}};
    ASSERT_EQ(s.check(sources, false, good_password()).kind, ScheduleDecision::Kind::Start);

    s.note_run_finished("/src", false);  // first failure: 15 minutes
    ASSERT_TRUE(s.retry_at("/src"));
    EXPECT_EQ(*s.retry_at("/src"), NOW.addSecs(15 * 60));
    // Checks minutes 1 to 14; minute 15 itself is already allowed again, as the next step shows.
    for (int minute = 1; minute < 15; ++minute) {
        fc.now = NOW.addSecs(minute * 60);
        EXPECT_EQ(s.check(sources, false, good_password()).kind, ScheduleDecision::Kind::Nothing) << minute;
    }
    fc.now = NOW.addSecs(15 * 60);
    EXPECT_EQ(s.check(sources, false, good_password()).kind, ScheduleDecision::Kind::Start);

    s.note_run_finished("/src", false);  // second failure in a row: 30 minutes
    // The second wait counts from the second failure at 12:15, not from the first one, so it ends
    // at 12:45.
    const QDateTime second = fc.now;
    fc.now = second.addSecs(29 * 60);
    EXPECT_EQ(s.check(sources, false, good_password()).kind, ScheduleDecision::Kind::Nothing);
    fc.now = second.addSecs(30 * 60);
    EXPECT_EQ(s.check(sources, false, good_password()).kind, ScheduleDecision::Kind::Start);

    // A success ends the back-off; the next run follows the schedule again.
    s.note_run_finished("/src", true);
    EXPECT_FALSE(s.retry_at("/src"));
    // The list needs a last backup now: with the empty one from above the source would be due
    // again at once.
    const std::vector<ScheduledSource> done = {{"/src", "Alle 24h", format_backup_time(fc.now)}};
    fc.now = fc.now.addSecs(60);
    EXPECT_EQ(s.check(done, false, good_password()).kind, ScheduleDecision::Kind::Nothing);
}

TEST(BackupScheduler, PartlyFailedRunIsRetriedAlthoughItsLastBackupMoved) {
    FakeClock fc;
    BackupScheduler s(fc.clock());
    s.note_run_finished("/src", false);  // one unit failed, another set the last backup
    // By the schedule this source would rest until the next day, since its last backup is NOW. The
    // failure noted above makes it due after 15 minutes all the same.
    const std::vector<ScheduledSource> sources = {{"/src", "Alle 24h", format_backup_time(NOW)}};
    fc.now = NOW.addSecs(15 * 60);
    EXPECT_EQ(s.check(sources, false, good_password()).kind, ScheduleDecision::Kind::Start);
    // A source in back-off whose schedule went back to manual is not started.
    EXPECT_EQ(s.check({{"/src", "Manuell", ""}}, false, good_password()).kind, ScheduleDecision::Kind::Nothing);
}

// What a source's record kept from an earlier program run holds a fresh scheduler to the
// back-off: a run that never reported its end failed at its start, and failures in a row
// keep their length; a run this scheduler saw itself decides over the record.
TEST(BackupScheduler, TheBackOffTheRecordKeptCountsAfterARestart) {
    struct Case {
        const char* label;
        std::string run_started;
        int failed_runs;
        std::string last_failure;
        bool due;
    };
    // A run that never ended counts as one more failure, dated at its start. One earlier failure
    // plus such a run makes two, so the wait is 30 minutes from the start of that run: 20 minutes
    // ago is too early, 30 is enough. The older failure two hours ago no longer sets the time.
    const std::vector<Case> cases = {
        {"a run that never ended, 14 min ago", before(minutes(14)), 0, "", false},
        {"a run that never ended, 15 min ago", before(minutes(15)), 0, "", true},
        {"two failures, the last 29 min ago", "", 2, before(minutes(29)), false},
        {"two failures, the last 30 min ago", "", 2, before(minutes(30)), true},
        {"one failure and a run that never ended after it", before(minutes(20)), 1, before(hours(2)), false},
        {"one failure and a run that never ended after it, 30 min ago", before(minutes(30)), 1, before(hours(2)), true},
        {"nothing kept", "", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeClock fc;
        BackupScheduler s(fc.clock());
        // The run's first units set the last backup a minute ago.
        const ScheduledSource src{"/src", "Alle 24h", before(minutes(1)), c.run_started, c.failed_runs, c.last_failure};
        // The last backup is one minute old, so a true here can only come from the kept failures,
        // not from the daily schedule.
        EXPECT_EQ(s.is_due(src, NOW), c.due);
    }
    // A success this scheduler saw: the last backup decides again.
    FakeClock fc;
    BackupScheduler s(fc.clock());
    // Two failures ending at 11:00 would allow a retry from 11:30, so the source would be due at
    // NOW if the success below did not clear them.
    s.take_up("/src", 2, NOW.addSecs(-3600));
    s.note_run_finished("/src", true);
    EXPECT_FALSE(s.is_due({"/src", "Alle 24h", before(minutes(1))}, NOW));
    // Taken up, the kept failures count on: a third failure backs off an hour.
    s.take_up("/src", 2, NOW.addSecs(-3600));
    s.note_run_finished("/src", false);
    // first is the number of failures in a row: the two taken up plus the one just noted.
    EXPECT_EQ(s.failures("/src").first, 3);
    EXPECT_EQ(s.retry_at("/src"), NOW.addSecs(3600));
}

// The wait is 15 minutes doubled for each further failure. Five failures give 15 * 16 = 240
// minutes; six would give 480 and are held at six hours. A count of 100 must reach the same cap,
// although plain doubling would overflow long before.
TEST(BackupScheduler, BackoffDoublesUpToSixHours) {
    EXPECT_EQ(backoff_after(1), minutes(15));
    EXPECT_EQ(backoff_after(2), minutes(30));
    EXPECT_EQ(backoff_after(3), minutes(60));
    EXPECT_EQ(backoff_after(5), hours(4));
    EXPECT_EQ(backoff_after(6), hours(6));
    EXPECT_EQ(backoff_after(100), hours(6));
}

TEST(BackupScheduler, PasswordRules) {
    struct Case {
        const char* label;
        PasswordInputs in;
        PasswordVerdict verdict;
        std::string password;
    };
    // Input is trimmed first, so blanks count as nothing typed and the saved password, if there is
    // one, takes over. A typed password equal to the saved one needs no repetition. Confirming a
    // change is asked for only when a different password is saved and backups exist; the white
    // space case has backups but nothing saved, and passes.
    const std::vector<Case> cases = {
        {"typed twice, nothing saved", {"pw", "pw", "", false, false}, PasswordVerdict::Usable, "pw"},
        {"white space at the ends ignored", {" pw ", "pw\t", "", true, false}, PasswordVerdict::Usable, "pw"},
        {"nothing typed, nothing saved", {"", "", "", false, false}, PasswordVerdict::Missing, ""},
        {"blanks only count as nothing", {"   ", "   ", "", false, false}, PasswordVerdict::Missing, ""},
        {"nothing typed, saved one used", {"", "", "saved", true, false}, PasswordVerdict::Usable, "saved"},
        {"typed is the saved one, no repetition", {"saved", "", "saved", true, false}, PasswordVerdict::Usable,
         "saved"},
        {"typed once, not confirmed", {"new", "", "", false, false}, PasswordVerdict::NotConfirmed, ""},
        {"repetition differs", {"new", "neu", "saved", false, false}, PasswordVerdict::NotConfirmed, ""},
        {"new password, backups exist, change not confirmed", {"new", "new", "saved", true, false},
         PasswordVerdict::ChangeNotConfirmed, ""},
        {"new password, backups exist, change confirmed", {"new", "new", "saved", true, true},
         PasswordVerdict::Usable, "new"},
        {"new password, no backups yet", {"new", "new", "saved", false, false}, PasswordVerdict::Usable, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto choice = scheduled_password(c.in);
        EXPECT_EQ(choice.verdict, c.verdict);
        // A refused choice carries an empty password, so the rejected text does not reach the
        // caller.
        EXPECT_EQ(choice.password, c.password);
    }
}

TEST(BackupScheduler, DueSourceWithoutAUsablePasswordIsRefusedAndLaterOnesWait) {
    FakeClock fc;
    BackupScheduler s(fc.clock());
    const std::vector<ScheduledSource> sources = {{"/first", "Alle 24h", ""}, {"/second", "Alle 24h", ""}};
    // The password is typed but not repeated. The refusal names the first due source, and check()
    // stops there instead of going on to /second.
    const auto d = s.check(sources, false, {"typed", "", "", false, false});
    EXPECT_EQ(d.kind, ScheduleDecision::Kind::PasswordRefused);
    EXPECT_EQ(d.source, 0u);
    EXPECT_EQ(d.password.verdict, PasswordVerdict::NotConfirmed);
    EXPECT_TRUE(d.password.password.empty());
}

TEST(BackupTime, StoredFormReadsBack) {
    const QDateTime t(QDate(2026, 3, 5), QTime(14, 7, 9, 250));
    // Milliseconds are written as six digits, 250 becoming .250000; a time without a fraction is
    // written without one.
    EXPECT_EQ(format_backup_time(t), "2026-03-05T14:07:09.250000");
    EXPECT_EQ(format_backup_time(QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9))), "2026-03-05T14:07:09");
    EXPECT_EQ(parse_backup_time(format_backup_time(t)), t);
    EXPECT_EQ(parse_backup_time("2026-03-05"), QDateTime(QDate(2026, 3, 5), QTime(0, 0)));
    ASSERT_TRUE(parse_backup_time("2026-03-05T14:07:09.123456"));
    // QTime holds milliseconds, so the last three of the six digits are dropped: .123456 reads as
    // 123.
    EXPECT_EQ(parse_backup_time("2026-03-05T14:07:09.123456")->time().msec(), 123);
    ASSERT_TRUE(parse_backup_time("2026-03-05T14:07:09Z"));
    // The trailing Z marks UTC. Comparing after toUTC() keeps the result independent of the time
    // zone of the machine.
    EXPECT_EQ(parse_backup_time("2026-03-05T14:07:09Z")->toUTC().time(), QTime(14, 7, 9));
    EXPECT_FALSE(parse_backup_time(""));
    EXPECT_FALSE(parse_backup_time("05.03.2026"));
    // The shape is right but there is no month 13, so the parser has to check the values too.
    EXPECT_FALSE(parse_backup_time("2026-13-05"));
}
