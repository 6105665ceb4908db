#pragma once

// The controller's four text makers for sizes, speeds, durations and time stamps, used
// wherever the controller shows or sends such a value (queue rows, notifications, log
// lines). Units step by 1024 and are written B, KB, MB, GB in the shown number style
// (i18n/shown_numbers.h: the interface language's decimal mark and unit words); a log
// line passes the log style. The unit follows the unscaled value (strict less-than tests)
// and the figure is then rounded correctly, an exact tie going to the even digit. Safe on
// any thread; now_str reads the clock.

#include <cstdint>
#include <string>

#include "i18n/shown_numbers.h"

namespace corvan {

// "0 B", "1023 B", "1.0 KB" ... "1024.0 MB", "1.00 GB" (no unit above GB).
std::string format_size(std::int64_t bytes);
std::string format_size(std::int64_t bytes, const NumberStyle& style);
// "1023 B/s" (whole number), "1.0 KB/s", "1.0 MB/s", "1.00 GB/s"; "—" for a value that
// is not finite.
std::string format_speed(double bytes_per_second);
// NumberStyle::duration in the shown style ("59 s", "1 min 5 s", "1 d 1 h", truncated); "—"
// for a value that is not finite.
std::string format_duration(double seconds);
// The local time as "YYYY-MM-DD HH:MM:SS".
std::string now_str();

}  // namespace corvan
