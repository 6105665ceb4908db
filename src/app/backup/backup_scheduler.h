#pragma once

// The backup schedule: which source is due, which password a scheduled run may use, and
// the back-off after a failed scheduled run.
//
// A source is due when its schedule has an interval ("Alle 24h" 24 h, "Wöchentlich"
// 7 days, "Monatlich" 30 days; "Manuell" and unknown values never) and at least that
// long has passed since its last backup (an empty or unreadable last backup: due at
// once). After a run of the source that failed (some unit did not finish), the source
// is tried again only after a back-off — 15 minutes, doubled after each further failure
// in a row, at most 6 hours — instead of at every check; a successful run ends it. The
// back-off outlives the program: the source's record keeps the failures in a row and the
// time of the last, and the start of a run that has not reported its end. A run that
// never reported it (the program was killed) counts as failed at its start, so the source
// is tried again after the back-off even when the run's first units set its last backup.
//
// A scheduled run never asks the user, so it uses only a password that needs no
// question: the typed one when its repetition matches and it is the saved one, or
// there is no history yet, or the user confirmed the change; otherwise the saved one.
//
// Threads: one owner thread (the page's GUI thread); the clock is injectable for tests.

#include <QDateTime>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/backup/backup_time.h"

namespace corvan::backup {

inline constexpr std::string_view SCHEDULE_MANUAL = "Manuell";
inline constexpr std::string_view SCHEDULE_DAILY = "Alle 24h";
inline constexpr std::string_view SCHEDULE_WEEKLY = "Wöchentlich";
inline constexpr std::string_view SCHEDULE_MONTHLY = "Monatlich";

inline constexpr std::chrono::minutes FIRST_BACKOFF{15};
inline constexpr std::chrono::hours MAX_BACKOFF{6};

// Interval of a stored schedule value; nullopt for "Manuell" and unknown values.
std::optional<std::chrono::seconds> schedule_interval(std::string_view schedule);

// Wait after `failures` failed runs in a row (failures >= 1).
std::chrono::seconds backoff_after(int failures);

struct PasswordInputs {
    std::string typed;            // the password field
    std::string repeated;         // the repetition field
    std::string saved;            // the stored backup password ("" when none is saved)
    bool history_exists = false;  // some backup was made already
    bool change_confirmed = false;  // the user confirmed a password change on the page
};

enum class PasswordVerdict {
    Usable,
    Missing,           // nothing typed and nothing saved
    NotConfirmed,      // typed differs from its repetition and is not the saved one
    ChangeNotConfirmed // a new password while backups with the saved one exist
};

struct PasswordChoice {
    PasswordVerdict verdict = PasswordVerdict::Missing;
    std::string password;  // Usable only
};

// The password a scheduled run may use; white space at both ends of every text ignored.
PasswordChoice scheduled_password(const PasswordInputs& in);

struct ScheduledSource {
    ScheduledSource() = default;
    ScheduledSource(std::string path_, std::string schedule_, std::string last_backup_ = {},
                    std::string run_started_ = {}, int failed_runs_ = 0, std::string last_failure_ = {})
        : path(std::move(path_)), schedule(std::move(schedule_)), last_backup(std::move(last_backup_)),
          run_started(std::move(run_started_)), failed_runs(failed_runs_), last_failure(std::move(last_failure_)) {}

    std::string path;
    std::string schedule{SCHEDULE_MANUAL};
    std::string last_backup;  // stored backup time text; "" = never
    // As the source's record kept them (for a scheduler that has not seen a run of it):
    std::string run_started;   // start of a run that has not reported its end; "" = none
    int failed_runs = 0;       // failed runs in a row
    std::string last_failure;  // time of the last of them
};

struct ScheduleDecision {
    enum class Kind { Nothing, Start, PasswordRefused } kind = Kind::Nothing;
    std::size_t source = 0;  // index into the checked list (Start, PasswordRefused)
    PasswordChoice password;
};

class BackupScheduler {
public:
    explicit BackupScheduler(Clock clock = system_clock());

    // One check: the first due source in list order, or nothing while a backup runs.
    ScheduleDecision check(const std::vector<ScheduledSource>& sources, bool backup_running,
                           const PasswordInputs& password) const;

    // Whether one source is due now (back-off included).
    bool is_due(const ScheduledSource& source, const QDateTime& now) const;

    // The outcome of a run of `path` (every unit finished: ok); a failure starts or
    // lengthens the back-off, a success ends it.
    void note_run_finished(const std::string& path, bool ok);
    // When a source in back-off may be tried again; nullopt when it is not in back-off.
    std::optional<QDateTime> retry_at(const std::string& path) const;
    // The failed runs in a row of `path` this scheduler saw, and when the last one ended
    // (count 0: none), for the source's record.
    std::pair<int, QDateTime> failures(const std::string& path) const;
    // Takes up the back-off a source's record kept from an earlier program run (`count`
    // failed runs in a row, the last at `last`), unless this scheduler saw a run of it.
    void take_up(const std::string& path, int count, const QDateTime& last);
    // Forgets the back-off of a source (its schedule was changed or it was removed).
    void forget(const std::string& path);

private:
    struct Failures {
        int count = 0;
        QDateTime last;
    };
    Clock _clock;
    std::map<std::string, Failures> _failures;
};

}  // namespace corvan::backup
