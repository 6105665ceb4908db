/*
 * Decides when a source is backed up unattended and with which password. check() reads the clock
 * once, asks is_due() about the sources in list order until one is due, and only then has
 * scheduled_password() judge the inputs. Run outcomes come back through note_run_finished() into
 * `_failures`, which is_due() consults before the source's own record, so a stored back-off counts
 * only while the map has no entry for that path. The map lives in memory; failures() gives the
 * caller the values to store.
 */
#include "app/backup/backup_scheduler.h"

#include <algorithm>

#include "core/system/text.h"

namespace corvan::backup {

using namespace std::chrono;

std::optional<seconds> schedule_interval(std::string_view schedule) {
    if (schedule == SCHEDULE_DAILY) return hours(24);
    if (schedule == SCHEDULE_WEEKLY) return hours(24 * 7);
    if (schedule == SCHEDULE_MONTHLY) return hours(24 * 30);
    return std::nullopt;
}

// Successive failures give 15, 30, 60, 120 and 240 minutes; the sixth gives 480, cut to 360.
// Doubling stops once the cap is reached, so a huge count cannot overflow, and a count below 1
// yields 15 minutes.
seconds backoff_after(int failures) {
    seconds wait = FIRST_BACKOFF;
    for (int i = 1; i < failures && wait < MAX_BACKOFF; ++i) wait *= 2;
    return std::min<seconds>(wait, MAX_BACKOFF);
}

PasswordChoice scheduled_password(const PasswordInputs& in) {
    const std::string typed = trim(in.typed);
    const std::string repeated = trim(in.repeated);
    const std::string saved = trim(in.saved);
    // Typing the saved password again is no change, so the repetition is not compared in that
    // case.
    if (typed.empty() || (!saved.empty() && typed == saved)) {
        if (saved.empty()) return {PasswordVerdict::Missing, {}};
        return {PasswordVerdict::Usable, saved};
    }
    if (typed != repeated) return {PasswordVerdict::NotConfirmed, {}};
    // With nothing saved there is no password to change, so existing history alone does not block
    // a typed one.
    if (!saved.empty() && in.history_exists && !in.change_confirmed) return {PasswordVerdict::ChangeNotConfirmed, {}};
    return {PasswordVerdict::Usable, typed};
}

BackupScheduler::BackupScheduler(Clock clock) : _clock(std::move(clock)) {}

bool BackupScheduler::is_due(const ScheduledSource& source, const QDateTime& now) const {
    const auto interval = schedule_interval(source.schedule);
    if (!interval) return false;
    auto backed_off = [&now](int count, const QDateTime& last) {
        return last.msecsTo(now) >= duration_cast<milliseconds>(backoff_after(count)).count();
    };
    if (auto f = _failures.find(source.path); f != _failures.end()) {
        // A failed run is retried after its back-off, whatever the last backup says.
        if (f->second.count > 0) return backed_off(f->second.count, f->second.last);
    } else {
        // What the record kept from earlier program runs; a run that never reported its
        // end failed at its start.
        int count = source.failed_runs;
        QDateTime last = parse_backup_time(source.last_failure).value_or(QDateTime());
        // Example: failed_runs 1 with a run_started later than last_failure makes 2 failures, so
        // the wait is 30 minutes from run_started.
        if (const auto started = parse_backup_time(source.run_started)) {
            ++count;
            if (!last.isValid() || *started > last) last = *started;
        }
        // Failures without a readable time give no start for a wait, so the normal interval
        // decides.
        if (count > 0 && last.isValid()) return backed_off(count, last);
    }
    const auto last = parse_backup_time(source.last_backup);
    if (!last) return true;
    return last->msecsTo(now) >= duration_cast<milliseconds>(*interval).count();
}

ScheduleDecision BackupScheduler::check(const std::vector<ScheduledSource>& sources, bool backup_running,
                                        const PasswordInputs& password) const {
    ScheduleDecision d;
    if (backup_running) return d;
    const QDateTime now = _clock();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!is_due(sources[i], now)) continue;
        d.source = i;
        d.password = scheduled_password(password);
        d.kind = d.password.verdict == PasswordVerdict::Usable ? ScheduleDecision::Kind::Start
                                                                : ScheduleDecision::Kind::PasswordRefused;
        // A refused password ends the check as well; later due sources are not looked at.
        return d;
    }
    return d;
}

void BackupScheduler::note_run_finished(const std::string& path, bool ok) {
    if (ok) {
        _failures.erase(path);
        return;
    }
    // A new entry starts at count 0, so the first failure makes it 1. The wait runs from this
    // report, not from the start of the run.
    auto& f = _failures[path];
    ++f.count;
    f.last = _clock();
}

std::optional<QDateTime> BackupScheduler::retry_at(const std::string& path) const {
    const auto f = _failures.find(path);
    if (f == _failures.end() || f->second.count == 0) return std::nullopt;
    return f->second.last.addSecs(backoff_after(f->second.count).count());
}

std::pair<int, QDateTime> BackupScheduler::failures(const std::string& path) const {
    const auto f = _failures.find(path);
    if (f == _failures.end()) return {0, QDateTime()};
    return {f->second.count, f->second.last};
}

void BackupScheduler::take_up(const std::string& path, int count, const QDateTime& last) {
    if (count <= 0 || !last.isValid()) return;
    _failures.try_emplace(path, Failures{count, last});
}

// With the entry gone, is_due() goes by the failure fields of the passed source again.
void BackupScheduler::forget(const std::string& path) { _failures.erase(path); }

}  // namespace corvan::backup
