#pragma once

// Times of the cloud backup: the local date and time a unit was backed up, stored as
// ISO 8601 text ("2026-03-05T14:07:09" with ".ffffff" when the fraction is not zero),
// and the clock the scheduler and the retention check read, which tests replace.
//
// Threads: pure functions; a Clock is called on the thread that asks.

#include <QDateTime>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::backup {

// Returns the current local date and time. The default is the system clock.
using Clock = std::function<QDateTime()>;
Clock system_clock();

// Reads a stored backup time: the extended ISO 8601 form with or without a fraction of
// a second (any number of digits), with or without a zone offset ("Z", "+02:00"), or a
// bare date, which means midnight. Local times without a zone are local. nullopt when
// the text is empty or does not read.
std::optional<QDateTime> parse_backup_time(std::string_view text);

// The stored form of a local time: "yyyy-MM-ddTHH:mm:ss", followed by a point and six
// digits when the milliseconds are not zero.
std::string format_backup_time(const QDateTime& when);

}  // namespace corvan::backup
